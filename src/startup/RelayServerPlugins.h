#pragma once

// The relay's endpoints registered after the server's certificates are loaded. Here, at the top of the
// layers, every endpoint's library is within reach.

#include "diagnostics/RelayStatusMap.h"
#include "httpserver/BufferDirCounter.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "platform/Event.h"

class DeploymentMasthead;
class GatherOptionsManager;
class GatherState;
class URLToGatherIDMap;
class RelayRegistrationList;
class RelayHTTPRequester;
class RelayPersistentConnection;
class IncomingNotificationQueue;
class OutgoingNotificationQueue;
class PersistentRelayConnections;
struct RelayDiagnosticsComponents;
class MailboxState;
class DownloadSettingsProvider;
class DownloadCache;
class ServiceDownloadManager;

// What the download endpoints answer from and hand their targets to; all built by the main routine.
struct RelayDownloadComponents {
  const DownloadSettingsProvider& settings;
  DownloadCache& cache;
  ServiceDownloadManager& manager;
};

// Constructs and registers each endpoint in its order; an endpoint whose constructor throws is freed and the
// exception passes, those registered before it staying with the registry.
void RegisterRelayServerPlugins(HTTPPlugInRegistry& registry, HTTPServerConfiguration& settings,
                                EventMaster& stop, DeploymentMasthead& masthead,
                                RelayRegistrationList& registrations, RelayHTTPRequester& requester,
                                RelayPersistentConnection& parentConnection,
                                IncomingNotificationQueue& incoming, OutgoingNotificationQueue& outgoing,
                                PersistentRelayConnections& persistent, BufferDirCounter& reportCounter,
                                BufferDirCounter& fastReportCounter, bool authenticating,
                                GatherOptionsManager& gatherOptions, URLToGatherIDMap& siteIDs,
                                GatherState& gatherState, RelayStatusMap& relayStatus,
                                const RelayDiagnosticsComponents& diagnostics,
                                const RelayDownloadComponents& downloads, MailboxState& mailboxes);
