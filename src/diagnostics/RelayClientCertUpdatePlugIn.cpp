/*
 * Passes a client's request for a certificate update on to the parent relay and returns the
 * parent's answer. The base class's Run finds out which computer the connection is certified for,
 * lets Check refuse, and only then calls HandleRequest, which the relay class fills in with the
 * forwarding. Check depends only on its arguments and the authenticating flag, so its refusals
 * come before any contact with the parent.
 */
#include "diagnostics/RelayClientCertUpdatePlugIn.h"

#include <string>

#include "core/TextView.h"
#include "diagnostics/RelayKeyExchangePlugIn.h"
#include "httpserver/CGIParameterMgr.h"
#include "log/NamedLog.h"
#include "net/HTTPRequestOptions.h"
#include "net/HTTPResponseMaker.h"
#include "net/HTTPResponseReceiver.h"
#include "net/URLQueryBuilder.h"
#include "relay/RelayHTTPRequester.h"
#include "text/Exceptions.h"

namespace {

using TextView::Ref;
using TextView::StdView;

const UStringRef<UTF8> kComputerID = U8("computer-id");

} // namespace

ClientCertUpdatePlugIn::ClientCertUpdatePlugIn(bool authenticating, CertifiedComputerQuery certified)
    : HTTPPlugIn(U8("update-client-certificate"), ThreadPerRequest), authenticating_(authenticating),
      certified_(std::move(certified)) {}

void ClientCertUpdatePlugIn::Run(std::unique_ptr<HTTPPlugInInterface> interface) {
  // Stored before HandleRequest runs, since ParentURL needs the own port and it is taken from the
  // request's configuration. Requests run on threads of their own, hence the atomic; relaxed order
  // is enough because no other data is published with it.
  ownPort_.store(interface->Configuration().PortNumber, std::memory_order_relaxed);
  const HTTPRequestParameters& request = interface->Request();
  std::optional<uint64_t> certified;
  // Stays empty unless the socket has found the certificate valid. On an authenticating relay
  // Check turns an empty value into a 403.
  if (authenticating_ && certified_ && request.socket.CertificateFoundValid())
    certified = certified_(request.socket);
  if (const std::optional<HTTPResponse> refusal = Check(request.url, request.method, certified)) {
    StartReceiveAndEnd(interface->response, *refusal);
    return;
  }
  const CGIParameterMgr parameters(request.url);
  StartReceiveAndEnd(interface->response, HandleRequest(parameters.GetSingleValueString(kComputerID)));
}

// The first failing test decides: a POST without an id gets 400, not 405. The certified number is
// compared as decimal text, so for computer 7 only "7" passes and "007" is refused; the text that
// passed is the text HandleRequest forwards.
std::optional<HTTPResponse> ClientCertUpdatePlugIn::Check(const URL& url, HTTPMethod method,
                                                          std::optional<uint64_t> certified) const {
  const CGIParameterMgr parameters(url);
  if (!parameters.ExistsParam(kComputerID))
    return ClientHTTPResponse(400, U8("\r\nError: no computer ID specified\r\n"));
  if (method != HTTPMethod::GET)
    return ClientHTTPResponse(405, U8("Only GETs are allowed"));
  if (!authenticating_)
    return std::nullopt;
  // The parent answers whoever asks through this relay: only the computer the certificate names may ask.
  if (!certified || std::to_string(*certified) != StdView(parameters.GetSingleValueString(kComputerID)))
    return ClientHTTPResponse(403, U8("Invalid existing certificate for update-client-certificate"));
  return std::nullopt;
}

RelayClientCertUpdatePlugIn::RelayClientCertUpdatePlugIn(bool authenticating, RelayHTTPRequester& requester,
                                                         CertifiedComputerQuery certified)
    : ClientCertUpdatePlugIn(authenticating, std::move(certified)), requester_(requester) {}

RelayClientCertUpdatePlugIn::RelayClientCertUpdatePlugIn(bool authenticating, const URL& parentURL,
                                                         RelayHTTPRequester& requester,
                                                         CertifiedComputerQuery certified)
    : ClientCertUpdatePlugIn(authenticating, std::move(certified)), parentURL_(parentURL),
      requester_(requester) {}

// A URL given at construction wins; otherwise the parent's endpoint is looked up anew for each
// request, and an empty result becomes the 503 in HandleRequest.
std::optional<URL> RelayClientCertUpdatePlugIn::ParentURL() const {
  if (parentURL_)
    return parentURL_;
  return ParentEndpointURL(U8("/update-client-certificate"), OwnPort());
}

HTTPResponse RelayClientCertUpdatePlugIn::HandleRequest(const UStringRef<UTF8>& computerID) {
  const std::optional<URL> target = ParentURL();
  if (!target)
    return ClientHTTPResponse(503, U8("No parent relay is configured"));
  try {
    URLQueryBuilder query;
    // Without authentication the id is whatever text the client sent. Encoding keeps an "&" or "="
    // in it from adding parameters to the parent's query; a plain 42 gives "?computer-id=42".
    query.Add(URLQueryBuilder::Encode(kComputerID).Data(), URLQueryBuilder::Encode(computerID).Data());
    const URL reference(Ref("?" + std::string(StdView(query.Result().Text()))));
    HTTPResponse parent;
    HTTPResponseMaker maker(kMaximumParentAnswer);
    maker(parent);
    requester_.Get(reference + *target, maker, HTTPHeaders(), ParentRequest::kStopEventOnly,
                   ParentRequest::kApplyDeploymentTLS12, HTTPRequestOptions());
    return ForwardedClientResponse(parent);
  } catch (...) {
    // Built inside the handler because the message describes the exception being handled. The same
    // text goes to the debug log and to the client.
    const std::string text =
        "Unable to forward update-client-certificate: " + std::string(StdView(MakeDiagnosticMessage().Ref()));
    LogLine(U8("debug"), text);
    return ClientHTTPResponse(500, Ref(text));
  }
}
