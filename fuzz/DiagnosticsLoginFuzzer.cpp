// Random login bodies, cookie headers, queries and request fields through the diagnostics endpoint's
// decision, on a clock the input moves, from loopback and remote addresses, with and without a password.
// The input may name the endpoint's real pending nonce, session and form token ("{rnd}", "{session}",
// "{rdt}"), so that logins, sessions and actions are reached. Nothing may escape; every answer is one of
// the endpoint's, a 500 says only "Internal error" or "Invalid session token", no answer carries the
// password, a session cookie is always Secure, HttpOnly and SameSite Strict, and the pending nonces never
// pass their bound.

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "config/RegistryImplementation.h"
#include "core/TextView.h"
#include "diagnostics/RelayDiagnosticsPlugIn.h"
#include "platform/FileOperations.h"
#include "platform/NamedLogLine.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"
#include "relay/ThrottleTestSupport.h"

namespace {

using FuzzSupport::Check;
using TextView::Ref;

const std::string kPassword = "fuzz-secret-7Q";

std::string Text(const UStringRef<UTF8>& text) {
  return std::string(reinterpret_cast<const char*>(text.begin()), text.SizeInBytes());
}

void Setting(ConfigurationType type, const char* application, const char* section, const char* name,
             const std::string& value) {
  Check(RegistryImplementation::WriteString(type, Ref(application), Ref(section), Ref(name), Ref(value)));
}

// The text between the marker and the next double quote; "" without the marker.
std::string After(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string::npos)
    return "";
  const std::size_t start = at + marker.size();
  return text.substr(start, text.find('"', start) - start);
}

std::string Replaced(std::string text, const std::string& name, const std::string& value) {
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
    text.replace(at, name.size(), value);
  return text;
}

// The page's report configuration logs a critical line at each build here (no masthead to read a
// certificate from): dropped, so that the run's output stays readable.
void Drop(const UStringRef<UTF8>&, const UStringRef<UTF8>&) noexcept {}

struct Fixture {
  Fixture() {
    FuzzSupport::InitializeCrypto();
    SetNamedLogLineWriter(&Drop);
    const std::string root = FuzzSupport::ScratchDirectory("diagnosticsfuzz.");
    for (const char* d : {"/var", "/var/opt", "/var/opt/QRNRelay", "/var/opt/QRNClient", "/storage"})
      ::mkdir((root + d).c_str(), 0700);
    FILE* f = std::fopen((root + "/var/opt/QRNRelay/qrnrelay.config").c_str(), "w");
    Check(f != nullptr);
    std::fclose(f);
    UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation(Ref(root)));
    Setting(ConfigurationTypeNative, "Razedaredu Riraro", "GlobalOptions", "StoragePath", root + "/storage");
    Setting(ConfigurationTypeClient, "QRNRelay", "Diagnostics", "Enable", "1");
    Setting(ConfigurationTypeClient, "QRNRelay", "Diagnostics", "Password", kPassword);
    configuration.SetDefaults();
    withPassword =
        std::make_unique<RelayDiagnosticsPlugIn>(configuration, counter, counter, requester, false, clock);
    Setting(ConfigurationTypeClient, "QRNRelay", "Diagnostics", "Password", "");
    withoutPassword =
        std::make_unique<RelayDiagnosticsPlugIn>(configuration, counter, counter, requester, true, clock);
  }

  std::atomic<int64_t> mark{1000000000000};
  std::atomic<int64_t> wall{1700000000000000};
  DiagnosticsClock clock{[this] { return TimeMark(mark.load()); }, [this] { return Instant(wall.load()); }};
  TestSupport::ThrottleSettings throttle;
  FixedTLS12Requirement tls12{false};
  UnixPlatform::Event stop;
  RelayHTTPRequester requester{throttle, tls12, stop};
  HTTPServerConfiguration configuration;
  BufferDirCounter counter;
  std::unique_ptr<RelayDiagnosticsPlugIn> withPassword;
  std::unique_ptr<RelayDiagnosticsPlugIn> withoutPassword;
  std::string nonce;
  std::string session;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture;
  if (size > 8192)
    return 0;
  FuzzedDataProvider input(data, size);
  const uint8_t flags = input.ConsumeIntegral<uint8_t>();
  const bool password = (flags & 1) == 0;
  RelayDiagnosticsPlugIn& plugIn = password ? *fixture->withPassword : *fixture->withoutPassword;
  // Up to about 17 minutes on, past a lockout and a session's life.
  const int64_t step = static_cast<int64_t>(input.ConsumeIntegral<uint16_t>()) * 16000;
  fixture->mark += step;
  fixture->wall += step;

  static const char* const clients[] = {"127.0.0.1", "127.0.0.2", "::1", "2001:db8::1", "2001:db8::2:1"};
  RelayDiagnosticsRequest request;
  request.tls = (flags & 2) != 0;
  request.client = TryUTextToIPAddress(Ref(std::string(clients[(flags >> 2) % 5])));
  static const char* const paths[] = {"/rd",       "/RelayDiagnostics",
                                      "/cleanQC",  "/CLEANQC",
                                      "/rd-proxy", "/cgi-bin/kventerprise/RelayDiagnostics.exe"};
  const auto real = [&](const std::string& text) {
    const std::string rdt =
        fixture->session.empty() ? "" : Text(plugIn.FormToken(Ref(fixture->session)).Ref());
    return Replaced(Replaced(Replaced(text, "{rnd}", fixture->nonce), "{session}", fixture->session), "{rdt}",
                    rdt);
  };
  std::string target = paths[input.ConsumeIntegralInRange<int>(0, 5)];
  const std::string query = real(input.ConsumeRandomLengthString(256));
  if (!query.empty())
    target += "?" + query;
  const std::string cookie = real(input.ConsumeRandomLengthString(256));
  const std::string referer = input.ConsumeRandomLengthString(64);
  const std::string contentType = input.ConsumeRandomLengthString(64);
  std::string body = real(input.ConsumeRemainingBytesAsString());
  try {
    request.url = URL(Ref(target));
    request.headers.Add(U8("Host"), U8("127.0.0.1:52311"));
    if (!cookie.empty())
      request.headers.Add(U8("Cookie"), Ref(cookie));
    if (!referer.empty())
      request.headers.Add(U8("Referer"), Ref(referer));
    if (!contentType.empty())
      request.headers.Add(U8("Content-Type"), Ref(contentType));
  } catch (...) {
    return 0; // refused before the endpoint: the framework's part
  }
  if ((flags & 0x40) != 0)
    body = std::string(RelayDiagnosticsPlugIn::kMaximumLoginBody + 1, 'a');
  if (body.size() > RelayDiagnosticsPlugIn::kMaximumLoginBody)
    request.body.reset();
  else
    request.body = body;

  const RelayDiagnosticsAnswer answer = plugIn.Answer(request);
  const HTTP::StatusCode status = answer.response.GetStatus();
  const std::string text = Text(answer.response.GetBody());
  Check(text.find(kPassword) == std::string::npos);
  Check(plugIn.PendingNonces() <= RelayDiagnosticsPlugIn::kPendingNonces);
  if (answer.proxy) {
    Check(status == 0);
    return 0;
  }
  Check(status == 200 || status == 301 || status == 400 || status == 401 || status == 403 || status == 500);
  if (status == 500) {
    Check(text == "Invalid session token" || (text == "Internal error" && !answer.detail.empty()));
    Check(answer.detail.find(kPassword) == std::string::npos);
  }
  if (!password) {
    Check(!request.client.isLoopbackAddress() ? status == 403
                                              : status == 200 || status == 403 || status == 500);
    Check(!answer.response.Headers().Contains(U8("Set-Cookie")));
  } else if (!request.tls) {
    Check(status == 301);
  }
  const std::string setCookie = Text(answer.response.Headers().ValueOrEmpty(U8("Set-Cookie")));
  if (!setCookie.empty()) {
    Check(status == 200);
    Check(setCookie.find(";Secure;HttpOnly;") != std::string::npos);
    Check(setCookie.size() >= 16 && setCookie.compare(setCookie.size() - 16, 16, "SameSite=Strict;") == 0);
    const std::string made = After(setCookie, "QRNRelayDiagnosticsSession=\"");
    if (!made.empty())
      fixture->session = made;
  }
  const std::string formNonce = After(text, "name=\"rnd\" value=\"");
  if (!formNonce.empty())
    fixture->nonce = formNonce;
  return 0;
}
