/*
 * Checks the libcurl wrapper and the request options built on it: error texts and codes, the
 * multi-handle binding, proxy settings, option defaults, proxy authentication bits and the
 * progress of a body. Texts pass through Str or Message first, so that they compare as
 * std::string. Tests that build options under a SettingsRoot keep it alive for the whole test,
 * because a new HTTPRequestOptions takes its connect time from the settings. The FIPS case changes
 * the state of the whole process, so it runs in a child and reports through its return value.
 */
#include "net/Curl.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "crypto/OpenSSLInitialization.h"
#include "log/RequirementFailure.h"
#include "net/HTTPRequestOptions.h"
#include "net/HTTPRequestSender.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

std::string Message(const ExceptionPL& e) {
  return Str(e.uwhat());
}

TEST(CurlError, EasyAndMultiTexts) {
  struct Case {
    int code;
    const char* more;
    std::string text;
  };
  // A detail text is appended after a second colon, as in the row for code 7; an empty one adds
  // neither text nor colon.
  const std::vector<Case> easy = {
      {18, "", "HTTP Error 18: An unknown error occurred while transferring data from the server"},
      {28, "", "HTTP Error 28: Timeout was reached"},
      {7, "Failed to connect to 127.0.0.1 port 1",
       "HTTP Error 7: Couldn't connect to server: Failed to connect "
       "to 127.0.0.1 port 1"},
      {8, "", "HTTP Error 8: Unknown error"},
      {89, "", "HTTP Error 89: Unknown error"},
      {1000, "", "HTTP Error 1000: Unknown error"},
      {65, "", "HTTP Error 65: Send failed since rewinding of the data stream failed"},
      {0, "", "HTTP Error 0: No error"},
  };
  for (const Case& c : easy) {
    const curl::Error e(static_cast<CURLcode>(c.code), c.more);
    EXPECT_EQ(Message(e), c.text);
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(e.MultiCode(), 0);
  }
  // The enum type picks the constructor: 7 is an unknown multi code here, while easy code 7 above
  // is a failed connect. Code() gives the number of either kind, and the accessor of the other
  // kind gives 0.
  const curl::Error multi(static_cast<CURLMcode>(7));
  EXPECT_EQ(Message(multi), "HTTP Error 7: Unknown error");
  EXPECT_EQ(multi.Code(), 7);
  EXPECT_EQ(multi.EasyCode(), 0);
  EXPECT_EQ(Message(curl::Error(CURLM_BAD_EASY_HANDLE)), "HTTP Error 2: Invalid easy handle");
  // This code is -1, so the lookup must also cope with a number below zero.
  EXPECT_EQ(Str(curl::curl_multi_strerror_(CURLM_CALL_MULTI_PERFORM)),
            "Please call curl_multi_perform() soon");
}

TEST(CurlError, TableHasTheSeventyFiveRowsOnly) {
  const std::vector<int> missing = {8, 10, 12, 16, 20, 24, 29, 32, 40, 44, 46, 50, 51, 57};
  int known = 0;
  for (int code = 0; code < 100; ++code) {
    const std::string text = Str(curl::curl_easy_strerror_(static_cast<CURLcode>(code)));
    const bool isMissing = code >= 89 || std::find(missing.begin(), missing.end(), code) != missing.end();
    // Comparing two booleans checks both directions: a listed gap must have no text, and a code
    // outside the list must have one.
    EXPECT_EQ(text == "Unknown error", isMissing) << code;
    known += isMissing ? 0 : 1;
  }
  // The count follows from the list and not from the texts, so it guards the list itself: 89 codes
  // from 0 to 88, less 14 gaps, leave 75.
  EXPECT_EQ(known, 75);
}

TEST(UnexpectedHTTPResponse, MessageAndStatus) {
  const UnexpectedHTTPResponse e(404, U8("Not Found"));
  EXPECT_EQ(Message(e), "Unexpected HTTP response: 404 Not Found");
  EXPECT_EQ(e.StatusCode(), 404);
  EXPECT_EQ(Str(e.ReasonPhrase()), "Not Found");
}

TEST(CurlBinding, EmptyQueueAndDueTimer) {
  CurlMultiHandle multi = curl::multi_init();
  EXPECT_THROW(curl::multi_info_read(multi), curl::multi_info_read_Failed);
  CurlEasyHandle easy = curl::easy_init();
  curl::easy_setopt<CURLOPT_URL>(easy.Get(), "http://127.0.0.1:1/");
  // Declared after both handles, so it is destroyed before them.
  CurlMembership member = curl::multi_add_handle(multi, easy);
  // A handle just added is due at once: the wait returns without waiting.
  EXPECT_EQ(curl::curl_multi_timeout(multi), 0);
  const auto before = std::chrono::steady_clock::now();
  Select(multi);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  member.Release();
  EXPECT_TRUE(member.IsEmpty());
  CurlStringList list;
  // The list starts without a node: the first append must store the new head in it, and the second
  // must keep that head and add behind it.
  curl::slist_append(list, "A: 1");
  curl::slist_append(list, "B: 2");
  ASSERT_NE(list.Get(), nullptr);
  EXPECT_STREQ(list.Get()->data, "A: 1");
  EXPECT_STREQ(list.Get()->next->data, "B: 2");
}

// Proxy settings held in public fields, so that a test can change one between two calls of
// SetProxy. Server, user and password start empty while the tunnel is on, which shows whether an
// empty server also keeps the other values out of the options.
class TestProxyInfo : public ProxyInfo {
public:
  std::string server, user, pass, methods = "basic", exceptions = "localhost";
  int port = 8080;
  bool tunnel = true;
  UStringRef<UTF8> GetProxyServer() const override { return Ref(server); }
  UStringRef<UTF8> GetProxyUser() const override { return Ref(user); }
  UStringRef<UTF8> GetProxyPass() const override { return Ref(pass); }
  int GetProxyPort() const override { return port; }
  UStringRef<UTF8> GetProxyAuthMethod() const override { return Ref(methods); }
  UStringRef<UTF8> GetProxyExceptionList() const override { return Ref(exceptions); }
  bool GetProxyUseForDownstream() const override { return false; }
  bool GetProxyUseSecureTunnel() const override { return tunnel; }
};

TEST(RequestOptions, SetProxy) {
  TestSupport::SettingsRoot root;
  HTTPRequestOptions options;
  options.proxy = U8("kept");
  TestProxyInfo info;
  info.user = "u";
  info.pass = "p";
  options.SetProxy(info);
  EXPECT_EQ(Str(options.proxy.Ref()), "kept") << "an empty server changes nothing";
  EXPECT_FALSE(options.proxyTunnel);

  info.server = "proxy.example";
  // The space and '@' inside the credentials must come out percent-encoded, so that the one plain
  // '@' left separates them from the host.
  info.user = "a b@c";
  info.pass = "p@q r";
  options.SetProxy(info);
  EXPECT_EQ(Str(options.proxy.Ref()), "a%20b%40c:p%40q%20r@proxy.example:8080");
  EXPECT_TRUE(options.proxyTunnel);
  EXPECT_EQ(Str(options.proxyAuthMethods.Ref()), "basic");
  EXPECT_EQ(Str(options.noProxy.Ref()), "localhost");

  info.pass = "";
  // The proxy text is built anew on each call: the credentials of the call before must be gone,
  // not merely left unchanged.
  options.SetProxy(info);
  EXPECT_EQ(Str(options.proxy.Ref()), "proxy.example:8080") << "a user without a password is not used";

  // The credentials go behind a scheme, where libcurl reads them.
  info.server = "http://h";
  info.port = 3128;
  info.user = "u";
  info.pass = "p";
  options.SetProxy(info);
  EXPECT_EQ(Str(options.proxy.Ref()), "http://u:p@h:3128");
}

TEST(RequestOptions, DefaultsAndTheConnectSetting) {
  TestSupport::SettingsRoot root;
  {
    // Built before the settings file below is written, so the connect time is the built-in one.
    // Intervals count microseconds: 30000000 is 30 s and 10000000 is 10 s.
    const HTTPRequestOptions o;
    EXPECT_TRUE(o.followRedirects);
    EXPECT_TRUE(o.verifyPeer);
    EXPECT_TRUE(o.verifyHost);
    EXPECT_EQ(o.inactivityTimeout, TimeInterval(30000000));
    EXPECT_EQ(o.httpsMode, 3);
    EXPECT_EQ(o.connectTimeout, TimeInterval(10000000));
    EXPECT_TRUE(o.caFile.IsNull());
    EXPECT_TRUE(o.proxy.IsEmpty());
  }
  const std::string file = root.Path() + "/var/opt/QRNRelay/qrnrelay.config";
  TestSupport::WriteFileBytes(file,
                              "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_HTTPRequestSender_"
                              "Connect_TimeoutSeconds]\nvalue = 25\n");
  // A time of its own, so that the settings store reloads the file.
  const time_t when = ::time(nullptr) + 1000;
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimes(file.c_str(), times), 0);
  HTTPRequestOptions o;
  // The setting is in seconds and the option in microseconds: 25 becomes 25000000.
  EXPECT_EQ(o.connectTimeout, TimeInterval(25000000));
  // Only an address to recognize, not a certificate. It works as long as copying and destroying
  // options merely pass the pointer on; code that took a reference on it would write into o.
  X509* fake = reinterpret_cast<X509*>(&o);
  o.clientCertificate = fake;
  o.userAgent = U8("agent");
  HTTPRequestOptions copy = o;
  o.userAgent = U8("changed");
  EXPECT_EQ(Str(copy.userAgent.Ref()), "agent");
  EXPECT_EQ(copy.clientCertificate, fake);
}

TEST(RequestOptions, ProxyAuthenticationBits) {
  // No method named means that libcurl may choose any.
  EXPECT_EQ(HTTPRequestSender::ProxyAuthenticationBits(U8(""), false), static_cast<long>(CURLAUTH_ANY));
  EXPECT_EQ(HTTPRequestSender::ProxyAuthenticationBits(U8("Basic, NTLM"), false), 1L | 8L);
  EXPECT_EQ(HTTPRequestSender::ProxyAuthenticationBits(U8("Basic, NTLM"), true), 1L);
  // Names match whatever their case, spaces around them are dropped and an unknown name adds no
  // bit: digest 2, negotiate 4 and DIGEST_IE 16.
  EXPECT_EQ(HTTPRequestSender::ProxyAuthenticationBits(U8(" digest ,negotiate,DIGEST_IE, other"), false),
            2L | 4L | 16L);
  try {
    // With true only Basic passes the filter, so digest alone leaves no bit. That must fail loudly
    // and not go on without authentication.
    HTTPRequestSender::ProxyAuthenticationBits(U8("digest"), true);
    ADD_FAILURE() << "no requirement failure";
  } catch (const RequirementFailure& e) {
    EXPECT_NE(Message(e).find("(filteredAuth != CURLAUTH_NONE)"), std::string::npos) << Message(e);
  }
}

// In FIPS mode (the test provider) a proxy allows Basic only: digest alone is refused before a byte goes out.
int ProxyMethodsInFIPSMode(void*) {
  const FileLocation directory(U8(QRN_TEST_CRYPTO_LIB_DIR));
  InitializeOpenSSL(true, &directory);
  // The parent sees just the returned number: 1 means FIPS mode did not come on, 2 that digest was
  // accepted, 3 that the failure had another text, and 0 success.
  if (!CurrentFIPSMode())
    return 1;
  HTTPRequestOptions options;
  options.proxy = U8("127.0.0.1:9");
  options.proxyAuthMethods = U8("basic, NTLM");
  HTTPRequestSender sender(options);
  sender.Start(HTTPMethod::GET, URL(U8("http://127.0.0.1:9/")));
  // Changed after the sender was built: the test relies on Start reading the caller's options and
  // not a copy made by the constructor.
  options.proxyAuthMethods = U8("digest");
  try {
    sender.Start(HTTPMethod::GET, URL(U8("http://127.0.0.1:9/")));
    return 2;
  } catch (const RequirementFailure& e) {
    return Message(e).find("(filteredAuth != CURLAUTH_NONE)") == std::string::npos ? 3 : 0;
  }
}

TEST(RequestOptions, ProxyMethodsInFIPSMode) {
  // OpenSSL looks for provider modules in the directory this variable names, so it has to be set
  // before the child initializes the library.
  EXPECT_EQ(TestSupport::RunInChild({"OPENSSL_MODULES=" QRN_TEST_FIPS_MODULE_DIR}, &ProxyMethodsInFIPSMode,
                                    nullptr),
            0);
}

class Recording : public ProgressReceiver {
public:
  void ReceiveProgress(double fraction) override { seen.push_back(fraction); }
  std::vector<double> seen;
};

TEST(RequestOptions, ProgressOfABody) {
  Recording progress;
  std::string out;
  StringReceiver target(out);
  ProgressMakingDataReceiver relay;
  // The last argument is the expected length: Start reports 0.0, then 2 of 4 bytes give 0.5 and 4
  // of 4 give 1.0. ReceiveEnd adds no report of its own.
  DataReceiver& r = relay(target, progress, 4);
  r.Start();
  r.Receive(ConstData("ab", 2u));
  r.Receive(ConstData("cd", 2u));
  r.ReceiveEnd();
  EXPECT_EQ(out, "abcd");
  EXPECT_EQ(progress.seen, (std::vector<double>{0.0, 0.5, 1.0}));
  progress.seen.clear();
  // The relay is used again with a length of 0: there is no fraction to compute, so only the
  // report from Start appears.
  DataReceiver& empty = relay(target, progress, 0);
  empty.Start();
  empty.ReceiveEnd();
  EXPECT_EQ(progress.seen, (std::vector<double>{0.0}));
}

} // namespace
