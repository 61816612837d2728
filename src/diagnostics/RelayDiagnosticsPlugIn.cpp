/*
 * Serves the diagnostics page, its script and style sheet, the clean-up of the query queues and a
 * proxy to the relay's own endpoints. ProcessRequest sends the two files itself and leaves the
 * rest to Run, which collects the request data, lets Answer and Serve decide, and then sends the
 * response or starts the proxy. When authentication is required, Authenticate turns a single-use
 * login nonce and the password into a session, and actions also need a form token derived from
 * that session. Nonces and sessions are shared between request threads under mutex_, and expired
 * ones are swept whenever Serve runs.
 */
#include "diagnostics/RelayDiagnosticsPlugIn.h"

#include <string_view>
#include <vector>

#include "config/ConfigurationString.h"
#include "config/PasswordFile.h"
#include "core/TextView.h"
#include "crypto/SecureRandom.h"
#include "diagnostics/RelayDiagnosticsPage.h"
#include "diagnostics/RelayDiagnosticsStatusPages.h"
#include "httpserver/CGIParameterMgr.h"
#include "httpserver/HTTPCookies.h"
#include "log/NamedLog.h"
#include "net/HTTPRequestOptions.h"
#include "net/HTTPResponseReceiver.h"
#include "net/URLPath.h"
#include "relay/RelayHTTPRequester.h"
#include "reports/fastquery/FastQuestionCollection.h"
#include "reports/fastquery/RawFastQuestionResultCollection.h"
#include "text/Exceptions.h"
#include "text/ProcessEncodings.h"
#include "trust/TextObfuscator.h"

namespace {

using TextView::Ref;
using TextView::StdView;

const UStringRef<UTF8> kCookieName = U8("QRNRelayDiagnosticsSession");

// Folds the ASCII letters only, whatever the locale; other bytes must match exactly. That suits
// header names and the action names of this plug-in.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z')
      x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return true;
}

// The time taken depends on the expected text's length only, not on where a guess first differs.
bool ConstantTimeEquals(std::string_view expected, std::string_view given) {
  // Remembers a length mismatch instead of returning at once. For "abc" against "abcd" the loop
  // finds no difference, and only this flag makes the result false.
  unsigned char difference = expected.size() == given.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // A guess that is too short is read as zero bytes, so the loop runs its full length without
    // reading past the end.
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= static_cast<unsigned char>(static_cast<unsigned char>(expected[i]) ^ g);
  }
  return difference == 0;
}

std::string ActionName(const URL& url) {
  try {
    return std::string(StdView(LastComponentName(url).Ref()));
  } catch (const URLHasNoLastComponent&) {
    // The empty name matches no special action, so such a URL is treated as a request for the
    // page.
    return {};
  }
}

bool DiagnosticsEnabled() {
  // Off by default; the setting is read for each request that reaches Serve.
  return ConfigurationNumber(ConfigurationTypeClient, U8("QRNRelay"), U8("Diagnostics"), U8("Enable"), 0)
             .Value() != 0;
}

HTTPResponse HTMLResponse(HTTP::StatusCode status, const AutoUString<UTF8>& page) {
  return HTTPResponse(status, page.Ref()).Header(U8("Content-Type"), U8("text/html"));
}

void Send(HTTPPlugInInterface& interface, const HTTPResponse& response) {
  // A response that has begun cannot be replaced, so a late error answer is dropped.
  if (!interface.ResponseStarted())
    StartReceiveAndEnd(interface.response, response);
}

// The body whole, up to the limit; nothing when it is larger.
std::optional<std::string> ReadLimitedBody(HTTPPlugInInterface& interface, uint32_t limit) {
  // Tested after each chunk, so at most one chunk of 4096 bytes is held beyond the limit. A body
  // of exactly the limit is accepted, and a request without a body gives an empty string rather
  // than nothing.
  std::string body;
  unsigned char chunk[4096];
  while (interface.Unfinished()) {
    Buffer buffer(chunk, chunk + sizeof chunk);
    interface >> buffer;
    const ConstData read = buffer.Written();
    body.append(reinterpret_cast<const char*>(read.Start()), read.Length());
    if (body.size() > limit)
      return std::nullopt;
  }
  return body;
}

// The unreserved characters of URLs, which need no percent-encoding in a path or a query.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

} // namespace

// The browser's fields, but those of the hop and the body; the Referer and Origin name the relay's own root
// instead, as the proxied request goes there: its endpoints check that the two agree with the Host.
HTTPHeaders ProxiedRequestHeaders(const HTTPHeaders& incoming, std::string ownOrigin) {
  // Without this a root ending in "/" would give "//rd" for the page, and an Origin value carries
  // no trailing slash.
  while (!ownOrigin.empty() && ownOrigin.back() == '/')
    ownOrigin.pop_back();
  const std::string ownPage = ownOrigin + "/rd";
  static constexpr std::string_view kDropped[] = {"host",
                                                  "connection",
                                                  "keep-alive",
                                                  "proxy-connection",
                                                  "proxy-authorization",
                                                  "proxy-authenticate",
                                                  "te",
                                                  "trailer",
                                                  "transfer-encoding",
                                                  "upgrade",
                                                  "content-length",
                                                  "content-encoding",
                                                  "content-type",
                                                  "expect"};
  // The Connection field can name further fields that are meant for this hop only. With
  // "keep-alive, X-Foo" the field "X-Foo" is dropped as well.
  std::vector<std::string> named;
  const std::string connection(StdView(incoming.ValueOrEmpty(U8("Connection"))));
  // Ends because at moves one past end each time. The "<=" allows a last pass at the end of the
  // text, which yields an empty token that is skipped, as for a missing field.
  for (std::size_t at = 0; at <= connection.size();) {
    std::size_t end = connection.find(',', at);
    if (end == std::string::npos)
      end = connection.size();
    std::string token = connection.substr(at, end - at);
    // For a token of blanks only, the first erase removes everything; the second then starts at
    // npos + 1, which is 0, and leaves it empty.
    token.erase(0, token.find_first_not_of(" \t"));
    token.erase(token.find_last_not_of(" \t") + 1);
    if (!token.empty())
      named.push_back(token);
    at = end + 1;
  }
  HTTPHeaders out;
  for (auto it = incoming.begin(); it != incoming.end(); ++it) {
    const std::string_view name = StdView(it.Name());
    bool drop = false;
    for (std::string_view d : kDropped)
      drop = drop || EqualsIgnoringCase(name, d);
    for (const std::string& n : named)
      drop = drop || EqualsIgnoringCase(name, n);
    if (drop)
      continue;
    // Rewritten only where the browser sent them, never added. ActionAllowed has tested the
    // browser's own headers before the proxy gets this far.
    if (EqualsIgnoringCase(name, "referer"))
      out.Add(it.Name(), Ref(ownPage));
    else if (EqualsIgnoringCase(name, "origin"))
      out.Add(it.Name(), Ref(ownOrigin));
    else
      out.Add(it.Name(), it.Value());
  }
  return out;
}

// Takes scheme, host and port from localRoot; the request's text decides only path and query. For
// "../../cgi-bin/x.exe?RequestType=GetComputerID" and the query "a=1", the path is
// "/cgi-bin/x.exe" and the query "RequestType=GetComputerID&a=1".
URL ProxyTargetURL(const URL& localRoot, const UStringRef<UTF8>& requestUrl, const std::string& query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto encode = [](std::string& out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  // The page's forms name their endpoints with a query of their own ("...exe?RequestType=...") and relative
  // to the page ("../../cgi-bin/..."): the query joins the others, the dot segments are resolved (never
  // above the root).
  const std::string_view given = StdView(requestUrl);
  // Without a "?" this is npos, and substr(0, npos) below then takes the whole text as the path.
  const std::size_t mark = given.find('?');
  std::vector<std::string> segments;
  std::string segment;
  // Ends one path segment: ".." removes the segment before it or does nothing at the root, "." and
  // empty segments vanish, and others are kept.
  const auto close = [&segments, &segment] {
    if (segment == "..") {
      if (!segments.empty())
        segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    segment.clear();
  };
  // "%" is not unreserved, so it is encoded again: "%2e%2e" becomes "%252e%252e" and stays an
  // ordinary name instead of turning into a step up.
  for (const unsigned char c : given.substr(0, mark)) {
    if (c == '/')
      close(); // an empty segment goes too: "//host/..." must not read as an authority anywhere down the line
    else if (IsUnreserved(c))
      segment += static_cast<char>(c);
    else
      encode(segment, c);
  }
  // The segments do not record a final slash, so it is noted here and put back after the join.
  const bool directory = !given.substr(0, mark).empty() && given.substr(0, mark).back() == '/';
  // Has to be read before close() clears the segment. A path that ends in a dot segment names a
  // directory: "a/b/.." becomes "/a/".
  const bool dots = segment == "." || segment == "..";
  close();
  std::string path;
  for (const std::string& s : segments)
    path += "/" + s;
  if (path.empty() || directory || dots)
    path += "/";
  std::string fullQuery;
  if (mark != std::string_view::npos)
    for (const unsigned char c : given.substr(mark + 1)) {
      // Here "%" passes unchanged, as the query may be encoded already, and so do the separators.
      // A blank becomes "%20" and "#" becomes "%23", which keeps it from starting a fragment.
      if (IsUnreserved(c) ||
          std::string_view("=&%+/:;,@").find(static_cast<char>(c)) != std::string_view::npos)
        fullQuery += static_cast<char>(c);
      else
        encode(fullQuery, c);
    }
  // The "&" is added only when both parts have text.
  if (!query.empty())
    fullQuery += (fullQuery.empty() ? "" : "&") + query;
  // Any path, query or fragment of localRoot is replaced or removed.
  URLBuilder builder(localRoot);
  builder.Path(Ref(path)).RemoveFragment();
  if (fullQuery.empty())
    builder.RemoveQuery();
  else
    builder.Query(URLEncodedData(Ref(fullQuery)));
  return builder.Finish();
}

// The clock is moved into clock_, and lockout_ is built from that member rather than from the
// emptied parameter. This relies on clock_ being declared before lockout_, as members are
// initialised in the order of their declaration.
RelayDiagnosticsPlugIn::RelayDiagnosticsPlugIn(HTTPServerConfiguration& configuration,
                                               BufferDirCounter& reportCounter, BufferDirCounter& fastCounter,
                                               RelayHTTPRequester& requester, bool authenticating,
                                               DiagnosticsClock clock, RelayDiagnosticsComponents components)
    : HTTPPlugIn(U8("RelayDiagnostics"), ThreadPerRequest), configuration_(configuration),
      reportCounter_(reportCounter), fastCounter_(fastCounter), requester_(requester),
      clock_(std::move(clock)), components_(components), lockout_(clock_), authenticating_(authenticating) {
  // Replaces whatever server the caller put into the struct, so the page shows the configuration
  // this plug-in holds.
  components_.server = &configuration_;
  // Requests are told apart later by the last component alone, so a path that is neither a file,
  // "cleanQC" nor "rd-proxy" gets the page.
  AddPath(U8("cgi-bin/kventerprise/RelayDiagnostics.exe"));
  AddPath(U8("rd"));
  AddPath(U8("cleanQC"));
  AddPath(U8("Diagnostics/RelayDiagnostics.js"));
  AddPath(U8("Diagnostics/RelayDiagnostics.css"));
  AddPath(U8("rd-proxy"));
  // Drawn afresh for each plug-in object, so form tokens handed out by an earlier one no longer
  // match.
  const std::vector<unsigned char> secret = SecureRandomBytes(16);
  formSecret_ = SHA1Base64(ConstData(secret.data(), secret.data() + secret.size()));
  try {
    AutoUString<UTF8> stored =
        MakeUString<UTF8>(ConfigurationString(ConfigurationTypeClient, U8("QRNRelay"), U8("Diagnostics"),
                                              U8("Password"), U8(""))
                              .Value());
    // The setting takes precedence; the password file is asked only when the setting is empty.
    if (stored.IsEmpty())
      stored = configobfuscator::RetrievePasswordFromFile(U8("QRNRelay_Diagnostics_Password"), false);
    if (textobfuscator::IsObfuscated(stored.Ref()))
      stored = textobfuscator::Unobfuscate(stored.Ref());
    password_ = CopiedUString<UTF8>(stored.Ref());
  } catch (...) {
    // The constructor does not fail; the flag makes IsValidLogin refuse each password where
    // authentication is required, so the plug-in still runs but cannot be logged in to.
    passwordUnavailable_ = true;
    LogLine(U8("critical"), "An error occurred unobfuscating the password: " +
                                std::string(StdView(MakeDiagnosticMessage().Ref())));
  }
}

bool RelayDiagnosticsPlugIn::IsValidLogin(const UStringRef<UTF8>& password) const {
  if (!IsAuthenticationRequired())
    return true;
  // Tested before the comparison, because after a failed load password_ does not hold the
  // configured text.
  if (passwordUnavailable_)
    return false;
  return ConstantTimeEquals(StdView(password_.Ref()), StdView(password));
}

AutoUString<UTF8> RelayDiagnosticsPlugIn::FormToken(const UStringRef<UTF8>& sessionText) const {
  // Computed from the session text and the secret whenever it is needed, so no token is stored.
  // The one written into the page and the one checked later agree as long as the session is the
  // same.
  return SHA1Base64Salted(sessionText, formSecret_.Ref());
}

void RelayDiagnosticsPlugIn::CleanSessionTokens() {
  // One mark, taken before the lock, serves both lists.
  const ExpiredTokenDeleter expired{clock_.Mark()};
  std::scoped_lock lock(mutex_);
  std::erase_if(sessions_, expired);
  nonces_.remove_if(expired);
}

std::size_t RelayDiagnosticsPlugIn::PendingNonces() const {
  // Request threads change the list, so even the count needs the lock; it may be out of date once
  // returned.
  std::scoped_lock lock(mutex_);
  return nonces_.size();
}

std::size_t RelayDiagnosticsPlugIn::Sessions() const {
  std::scoped_lock lock(mutex_);
  return sessions_.size();
}

void RelayDiagnosticsPlugIn::ProcessRequest(const std::shared_ptr<HTTPRequestParameters>& request,
                                            WritingHTTPConnectionPool& pool, const std::atomic<bool>& abort,
                                            const HTTPServerConfiguration& configuration,
                                            RequestThreadPool& threads, RequestThreadHandBack* handBack) {
  const std::string action = ActionName(request->url);
  // The script and the style sheet are answered right here and do not pass through Run or Serve.
  if (!EqualsIgnoringCase(action, "RelayDiagnostics.js") &&
      !EqualsIgnoringCase(action, "RelayDiagnostics.css")) {
    HTTPPlugIn::ProcessRequest(request, pool, abort, configuration, threads, handBack);
    return;
  }
  // This branch does not reach the base ProcessRequest, so the unread body is noted here before a
  // response goes out.
  request->unreadBody = HTTPRequestParameters::UnreadBody(request->headers);
  // A relay that serves no files answers 501 whatever the method; with files enabled, a method
  // other than GET gets 405.
  if (!configuration.ServeFiles)
    pool.SendResponse(request, ErrorHTTPResponse(501));
  else if (request->method != HTTPMethod::GET)
    pool.SendResponse(request, ErrorHTTPResponse(405));
  else
    pool.SendFile(request, request->URLParts().Path(), GetUTF8Encoding(), false);
}

void RelayDiagnosticsPlugIn::Run(std::unique_ptr<HTTPPlugInInterface> interface) {
  RelayDiagnosticsRequest request;
  request.url = interface->Request().url;
  request.headers = interface->Request().headers;
  request.tls = interface->UsingSSL();
  request.client = interface->GetClientIPAddress();
  // Read only where a login can arrive. In the other cases body stays unset, and Serve answers
  // before Authenticate would look at it.
  if (IsAuthenticationRequired() && request.tls)
    request.body = ReadLimitedBody(*interface, kMaximumLoginBody);
  const RelayDiagnosticsAnswer answer = Answer(request);
  // The detail goes to the log, while the client sees only the general text of the response.
  if (!answer.detail.empty())
    interface->LogError(U8("RelayDiagnostics"), Ref(answer.detail));
  if (!answer.proxy) {
    Send(*interface, answer.response);
    return;
  }
  try {
    // Abort and timeout pass on to the caller, as there is no one to answer or no time left. Other
    // failures are logged and become a 500 unless the response has begun.
    Proxy(*interface);
  } catch (const HTTPPlugInAbortException&) {
    throw;
  } catch (const HTTPPlugInTimeoutException&) {
    throw;
  } catch (...) {
    interface->LogError(U8("RelayDiagnostics"), MakeDiagnosticMessage().Ref());
    Send(*interface, PlainTextHTTPResponse(500, U8("Internal error")));
  }
}

RelayDiagnosticsAnswer RelayDiagnosticsPlugIn::Answer(const RelayDiagnosticsRequest& request) {
  // Turns whatever Serve throws into a response, so Run needs no handler for it. An invalid
  // session token has its own text and leaves the detail empty, which means it is not logged.
  try {
    return Serve(request);
  } catch (const InvalidSessionToken&) {
    return {PlainTextHTTPResponse(500, U8("Invalid session token")), false, {}};
  } catch (...) {
    // The detail may quote what the client sent, or name files: it goes to the debug log only.
    std::string detail(StdView(MakeDiagnosticMessage().Ref()));
    if (detail.empty())
      detail = "unknown error";
    return {PlainTextHTTPResponse(500, U8("Internal error")), false, detail};
  }
}

RelayDiagnosticsAnswer RelayDiagnosticsPlugIn::Serve(const RelayDiagnosticsRequest& request) {
  // Done first, so the login and session look-ups below work on swept lists, and requests that are
  // then refused still clear old entries.
  CleanSessionTokens();
  if (!DiagnosticsEnabled())
    return {HTMLResponse(200, RelayDiagnosticsDisabledOut()), false, {}};
  Login login;
  if (!IsAuthenticationRequired()) {
    // Without a required login, the client's address is the only thing that decides, so only the
    // relay's own machine gets through.
    if (!request.client.isLoopbackAddress())
      return {HTMLResponse(403, RelayDiagnosticsNotAuthenticated()), false, {}};
    login.loggedIn = true;
    return ProcessRequestHelper(request, login);
  }
  // Comes before the look at password or cookie. Run has not read the body in this case.
  if (!request.tls)
    return {RedirectToHttpsResponse(request.url, request.headers), false, {}};
  // An HTTPResponse in the result is final, such as a 400 or the lockout page; a Login that is not
  // logged in leads to the login form.
  std::variant<Login, HTTPResponse> found = Authenticate(request);
  if (HTTPResponse* answered = std::get_if<HTTPResponse>(&found))
    return {*answered, false, {}};
  if (!std::get<Login>(found).loggedIn)
    return {ProcessLoginPage(request), false, {}};
  return ProcessRequestHelper(request, std::get<Login>(found));
}

// There are two ways in: a posted password with its nonce, which creates a session, or the cookie
// of a session that exists. The password is tried first, and the cookie is not looked at when both
// fields are given.
std::variant<RelayDiagnosticsPlugIn::Login, HTTPResponse>
RelayDiagnosticsPlugIn::Authenticate(const RelayDiagnosticsRequest& request) {
  // Run leaves the body unset when it is larger than kMaximumLoginBody.
  if (!request.body)
    return ErrorHTTPResponse(400);
  CGIParameterMgr parameters;
  parameters.SetParamsFromString(URLEncodedData(Ref(*request.body)),
                                 request.headers.ValueOrEmpty(U8("Content-type")));
  const CopiedUString<UTF8> password = parameters.GetSingleValueStringIfExists(U8("password"));
  const CopiedUString<UTF8> rnd = parameters.GetSingleValueStringIfExists(U8("rnd"));

  Login login;
  if (!password.IsEmpty() && !rnd.IsEmpty()) {
    // Tested before the nonce is used up and before the password is compared, so a locked-out
    // client gets no further even with the right one.
    if (lockout_.IsAccountLockedOut(request.client))
      return HTMLResponse(401, RelayDiagnosticsLockoutOut());
    // Held from the search for the nonce to the new session. When two threads post the same nonce,
    // one erases it and the other finds nothing.
    std::scoped_lock lock(mutex_);
    const SessionToken submitted(rnd.Ref());
    auto nonce = nonces_.begin();
    while (nonce != nonces_.end() && !(*nonce == submitted))
      ++nonce;
    // An unknown or expired nonce gives 400 and does not count as a failed login.
    if (nonce == nonces_.end())
      return ErrorHTTPResponse(400);
    // A nonce serves one attempt, right or wrong: a failed guess gets a new form.
    nonces_.erase(nonce);
    if (IsValidLogin(password.Ref())) {
      const AutoUString<UTF8> text = RelayDiagnosticsLoginRnd();
      // HttpOnly hides the cookie from scripts, Secure keeps it off plain HTTP, and Strict keeps
      // it out of requests that other sites start. The browser drops it after 600 seconds.
      login.cookie = HTTPCookie(kCookieName);
      login.cookie.Value(text.Ref()).HTTPOnly(true).Secure(true).MaxAge(600).SameSite(U8("Strict"));
      // The server keeps its own start mark, so a session ends by kSessionLifetime even if a
      // client goes on sending the cookie.
      sessions_.emplace_back(text.Ref(), clock_.Mark());
      login.session = CopiedUString<UTF8>(text.Ref());
      login.loggedIn = true;
      lockout_.UpdateValidLogin(request.client);
    } else {
      // The login goes back as not logged in, and Serve then answers with a new form, or with the
      // lockout page if the client is locked out by now.
      lockout_.UpdateInvalidLogin(request.client);
    }
    return login;
  }

  // The first cookie of this name counts; further ones are ignored.
  for (const HTTPCookie& cookie : GetHTTPCookies(request.headers)) {
    if (!(cookie.name == kCookieName))
      continue;
    login.cookie = cookie;
    break;
  }
  if (login.cookie.name.IsEmpty())
    return login;
  const TimeMark now = clock_.Mark();
  std::scoped_lock lock(mutex_);
  for (const SessionToken& session : sessions_) {
    if (!(session.Text() == login.cookie.value.Ref()))
      continue;
    // A session can run out between the sweep in Serve and this test. A match that has expired
    // also ends the search.
    if (!session.IsExpired(kSessionLifetime, now)) {
      login.loggedIn = true;
      login.session = CopiedUString<UTF8>(session.Text());
      // Sent back as it came, with the attributes of the session cookie but no new lifetime.
      login.cookie = HTTPCookie(kCookieName);
      login.cookie.Value(session.Text()).HTTPOnly(true).Secure(true).SameSite(U8("Strict"));
    }
    break;
  }
  // Clears a cookie that matched no live session, so its value is not sent back to the browser.
  if (!login.loggedIn)
    login.cookie = HTTPCookie();
  return login;
}

HTTPResponse RelayDiagnosticsPlugIn::ProcessLoginPage(const RelayDiagnosticsRequest& request) {
  if (lockout_.IsAccountLockedOut(request.client))
    return HTMLResponse(401, RelayDiagnosticsLockoutOut());
  // Comes from the same generator as the session text but goes into the other list, so a nonce
  // sent as a cookie is no session.
  const AutoUString<UTF8> nonce = RelayDiagnosticsLoginRnd();
  // Queued before the form goes out: a browser may post the form before this thread runs again.
  {
    std::scoped_lock lock(mutex_);
    nonces_.push_back(SessionToken(nonce.Ref(), clock_.Mark()));
  }
  return HTMLResponse(200, RelayDiagnosticsLoginOut(nonce.Ref()))
      .Header(U8("X-Frame-Options"), U8("SAMEORIGIN"));
}

bool RelayDiagnosticsPlugIn::ActionAllowed(const RelayDiagnosticsRequest& request, const Login& login) const {
  // Applies without a password as well, where it is the only test this function makes.
  if (!IsRefererValid(request.headers))
    return false;
  if (!IsAuthenticationRequired())
    return true;
  // Taken from the URL, since the links and forms send their token as a query parameter.
  const CGIParameterMgr query(request.url);
  const UStringRef<UTF8> given = query.GetSingleValueStringIfExists(U8("rdt"));
  // A missing token is refused before the comparison; a given one must belong to this very
  // session.
  return !given.IsEmpty() &&
         ConstantTimeEquals(StdView(FormToken(login.session.Ref()).Ref()), StdView(given));
}

RelayDiagnosticsAnswer RelayDiagnosticsPlugIn::ProcessRequestHelper(const RelayDiagnosticsRequest& request,
                                                                    const Login& login) {
  const std::string action = ActionName(request.url);
  const bool clean = EqualsIgnoringCase(action, "cleanQC");
  const bool proxy = EqualsIgnoringCase(action, "rd-proxy");
  // The one gate for both actions, passed before either does anything. The page itself is not held
  // to it and can be opened directly.
  if ((clean || proxy) && !ActionAllowed(request, login))
    return {PlainTextHTTPResponse(403, U8("Forbidden")), false, {}};
  AutoUString<UTF8> body;
  if (clean) {
    FastQuestionCollection::The().CleanUpQueues(Instant::Earliest(), 0);
    RawFastQuestionResultCollection::The().ClearCollection();
    body = MakeUString<UTF8>(U8("Query Queues correctly cleaned up."));
  } else if (proxy) {
    // On an authenticating relay the proxy is refused unless the diagnostics require a login; the
    // page and the clean-up stay open to loopback clients.
    if (authenticating_ && !IsAuthenticationRequired())
      return {HTMLResponse(403, RelayDiagnosticsNotAuthenticated()), false, {}};
    // Only the flag matters here: Run sees it, ignores the empty response and calls Proxy.
    return {HTTPResponse(), true, {}};
  } else {
    // Without a login there is no session to derive a token from, so links and forms go out
    // without one.
    const AutoUString<UTF8> token =
        IsAuthenticationRequired() ? FormToken(login.session.Ref()) : MakeUString<UTF8>(U8(""));
    body = RelayDiagnosticsOut(reportCounter_, fastCounter_, token.Ref(), components_);
  }
  HTTPResponse response(200, body.Ref());
  response.Header(U8("X-Frame-Options"), U8("SAMEORIGIN"));
  if (IsAuthenticationRequired()) {
    // Built in a header set of its own and then merged. The cookie is either the new one with its
    // lifetime or the known one sent back without it.
    HTTPHeaders cookie;
    AddSetCookieHeader(cookie, login.cookie, clock_.Wall());
    response.OverrideWith(cookie);
    response.Header(U8("Content-Type"), U8("text/html"));
  }
  return {response, false, {}};
}

void RelayDiagnosticsPlugIn::Proxy(HTTPPlugInInterface& interface) {
  CGIParameterMgr parameters(interface.Request().url);
  // Taken out of the parameters, so what remains is the endpoint's own query.
  // "RequestUrl=/cgi-bin/x.exe&rdt=T&url=U" ends up as "url=U".
  const AutoUString<UTF8> requestUrl = parameters.ConsumeSingleValueStringIfExists(U8("RequestUrl"));
  // The form token has done its work in ActionAllowed and is not passed on. It must go before the
  // query is put together below.
  parameters.DeleteParam(U8("rdt"));
  const URL target = ProxyTargetURL(interface.GetLocalhostRootUrl(), requestUrl.Ref(),
                                    std::string(StdView(parameters.ConstructURL().Text())));
  // Added before the request starts, since the endpoint's answer is written straight to the client
  // and headers cannot follow it.
  interface.extraHeaders.Add(U8("X-Frame-Options"), U8("SAMEORIGIN"));
  try {
    requester_.Get(
        target, interface.response,
        ProxiedRequestHeaders(interface.Request().headers,
                              std::string(StdView(interface.GetLocalhostRootUrl().UTextWithFragment()))),
        nullptr, true, HTTPRequestOptions());
  } catch (const HTTPPlugInAbortException&) {
    throw;
  } catch (...) {
    if (interface.ResponseStarted())
      return; // the relayed answer is cut short; nothing more can be said
    // Nothing has been sent yet, so Run can still log the failure and answer 500.
    throw;
  }
}
