// The key-exchange endpoint and its manual form on a real server on loopback (plain HTTP: no connection
// there carries a valid certificate), curl as the client and the python3 parent that keeps every body it is
// sent. 127.0.0.2 stands for another host. The lockout's wall clock is the test's.

#include "diagnostics/RelayKeyExchangePlugIn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigurationString.h"
#include "config/PasswordFile.h"
#include "config/RegistryImplementation.h"
#include "httpserver/HTTPServerTestSupport.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"
#include "relay/ThrottleTestSupport.h"
#include "trust/TextObfuscator.h"

namespace {

using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::Str;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new HTTPServerTesting::Environment);

struct Reply {
  std::string status;
  std::multimap<std::string, std::string> headers; // names lower-cased
  std::string body;

  std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

Reply ReadReply(const std::string& out) {
  Reply reply;
  const std::size_t head = out.find("\r\n\r\n");
  if (head == std::string::npos || out.size() < 12)
    return reply;
  reply.status = out.substr(9, 3);
  reply.body = out.substr(head + 4);
  std::size_t at = out.find("\r\n") + 2;
  while (at < head) {
    const std::size_t end = out.find("\r\n", at);
    const std::string line = out.substr(at, end - at);
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
    at = end + 2;
  }
  return reply;
}

// The parent: the "reports" script of the test parent, answering as scripted and keeping each body.
class KeptBodiesParent {
public:
  KeptBodiesParent()
      : script_(directory_ / "script.json"), process_({"python3", TestSupport::SupportFile("test_parent.py"),
                                                       "reports", script_, directory_.Path()},
                                                      "the python3 parent") {
    Script(200, "accepted");
  }
  void Script(int status, const std::string& body) const {
    TestSupport::WriteFileBytes(script_ + ".new", "{\"status\": " + std::to_string(status) +
                                                      ", \"body\": \"" + body +
                                                      "\", \"headers\": [[\"X-Parent\", \"1\"]]}");
    ::rename((script_ + ".new").c_str(), script_.c_str());
  }
  // A 200 of that many bytes, declared or chunked.
  void ScriptSized(std::size_t length, bool chunked) const {
    TestSupport::WriteFileBytes(script_ + ".new",
                                "{\"status\": 200, \"bodysize\": " + std::to_string(length) +
                                    ", \"chunked\": " + (chunked ? "true" : "false") + "}");
    ::rename((script_ + ".new").c_str(), script_.c_str());
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(process_.Port()) + path;
  }
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    if (!TestSupport::Exists(directory_ / "requests.log"))
      return lines;
    const std::string all = TestSupport::ReadFileBytes(directory_ / "requests.log");
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t end = all.find('\n', at);
      lines.push_back(all.substr(at, end - at));
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return lines;
  }
  std::string Body(int n) const {
    return TestSupport::ReadFileBytes(directory_ / (std::to_string(n) + ".body"));
  }

private:
  TestSupport::TempDir directory_;
  std::string script_;
  TestSupport::PeerProcess process_;
};

class RelayKeyExchangePlugInTest : public HTTPServerTesting::ServerLoop {
protected:
  void SetUp() override {
    LogManager::The().AddWriter(&writer_);
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                    U8("GlobalOptions"), U8("StoragePath"),
                                                    Ref(storage_.Path())));
    configobfuscator::SetTextObfuscator(
        [](const UStringRef<UTF8>& t) { return CopiedUString<UTF8>(textobfuscator::Obfuscate(t).Ref()); },
        [](const UStringRef<UTF8>& t) { return CopiedUString<UTF8>(textobfuscator::Unobfuscate(t).Ref()); });
  }
  void TearDown() override {
    Stop();
    LogManager::The().RemoveWriter(&writer_);
    configobfuscator::SetTextObfuscator(nullptr, nullptr);
  }
  DiagnosticsClock Clock() {
    return DiagnosticsClock{{}, [this] { return Instant(wall_.load()); }};
  }
  // The endpoint with the settings (storage directory file, "ParentRelayURL").
  void StartFromSettings(bool authenticating) {
    auto plugIn = std::make_unique<RelayKeyExchangePlugIn>(authenticating, requester_, Clock());
    plugIn_ = plugIn.get();
    registry_.Register(std::move(plugIn));
    Start();
  }
  // A fixed password ("" for none) and the test's file, posting to the parent.
  void StartFixed(bool authenticating, const std::string& password) {
    auto plugIn =
        std::make_unique<RelayKeyExchangePlugIn>(authenticating, Ref(password), Loc(PasswordFile()),
                                                 URL(Ref(parent_.Url("/key-exchange"))), requester_, Clock());
    plugIn_ = plugIn.get();
    registry_.Register(std::move(plugIn));
    Start();
  }
  std::string PasswordFile() const { return storage_ / "KeyExchangePasswords"; }
  static void SetParentSetting(const std::string& url) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("Razedaredu Riraro"),
                                                    U8("ClientRegister"), U8("ParentRelayURL"), Ref(url)));
  }
  Reply Post(const std::string& path, const std::string& options = "", const char* from = "127.0.0.1",
             const std::string& body = "the exchange") {
    TestSupport::WriteFileBytes(files_ / "body", body);
    return ReadReply(Curl("-i --interface " + std::string(from) + " --data-binary @" + files_ / "body" + " " +
                          options + " '" + Url(path) + "'"));
  }
  Reply Manual(const std::string& user, const std::string& password, const char* from = "127.0.0.1") {
    TestSupport::WriteFileBytes(files_ / "credentials", "user = \"" + user + ":" + password + "\"\n");
    return Post("/manual-key-exchange", "-K " + files_ / "credentials", from);
  }

  TestSupport::RecordingLogWriter writer_{{"debug", "critical"}};
  TestSupport::TempDir storage_;
  TestSupport::TempDir files_;
  KeptBodiesParent parent_;
  std::atomic<int64_t> wall_{Instant::Now().Microseconds()};
  RelayKeyExchangePlugIn* plugIn_ = nullptr;
  TestSupport::ThrottleSettings throttle_;
  FixedTLS12Requirement tls12_{false};
  UnixPlatform::Event requesterStop_;
  RelayHTTPRequester requester_{throttle_, tls12_, requesterStop_};
};

void ExpectRefusal(const Reply& r, const std::string& status, const std::string& text) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, text);
  EXPECT_EQ(r.Header("x-kelvar-itclient-status"), "0");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=UTF-8");
}

TEST_F(RelayKeyExchangePlugInTest, TheChecksOfAnAuthenticatingRelayInTheirOrder) {
  StartFixed(true, "se:cr:et");
  const std::string kNoAuth = "Invalid manual-key-exchange authentication";
  const std::string padded = "Authorization: Basic " + std::string(9000, ' ') + "cm92ZXI6c2U6Y3I6ZXQ=";
  const struct {
    const char* name;
    std::string path;
    std::string options;
    const char* status;
    std::string text;
  } cases[] = {
      {"GET", "/key-exchange", "-X GET", "405", "Only POSTs are allowed"},
      {"GET of the manual path", "/manual-key-exchange", "-X GET -u rover:se:cr:et", "405",
       "Only POSTs are allowed"},
      {"PUT", "/key-exchange", "-X PUT", "405", "Only POSTs are allowed"},
      {"without certificate", "/key-exchange", "-u rover:se:cr:et", "403",
       "Key-exchanges are not allowed on authenticating relays"},
      {"without credentials", "/manual-key-exchange", "", "401", kNoAuth},
      {"another user", "/manual-key-exchange", "-u Rover:se:cr:et", "401", kNoAuth},
      {"a wrong password", "/manual-key-exchange", "-u rover:se:cr", "401", kNoAuth},
      {"the scheme in lower case", "/manual-key-exchange", "-H 'Authorization: basic cm92ZXI6c2U6Y3I6ZXQ='",
       "401", kNoAuth},
      {"a field over 8 KiB", "/manual-key-exchange", "-H '" + padded + "'", "401", kNoAuth},
      {"the password", "/manual-key-exchange", "-u rover:se:cr:et", "200", "accepted"},
      {"the manual path in upper case", "/MANUAL-key-exchange/x", "-u rover:se:cr:et", "200", "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Past any lockout of the cases before: each is judged on its own.
    wall_ += 120'000'000;
    const Reply r = Post(c.path, c.options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(r.Header("x-kelvar-itclient-status"), std::string(c.status) == "200" ? "1" : "0");
    EXPECT_EQ(r.Header("www-authenticate"),
              std::string(c.status) == "401" ? "Basic realm=\"Manual Key Exchange\"" : "");
  }
}

TEST_F(RelayKeyExchangePlugInTest, NoPasswordAndNoFileRefusesEveryManualExchange) {
  StartFixed(true, "");
  ExpectRefusal(Post("/manual-key-exchange", "-u rover:"), "403",
                "Manual key exchange is not allowed on this relay");
  // An empty file is a file: the credentials are then looked at.
  TestSupport::WriteFileBytes(PasswordFile(), "");
  ExpectRefusal(Post("/manual-key-exchange", "-u rover:"), "401",
                "Invalid manual-key-exchange authentication");
  EXPECT_TRUE(parent_.Requests().empty());
}

TEST_F(RelayKeyExchangePlugInTest, WithoutAuthenticationBothPathsForwardWithoutCredentials) {
  StartFixed(false, "");
  for (const char* path : {"/key-exchange", "/manual-key-exchange"}) {
    SCOPED_TRACE(path);
    const Reply r = Post(path, "", "127.0.0.2");
    EXPECT_EQ(r.status, "200");
    EXPECT_EQ(r.body, "accepted");
  }
  EXPECT_EQ(parent_.Requests().size(), 2u);
}

TEST_F(RelayKeyExchangePlugInTest, AOneTimePasswordAdmitsOnceAndLeavesTheOtherLines) {
  TestSupport::WriteFileBytes(PasswordFile(), "one\ntwo\none\r\nthr:ee\n\nfour");
  StartFixed(true, "configured");
  EXPECT_EQ(Manual("rover", "one").status, "200");
  EXPECT_EQ(TestSupport::ReadFileBytes(PasswordFile()), "two\nthr:ee\n\nfour\n");
  EXPECT_EQ(TestSupport::ModeOf(PasswordFile()) & 0777, 0600u);
  ExpectRefusal(Manual("rover", "one"), "401", "Invalid manual-key-exchange authentication");
  // A blank line is no password.
  ExpectRefusal(Manual("rover", ""), "401", "Invalid manual-key-exchange authentication");
  EXPECT_EQ(Manual("rover", "thr:ee").status, "200");
  EXPECT_EQ(TestSupport::ReadFileBytes(PasswordFile()), "two\n\nfour\n");
  // The configured password never touches the file, also when the file lists it.
  TestSupport::WriteFileBytes(PasswordFile(), "configured\ntwo");
  EXPECT_EQ(Manual("rover", "configured").status, "200");
  EXPECT_EQ(TestSupport::ReadFileBytes(PasswordFile()), "configured\ntwo");
  EXPECT_EQ(parent_.Requests().size(), 3u);
  // No temporary is left beside it.
  EXPECT_EQ(TestSupport::Entries(storage_.Path()), std::vector<std::string>{"KeyExchangePasswords"});
}

TEST_F(RelayKeyExchangePlugInTest, EightRequestsWithOnePasswordForwardExactlyOne) {
  TestSupport::WriteFileBytes(PasswordFile(), "other\nshared\n");
  StartFixed(true, "");
  std::vector<std::string> statuses(8);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < statuses.size(); ++i)
    clients.emplace_back([&, i] {
      const std::string file = files_ / ("c" + std::to_string(i));
      TestSupport::WriteFileBytes(file, "user = \"rover:shared\"\n");
      statuses[i] =
          ReadReply(Curl("-i -K " + file + " --data-binary x '" + Url("/manual-key-exchange") + "'")).status;
    });
  for (std::thread& t : clients)
    t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "200"), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "401"), 7);
  EXPECT_EQ(parent_.Requests().size(), 1u);
  EXPECT_EQ(TestSupport::ReadFileBytes(PasswordFile()), "other\n");
}

TEST_F(RelayKeyExchangePlugInTest, TheFifthFailureLocksTheAddressForAMinute) {
  TestSupport::WriteFileBytes(PasswordFile(), "once\n");
  StartFixed(true, "right");
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Manual("rover", "wrong", "127.0.0.2").status, "401");
  }
  // Locked: neither password is compared, the file is not read.
  ExpectRefusal(Manual("rover", "right", "127.0.0.2"), "401", "Invalid manual-key-exchange authentication");
  ExpectRefusal(Manual("rover", "once", "127.0.0.2"), "401", "Invalid manual-key-exchange authentication");
  EXPECT_EQ(TestSupport::ReadFileBytes(PasswordFile()), "once\n");
  EXPECT_EQ(Manual("rover", "right", "127.0.0.1").status, "200");
  wall_ += 59'000'000;
  EXPECT_EQ(Manual("rover", "right", "127.0.0.2").status, "401");
  wall_ += 2'000'000;
  EXPECT_EQ(Manual("rover", "once", "127.0.0.2").status, "200");
  EXPECT_EQ(TestSupport::ReadFileBytes(PasswordFile()), "");
}

TEST_F(RelayKeyExchangePlugInTest, TheBodyGoesUpByteForByteAndTheParentAnswersComeBack) {
  StartFixed(false, "");
  std::string bytes;
  for (int i = 0; i < 256; ++i)
    bytes += static_cast<char>(i);
  bytes += "\xC3\x28 not UTF-8 \xF0\x9F\x98";
  const Reply r =
      Post("/key-exchange", "-H 'Content-Type: application/x-exchange' -H 'X-Client: 7'", "127.0.0.1", bytes);
  EXPECT_EQ(r.status, "200");
  EXPECT_EQ(r.body, "accepted");
  EXPECT_EQ(r.Header("x-kelvar-itclient-status"), "1");
  EXPECT_EQ(r.Header("x-parent"), "");
  EXPECT_EQ(parent_.Body(1), bytes);
  const std::vector<std::string> requests = parent_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\"method\": \"POST\", \"target\": \"/key-exchange\""), std::string::npos)
      << requests[0];
  EXPECT_EQ(requests[0].find("X-Client"), std::string::npos) << requests[0];
  EXPECT_EQ(requests[0].find("application/x-exchange"), std::string::npos) << requests[0];

  for (const auto& [status, text] :
       std::vector<std::pair<int, std::string>>{{403, "denied"}, {500, "broken"}}) {
    parent_.Script(status, text);
    ExpectRefusal(Post("/key-exchange"), std::to_string(status), text);
  }
}

TEST_F(RelayKeyExchangePlugInTest, ABodyOverOneMiBIsRefusedAndNothingGoesUp) {
  StartFixed(false, "");
  const std::size_t limit = RelayKeyExchangePlugIn::kMaximumBody;
  const struct {
    std::size_t length;
    bool chunked;
    const char* status;
  } cases[] = {
      {limit, false, "200"},    {limit, true, "200"},     {limit + 1, false, "413"},
      {limit + 1, true, "413"}, {8 * limit, true, "413"},
  };
  std::size_t forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.chunked ? " chunked" : " declared"));
    const std::string body(c.length, 'k');
    const Reply r =
        Post("/key-exchange", c.chunked ? "-H 'Transfer-Encoding: chunked'" : "", "127.0.0.2", body);
    EXPECT_EQ(r.status, c.status);
    if (std::string(c.status) == "200") {
      ++forwarded;
      EXPECT_EQ(parent_.Body(static_cast<int>(forwarded)), body);
    } else {
      EXPECT_EQ(r.body, "The key exchange is too large");
    }
    EXPECT_EQ(parent_.Requests().size(), forwarded);
  }
}

TEST_F(RelayKeyExchangePlugInTest, AParentAnswerOverFourMiBFailsTheExchange) {
  StartFixed(false, "");
  const std::size_t limit = kMaximumParentAnswer;
  const struct {
    std::size_t length;
    bool chunked;
    const char* status;
  } cases[] = {
      {limit, false, "200"},    {limit, true, "200"},     {limit + 1, false, "500"},
      {limit + 1, true, "500"}, {4 * limit, true, "500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.chunked ? " chunked" : " declared"));
    parent_.ScriptSized(c.length, c.chunked);
    const Reply r = Post("/key-exchange");
    EXPECT_EQ(r.status, c.status);
    if (std::string(c.status) == "200") {
      EXPECT_EQ(r.body, std::string(c.length, 'x'));
    } else {
      EXPECT_EQ(r.body.rfind("Unable to forward key-exchange: ", 0), 0u) << r.body.substr(0, 200);
      EXPECT_LT(r.body.size(), 1024u);
      EXPECT_EQ(r.Header("x-kelvar-itclient-status"), "0");
    }
  }
}

TEST_F(RelayKeyExchangePlugInTest, TheParentSettingGivesSchemeHostAndPortOnly) {
  StartFromSettings(false);
  ExpectRefusal(Post("/key-exchange"), "503", "No parent relay is configured");
  // The loopback default names this relay itself.
  SetParentSetting("http://127.0.0.1:" + std::to_string(port_) + "/cgi-bin/kventerprise/clientregister.exe");
  ExpectRefusal(Post("/key-exchange"), "503", "No parent relay is configured");
  EXPECT_TRUE(parent_.Requests().empty());

  SetParentSetting(parent_.Url("/deep/path/clientregister.exe?x=1#frag"));
  EXPECT_EQ(Post("/key-exchange").status, "200");
  ASSERT_EQ(parent_.Requests().size(), 1u);
  EXPECT_NE(parent_.Requests()[0].find("\"target\": \"/key-exchange\""), std::string::npos)
      << parent_.Requests()[0];

  const TestSupport::HeldPort down;
  SetParentSetting("http://127.0.0.1:" + std::to_string(down.Port()) + "/");
  Reply r;
  const std::vector<std::string> lines = writer_.LinesDuring([&] { r = Post("/key-exchange"); });
  EXPECT_EQ(r.status, "500");
  EXPECT_EQ(r.body.rfind("Unable to forward key-exchange: ", 0), 0u) << r.body;
  EXPECT_GT(r.body.size(), std::string("Unable to forward key-exchange: ").size());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "debug:" + r.body), lines.end());
}

TEST_F(RelayKeyExchangePlugInTest, APasswordInTheRelaysFileMovesToItsPasswordFile) {
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"), U8("Comm"),
                                                  U8("KeyExchangePassword"), U8("m0ved:pw")));
  StartFromSettings(true);
  EXPECT_EQ(Manual("rover", "m0ved:pw").status, "503"); // admitted; no parent is set
  EXPECT_EQ(Str(ConfigurationString(ConfigurationTypeClient, U8("QRNRelay"), U8("Comm"),
                                    U8("KeyExchangePassword"), U8("unset"))
                    .Value()),
            "");
  const std::string stored =
      Str(configobfuscator::RetrievePasswordFromFile(U8("QRNRelay_Comm_KeyExchangePassword"), true));
  EXPECT_EQ(textobfuscator::GetObfuscationStatus(Ref(stored)), textobfuscator::AESObfuscated);
  EXPECT_EQ(TestSupport::ReadFileBytes(settings_.Path() + "/var/opt/QRNRelay/qrnrelay.obf").find("m0ved"),
            std::string::npos);
  // Read from there at the next request.
  EXPECT_EQ(Manual("rover", "m0ved:pw").status, "503");
  EXPECT_EQ(Manual("rover", "other").status, "401");
}

TEST_F(RelayKeyExchangePlugInTest, APasswordInTheClientsFileStaysWithOneCriticalLine) {
  const std::string client = settings_.Path() + "/var/opt/QRNClient/qrnclient.config";
  TestSupport::WriteFileBytes(client, "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNRelay_Comm_"
                                      "KeyExchangePassword]\nvalue = cl1ent-pw\n");
  StartFromSettings(true);
  std::vector<std::string> lines = writer_.LinesDuring([&] {
    EXPECT_EQ(Manual("rover", "cl1ent-pw").status, "503");
    EXPECT_EQ(Manual("rover", "cl1ent-pw").status, "503");
  });
  std::erase_if(lines, [](const std::string& l) { return l.rfind("critical:", 0) != 0; });
  EXPECT_EQ(lines, std::vector<std::string>{
                       "critical:The key-exchange password is stored in clear text in the client "
                       "configuration"});
  EXPECT_NE(TestSupport::ReadFileBytes(client).find("cl1ent-pw"), std::string::npos);
}

// Past 16 MiB the file is not read: the request fails without an answer and the file stays as it is.
TEST_F(RelayKeyExchangePlugInTest, AOneTimeFileOver16MiBIsNotRead) {
  std::string big(16u * 1024u * 1024u + 1u, 'x');
  big.replace(0, 6, "first\n");
  TestSupport::WriteFileBytes(PasswordFile(), big);
  StartFixed(true, "");
  EXPECT_EQ(Manual("rover", "first").status, "");
  EXPECT_TRUE(TestSupport::ReadFileBytes(PasswordFile()) == big);
  EXPECT_TRUE(parent_.Requests().empty());
  EXPECT_EQ(AwaitStarting("critical", {"Uncaught exception in plugin key-exchange with client 127.0.0.1: "}),
            1u);
}

} // namespace
