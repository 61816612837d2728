// The certificate-update endpoint on a real server on loopback (plain HTTP), curl as the client and the
// python3 parent of the registration tests, which logs each request's target and answers as scripted.

#include "diagnostics/RelayClientCertUpdatePlugIn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/RegistryImplementation.h"
#include "diagnostics/RelayKeyExchangePlugIn.h"
#include "httpserver/HTTPServerTestSupport.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"
#include "relay/ThrottleTestSupport.h"

namespace {

using TestSupport::Ref;
using Answer = HTTPServerTesting::CurlAnswer;

// Owns the parent process and the two files it shares with the test: one says how to answer, the
// other records what was asked. The process is declared last, so it starts after the paths exist
// as members and is destroyed before the directory goes.
class ScriptedParent {
public:
  ScriptedParent()
      : script_(directory_ / "script.json"), log_(directory_ / "requests.log"),
        process_({"python3", TestSupport::SupportFile("test_parent.py"), "register", "-", "-", script_, log_},
                 "the python3 parent") {
    Script(200, "the certificate");
  }
  // The body is pasted into the JSON without escaping, so it must hold no quotes, backslashes or
  // line breaks. The file is written beside the script and renamed over it, so the parent reads
  // either the old script or the new one in full.
  void Script(int status, const std::string& body) const {
    TestSupport::WriteFileBytes(script_ + ".new", "{\"status\": " + std::to_string(status) +
                                                      ", \"body\": \"" + body +
                                                      "\", \"headers\": [[\"X-Parent\", \"1\"]]}");
    ::rename((script_ + ".new").c_str(), script_.c_str());
  }
  // A 200 of that many bytes, declared or chunked.
  void ScriptSized(std::size_t length, bool chunked) const {
    // Gives only a size, so the body need not travel through the script; the parent makes it up,
    // and the test expects a run of 'x' characters.
    TestSupport::WriteFileBytes(script_ + ".new",
                                "{\"status\": 200, \"bodysize\": " + std::to_string(length) +
                                    ", \"chunked\": " + (chunked ? "true" : "false") + "}");
    ::rename((script_ + ".new").c_str(), script_.c_str());
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(process_.Port()) + path;
  }
  // One entry per logged request, oldest first. Before the first request there may be no log file,
  // which counts as no requests.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    if (!TestSupport::Exists(log_))
      return lines;
    const std::string all = TestSupport::ReadFileBytes(log_);
    // For "a\nb\n" the positions are 0, 2 and 4, which gives "a" and "b" and no empty entry at the
    // end. A last line without its line end is kept too.
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t end = all.find('\n', at);
      lines.push_back(all.substr(at, end - at));
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return lines;
  }

private:
  TestSupport::TempDir directory_;
  std::string script_;
  std::string log_;
  TestSupport::PeerProcess process_;
};

class RelayClientCertUpdatePlugInTest : public HTTPServerTesting::ServerLoop {
protected:
  void SetUp() override { LogManager::The().AddWriter(&writer_); }
  // The server stops before the log writer is removed, so requests still running at the end of a
  // test do not log to a writer that is being taken away.
  void TearDown() override {
    Stop();
    LogManager::The().RemoveWriter(&writer_);
  }
  // Builds the endpoint in one of two ways. With fixed set it gets a parent URL that carries a
  // query of its own, which must not reach the parent; otherwise it has no URL and depends on the
  // ParentRelayURL setting. The endpoint is registered before the server starts.
  void StartWith(bool authenticating, bool fixed = true) {
    if (fixed)
      registry_.Register(std::make_unique<RelayClientCertUpdatePlugIn>(
          authenticating, URL(Ref(parent_.Url("/update-client-certificate?old=1"))), requester_,
          CertifiedComputerQuery()));
    else
      registry_.Register(std::make_unique<RelayClientCertUpdatePlugIn>(authenticating, requester_,
                                                                       CertifiedComputerQuery()));
    Start();
  }
  static void SetParentSetting(const std::string& url) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("Razedaredu Riraro"),
                                                    U8("ClientRegister"), U8("ParentRelayURL"), Ref(url)));
  }
  // A POST carries a small body so that it is a complete request; the other methods are sent
  // without one.
  Answer Fetch(const std::string& query, const std::string& method = "GET") {
    return HTTPServerTesting::ReadCurlAnswer(Curl("-i -X " + method + " '" +
                                                  Url("/update-client-certificate" + query) + "'" +
                                                  (method == "POST" ? " --data-binary body" : "")));
  }

  TestSupport::RecordingLogWriter writer_{{"debug"}};
  TestSupport::TempDir files_;
  ScriptedParent parent_;
  TestSupport::ThrottleSettings throttle_;
  FixedTLS12Requirement tls12_{false};
  UnixPlatform::Event requesterStop_;
  // Built from the three members above it, so it has to stay declared after them.
  RelayHTTPRequester requester_{throttle_, tls12_, requesterStop_};
};

// The table fixes the order of the checks. A POST without the parameter gets 400 and not 405, so
// the parameter is looked at first; a POST with it gets 405 and not 403, so the method comes
// before the certificate.
TEST_F(RelayClientCertUpdatePlugInTest, TheParameterComesBeforeTheMethodAndTheCertificate) {
  StartWith(true);
  const struct {
    const char* query;
    const char* method;
    const char* status;
    const char* body;
  } cases[] = {
      {"", "GET", "400", "\r\nError: no computer ID specified\r\n"},
      {"?computerid=5", "GET", "400", "\r\nError: no computer ID specified\r\n"},
      {"", "POST", "400", "\r\nError: no computer ID specified\r\n"},
      {"?computer-id=5", "POST", "405", "Only GETs are allowed"},
      {"?computer-id=5", "DELETE", "405", "Only GETs are allowed"},
      // Plain HTTP: no verified certificate.
      {"?computer-id=5", "GET", "403", "Invalid existing certificate for update-client-certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.query);
    const Answer a = Fetch(c.query, c.method);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.clientStatus, "0");
    EXPECT_EQ(a.body, c.body);
  }
  // Every row is refused by the relay itself, and none may cause a request to the parent.
  EXPECT_TRUE(parent_.Requests().empty());
}

TEST_F(RelayClientCertUpdatePlugInTest, TheIdGoesUpPercentEncodedAndTheAnswerComesBack) {
  StartWith(false);
  // The last id holds the characters that would change the parent's query if they were passed on
  // unencoded: "&" would begin a second parameter, "#" would cut the query off and "+" would be
  // read as a space. The second row shows that a present but empty id is accepted, unlike a
  // missing one.
  const struct {
    const char* query;
    const char* id; // as python3 decodes the parent's query
  } cases[] = {
      {"?computer-id=9001", "9001"},
      {"?x=1&computer-id=", ""},
      {"?computer-id=a%20b%26c%2F%C3%A9%3D%2B%23", "a b&c/\u00e9=+#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::size_t before = parent_.Requests().size();
    const Answer a = Fetch(c.query);
    EXPECT_EQ(a.status, "200");
    EXPECT_EQ(a.clientStatus, "1");
    EXPECT_EQ(a.body, "the certificate");
    const std::vector<std::string> requests = parent_.Requests();
    // An assertion that ends the test, because the next line takes the last element of the list.
    // The count also proves that one client request causes exactly one request to the parent.
    ASSERT_EQ(requests.size(), before + 1);
    // Handed over in a file, so the logged JSON needs no quoting for the shell.
    TestSupport::WriteFileBytes(files_ / "request.json", requests.back());
    // The parent's own reading: the path, and the query as exactly one parameter.
    const std::string decoded = TestSupport::TrimmedCommandOutput(
        "python3 -c 'import json,sys,urllib.parse as u; r=json.load(open(sys.argv[1])); "
        "s=u.urlsplit(r[\"target\"]); print(r[\"method\"], s.path, "
        "json.dumps(u.parse_qsl(s.query, keep_blank_values=True), ensure_ascii=False))' " +
        files_ / "request.json");
    // The single pair in the list shows that the configured URL's "old=1" was dropped. Blank
    // values are kept by the python code, otherwise the empty id would give an empty list and look
    // like a missing parameter.
    EXPECT_EQ(decoded, "GET /update-client-certificate [[\"computer-id\", \"" + std::string(c.id) + "\"]]");
  }
  // An error answer of the parent is passed on with its status and body, but clientStatus is "1"
  // only in the case of the 200 above.
  parent_.Script(404, "no such computer");
  const Answer missing = Fetch("?computer-id=3");
  EXPECT_EQ(missing.status, "404");
  EXPECT_EQ(missing.clientStatus, "0");
  EXPECT_EQ(missing.body, "no such computer");
}

TEST_F(RelayClientCertUpdatePlugInTest, ARepeatedIdResetsTheConnection) {
  StartWith(false);
  // Sent raw, since the expected result is no HTTP answer at all: an empty response and a
  // connection that is no longer open. The fetch afterwards shows that the server goes on serving
  // others.
  const HTTPServerTesting::RawResult r =
      Raw("GET /update-client-certificate?computer-id=1&computer-id=2 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.response, "");
  EXPECT_NE(r.state, "open");
  EXPECT_TRUE(parent_.Requests().empty());
  EXPECT_EQ(Fetch("?computer-id=1").status, "200");
}

TEST_F(RelayClientCertUpdatePlugInTest, TheSettingGivesTheParentAndAFailureIs500) {
  StartWith(false, false);
  const Answer none = Fetch("?computer-id=1");
  EXPECT_EQ(none.status, "503");
  EXPECT_EQ(none.body, "No parent relay is configured");
  // The setting now names this very server, whose own port is in the URL. It gets the same 503 as
  // no parent, so a relay does not forward an update to itself.
  SetParentSetting("http://127.0.0.1:" + std::to_string(port_) + "/cgi-bin/kventerprise/clientregister.exe");
  EXPECT_EQ(Fetch("?computer-id=1").status, "503");
  EXPECT_TRUE(parent_.Requests().empty());

  // Only scheme, host and port of the setting are used. Its path, query and fragment vanish, and
  // the logged target is the fixed path with the id. The setting is changed while the server runs,
  // so it is not read just once at the start.
  SetParentSetting(parent_.Url("/a/b?c=d#e"));
  EXPECT_EQ(Fetch("?computer-id=42").status, "200");
  ASSERT_EQ(parent_.Requests().size(), 1u);
  EXPECT_NE(parent_.Requests()[0].find("\"target\": \"/update-client-certificate?computer-id=42\""),
            std::string::npos)
      << parent_.Requests()[0];

  // A parent that refuses the connection.
  const TestSupport::HeldPort down;
  SetParentSetting("http://127.0.0.1:" + std::to_string(down.Port()) + "/");
  Answer failed;
  // The lines are collected around the one failing request, and the debug log must hold exactly
  // the text the client received.
  const std::vector<std::string> lines = writer_.LinesDuring([&] { failed = Fetch("?computer-id=42"); });
  EXPECT_EQ(failed.status, "500");
  EXPECT_EQ(failed.clientStatus, "0");
  EXPECT_EQ(failed.body.rfind("Unable to forward update-client-certificate: ", 0), 0u) << failed.body;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "debug:" + failed.body), lines.end());
}

TEST_F(RelayClientCertUpdatePlugInTest, AParentAnswerOverFourMiBFailsTheUpdate) {
  StartWith(false);
  const std::size_t limit = kMaximumParentAnswer;
  // The limit itself still passes and one byte more fails, in both framings. A declared length can
  // be judged from the header, whereas a chunked answer shows its size only while it arrives, so
  // each needs its own rows.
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
    const Answer a = Fetch("?computer-id=7");
    EXPECT_EQ(a.status, c.status);
    if (std::string(c.status) == "200") {
      EXPECT_EQ(a.body, std::string(c.length, 'x'));
    } else {
      EXPECT_EQ(a.body.rfind("Unable to forward update-client-certificate: ", 0), 0u)
          << a.body.substr(0, 200);
      // The failure text has to be short: nothing of the oversized answer may be handed on to the
      // client.
      EXPECT_LT(a.body.size(), 1024u);
      EXPECT_EQ(a.clientStatus, "0");
    }
  }
}

} // namespace
