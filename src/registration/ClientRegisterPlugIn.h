#pragma once

// The registration endpoint ("ClientRegister", "cgi-bin/kventerprise/ClientRegister.exe"), through which
// agents and child relays register and ask their relay simple questions. Every answer is a 200 with a
// plain-text body and the endpoint's common headers; only a wrong method (405) and a plain-HTTP registration
// that the masthead forbids (403) are HTTP errors. The relay never accepts a registration on its own
// authority: it forwards it to its parent and records it only when the parent accepted it, passing down the
// parent's answer rewritten for this relay. Anything that goes wrong on the way (a transfer failure, a
// malformed parent answer, a parent that is this relay itself) leaves Run, and the framework resets the
// connection without an answer. A parent setting that names no parent at all gets that reset too, with one
// critical line of its own that names the setting.
//
// The relay's own agent (a loopback requester that is no proxy device) registers through the agent's
// parent, and on success the relay moves its own parent there. That parent is only ever the agent's
// setting: a request header naming another one is ignored, since any local process could send it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/Holders.h"
#include "core/UString.h"
#include "httpserver/CGIParameterMgr.h"
#include "httpserver/HTTPPlugIn.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPResponse.h"
#include "net/IPAddress.h"
#include "net/PersistentRelayConnections.h"
#include "net/ServerSockets.h"
#include "net/URL.h"
#include "registration/ClientRegistration.h"
#include "registration/RegisterMeRequest.h"
#include "registration/RegistrationNotifications.h"
#include "relay/ClientRegisterConfiguration.h"
#include "relay/RelayHTTPRequester.h"
#include "text/Exceptions.h"
#include "trust/MastheadParams.h"

// What the endpoint reads of the deployment masthead, asked at each use; the start-up fills it from the
// deployment masthead. An unset member throws RegistrationMastheadNotSet.
struct RegistrationMastheadSource {
  std::function<URL()> GatherURL;
  std::function<uint32_t()> SerialNumber;
  std::function<MastheadParams()> Parameters;
};
class RegistrationMastheadNotSet : public DebuggableException {};

// The computer that a connection's client certificate names, once the relay's server verified that
// certificate; none otherwise. The server keeps the verification on the connection, so the start-up, which
// knows the server, provides the query.
using CertifiedComputerQuery = std::function<std::optional<uint64_t>(const ConnectedSocket&)>;

// Who asks in a command poll: the connection's own peer (never a forwarded address) and the computer its
// verified certificate names.
struct CommandPollRequester {
  IPAddressUnified address;
  std::optional<uint64_t> certifiedComputer;
};

// The forward would reach this relay itself (its own port on a loopback or own address), which would pass
// it on to itself again until its threads run out.
class ParentIsThisRelay : public ExceptionPL {
public:
  explicit ParentIsThisRelay(const URL& url);
};
// The parent URL a registration would go to is no http or https URL with a host (an empty setting among
// them): nothing is sent. The message names the setting and its value.
class ParentURLNotUsable : public ExceptionPL {
public:
  ParentURLNotUsable(const char* setting, const URL& url);
};
// A parent's answer that is larger than any registration answer.
class RegistrationAnswerTooLarge : public ExceptionPL {
public:
  RegistrationAnswerTooLarge();
};

class ClientRegisterPlugIn : public HTTPPlugIn {
public:
  // The parent's answer body is read up to this size.
  static constexpr uint32_t kMaxParentAnswerBody = 64 * 1024;

  ClientRegisterPlugIn(ClientRegistrationList& registrations, const RelayHTTPRequester& requester,
                       PersistentRelayConnections& persistentConnections,
                       std::unique_ptr<RegistrationNotifications> notifications,
                       RegistrationMastheadSource masthead, bool authenticating,
                       CertifiedComputerQuery certified = {});

  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override;
  // The requester need not be registered below this relay: it is registering.
  bool RequireDescendant() const override { return false; }

  // A 200 with the body, the common headers, this relay's chain node when the request asked for the chain,
  // then the extra headers replacing those of the same name.
  HTTPResponse MakeResponse(const UStringRef<UTF8>& body, const HTTPHeaders& extra,
                            NullOrConstRef<RegisterMeRequest> request) const;
  HTTPResponse HandleVersion() const;
  HTTPResponse HandleGetComputerID() const;
  HTTPResponse HandleIsDescendant(const CGIParameterMgr& parameters) const;
  // NotifyClient / NotifyAllClients: the query becomes one forwarded command on the incoming queue, answered
  // "Success", 1. A query that does not parse leaves here before anything is queued.
  HTTPResponse HandleNotifyClients(const CGIParameterMgr& parameters);
  // FetchCommands: the commands recorded for the computer since its last poll (only when the computer
  // itself asks, see MayTakeCommands), the expected version of every known site in URL order, then its
  // mailbox site's version. The history is taken only once the version lines are made, so a failure
  // before leaves it for the next poll.
  HTTPResponse HandleFetchCommands(const CGIParameterMgr& parameters, const CommandPollRequester& requester);
  // Whether the requester is the computer: its live registration's address, a loopback peer (this host),
  // or a certificate naming it. Anyone else would drain another agent's commands.
  bool MayTakeCommands(uint64_t computerID, const CommandPollRequester& requester) const;

  void InitializeRequest(RegisterMeRequest& request, const IPAddressUnified& address) const;
  bool SatisfiesConstraints(const RegisterMeRequest& request, HTTPResponse& response) const;
  // The masthead's gather URL without path, query and fragment.
  URL DeploymentURL() const;
  bool IsLocalClientRegistering() const;
  void StartLocalClientRegistration();
  void EndLocalClientRegistration();

  // The relay's own refusals.
  HTTPResponse MinVersionNotMetResponse(const RegisterMeRequest& request) const;
  HTTPResponse HopCountExceededResponse(uint32_t minimum, uint32_t maximum,
                                        const RegisterMeRequest& request) const;
  HTTPResponse WrongDeploymentResponse(const RegisterMeRequest& request) const;
  HTTPResponse LocalClientIsRegisteringResponse() const;

  HTTPResponse ForwardErrorRegistrationResponse(const HTTPResponse& parent) const;

  // ParentURLNotUsable unless the URL has the scheme http or https and a host.
  static void RequireUsableParent(const char* setting, const URL& url);
  // Whether a URL reaches this relay: its port (or the scheme's) is ownPort and its host is a loopback
  // address, an address of this host, "localhost" or this host's name.
  static bool NamesThisRelay(const URL& url, uint32_t ownPort);

private:
  // An answer, either whole or, for an accepted registration, as the fields and body sent as they are.
  struct Answer;
  Answer Respond(HTTPPlugInInterface& interface);
  // The registration of a requester whose transport passed; ownPort is the port this relay serves on.
  // query: the request's query pairs in arrival order.
  Answer RegisterMe(const std::vector<URLQueryParameter>& query, const IPAddressUnified& address,
                    const HTTPHeaders& headers, uint32_t ownPort);
  // Sends the registration to the parent URL and fills the answer; true when the parent accepted it, and
  // then the request carries the parent's computer ID and adapter.
  bool Forward(RegisterMeRequest& request, const URL& parentURL, Answer& answer,
               const HTTPHeaders& clientHeaders, uint32_t ownPort);

  // The settings a registration reads, read again only when a configuration file or a setting changed
  // (ConfigurationGeneration): each read of a setting takes the settings lock and looks at the files'
  // watch, and every request thread reads them for every registration.
  struct RequestSettings {
    uint64_t generation = 0;
    uint32_t udpMessagePort = 0;
    uint32_t minHopEstimateLimit = 0;
    uint32_t maxHopEstimateLimit = 0;
    uint32_t maxChildCount = 0;
    uint32_t maxChildRelayCount = 0;
    URL parentRelayURL;
  };
  // The settings of the registration this thread is handling (taken once, when RegisterMe begins),
  // else the current ones.
  std::shared_ptr<const RequestSettings> CurrentSettings() const;
  uint64_t LocalComputerID() const;
  class RequestScope;

  uint32_t UDPMessagePort() const;
  WinVersion MinimumSupportedRelayLevel() const;
  AutoUString<UTF8> RelayNode() const;
  URL Upward(const URL& url, const RegisterMeRequest& request, bool replacePath) const;

  ClientRegistrationList& registrations_;
  const RelayHTTPRequester& requester_;
  PersistentRelayConnections& persistentConnections_;
  std::unique_ptr<RegistrationNotifications> notifications_;
  RegistrationMastheadSource masthead_;
  CertifiedComputerQuery certified_;
  ClientRegisterConfiguration configuration_;
  bool authenticating_;
  // The local agent's registrations under way; child relays are turned away while there is one.
  std::atomic<uint32_t> localClientRegistrations_{0};
  mutable std::mutex settingsMutex_;
  mutable std::shared_ptr<const RequestSettings> settings_;
};

// Builds the endpoint and hands it to the registry, which owns it from then on.
void RegisterClientRegisterPlugIn(HTTPPlugInRegistry& registry, ClientRegistrationList& registrations,
                                  const RelayHTTPRequester& requester,
                                  PersistentRelayConnections& persistentConnections,
                                  std::unique_ptr<RegistrationNotifications> notifications,
                                  RegistrationMastheadSource masthead, bool authenticating,
                                  CertifiedComputerQuery certified = {});
