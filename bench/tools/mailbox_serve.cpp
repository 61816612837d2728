// The relay's HTTP server with the "mailbox-request" endpoint on a loopback port, for
// bench/mailbox_request_load.sh: a registration list (in memory) with this relay 4711 and the computers 1 to
// N below it, and a mailbox store under <directory>/mailbox holding a mailbox for each of them, all
// referencing one file. The service is a root's: nothing is gathered. Only critical lines are written. Ends
// on SIGINT or SIGTERM.
//
//   bench_mailbox_serve <port> <directory> <computers>

#include <cstdio>
#include <string>
#include <vector>

#include "../../tests/relay/ThrottleTestSupport.h"
#include "../../tests/support/TextTestSupport.h"
#include "ServeSupport.h"
#include "config/RegistryImplementation.h"
#include "crypto/Digest.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "mailbox/MailboxPlugIn.h"
#include "mailbox/MailboxState.h"
#include "mailbox/RelayMailboxDatabase.h"
#include "net/IPAddress.h"
#include "notify/DisabledPersistentConnections.h"
#include "notify/OutgoingNotificationQueue.h"
#include "platform/FileOperations.h"
#include "platform/NamedLogLine.h"
#include "registration/RegisterMeRequest.h"
#include "registration/RelayRegistrationList.h"
#include "relay/RelayHTTPRequester.h"

using TestSupport::Ref;

namespace {

void Register(RelayRegistrationList& list, uint64_t id, uint64_t parent) {
  RegisterMeRequest request(URL(Ref("/x?Body=" + std::to_string(id) + "&ParentID=" + std::to_string(parent))),
                            HTTPHeaders());
  list.Register(request, UTextToIPAddress(Ref("10.0." + std::to_string(id / 250 % 250) + "." +
                                              std::to_string(id % 250 + 1))));
}

// The endpoint's own lines but the critical ones cost nothing here.
void CriticalLines(const UStringRef<UTF8>& name, const UStringRef<UTF8>& line) noexcept {
  if (TestSupport::Str(name) == "critical")
    std::fprintf(stderr, "critical: %s\n", TestSupport::Str(line).c_str());
}

} // namespace

int main(int argc, char** argv) {
  if (!BenchServe::HasArguments(argc, argv, 3, "<port> <directory> <computers>"))
    return 2;
  const sigset_t stopSignals = BenchServe::PrepareProcess();
  const std::string root = argv[2];
  const uint64_t computers = std::stoull(argv[3]);
  BenchServe::UseSystemRoot(root);
  RegistryImplementation::WriteString(ConfigurationTypeNative, U8("ZuzederidoZaziza"), U8("GlobalOptions"),
                                      U8("ComputerId"), U8("4711"));
  BenchServe::LogCriticalOnly();
  SetNamedLogLineWriter(&CriticalLines);
  HTTPServerConfiguration configuration = BenchServe::LoopbackConfiguration(argv[1]);
  configuration.ServeFiles = false;

  RelayRegistrationList registrations(BenchServe::NewRegistrationDatabase(root));
  registrations.OverrideLocalComputerID(4711);
  Register(registrations, 4711, 0);
  for (uint64_t id = 1; id <= computers; ++id)
    Register(registrations, id, 4711);

  const FileLocation base(Ref(root + "/mailbox"));
  CreateReadableDirectoryTree(base);
  RelayMailboxDatabase store(base);
  // A digest's bytes without hashing anything: the endpoint only copies them.
  const OpenSSLHashValue digest(TestSupport::Bytes(std::string(20, '\x5a')), 64L);
  for (uint64_t from = 1; from <= computers; from += 1000) {
    MailboxResponse response(Instant::FromSeconds(1600000000));
    MailboxFile file(1, digest, {});
    file.AddAttribute(U8("Name"), U8("shared"));
    response.Files[1] = file;
    for (uint64_t id = from; id < from + 1000 && id <= computers; ++id) {
      ManyVersionOfSize<128u> version;
      version[0] = 3;
      version[1] = static_cast<uint32_t>(id);
      std::vector<MailboxFileReference> references;
      references.emplace_back(1, ConstData("data"));
      response.Computers.emplace_back(id, version, Instant::FromSeconds(1700000000),
                                      std::vector<unsigned char>(256, 7), 64, 9, std::move(references));
    }
    store.Commit(response);
  }

  EventMaster stop;
  TestSupport::ThrottleSettings throttle;
  const FixedTLS12Requirement tls12(true);
  RelayHTTPRequester requester(throttle, tls12, stop);
  DisabledPersistentConnections persistent;
  OutgoingNotificationQueue outgoing(registrations, ClientRegisterConfiguration(), requester, persistent,
                                     [] { return URL(); });
  MailboxState state(base, store, true, registrations, outgoing, requester, 0);
  HTTPPlugInRegistry registry;
  registry.Register(std::make_unique<MailboxPlugIn>(state));

  return BenchServe::ServeUntilStopped(stopSignals, stop, configuration, registry,
                                       "serving on 127.0.0.1:" + std::string(argv[1]) + ", " +
                                           std::to_string(computers) + " mailboxes");
}
