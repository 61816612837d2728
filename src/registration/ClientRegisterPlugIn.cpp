#include "registration/ClientRegisterPlugIn.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "config/ConfigurationRegistry.h"
#include "core/ProgramVersion.h"
#include "core/Text.h"
#include "core/VersionChecksum.h"
#include "crypto/SecureRandom.h"
#include "httpserver/CGIUtility.h"
#include "httpserver/HTTPPlugInInterface.h"
#include "log/NamedLog.h"
#include "net/Curl.h"
#include "net/GatherURLInfo.h"
#include "net/HTTPRequestOptions.h"
#include "net/HTTPResponseMaker.h"
#include "net/HTTPResponseReceiver.h"
#include "net/URLInfo.h"
#include "registration/CommandPollVersions.h"
#include "registration/ParentURLs.h"
#include "registration/RegistrationAnswers.h"
#include "registration/RegistrationProtocol.h"
#include "registration/internal/RegistrationText.h"
#include "relay/LocalClientSettings.h"
#include "text/Format.h"
#include "text/LogEscaping.h"

using namespace RegistrationProtocol;

namespace {

using RegistrationText::Ref;
using RegistrationText::Str;

const char kVersionHeader[] = "x-kelvar-clientregister-version";
const char kStatusHeader[] = "x-kelvar-clientregister-status";
const char kLocalClientParentHeader[] = "__Relay_Control_Server1";
const char kRegistrationPath[] = "/cgi-bin/kventerprise/clientregister.exe";

WinVersion RelayVersion() {
  return WinVersionFromString(Ref(ProgramVersion));
}

template <class F>
F Required(const F& f) {
  if (!f)
    throw RegistrationMastheadNotSet();
  return f;
}

// Counts the body's bytes on their way to the collecting receiver and refuses those past the limit.
class BoundedBody : public DataReceiver {
public:
  void Bind(DataReceiver& target) noexcept { target_ = &target; }
  void Reset() noexcept { received_ = 0; }
  void Start() override { target_->Start(); }
  void Receive(ConstData bytes) override {
    received_ += bytes.Length();
    if (received_ > ClientRegisterPlugIn::kMaxParentAnswerBody)
      throw RegistrationAnswerTooLarge();
    target_->Receive(bytes);
  }
  void ReceiveEnd() override { target_->ReceiveEnd(); }

private:
  DataReceiver* target_ = &DataReceiver::Ignore();
  uint64_t received_ = 0;
};

// Status 200 or UnexpectedHTTPResponse; status, the fields the answer is read for (RegistrationAnswers) and
// at most the limit of body collected. A retried attempt starts again at Start, and so does the count.
class BoundedAnswer : public HTTPResponseReceiver {
public:
  explicit BoundedAnswer(HTTPResponse& response) { maker_(response); }
  void Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) override {
    if (status != 200)
      throw UnexpectedHTTPResponse(status, reason);
    body_.Reset();
    maker_.Start(status, reason);
  }
  DataReceiver& StartField(const UStringRef<UTF8>& name) override {
    keeping_ = RegistrationAnswers::ReadsField(name);
    return keeping_ ? maker_.StartField(name) : DataReceiver::Ignore();
  }
  void EndField() override {
    if (keeping_)
      maker_.EndField();
  }
  DataReceiver& StartBody() override {
    body_.Bind(maker_.StartBody());
    return body_;
  }
  void ReceiveEnd() override { maker_.ReceiveEnd(); }

private:
  HTTPResponseMaker maker_;
  BoundedBody body_;
  bool keeping_ = false;
};

// What a forward asks of the requester beyond its own settings: reads of libcurl's default size, since an
// answer is small and libcurl allocates its read buffer for every transfer. Made once: making options
// reads a setting that the requester takes from its own snapshot anyway.
const HTTPRequestOptions& ForwardOptions() {
  static const HTTPRequestOptions options = [] {
    HTTPRequestOptions o;
    o.receiveBufferBytes = 16384;
    return o;
  }();
  return options;
}

// The one "RequestType" pair, as the request's parameter set would give it (names compare byte for byte):
// none when absent, MoreThanOneURLValue when given twice. A registration needs no parameter set besides.
const URLQueryParameter* RequestTypePair(const std::vector<URLQueryParameter>& query) {
  const URLQueryParameter* found = nullptr;
  for (const URLQueryParameter& pair : query) {
    if (!(pair.name.Ref() == Ref(REQUESTTYPE_STRING)))
      continue;
    if (found != nullptr)
      throw MoreThanOneURLValue(Ref(REQUESTTYPE_STRING));
    found = &pair;
  }
  return found;
}

bool SameAddress(const IPAddressUnified& a, const IPAddressUnified& b) {
  return a.isIPV6() == b.isIPV6() && a.FamilyBytes() == b.FamilyBytes();
}

// One of the addresses of this host's interfaces.
bool IsOwnAddress(const IPAddressUnified& address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return false;
  bool found = false;
  for (const ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr)
      continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    else if (a->ifa_addr->sa_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                  sizeof text);
    else
      continue;
    IPAddressUnified own = TryUTextToIPAddress(Ref(std::string(text)));
    found = own.isValid() && SameAddress(own, address);
  }
  ::freeifaddrs(list);
  return found;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0)
    return "";
  return name;
}

// The fields of every answer (a 200's client fields, the server, the date, the versions, the mode and the
// gather URL), each one that has(name) does not claim passed to add(name, value).
template <class Has, class Add>
void CommonFields(bool authenticating, const std::function<URL()>& gatherURL, const Has& has,
                  const Add& add) {
  static const HTTPResponse client = ClientHTTPResponse(200, UStringRef<UTF8>());
  static const std::string server = std::string("KelvarHTTPServer/") + ProgramVersion;
  const auto common = [&](const UStringRef<UTF8>& name, const UStringRef<UTF8>& value) {
    if (!has(name))
      add(name, value);
  };
  for (auto it = client.Headers().begin(); !(it == client.Headers().end()); ++it)
    common(it.Name(), it.Value());
  common(U8("Server"), Ref(server));
  if (!has(U8("Date"))) {
    const AutoUString<UTF8> date = CGIUtility::MIMEServerDate(true);
    if (!date.IsEmpty())
      add(U8("Date"), date.Ref());
  }
  common(Ref(kVersionHeader), Ref(ProgramVersion));
  common(U8("x-kelvar-localrelay-version"), Ref(ProgramVersion));
  common(U8("x-kelvar-authenticating"), authenticating ? U8("true") : U8("false"));
  common(U8("x-vendik-site-gather-url"), Required(gatherURL)().UTextWithFragment());
}

} // namespace

ParentIsThisRelay::ParentIsThisRelay(const URL& url)
    : ExceptionPL(MakeUString(UFormat(U8("Registration not forwarded: {url} names this relay"),
                                      U8("Registration not forwarded: {url} names this relay")) +
                              URLForLog(url).Ref())
                      .Ref()) {}

ParentURLNotUsable::ParentURLNotUsable(const char* setting, const URL& url)
    : ExceptionPL(Ref([&] {
        const std::string value = Str(URLForLog(url).Ref());
        return std::string("Registration not forwarded: ") + setting +
               (value.empty() ? " is empty" : " \"" + value + "\" is no http or https URL") +
               "; it must name the parent relay, e.g. "
               "http://parent.example:52311/cgi-bin/kventerprise/clientregister.exe";
      }())) {}

RegistrationAnswerTooLarge::RegistrationAnswerTooLarge()
    : ExceptionPL(Ref("Malformed registration answer: the body is longer than " +
                      std::to_string(ClientRegisterPlugIn::kMaxParentAnswerBody) + " bytes")) {}

// An accepted registration's answer goes out from its fields: building the response's field collection (an
// allocation or more per name and value, three times over with the relayed fields and the common ones) cost
// the registration more than all its other work. The fields go out as the collection would send them: in
// its order of names (ASCII case ignored), then the length of the body.
struct ClientRegisterPlugIn::Answer {
  HTTPResponse response;
  bool direct = false;
  std::vector<std::pair<std::string, std::string>> fields;
  AutoUString<UTF8> body;

  Answer() = default;
  Answer(HTTPResponse whole) : response(std::move(whole)) {} // NOLINT: implicit, as the handlers answer

  bool HasField(const UStringRef<UTF8>& name) const {
    for (const auto& field : fields)
      if (EqualIgnoringCase<UTF8>(Ref(field.first), name))
        return true;
    return false;
  }
  void SetField(const UStringRef<UTF8>& name, const UStringRef<UTF8>& value) {
    if (!direct || HasField(name)) {
      ToResponse();
      response.Header(name, value);
      return;
    }
    fields.emplace_back(Str(name), Str(value));
  }
  HTTPResponse& ToResponse() {
    if (direct) {
      response = HTTPResponse(200, body.Ref());
      for (const auto& [name, value] : fields)
        response.Header(Ref(name), Ref(value));
      direct = false;
      fields.clear();
    }
    return response;
  }
  void Send(HTTPResponseReceiver& receiver) {
    if (!direct) {
      StartReceiveAndEnd(receiver, response);
      return;
    }
    // A few fields, each name once: an insertion sort of their places.
    std::vector<const std::pair<std::string, std::string>*> order;
    order.reserve(fields.size());
    for (const auto& field : fields) {
      auto at = order.end();
      while (at != order.begin() && CompareIgnoreCase<UTF8>(Ref(field.first), Ref((*(at - 1))->first)) < 0)
        --at;
      order.insert(at, &field);
    }
    receiver.Start(200, ReasonPhrase(200));
    for (const auto* field : order)
      PutEntireField(receiver, Ref(field->first), Ref(field->second));
    if (!HasField(U8("Content-Length")))
      PutEntireField(receiver, U8("Content-Length"), Ref(std::to_string(body.Ref().SizeInBytes())));
    StartReceiveAndEnd(receiver.StartBody(), BytesOf(body.Ref()));
    receiver.ReceiveEnd();
  }
};

ClientRegisterPlugIn::ClientRegisterPlugIn(ClientRegistrationList& registrations,
                                           const RelayHTTPRequester& requester,
                                           PersistentRelayConnections& persistentConnections,
                                           std::unique_ptr<RegistrationNotifications> notifications,
                                           RegistrationMastheadSource masthead, bool authenticating,
                                           CertifiedComputerQuery certified)
    : HTTPPlugIn(U8("ClientRegister"), ThreadPerRequest), registrations_(registrations),
      requester_(requester), persistentConnections_(persistentConnections),
      notifications_(std::move(notifications)), masthead_(std::move(masthead)),
      certified_(std::move(certified)), authenticating_(authenticating) {
  AddPath(U8("cgi-bin/kventerprise/ClientRegister.exe"));
}

void ClientRegisterPlugIn::Run(std::unique_ptr<HTTPPlugInInterface> interface) {
  Answer answer;
  try {
    answer = Respond(*interface);
  } catch (const ParentURLNotUsable& e) {
    // The setting's own line in place of the framework's generic one; the connection is reset all the
    // same (the abort's only line is at debug).
    LogLine(U8("critical"), Str(e.uwhat()));
    throw HTTPPlugInAbortException();
  }
  answer.Send(interface->response);
}

ClientRegisterPlugIn::Answer ClientRegisterPlugIn::Respond(HTTPPlugInInterface& interface) {
  const HTTPRequestParameters& request = interface.Request();
  // Read once: the parameter set answers the request type, the pairs in arrival order make a registration.
  const std::vector<URLQueryParameter> query = CGIParameterMgr::QueryPairs(request.url);
  const URLQueryParameter* const typePair = RequestTypePair(query);
  if (typePair == nullptr)
    return MakeResponse(U8("\r\nError: no query parameters specified -- unknown request type\r\n"),
                        HTTPHeaders(), NullOrConstRef<RegisterMeRequest>());
  const UStringRef<UTF8> type = typePair->value.Ref();
  if (request.method != HTTPMethod::GET)
    return ClientHTTPResponse(405);
  const auto is = [&](const char* name) { return EqualIgnoringCase<UTF8>(type, Ref(name)); };
  if (is(REGISTERME_STRING) || is(REGISTERME60_STRING) || is(INVALIDATEANDREREGISTERME_STRING)) {
    const IPAddressUnified& address = interface.GetClientIPAddress();
    if (!interface.UsingSSL() && !address.isLoopbackAddress() &&
        !(MinimumSupportedRelayLevel() == MastheadParams::WinVersionZero))
      return ClientHTTPResponse(403);
    return RegisterMe(query, address, request.headers, interface.Configuration().PortNumber);
  }
  const CGIParameterMgr parameters(request.url, query);
  if (is(VERSION_STRING))
    return HandleVersion();
  if (is(GETCOMPUTERID_STRING))
    return HandleGetComputerID();
  if (is(ISDESCENDANT_STRING))
    return HandleIsDescendant(parameters);
  if (is(NOTIFYCLIENT_STRING) || is(NOTIFYALLCLIENTS_STRING))
    return HandleNotifyClients(parameters);
  if (is(FETCHCOMMANDS_STRING)) {
    CommandPollRequester requester{interface.GetClientIPAddress(), std::nullopt};
    if (certified_)
      requester.certifiedComputer = certified_(request.socket);
    return HandleFetchCommands(parameters, requester);
  }
  return MakeResponse(U8("\r\nError: unknown request type\r\n"), HTTPHeaders(),
                      NullOrConstRef<RegisterMeRequest>());
}

HTTPResponse ClientRegisterPlugIn::HandleNotifyClients(const CGIParameterMgr& parameters) {
  notifications_->QueueNotificationQuery(parameters);
  return MakeResponse(Ref(std::string(SUCCESS_STRING) + "\r\n1\r\n"), HTTPHeaders(),
                      NullOrConstRef<RegisterMeRequest>());
}

HTTPResponse ClientRegisterPlugIn::HandleFetchCommands(const CGIParameterMgr& parameters,
                                                       const CommandPollRequester& requester) {
  const uint64_t computerID =
      static_cast<uint64_t>(parameters.GetSingleValueInt64IfExists(Ref(COMPUTERID_STRING), 0));
  if (IsLogging(U8("debug")))
    LogStreamHandler(U8("debug"), U8(""))
        << "Fetching the versions of all known sites in response to command poll from client " +
               std::to_string(static_cast<int64_t>(computerID));
  std::string versions;
  for (const auto& [site, version] : ExpectedVersionsOfSites()) {
    const auto [plain, manyCRC] = version;
    versions += std::string(HASITEVERSION_HEADER) + ": " + Str(site.Ref()) + " " +
                (manyCRC != 0 ? "1" : "0") + " " + std::to_string(manyCRC != 0 ? manyCRC : plain) + "\r\n";
  }
  const URL mailboxSite = BuildMailboxSiteGatherURL(Required(masthead_.GatherURL)(), computerID);
  versions += std::string(HASITEVERSION_HEADER) + ": " + Str(mailboxSite.UTextWithFragment()) + " 1 " +
              std::to_string(CRC(StoredMailboxVersion(computerID))) + "\r\n";

  std::string commands;
  if (MayTakeCommands(computerID, requester)) {
    const ClientNotificationHistory history = notifications_->TakeCommandHistory(computerID);
    if (history.RegisterMark)
      commands += std::string(REGISTERCOMMAND_HEADER) + ": " + std::to_string(SecureRandom32()) + "\r\n";
    if (history.ForceRefreshMark)
      commands += std::string(REFRESHCOMMAND_HEADER) + ": " + std::to_string(SecureRandom32()) + " 0\r\n";
    if (history.ResendReportMark)
      commands += std::string(RESENDCOMMAND_HEADER) + ": " + std::to_string(SecureRandom32()) + " " +
                  std::to_string(history.LowestReport) + " " + std::to_string(history.HighestReport) + "\r\n";
  }
  return MakeResponse(Ref(commands + versions), HTTPHeaders(), NullOrConstRef<RegisterMeRequest>());
}

bool ClientRegisterPlugIn::MayTakeCommands(uint64_t computerID, const CommandPollRequester& requester) const {
  IPAddressUnified peer = requester.address;
  peer.unmapToIPV4();
  if (peer.isLoopbackAddress())
    return true;
  if (requester.certifiedComputer && *requester.certifiedComputer == computerID)
    return true;
  IPAddressUnified registered;
  if (!registrations_.TryIPAddress(computerID, registered))
    return false;
  registered.unmapToIPV4();
  return SameAddress(registered, peer);
}

HTTPResponse ClientRegisterPlugIn::MakeResponse(const UStringRef<UTF8>& body, const HTTPHeaders& extra,
                                                NullOrConstRef<RegisterMeRequest> request) const {
  HTTPResponse response(200, body);
  // A field that extra replaces anyway is not made first (a relayed answer replaces the date and the
  // version).
  CommonFields(
      authenticating_, masthead_.GatherURL,
      [&](const UStringRef<UTF8>& name) { return extra.Contains(name); },
      [&](const UStringRef<UTF8>& name, const UStringRef<UTF8>& value) { response.Header(name, value); });
  if (!request.IsNull() && request->HasRelayChain && !extra.Contains(Ref(RELAYCHAIN_HEADER)))
    response.Header(Ref(RELAYCHAIN_HEADER), RelayNode().Ref());
  response.OverrideWith(extra);
  return response;
}

HTTPResponse ClientRegisterPlugIn::HandleVersion() const {
  return MakeResponse(Ref(std::string("\r\nClientRegister\r\nVersion ") + ProgramVersion + "\r\n"),
                      HTTPHeaders(), NullOrConstRef<RegisterMeRequest>());
}

HTTPResponse ClientRegisterPlugIn::HandleGetComputerID() const {
  const std::string id = std::to_string(registrations_.LocalComputerID());
  HTTPHeaders extra;
  extra.Add(Ref(GETCOMPUTERIDRESULT_HEADER), Ref(id));
  return MakeResponse(Ref("Success\r\n" + id + "\r\n"), extra, NullOrConstRef<RegisterMeRequest>());
}

HTTPResponse ClientRegisterPlugIn::HandleIsDescendant(const CGIParameterMgr& parameters) const {
  const int64_t id = parameters.GetSingleValueInt64IfExists(Ref(COMPUTERID_STRING), 0);
  const char* answer = registrations_.IsDescendant(static_cast<uint64_t>(id)) ? "true" : "false";
  HTTPHeaders extra;
  extra.Add(Ref(ISDESCENDANTRESULT_HEADER), Ref(answer));
  return MakeResponse(Ref(std::string("Success\r\n") + answer + "\r\n"), extra,
                      NullOrConstRef<RegisterMeRequest>());
}

// One registration's settings on its thread: each step of it would otherwise look at the configuration
// files' watch again, under the settings lock that every request thread takes.
class ClientRegisterPlugIn::RequestScope {
public:
  explicit RequestScope(const ClientRegisterPlugIn& plugIn) : outer_(current) {
    settings = plugIn.CurrentSettings();
    localComputerID = plugIn.registrations_.LocalComputerIDAt(settings->generation);
    this->plugIn = &plugIn;
    current = this;
  }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
  ~RequestScope() { current = outer_; }

  static thread_local const RequestScope* current;
  const ClientRegisterPlugIn* plugIn = nullptr;
  std::shared_ptr<const RequestSettings> settings;
  uint64_t localComputerID = 0;

private:
  const RequestScope* outer_;
};

thread_local const ClientRegisterPlugIn::RequestScope* ClientRegisterPlugIn::RequestScope::current = nullptr;

ClientRegisterPlugIn::Answer ClientRegisterPlugIn::RegisterMe(const std::vector<URLQueryParameter>& query,
                                                              const IPAddressUnified& address,
                                                              const HTTPHeaders& headers, uint32_t ownPort) {
  const RequestScope scope(*this);
  RegisterMeRequest request(query, headers);
  InitializeRequest(request, address);
  Answer response;
  if (!address.isLoopbackAddress() && !SatisfiesConstraints(request, response.response))
    return response;

  if (request.IsLocalClient) {
    StartLocalClientRegistration();
    struct Guard {
      ClientRegisterPlugIn* plugIn;
      ~Guard() { plugIn->EndLocalClientRegistration(); }
    } guard{this};
    // The agent's own setting decides; the header is only compared with it.
    const URL parent = ReadLocalClientParentURL();
    const UStringRef<UTF8> named = headers.ValueOrEmpty(Ref(kLocalClientParentHeader));
    if (!named.IsEmpty() && !(URL(named) == parent))
      LogLine(U8("critical"),
              "Ignoring __Relay_Control_Server1 header " + EscapeForLog(URLForLog(URL(named)).Ref()));
    RequireUsableParent("the local agent's parent setting __Relay_Control_Server1", parent);
    if (Forward(request, Upward(parent, request, true), response, headers, ownPort)) {
      UpdateParentURLs(parent);
      registrations_.Register(request, address);
    }
    return response;
  }
  if (request.IsRelay && IsLocalClientRegistering())
    return LocalClientIsRegisteringResponse();

  const URL& parent = CurrentSettings()->parentRelayURL;
  RequireUsableParent("ParentRelayURL", parent);
  if (Forward(request, Upward(parent, request, false), response, headers, ownPort)) {
    const uint64_t id = registrations_.Register(request, address);
    if (request.WantsPersistentConnection) {
      const int32_t code = persistentConnections_.CheckPersistentConnectionEligibility(id, address, false);
      response.SetField(Ref(PERSISTENTCONNECTION_HEADER), Ref(std::to_string(code)));
    }
  }
  return response;
}

void ClientRegisterPlugIn::InitializeRequest(RegisterMeRequest& request,
                                             const IPAddressUnified& address) const {
  if (address.isLoopbackAddress() && !request.RequiresProxy) {
    request.IsLocalClient = true;
    request.IsRelay = true;
    request.RelayVersion = RelayVersion();
    return;
  }
  if (request.ParentID != 0)
    return;
  request.ParentID = LocalComputerID();
  if (request.RequiresProxy)
    return;
  const std::shared_ptr<const RequestSettings> settings = CurrentSettings();
  request.MaxChildren = settings->maxChildCount;
  request.MaxRelayChildren = settings->maxChildRelayCount;
  if (request.Adapters.size() > 1)
    request.ChooseAdapter(SelectAdapterForAddress(request.Adapters, address));
  if (request.PersistentAdapters.size() > 1)
    request.ChoosePersistentAdapter(
        SelectPersistentAdapterForAddress(request.PersistentAdapters, request.PersistentAddress.Ref()));
}

bool ClientRegisterPlugIn::SatisfiesConstraints(const RegisterMeRequest& request,
                                                HTTPResponse& response) const {
  const std::shared_ptr<const RequestSettings> settings = CurrentSettings();
  const uint32_t minimum = settings->minHopEstimateLimit;
  const uint32_t maximum = settings->maxHopEstimateLimit;
  if ((minimum != 0 && request.MinHops > minimum) || (maximum != 0 && request.MaxHops > maximum)) {
    response = HopCountExceededResponse(minimum, maximum, request);
    return false;
  }
  if ((!request.Root.UTextWithFragment().IsEmpty() && !(request.Root == DeploymentURL())) ||
      (request.DeploymentSerialNumber != 0 &&
       request.DeploymentSerialNumber != Required(masthead_.SerialNumber)())) {
    response = WrongDeploymentResponse(request);
    return false;
  }
  if (RelayVersion() < request.MinRelayVersion) {
    response = MinVersionNotMetResponse(request);
    return false;
  }
  return true;
}

URL ClientRegisterPlugIn::DeploymentURL() const {
  return URLBuilder(Required(masthead_.GatherURL)()).RemovePath().RemoveQuery().RemoveFragment().Finish();
}

bool ClientRegisterPlugIn::IsLocalClientRegistering() const {
  return localClientRegistrations_.load() != 0;
}

void ClientRegisterPlugIn::StartLocalClientRegistration() {
  ++localClientRegistrations_;
}

void ClientRegisterPlugIn::EndLocalClientRegistration() {
  --localClientRegistrations_;
}

HTTPResponse ClientRegisterPlugIn::MinVersionNotMetResponse(const RegisterMeRequest& request) const {
  HTTPHeaders extra;
  extra.Add(Ref(kStatusHeader), Ref(RELAYREJECTCLIENT_STRING));
  return MakeResponse(Ref(std::string(RELAYREJECTCLIENT_STRING) + "\r\nThis relay has version " +
                          ProgramVersion + ", which does not meet the version required by the client.\r\n"),
                      extra, NullOrConstRef<RegisterMeRequest>(request));
}

HTTPResponse ClientRegisterPlugIn::HopCountExceededResponse(uint32_t minimum, uint32_t maximum,
                                                            const RegisterMeRequest& request) const {
  HTTPHeaders extra;
  extra.Add(Ref(kStatusHeader), Ref(RELAYREJECTCLIENT_STRING));
  return MakeResponse(
      Ref(std::string(RELAYREJECTCLIENT_STRING) +
          "\r\nThis relay only accepts clients with minhop counts <= " + std::to_string(minimum) +
          " and maxhop counts <= " + std::to_string(maximum) + "\r\n"),
      extra, NullOrConstRef<RegisterMeRequest>(request));
}

HTTPResponse ClientRegisterPlugIn::WrongDeploymentResponse(const RegisterMeRequest& request) const {
  HTTPHeaders extra;
  extra.Add(Ref(kStatusHeader), Ref(RELAYREJECTCLIENT_STRING));
  return MakeResponse(Ref(std::string(RELAYREJECTCLIENT_STRING) + "\r\nError: Different Deployment.\r\n"),
                      extra, NullOrConstRef<RegisterMeRequest>(request));
}

HTTPResponse ClientRegisterPlugIn::LocalClientIsRegisteringResponse() const {
  return MakeResponse(U8("\r\nRelay is temporarily rejecting registration requests as it updates its parent "
                         "registration information.\r\n"),
                      HTTPHeaders(), NullOrConstRef<RegisterMeRequest>());
}

bool ClientRegisterPlugIn::Forward(RegisterMeRequest& request, const URL& parentURL, Answer& answer,
                                   const HTTPHeaders& clientHeaders, uint32_t ownPort) {
  // Header names compare ignoring case; they go up as the client wrote them.
  HTTPHeaders upward;
  for (auto it = clientHeaders.begin(); it != clientHeaders.end(); ++it)
    if (StartsWithIgnoringCase<UTF8>(it.Name(), Ref(REGISTRATIONHEADER_PREFIX)))
      upward.Add(it.Name(), it.Value());
  if (NamesThisRelay(parentURL, ownPort))
    throw ParentIsThisRelay(parentURL);

  HTTPResponse parent;
  BoundedAnswer receiver(parent);
  requester_.Get(parentURL, receiver, upward, ParentRequest::kStopEventOnly,
                 ParentRequest::kApplyDeploymentTLS12, ForwardOptions());

  if (parent.Headers().ValueOrEmpty(Ref(kStatusHeader)) != Ref(SUCCESS_STRING)) {
    answer = ForwardErrorRegistrationResponse(parent);
    return false;
  }
  request.ComputerID = RegistrationAnswers::ChosenComputerID(parent);
  request.ChooseAdapter(RegistrationAnswers::ChosenAdapter(parent));
  // The common fields under the relayed ones, as MakeResponse puts them.
  RegistrationAnswers::RelayedFields relayed =
      RegistrationAnswers::RelayedSuccessFields(parent, UDPMessagePort(), RelayNode().Ref());
  answer = Answer();
  answer.direct = true;
  answer.body = std::move(relayed.body);
  answer.fields = std::move(relayed.fields);
  CommonFields(
      authenticating_, masthead_.GatherURL,
      [&](const UStringRef<UTF8>& name) { return answer.HasField(name); },
      [&](const UStringRef<UTF8>& name, const UStringRef<UTF8>& value) {
        answer.fields.emplace_back(Str(name), Str(value));
      });
  return true;
}

HTTPResponse ClientRegisterPlugIn::ForwardErrorRegistrationResponse(const HTTPResponse& parent) const {
  const RegistrationAnswers::RelayedAnswer answer =
      RegistrationAnswers::RelayedRefusal(parent, RelayNode().Ref());
  return MakeResponse(answer.body.Ref(), answer.headers, NullOrConstRef<RegisterMeRequest>());
}

void ClientRegisterPlugIn::RequireUsableParent(const char* setting, const URL& url) {
  const URLInfo info(url);
  const UStringRef<UTF8> scheme = info.HasScheme() ? info.Scheme() : U8("");
  const bool web =
      EqualIgnoringCase<UTF8>(scheme, U8("http")) || EqualIgnoringCase<UTF8>(scheme, U8("https"));
  if (!web || !info.HasAuthority() || info.UnbracketedHost().IsEmpty())
    throw ParentURLNotUsable(setting, url);
}

bool ClientRegisterPlugIn::NamesThisRelay(const URL& url, uint32_t ownPort) {
  const URLInfo info(url);
  if (!info.HasAuthority())
    return false;
  const std::string scheme = Str(info.HasScheme() ? info.Scheme() : U8(""));
  uint32_t port = 0;
  if (info.HasPort())
    port = info.Port();
  else if (EqualIgnoringCase<UTF8>(Ref(scheme), U8("https")))
    port = 443;
  else if (EqualIgnoringCase<UTF8>(Ref(scheme), U8("http")))
    port = 80;
  if (port != ownPort)
    return false;
  const UStringRef<UTF8> host = info.UnbracketedHost();
  const IPAddressUnified address = TryUTextToIPAddress(host);
  if (address.isValid()) {
    IPAddressUnified unmapped = address;
    unmapped.unmapToIPV4();
    const bool loopback4 = !unmapped.isIPV6() && unmapped.FamilyBytes().Length() == 4 &&
                           unmapped.FamilyBytes().begin()[0] == 127;
    return loopback4 || unmapped.isLoopbackAddress() || unmapped.isAnyAddress() || IsOwnAddress(unmapped);
  }
  const std::string name = HostName();
  return EqualIgnoringCase<UTF8>(host, U8("localhost")) ||
         (!name.empty() && EqualIgnoringCase<UTF8>(host, Ref(name)));
}

uint32_t ClientRegisterPlugIn::UDPMessagePort() const {
  return CurrentSettings()->udpMessagePort;
}

WinVersion ClientRegisterPlugIn::MinimumSupportedRelayLevel() const {
  return WinVersionFromString(Required(masthead_.Parameters)().minimumSupportedRelayLevel.Ref());
}

AutoUString<UTF8> ClientRegisterPlugIn::RelayNode() const {
  return RelayChainMessage().RelayChainNode(Ref(RELACHAIN_NODE_RELAY), LocalComputerID());
}

URL ClientRegisterPlugIn::Upward(const URL& url, const RegisterMeRequest& request, bool replacePath) const {
  URLBuilder builder(url);
  if (replacePath)
    builder.Path(kRegistrationPath);
  builder.Query(request.ForwardingQuery().Data());
  if (!(MinimumSupportedRelayLevel() == MastheadParams::WinVersionZero))
    builder.Scheme("https");
  return builder.Finish();
}

uint64_t ClientRegisterPlugIn::LocalComputerID() const {
  const RequestScope* scope = RequestScope::current;
  return scope != nullptr && scope->plugIn == this ? scope->localComputerID
                                                   : registrations_.LocalComputerID();
}

std::shared_ptr<const ClientRegisterPlugIn::RequestSettings> ClientRegisterPlugIn::CurrentSettings() const {
  const RequestScope* scope = RequestScope::current;
  if (scope != nullptr && scope->plugIn == this)
    return scope->settings;
  ReparseConfigFile();
  const uint64_t generation = ConfigurationGeneration();
  {
    std::scoped_lock lock(settingsMutex_);
    if (settings_ && settings_->generation == generation)
      return settings_;
  }
  // Read outside the mutex; the generation is the one before the reads, so that a read that writes a
  // setting makes the next request read again.
  auto settings = std::make_shared<RequestSettings>();
  settings->generation = generation;
  settings->udpMessagePort = configuration_.IntegerSetting(U8("UDPMessagePort"), 52311, NullOr<uint32_t>());
  settings->minHopEstimateLimit =
      configuration_.IntegerSetting(U8("MinHopEstimateLimit"), 0, NullOr<uint32_t>());
  settings->maxHopEstimateLimit =
      configuration_.IntegerSetting(U8("MaxHopEstimateLimit"), 0, NullOr<uint32_t>());
  settings->maxChildCount = configuration_.IntegerSetting(U8("MaxChildCount"), 0, NullOr<uint32_t>());
  settings->maxChildRelayCount =
      configuration_.IntegerSetting(U8("MaxChildRelayCount"), 0, NullOr<uint32_t>());
  settings->parentRelayURL = configuration_.ParentRelayURL();
  std::scoped_lock lock(settingsMutex_);
  settings_ = settings;
  return settings;
}

void RegisterClientRegisterPlugIn(HTTPPlugInRegistry& registry, ClientRegistrationList& registrations,
                                  const RelayHTTPRequester& requester,
                                  PersistentRelayConnections& persistentConnections,
                                  std::unique_ptr<RegistrationNotifications> notifications,
                                  RegistrationMastheadSource masthead, bool authenticating,
                                  CertifiedComputerQuery certified) {
  registry.Register(std::make_unique<ClientRegisterPlugIn>(registrations, requester, persistentConnections,
                                                           std::move(notifications), std::move(masthead),
                                                           authenticating, std::move(certified)));
}
