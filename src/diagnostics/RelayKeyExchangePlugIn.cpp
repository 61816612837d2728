#include "diagnostics/RelayKeyExchangePlugIn.h"

#include <sys/stat.h>

#include "config/ConfigurationString.h"
#include "config/InstallDirectories.h"
#include "config/PasswordFile.h"
#include "config/RegistryImplementation.h"
#include "core/TextView.h"
#include "diagnostics/OneTimePasswords.h"
#include "log/NamedLog.h"
#include "net/HTTPResponseMaker.h"
#include "net/HTTPResponseReceiver.h"
#include "net/URLInfo.h"
#include "registration/ClientRegisterPlugIn.h"
#include "relay/RelayHTTPRequester.h"
#include "text/Exceptions.h"
#include "trust/TextObfuscator.h"

namespace {

using TextView::Ref;
using TextView::StdView;

const UStringRef<UTF8> kPasswordKey = U8("QRNRelay_Comm_KeyExchangePassword");

bool IsManualPath(const URL& url) {
  std::string_view path = StdView(URLInfo(url).Path().Text());
  if (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  path = path.substr(0, path.find('/'));
  constexpr std::string_view kManual = "manual-key-exchange";
  if (path.size() != kManual.size())
    return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != kManual[i])
      return false;
  }
  return true;
}

bool FileStatusReadable(const FileLocation& file) {
  struct stat st {};
  return ::stat(file.LibPath().CString(), &st) == 0;
}

HTTPResponse Unauthorized() {
  return ClientHTTPResponse(401, U8("Invalid manual-key-exchange authentication"))
      .Header(U8("WWW-Authenticate"), U8("Basic realm=\"Manual Key Exchange\""));
}

// Nothing once the body, declared or as it comes, is longer than the limit: the rest is never held.
std::optional<std::string> ReadLimitedBody(HTTPPlugInInterface& interface, uint64_t limit) {
  if (interface.GetContentLength() > limit)
    return std::nullopt;
  std::string body;
  unsigned char chunk[16384];
  while (interface.Unfinished()) {
    Buffer buffer(chunk, chunk + sizeof chunk);
    interface >> buffer;
    const ConstData read = buffer.Written();
    if (body.size() + read.Length() > limit)
      return std::nullopt;
    body.append(reinterpret_cast<const char*>(read.Start()), read.Length());
  }
  return body;
}

} // namespace

KeyExchangePlugIn::KeyExchangePlugIn(bool authenticating, DiagnosticsClock clock)
    : HTTPPlugIn(U8("key-exchange"), ThreadPerRequest), authenticating_(authenticating),
      passwordFile_(StorageDirectory().Child(FileName(U8("KeyExchangePasswords")))), lockout_(clock) {
  AddPath(U8("manual-key-exchange"));
}

KeyExchangePlugIn::KeyExchangePlugIn(bool authenticating, const UStringRef<UTF8>& password,
                                     const FileLocation& passwordFile, DiagnosticsClock clock)
    : HTTPPlugIn(U8("key-exchange"), ThreadPerRequest), authenticating_(authenticating),
      fixedPassword_(std::string(StdView(password))), passwordFile_(passwordFile), lockout_(clock) {
  AddPath(U8("manual-key-exchange"));
}

void KeyExchangePlugIn::Run(std::unique_ptr<HTTPPlugInInterface> interface) {
  ownPort_.store(interface->Configuration().PortNumber, std::memory_order_relaxed);
  const HTTPRequestParameters& parameters = interface->Request();
  KeyExchangeRequest request;
  request.method = parameters.method;
  request.url = parameters.url;
  request.headers = parameters.headers;
  request.certificateValid = parameters.socket.CertificateFoundValid();
  request.client = interface->GetClientIPAddress();
  if (const std::optional<HTTPResponse> refusal = Check(request)) {
    StartReceiveAndEnd(interface->response, *refusal);
    return;
  }
  // The exchange is opaque: its bytes go up as they came.
  const std::optional<std::string> body = ReadLimitedBody(*interface, kMaximumBody);
  if (!body) {
    StartReceiveAndEnd(interface->response, ClientHTTPResponse(413, U8("The key exchange is too large")));
    return;
  }
  StartReceiveAndEnd(interface->response, HandleRequest(Ref(*body)));
}

std::optional<HTTPResponse> KeyExchangePlugIn::Check(const KeyExchangeRequest& request) {
  if (request.method != HTTPMethod::POST)
    return ClientHTTPResponse(405, U8("Only POSTs are allowed"));
  if (!authenticating_ || request.certificateValid)
    return std::nullopt;
  if (!IsManualPath(request.url))
    return ClientHTTPResponse(403, U8("Key-exchanges are not allowed on authenticating relays"));
  const std::optional<std::string> password = Password();
  if (!password && !FileStatusReadable(passwordFile_))
    return ClientHTTPResponse(403, U8("Manual key exchange is not allowed on this relay"));
  // A locked-out address learns nothing: no password is compared, the file not read.
  if (lockout_.IsAccountLockedOut(request.client))
    return Unauthorized();
  if (!VerifyCredentials(request.headers, password)) {
    lockout_.UpdateInvalidLogin(request.client);
    return Unauthorized();
  }
  lockout_.UpdateValidLogin(request.client);
  return std::nullopt;
}

std::optional<std::string> KeyExchangePlugIn::Password() {
  if (fixedPassword_)
    return fixedPassword_->empty() ? std::nullopt : fixedPassword_;
  ConfigurationString setting(ConfigurationTypeClient, U8("QRNRelay"), U8("Comm"), U8("KeyExchangePassword"),
                              U8(""));
  AutoUString<UTF8> value = MakeUString<UTF8>(setting.Value());
  if (!value.IsEmpty()) {
    if (RegistryImplementation::ExistClientString(ConfigurationTypeClient, U8("QRNRelay"), U8("Comm"),
                                                  U8("KeyExchangePassword"))) {
      // The client component's file is not the relay's to rewrite; the operator must move it.
      if (!textobfuscator::IsObfuscated(value.Ref()) && !clearTextWarned_.exchange(true))
        LogLine(U8("critical"),
                U8("The key-exchange password is stored in clear text in the client configuration"));
    } else {
      const AutoUString<UTF8> stored =
          textobfuscator::GetObfuscationStatus(value.Ref()) == textobfuscator::LegacyObfuscated
              ? textobfuscator::CheckAndUpgradeObfuscation(value.Ref())
              : textobfuscator::Obfuscate(value.Ref());
      if (configobfuscator::UpdatePasswordFile(ConfigObfuscatorRelay, kPasswordKey, stored.Ref()))
        setting.Set(U8(""));
    }
  } else {
    value = configobfuscator::RetrievePasswordFromFile(kPasswordKey, false);
  }
  const AutoUString<UTF8> clear = textobfuscator::Unobfuscate(value.Ref());
  if (clear.IsEmpty())
    return std::nullopt;
  return std::string(StdView(clear.Ref()));
}

bool KeyExchangePlugIn::VerifyCredentials(const HTTPHeaders& headers,
                                          const std::optional<std::string>& password) {
  return VerifyManualKeyExchangeCredentials(StdView(headers.ValueOrEmpty(U8("Authorization"))),
                                            password ? std::string_view(*password) : std::string_view(),
                                            passwordFile_, passwordFileMutex_);
}

std::optional<URL> ParentEndpointURL(const UStringRef<UTF8>& path, uint32_t ownPort) {
  const ConfigurationString setting(ConfigurationTypeClient, U8("Razedaredu Riraro"), U8("ClientRegister"),
                                    U8("ParentRelayURL"), U8(""));
  if (setting.Value().IsEmpty())
    return std::nullopt;
  URL target = URLBuilder(URL(setting.Value())).Path(path).RemoveQuery().RemoveFragment().Finish();
  if (ownPort != 0 && ClientRegisterPlugIn::NamesThisRelay(target, ownPort))
    return std::nullopt;
  return target;
}

HTTPResponse ForwardedClientResponse(const HTTPResponse& parent) {
  return ClientHTTPResponse(parent.GetStatus(), parent.GetBody());
}

RelayKeyExchangePlugIn::RelayKeyExchangePlugIn(bool authenticating, RelayHTTPRequester& requester,
                                               DiagnosticsClock clock)
    : KeyExchangePlugIn(authenticating, std::move(clock)), requester_(requester) {}

RelayKeyExchangePlugIn::RelayKeyExchangePlugIn(bool authenticating, const UStringRef<UTF8>& password,
                                               const FileLocation& passwordFile, const URL& parentURL,
                                               RelayHTTPRequester& requester, DiagnosticsClock clock)
    : KeyExchangePlugIn(authenticating, password, passwordFile, std::move(clock)), parentURL_(parentURL),
      requester_(requester) {}

std::optional<URL> RelayKeyExchangePlugIn::ParentURL() const {
  if (parentURL_)
    return parentURL_;
  return ParentEndpointURL(U8("/key-exchange"), OwnPort());
}

HTTPResponse RelayKeyExchangePlugIn::HandleRequest(const UStringRef<UTF8>& body) {
  const std::optional<URL> target = ParentURL();
  if (!target)
    return ClientHTTPResponse(503, U8("No parent relay is configured"));
  try {
    HTTPResponse parent;
    HTTPResponseMaker maker(kMaximumParentAnswer);
    maker(parent);
    requester_.Post(*target, TextView::Bytes(body), maker, HTTPHeaders(), ParentRequest::kStopEventOnly);
    return ForwardedClientResponse(parent);
  } catch (...) {
    const std::string text =
        "Unable to forward key-exchange: " + std::string(StdView(MakeDiagnosticMessage().Ref()));
    LogLine(U8("debug"), text);
    return ClientHTTPResponse(500, Ref(text));
  }
}
