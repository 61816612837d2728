// A site request of the gather-mirror endpoint made of random bytes (method, query, the headers it reads)
// through QRNGatherOut over a real gather state holding one mirrored site, its folder and many-version
// files on disk, and a real mailbox store holding computer 7's mailbox (computer 8 has none), asked from
// a few peer addresses with or without a certified computer. Every outcome is either one whole HTTP answer
// (status line, head, a content length equal to the body's bytes) or an exception with a name, thrown before
// any byte was written. The parent is a loopback port that refuses, so no question leaves the process or
// waits.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "config/ConfigurationRegistry.h"
#include "config/RegistryImplementation.h"
#include "core/Numerals.h"
#include "crypto/Digest.h"
#include "gather/GatherOptionsManager.h"
#include "gather/GatherState.h"
#include "gather/QRNGatherMirrorPlugInCommands.h"
#include "gather/URLToGatherIDMap.h"
#include "mailbox/MailboxLocations.h"
#include "mailbox/MailboxRecords.h"
#include "mailbox/MailboxResponse.h"
#include "mailbox/MailboxState.h"
#include "mailbox/RelayMailboxDatabase.h"
#include "net/IPAddress.h"
#include "notify/DisabledPersistentConnections.h"
#include "notify/OutgoingNotificationQueue.h"
#include "platform/Event.h"
#include "platform/FileHelpers.h"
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
    const std::string root = FuzzSupport::ScratchDirectory("gatherout", true);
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
    // One mirrored site: committed at 5 with a many-part version, its lists and archives written.
    const URL site(U8(kSite));
    state->QueueSiteGatherRequest(site, VersionOrCRC(), 0, false);
    const uint32_t id = siteIDs->GetID(site);
    state->PopSiteGatherRequest();
    ManyVersionOfSize<128u> many;
    many[0] = 3;
    many[1] = 4;
    const FileLocation folder(options.GetContentLocation(), U8("enterprisemirror_1_5"));
    state->SuccessfulSiteGather(id, U8("done"), 5, many, VersionOrCRC(), folder);
    CreateDirectoryTree(folder);
    WriteStringToFile("plain list\r\n", state->GetCurrentSingleVersionFileListLocation(site, false));
    WriteStringToFile("signed list\r\n", state->GetCurrentSingleVersionFileListLocation(site, true));
    WriteStringToFile("single", state->GetSingleFullSiteLocation(site));
    WriteStringToFile("full", state->GetFullSiteLocation(site));
    WriteStringToFile("many list", state->GetCurrentManyVersionFileListLocation(site, false));
    WriteStringToFile("many signed list", state->GetCurrentManyVersionFileListLocation(site, true));
    WriteStringToFile("alldiffs", state->GetCurrentManyVersionAllDiffsLocation(site));
    WriteStringToFile("diff",
                      state->GetDiffSiteLocation(site, U8("0123456789abcdef0123456789abcdef01234567")));

    // Computer 7's mailbox at (1,4), its record kept as a gather keeps it, under certificate 9.
    const FileLocation mailboxBase = Loc(root + "/mailbox");
    mailboxStore = std::make_unique<RelayMailboxDatabase>(mailboxBase);
    mailbox = std::make_unique<MailboxState>(mailboxBase, *mailboxStore, true, *list, *notifications,
                                             *requester, 52311);
    const FileLocation certificateLocation = MailboxCertificateLocation(mailboxBase, 9);
    const UStringRef<UTF8> certificatePath = certificateLocation.PathRef();
    const std::string certificate(reinterpret_cast<const char*>(certificatePath.begin()),
                                  certificatePath.SizeInBytes());
    CreateDirectoryTree(certificateLocation.Parent());
    Check(std::system(("openssl req -x509 -newkey ec -pkeyopt "
                       "ec_paramgen_curve:P-256 -nodes -subj /CN=signer "
                       "-days 2 -keyout " +
                       root + "/files/key.pem -out '" + certificate + "' >/dev/null 2>&1")
                          .c_str()) == 0);
    MailboxResponse stored(Instant::FromSeconds(1600000000));
    OpenSSLHashReceiver hasher;
    StartReceiveAndEnd(hasher(64L), ConstData("one"));
    MailboxFile file(1, hasher.Value(), {});
    file.AddAttribute(U8("Name"), U8("f1"));
    stored.Files[1] = file;
    ManyVersionOfSize<128u> version;
    version[0] = 1;
    version[1] = 4;
    stored.Computers.emplace_back(7, version, Instant::FromSeconds(1700000000),
                                  std::vector<unsigned char>{1, 2}, 64, 9,
                                  std::vector<MailboxFileReference>{{1, ConstData("data")}});
    mailboxStore->Commit(stored);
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
  std::unique_ptr<RelayMailboxDatabase> mailboxStore;
  std::unique_ptr<MailboxState> mailbox;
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

bool EqualFold(const std::string& a, const char* b) {
  const std::string bs(b);
  if (a.size() != bs.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(bs[i])))
      return false;
  return true;
}

// One whole answer: a status line, header lines, a blank line and exactly Content-Length body bytes.
void CheckWholeAnswer(const std::string& answer) {
  Check(answer.rfind("HTTP/1.1 ", 0) == 0);
  const std::size_t head = answer.find("\r\n\r\n");
  Check(head != std::string::npos);
  std::string length;
  int lengths = 0;
  for (std::size_t at = answer.find("\r\n") + 2; at < head + 2;) {
    const std::size_t end = answer.find("\r\n", at);
    const std::string line = answer.substr(at, end - at);
    const std::size_t colon = line.find(':');
    Check(colon != std::string::npos);
    if (EqualFold(line.substr(0, colon), "Content-Length")) {
      length = line.substr(colon + 1);
      while (!length.empty() && length.front() == ' ')
        length.erase(0, 1);
      ++lengths;
    }
    at = end + 2;
  }
  Check(lengths == 1);
  Check(length == std::to_string(answer.size() - head - 4));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  FuzzedDataProvider in(data, size);
  static const char* const kMethods[] = {"GET", "get", "POST", ""};
  const std::string method = kMethods[in.ConsumeIntegralInRange<int>(0, 3)];
  const bool query = in.ConsumeBool();
  static const char* const kSites[] = {kSite, "http://sites.example:80/cgi-bin/kvgather/mailboxsite7",
                                       "http://sites.example:80/cgi-bin/kvgather/mailboxsite8"};
  std::string queryText =
      in.ConsumeBool() ? std::string("url=") + kSites[in.ConsumeIntegralInRange<int>(0, 2)] + "&" : "";
  queryText += in.ConsumeRandomLengthString(160);
  HTTPHeaders fields;
  static const char* const kNames[] = {"x-kelvar-client-site-version", "x_kelvar_client_site_many_version",
                                       "x-kelvar-child-site-version",  "x-kelvar-client-valid",
                                       "x_kelvar_directory",           "User-Agent"};
  for (const char* name : kNames)
    if (in.ConsumeBool())
      fields.Add(Ref(std::string(name)), Ref(in.ConsumeRandomLengthString(48)));
  const std::string target = "/QRNGatherMirror/-qrngather" + (query ? "?" + queryText : std::string());

  static const char* const kPeers[] = {"127.0.0.1", "10.0.0.5", "127.0.0.2"};
  const IPAddressUnified peer =
      UTextToIPAddress(Ref(std::string(kPeers[in.ConsumeIntegralInRange<int>(0, 2)])));
  const std::optional<uint64_t> certified =
      in.ConsumeBool() ? std::optional<uint64_t>(in.ConsumeIntegralInRange<uint64_t>(6, 9)) : std::nullopt;
  QRNGatherServices services{world.options,
                             *world.state,
                             *world.requester,
                             RefusingPort(),
                             world.mailbox.get(),
                             world.list.get(),
                             [certified] { return certified; }};
  Capture out;
  GenericFunctor log;
  bool answered = true;
  try {
    const URL url(Ref(target));
    const QRNGatherHeaders headers(fields);
    QRNGatherOut(out, U8("-qrngather"), headers, url, Ref(method), log, services, peer);
  } catch (...) {
    // Named, and nothing of an answer written.
    Check(!MakeDiagnosticMessage().IsEmpty());
    Check(out.bytes.empty());
    answered = false;
  }
  if (answered)
    CheckWholeAnswer(out.bytes);
  // What the requests queued is dropped, so that the queue does not grow over the run.
  while (world.state->PopSiteGatherRequest())
    ;
  (void)world.mailbox->TakeQueue();
  return 0;
}
