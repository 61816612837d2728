#include "relay/startup/RelayServerPlugins.h"

#include "registration/RelayRegistrationList.h"
#include "relay/RelayHTTPRequester.h"

void RegisterRelayServerPlugins(HTTPPlugInRegistry& registry, HTTPServerConfiguration& settings,
                                EventMaster& stop, RelayRegistrationList& registrations,
                                RelayHTTPRequester& requester, bool authenticating) {
  // One row per endpoint, in this order, each made on the heap and owned by the registry from its
  // registration on (registry.Register(std::make_unique<...>(...))):
  //   ClientRegister, QRNGatherMirror, PostResults, DownloadRequest, QRNMirrorRequest, masthead,
  //   mailbox-request, RelayDiagnostics, notify, relay-status, kvsites, OpenPersistentConnection.
  // Each row comes with its endpoint's library; none is built yet.
  (void)registry;
  (void)settings;
  (void)stop;
  (void)registrations;
  (void)requester;
  (void)authenticating;
}
