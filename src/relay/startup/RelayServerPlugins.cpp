#include "relay/startup/RelayServerPlugins.h"

#include "notify/ClientRegisterPlugIn.h"
#include "notify/DisabledPersistentConnections.h"
#include "notify/IncomingNotificationPlugIn.h"
#include "registration/RelayRegistrationList.h"
#include "relay/DeploymentMasthead.h"
#include "relay/RelayHTTPRequester.h"

void RegisterRelayServerPlugins(HTTPPlugInRegistry& registry, HTTPServerConfiguration& settings,
                                EventMaster& stop, RelayRegistrationList& registrations,
                                RelayHTTPRequester& requester, IncomingNotificationQueue& incoming,
                                bool authenticating) {
  // One row per endpoint, in this order, each made on the heap and owned by the registry from its
  // registration on (registry.Register(std::make_unique<...>(...))):
  //   ClientRegister, QRNGatherMirror, PostResults, DownloadRequest, QRNMirrorRequest, masthead,
  //   mailbox-request, RelayDiagnostics, notify, relay-status, kvsites, OpenPersistentConnection.
  // Each further row comes with its endpoint's library.
  // Until the persistent-connection table is built, the relay keeps none open ("Enabled" 0).
  static DisabledPersistentConnections persistentConnections;
  RegisterClientRegisterPlugIn(registry, registrations, requester, persistentConnections, incoming,
                               {[] { return TheDeploymentMasthead().GatherURL(); },
                                [] { return TheDeploymentMasthead().SerialNumber(); },
                                [] { return TheDeploymentMasthead().GetParameters(); }},
                               authenticating);
  registry.Register(std::make_unique<IncomingNotificationPlugIn>(incoming));
  (void)settings;
  (void)stop;
}
