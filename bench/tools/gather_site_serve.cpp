// The relay's HTTP server with the gather-mirror endpoint, on a loopback port, for
// bench/gather_site_vs_nginx.sh: one external site committed at version 12 whose file list (both kinds) is
// the given file, and the given parent (which answers the site's expected version once; the stored value then
// holds for the polling period). The site's URL is written to standard output once the site is committed.
// Settings live below the given directory, used as the system root. Only critical lines are written (to
// standard error). Ends on SIGINT or SIGTERM. The crypto library is opened from QRN_BENCH_CRYPTO_DIR (or
// ./cryptolib).
//
//   bench_gather_site_serve <port> <directory> <parent URL> <list file>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "../../tests/support/TextTestSupport.h"
#include "../CryptoBenchSupport.h"
#include "ServeSupport.h"
#include "config/RegistryImplementation.h"
#include "core/ManyVersion.h"
#include "gather/GatherOptionsManager.h"
#include "gather/GatherState.h"
#include "gather/QRNGatherMirrorPlugIn.h"
#include "gather/URLToGatherIDMap.h"
#include "gather/VersionOrCRC.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "mailbox/MailboxState.h"
#include "mailbox/RelayMailboxDatabase.h"
#include "notify/DisabledPersistentConnections.h"
#include "notify/OutgoingNotificationQueue.h"
#include "platform/Event.h"
#include "platform/NamedLogLine.h"
#include "registration/RelayRegistrationList.h"
#include "relay/ClientRegisterConfiguration.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"

using TestSupport::Ref;

namespace {

const char* const kSite = "http://sites.example:80/cgi-bin/kvgather/ExternalSite";

// No computer is registered below this relay: an announcement reaches nobody.
class SilentNotifications : public OutgoingNotificationQueue {
public:
  using OutgoingNotificationQueue::OutgoingNotificationQueue;
  void NewActionSite(const ManyVersionOfSize<128u>& /*version*/) override {}
  void NewLocalSite(const URL& /*site*/, const ManyVersionOfSize<128u>& /*version*/) override {}
  void NewExternalSite(const URL& /*site*/, uint32_t /*version*/) override {}
};

} // namespace

int main(int argc, char** argv) {
  if (!BenchServe::HasArguments(argc, argv, 4, "<port> <directory> <parent URL> <list file>"))
    return 2;
  const sigset_t stopSignals = BenchServe::PrepareProcess();
  const std::string root = argv[2];
  BenchServe::UseSystemRoot(root);
  BenchSupport::InitializeCrypto();
  BenchServe::UseStoragePath(root);
  BenchServe::UseServerRootPath(root);
  RegistryImplementation::WriteString(ConfigurationTypeClientExtended, U8("Relay"), U8("Control"),
                                      U8("Server1"), Ref(std::string(argv[3])));

  BenchServe::LogCriticalOnly();
  SetNamedLogLineFilter([](const UStringRef<UTF8>& log) noexcept { return log == U8("critical"); });
  HTTPServerConfiguration configuration = BenchServe::LoopbackConfiguration(argv[1]);

  GatherOptionsManager options;
  const FileLocation inbox = options.GetInboxLocation();
  const FileLocation content = options.GetContentLocation();
  RelayRegistrationList list(BenchServe::NewRegistrationDatabase(root));
  FixedTLS12Requirement tls12(true);
  UnixPlatform::Event requesterStop;
  RelayHTTPRequester requester(options, tls12, requesterStop);
  DisabledPersistentConnections persistent;
  const ClientRegisterConfiguration registerConfiguration;
  SilentNotifications notifications(list, registerConfiguration, requester, persistent, [] { return URL(); });
  URLToGatherIDMap siteIDs(inbox, content);
  GatherState state(inbox, options, siteIDs, notifications, requester);

  // Committed as a gather commits it: the folder with both lists, then the state.
  const URL site{Ref(std::string(kSite))};
  state.QueueSiteGatherRequest(site, VersionOrCRC(), 0, false);
  (void)state.PopSiteGatherRequest();
  const uint32_t id = siteIDs.GetID(site);
  const FileLocation folder(content, Ref("enterprisemirror_" + std::to_string(id) + "_12"));
  std::filesystem::create_directories(std::string(TextView::StdView(folder.PathRef())));
  state.SuccessfulSiteGather(id, U8("done"), 12, ManyVersionOfSize<128u>(), VersionOrCRC(), folder);
  for (const bool compressed : {false, true})
    std::filesystem::copy_file(
        argv[4],
        std::string(
            TextView::StdView(state.GetCurrentSingleVersionFileListLocation(site, compressed).PathRef())),
        std::filesystem::copy_options::overwrite_existing);
  std::printf("%s\n", kSite);
  std::fflush(stdout);

  const FileLocation mailboxBase(Ref(root + "/mailbox"));
  RelayMailboxDatabase mailboxStore(mailboxBase);
  MailboxState mailbox(mailboxBase, mailboxStore, true, list, notifications, requester, 52311);

  EventMaster stop;
  HTTPPlugInRegistry registry;
  registry.Register(
      std::make_unique<QRNGatherMirrorPlugIn>(options, stop, siteIDs, state, requester, mailbox, list));
  return BenchServe::ServeUntilStopped(stopSignals, stop, configuration, registry,
                                       "serving on 127.0.0.1:" + std::string(argv[1]));
}
