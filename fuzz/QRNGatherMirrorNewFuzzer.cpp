// A request of the newer gather-mirror endpoint made of random bytes (path and query) through its command
// dispatch over a real gather state that knows one site. Every outcome is one whole HTTP answer: a short
// reply whose Content-Length is its body's length, the status report (which the connection's close ends),
// or 500 "Unhandled Exception". A refusal (missing parameter, unknown command, 500) queues nothing. The
// sites a run adds are forgotten afterwards, so that every run starts from the one site.

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "config/ConfigurationRegistry.h"
#include "config/RegistryImplementation.h"
#include "gather/GatherOptionsManager.h"
#include "gather/GatherState.h"
#include "gather/QRNGatherMirrorNewPlugIn.h"
#include "gather/URLToGatherIDMap.h"
#include "notify/DisabledPersistentConnections.h"
#include "notify/OutgoingNotificationQueue.h"
#include "platform/Event.h"
#include "platform/FileOperations.h"
#include "platform/NamedLogLine.h"
#include "registration/RelayRegistrationList.h"
#include "relay/ClientRegisterConfiguration.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"
#include "text/Exceptions.h"

namespace {

using FuzzSupport::Check;

const char kSite[] = "http://sites.example:80/cgi-bin/kvgather/FuzzSite";

UStringRef<UTF8> Ref(const std::string& s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

FileLocation Loc(const std::string& path) {
  return FileLocation(Ref(path));
}

void Quiet(const UStringRef<UTF8>&, const UStringRef<UTF8>& line) noexcept {
  FuzzSupport::CheckLogLine(line.begin(), line.SizeInBytes());
}

// Bound, never listening: a connect is refused at once.
uint16_t RefusingPort() {
  static const uint16_t port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }();
  return port;
}

struct World {
  World() {
    FuzzSupport::InitializeCrypto();
    SetNamedLogLineWriter(&Quiet);
    HTTPServerLogger::Install(&logger);
    const std::string root = FuzzSupport::ScratchDirectory("gathermirrornew", true);
    UnixPlatform::FileOperationsTesting::SetSystemRoot(Loc(root));
    ConfigurationRegistryTesting::Reset();
    for (const char* d : {"/var", "/var/opt", "/var/opt/QRNRelay", "/var/opt/QRNClient", "/files"})
      ::mkdir((root + d).c_str(), 0777);
    ::close(::open((root + "/var/opt/QRNRelay/qrnrelay.config").c_str(), O_CREAT | O_WRONLY, 0600));
    Check(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                              U8("GlobalOptions"), U8("StoragePath"),
                                              Ref(root + "/storage")));
    const std::string parent = "http://127.0.0.1:" + std::to_string(RefusingPort());
    Check(RegistryImplementation::WriteString(ConfigurationTypeClientExtended, U8("Relay"), U8("Control"),
                                              U8("Server1"), Ref(parent)));
    InitializeRelayRegistrationDatabase(Loc(root + "/files/registrationlist.db"));
    list = std::make_unique<RelayRegistrationList>(Loc(root + "/files/registrationlist.db"));
    requester = std::make_unique<RelayHTTPRequester>(options, tls12, stop);
    notifications = std::make_unique<OutgoingNotificationQueue>(*list, ClientRegisterConfiguration(),
                                                                *requester, persistent, [] { return URL(); });
    siteIDs = std::make_unique<URLToGatherIDMap>(options.GetInboxLocation(), options.GetContentLocation());
    state = std::make_unique<GatherState>(options.GetInboxLocation(), options, *siteIDs, *notifications,
                                          *requester);
    // One committed site, so that gather-all and the report have something to go through.
    const URL site(U8(kSite));
    state->QueueSiteGatherRequest(site, VersionOrCRC(), 0, false);
    const uint32_t id = siteIDs->GetID(site);
    firstID = id;
    state->PopSiteGatherRequest();
    state->SuccessfulSiteGather(id, U8("done"), 5, ManyVersionOfSize<128u>(), VersionOrCRC(),
                                FileLocation(options.GetContentLocation(), U8("enterprisemirror_1_5")));
  }

  FuzzSupport::CleanLineLogger logger;
  GatherOptionsManager options;
  FixedTLS12Requirement tls12{false};
  UnixPlatform::Event stop;
  DisabledPersistentConnections persistent;
  std::unique_ptr<RelayRegistrationList> list;
  std::unique_ptr<RelayHTTPRequester> requester;
  std::unique_ptr<OutgoingNotificationQueue> notifications;
  std::unique_ptr<URLToGatherIDMap> siteIDs;
  std::unique_ptr<GatherState> state;
  uint32_t firstID = 0;
};

// Keeps the answer as written.
class Capture : public ClientWriter {
public:
  bool WriteClient(const UStringRef<UTF8>& text) override {
    bytes.append(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
    return true;
  }
  std::string bytes;
};

// The value of the header line name (exact), or "" when absent.
std::string Field(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos)
    return "";
  const std::size_t from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

// Forgets every site but the first, status and ID, and empties the queue.
void Reset(World& world) {
  while (world.state->PopSiteGatherRequest() != nullptr) {
  }
  for (const auto& [key, id] : world.siteIDs->GetMapCopy()) {
    if (id == world.firstID)
      continue;
    try {
      world.state->RemoveStatus(id);
    } catch (...) {
      world.siteIDs->RemoveURLString(key.Ref());
    }
  }
  Check(world.siteIDs->GetMapCopy().size() == 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  FuzzedDataProvider in(data, size);
  static const char* const kCommands[] = {
      "-gatherall", "-GatherLatest", "-gatherversion", "-report", "-version", "", "QRNGatherMirrorNew.exe"};
  const bool known = in.ConsumeBool();
  const std::string command =
      known ? kCommands[in.ConsumeIntegralInRange<int>(0, 6)] : in.ConsumeRandomLengthString(64);
  std::string target = in.ConsumeBool() ? "/QRNGatherMirrorNew/" : "/cgi-bin/kventerprise/";
  target += command;
  if (in.ConsumeBool()) {
    target += "?";
    if (in.ConsumeBool())
      target += std::string("url=") + kSite + "&";
    target += in.ConsumeRandomLengthString(128);
  }

  const std::size_t before = world.state->QueuedRequests().size();
  Capture out;
  GenericFunctor log;
  bool parsed = true;
  try {
    const URL url(Ref(target));
    RunGatherMirrorNewRequest(out, url, *world.state, *world.siteIDs, log);
  } catch (...) {
    // Only the request text itself may be refused, before anything runs.
    parsed = false;
  }
  const std::size_t after = world.state->QueuedRequests().size();
  if (!parsed) {
    Check(out.bytes.empty());
    Check(after == before);
    Reset(world);
    return 0;
  }

  const std::string& answer = out.bytes;
  const std::size_t head = answer.find("\r\n\r\n");
  Check(head != std::string::npos);
  const std::string fields = answer.substr(0, head + 2);
  const std::string body = answer.substr(head + 4);
  const std::string length = Field(fields, "Content-Length");
  if (answer.rfind("HTTP/1.1 200 OK\r\nDate: ", 0) == 0 && length.empty()) {
    // The report.
    Check(Field(fields, "STATUS") == "200");
    Check(body.size() >= 16 && body.compare(body.size() - 16, 16, "</BODY></HTML>\r\n") == 0);
    Check(after == before);
  } else {
    Check(length == std::to_string(body.size()));
    if (answer.rfind("HTTP/1.1 500", 0) == 0) {
      Check(body == "Unhandled Exception");
      Check(after == before);
    } else {
      Check(answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0);
      const std::string status = Field(fields, "x-qrn-gather-mirror-status");
      Check(status == "1,0" || status == "6,0" || status == "7,0");
      Check(Field(fields, "STATUS") == "200");
      if (status != "1,0")
        Check(after == before);
      // At most gather-all's one site, or one request.
      Check(after <= before + 1);
    }
  }
  Reset(world);
  return 0;
}
