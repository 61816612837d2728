#pragma once

// Serving: the relay decides whether it authenticates, registers its endpoints, loads its local client's
// certificate, key and CA certificate as the server's TLS identity, binds its port with retries, builds its
// server and runs the loop on the calling thread until the stop event is set.

#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "crypto/OpenSSLHolders.h"
#include "diagnostics/RelayStatusMap.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "platform/FileLocation.h"

class DeploymentMasthead;
class RelayRegistrationList;
class RelayHTTPRequester;
class IncomingNotificationQueue;
class RelayPersistentConnection;
class OutgoingNotificationQueue;
class PersistentConnectionTable;
class BufferDirCounter;
class PostFileOptionsManager;
class GatherState;
class GatherOptionsManager;
class URLToGatherIDMap;
struct RelayDiagnosticsComponents;
struct RelayDownloadComponents;
class MailboxState;

enum class RelayServeResult {
  // Served until the stop event (or the stop came while the port was still taken).
  Served,
  // Authenticating mode without usable client certificates: nothing listened.
  CannotServe,
};

// "AllowSSLMixedMode" of the settings is set: plain and TLS clients share the port. The components are the
// caller's and outlive the call. The gather main loop runs from the endpoints' registration until serving
// ends. The relay's own agent is asked to register once the server is built,
// before its loop runs.
RelayServeResult RelayServe(HTTPServerConfiguration& settings, DeploymentMasthead& masthead,
                            RelayRegistrationList& registrations, RelayHTTPRequester& requester,
                            RelayPersistentConnection& parentConnection, IncomingNotificationQueue& incoming,
                            OutgoingNotificationQueue& outgoing, PersistentConnectionTable& persistent,
                            BufferDirCounter& reportCounter, BufferDirCounter& fastReportCounter,
                            PostFileOptionsManager& postFileOptions, GatherOptionsManager& gatherOptions,
                            URLToGatherIDMap& siteIDs, GatherState& gatherState, RelayStatusMap& relayStatus,
                            const RelayDiagnosticsComponents& diagnostics,
                            const RelayDownloadComponents& downloads, MailboxState& mailboxes);

// "Listening on port N (HTTP and HTTPS)", or "(HTTP)" without a TLS context: logged and written to standard
// output once the server is built, before its loop runs.
std::string ListeningLine(uint32_t port, bool tls);

// Reads the three files; true when all were read, the holders then owning what was read. On false (a
// critical line names the missing or unreadable file, "(none configured)" for an empty location) the
// holders are left as they were.
bool LoadClientCertificates(const FileLocation& certificateFile, const FileLocation& keyFile,
                            const FileLocation& caFile, AutoX509& certificate, AutoEVP_PKEY& key,
                            AutoX509& caCertificate);
