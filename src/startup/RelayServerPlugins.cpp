#include "startup/RelayServerPlugins.h"

#include "core/Numerals.h"
#include "diagnostics/IncomingRelayStatusPlugIn.h"
#include "diagnostics/MastheadPlugin.h"
#include "diagnostics/RelayClientCertUpdatePlugIn.h"
#include "diagnostics/RelayDiagnosticsPlugIn.h"
#include "diagnostics/RelayKeyExchangePlugIn.h"
#include "downloads/DownloadMirrorPlugIn.h"
#include "downloads/DownloadRequestPlugIn.h"
#include "downloads/QRNMirrorRequestPlugIn.h"
#include "downloads/ServiceDownloadManager.h"
#include "gather/QRNGatherMirrorNewPlugIn.h"
#include "gather/QRNGatherMirrorPlugIn.h"
#include "mailbox/MailboxPlugIn.h"
#include "notify/IncomingNotificationPlugIn.h"
#include "notify/OutgoingNotificationQueue.h"
#include "notify/PersistentConnectionPlugIn.h"
#include "notify/RegistrationQueues.h"
#include "registration/ClientRegisterPlugIn.h"
#include "registration/RelayRegistrationList.h"
#include "relay/DeploymentMasthead.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/RelayPersistentConnection.h"
#include "relayserver/RelayHTTPServer.h"
#include "reports/PostResultsPlugIn.h"
#include "sitefiles/SiteFileDownloadPlugIn.h"

namespace {

// The relay's server marks a connection whose client certificate it verified (authenticating mode only).
std::optional<uint64_t> CertifiedComputer(const ConnectedSocket& connection) {
  if (!connection.IsSSL() || !connection.CertificateFoundValid())
    return std::nullopt;
  const AutoX509 certificate = connection.GetClientCertificate();
  try {
    return ComputerIDOfCertificate(certificate.Get());
  } catch (const NotANumeral&) {
  } catch (const NumeralTooLarge&) {
  }
  return std::nullopt;
}

} // namespace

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
                                const RelayDownloadComponents& downloads, MailboxState& mailboxes) {
  // The cached downloads, answered on the server thread; then the two endpoints that forward a client's own
  // request upward.
  registry.Register(
      std::make_unique<DownloadMirrorPlugIn>(downloads.settings, downloads.cache, downloads.manager));
  registry.Register(std::make_unique<RelayKeyExchangePlugIn>(authenticating, requester));
  registry.Register(
      std::make_unique<RelayClientCertUpdatePlugIn>(authenticating, requester, &CertifiedComputer));
  // One row per endpoint, in this order, each made on the heap and owned by the registry from its
  // registration on (registry.Register(std::make_unique<...>(...))):
  //   ClientRegister, QRNGatherMirror, QRNGatherMirrorNew, PostResults, DownloadRequest, QRNMirrorRequest,
  //   masthead, mailbox-request, RelayDiagnostics, notify, relay-status, kvsites, OpenPersistentConnection.
  // Each further row comes with its endpoint's library.
  RegisterClientRegisterPlugIn(registry, registrations, requester, persistent,
                               std::make_unique<RegistrationQueues>(incoming, outgoing.ClientQueue()),
                               {[&masthead] { return masthead.GatherURL(); },
                                [&masthead] { return masthead.SerialNumber(); },
                                [&masthead] { return masthead.GetParameters(); }},
                               authenticating, &CertifiedComputer);
  // Starts the gather thread, which the registry's end stops and joins.
  registry.Register(std::make_unique<QRNGatherMirrorPlugIn>(
      gatherOptions, stop, siteIDs, gatherState, requester, mailboxes, registrations, &CertifiedComputer));
  registry.Register(std::make_unique<RelayGatherMirrorNewPlugIn>(siteIDs, gatherState));
  registry.Register(std::make_unique<PostResultsPlugIn>(reportCounter, fastReportCounter, stop, requester));
  registry.Register(
      std::make_unique<DownloadRequestPlugIn>(downloads.settings, downloads.cache, downloads.manager));
  registry.Register(
      std::make_unique<QRNMirrorRequestPlugIn>(downloads.settings, downloads.cache, downloads.manager));
  registry.Register(std::make_unique<MastheadPlugin>(gatherState, masthead.GatherURL()));
  registry.Register(std::make_unique<MailboxPlugIn>(mailboxes));
  registry.Register(std::make_unique<RelayDiagnosticsPlugIn>(settings, reportCounter, fastReportCounter,
                                                             requester, authenticating, DiagnosticsClock{},
                                                             diagnostics));
  registry.Register(std::make_unique<IncomingNotificationPlugIn>(incoming));
  registry.Register(std::make_unique<IncomingRelayStatusPlugIn>(
      relayStatus, registrations, authenticating, &CertifiedComputer,
      [&registrations] { return registrations.AllDescendants().size(); }));
  registry.Register(std::make_unique<SiteFileDownloadPlugIn>());
  registry.Register(std::make_unique<PersistentConnectionPlugIn>(parentConnection));
}
