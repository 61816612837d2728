#pragma once

// The diagnostics endpoint: the operator's page of the relay's settings and state, and two actions,
// "cleanQC" (empties the fast-query stores) and "rd-proxy" (a GET of a page of this relay's own server,
// relayed to the browser). It is off unless "Diagnostics" "Enable" is not 0.
//
// With a password, the endpoint works over HTTPS only: a login form carries a one-time nonce (one attempt,
// right or wrong: a guess gets a new form), the right password gives a session cookie for ten minutes, and
// failures lock a client address out (and, at ten times as many, the whole login). Without a password only
// loopback clients are served: a page that can empty queues and make the relay fetch its own endpoints is not
// for the network at large.
//
// The actions change state on a GET, so a cross-site request must not run them: the cookie is SameSite
// Strict, and an action runs only when the Referer (or Origin) names this server and, with a password, the
// query carries the session's form token "rdt", which only the page itself holds.
//
// Sessions and nonces live in memory under one mutex, taken after nothing else; the lockout's own mutex is
// taken inside it, never the other way round. Neither is held while a page is built or sent.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/UString.h"
#include "diagnostics/AccountLockoutChecker.h"
#include "diagnostics/DiagnosticsClock.h"
#include "diagnostics/RelayDiagnosticsPage.h"
#include "diagnostics/SessionToken.h"
#include "formats/HTTPCookie.h"
#include "httpserver/BufferDirCounter.h"
#include "httpserver/HTTPPlugIn.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "net/HTTPResponse.h"
#include "net/IPAddress.h"
#include "net/URL.h"

class RelayHTTPRequester;

// One request as the endpoint judges it, apart from its connection.
struct RelayDiagnosticsRequest {
  URL url;
  HTTPHeaders headers;
  bool tls = false;
  IPAddressUnified client;
  // The body as sent, or nothing when it was larger than the endpoint takes. Read only where a login may
  // be in it (a password is set and the connection is TLS).
  std::optional<std::string> body = std::string();
};

// The endpoint's decision: a whole answer, or the proxy's fetch, whose answer is relayed as it comes.
struct RelayDiagnosticsAnswer {
  HTTPResponse response;
  bool proxy = false;
  // Of an unexpected error behind a 500: for the debug log, never for the client.
  std::string detail;
};

class RelayDiagnosticsPlugIn : public HTTPPlugIn {
public:
  static constexpr uint32_t kPendingNonces = 64;
  // A login body is a password and a nonce: anything larger is refused unread.
  static constexpr uint32_t kMaximumLoginBody = 65536;

  // Reads the password once, here; one that cannot be read or turned back leaves the endpoint behind its
  // login with no login succeeding (and a critical line). The page shows the components given (the server
  // configuration is always this one's).
  RelayDiagnosticsPlugIn(HTTPServerConfiguration& configuration, BufferDirCounter& reportCounter,
                         BufferDirCounter& fastCounter, RelayHTTPRequester& requester, bool authenticating,
                         DiagnosticsClock clock = {}, RelayDiagnosticsComponents components = {});

  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override;
  // Everything Run decides, short of the proxy's fetch; catches what the decision throws (a 500 then).
  RelayDiagnosticsAnswer Answer(const RelayDiagnosticsRequest& request);
  // The script and style files are served here, on the server thread, without "Enable" or a login.
  void ProcessRequest(const std::shared_ptr<HTTPRequestParameters>& request, WritingHTTPConnectionPool& pool,
                      const std::atomic<bool>& abort, const HTTPServerConfiguration& configuration,
                      RequestThreadPool& threads, RequestThreadHandBack* handBack = nullptr) override;
  // Its scripts and styles are files: every request goes through ProcessRequest.
  bool ServesNextRequestsOnItsThread() const override { return false; }
  bool RequireValidClientCertificate() const override { return false; }

  // A password is configured, or the configured one could not be read.
  bool IsAuthenticationRequired() const noexcept { return !password_.IsEmpty() || passwordUnavailable_; }
  // Without authentication always; else only the configured password, compared in constant time.
  bool IsValidLogin(const UStringRef<UTF8>& password) const;
  // The token that the page's forms carry for the session with this text.
  AutoUString<UTF8> FormToken(const UStringRef<UTF8>& sessionText) const;
  void CleanSessionTokens();

  std::size_t PendingNonces() const;
  std::size_t Sessions() const;
  const RelayDiagnosticsLockoutChecker& Lockout() const noexcept { return lockout_; }

private:
  struct Login {
    bool loggedIn = false;
    HTTPCookie cookie;
    CopiedUString<UTF8> session;
  };

  RelayDiagnosticsAnswer Serve(const RelayDiagnosticsRequest& request);
  // The login attempt of the body, or the session of the cookie; an answer instead when it has one.
  std::variant<Login, HTTPResponse> Authenticate(const RelayDiagnosticsRequest& request);
  HTTPResponse ProcessLoginPage(const RelayDiagnosticsRequest& request);
  RelayDiagnosticsAnswer ProcessRequestHelper(const RelayDiagnosticsRequest& request, const Login& login);
  // The Referer and, with a password, the form token of the session.
  bool ActionAllowed(const RelayDiagnosticsRequest& request, const Login& login) const;
  void Proxy(HTTPPlugInInterface& interface);

  HTTPServerConfiguration& configuration_;
  BufferDirCounter& reportCounter_;
  BufferDirCounter& fastCounter_;
  RelayHTTPRequester& requester_;
  DiagnosticsClock clock_;
  RelayDiagnosticsComponents components_;
  mutable std::mutex mutex_;
  std::vector<SessionToken> sessions_;
  CircularQueue<SessionToken> nonces_{kPendingNonces};
  CopiedUString<UTF8> password_;
  bool passwordUnavailable_ = false;
  RelayDiagnosticsLockoutChecker lockout_;
  bool authenticating_;
  // Keys the form tokens: a token of one process is worth nothing to the next.
  CopiedUString<UTF8> formSecret_;
};

// The fields of a browser's request that the proxy passes on: all but Host, the hop-by-hop fields, those
// that describe a body (the proxy sends a GET without one) and those named in "Connection".
HTTPHeaders ProxiedRequestHeaders(const HTTPHeaders& incoming);
// The URL of the proxy's fetch: always the relay's own server (the root given), the path from "RequestUrl"
// (percent-encoded, so an absolute URL stays a path) and the other parameters as query.
URL ProxyTargetURL(const URL& localRoot, const UStringRef<UTF8>& requestUrl, const std::string& query);
