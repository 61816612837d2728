#include "reports/fastquery/FastQuestionPlugIn.h"

#include <string>

#include "config/ConfigurationString.h"
#include "core/Numerals.h"
#include "core/TextView.h"
#include "httpserver/CGIParameterMgr.h"
#include "log/NamedLog.h"
#include "net/HTTPResponseReceiver.h"
#include "reports/fastquery/FastQuestionCollection.h"

namespace {

const UStringRef<UTF8> kQueryId = U8("query-id");

} // namespace

FastQuestionPlugIn::FastQuestionPlugIn(bool authenticating)
    : HTTPPlugIn(U8("retrieve-query-content"), ThreadPerRequest), authenticating_(authenticating) {}

void FastQuestionPlugIn::Run(std::unique_ptr<HTTPPlugInInterface> interface) {
  // The query only: the body is never read.
  const HTTPRequestParameters& request = interface->Request();
  StartReceiveAndEnd(interface->response, Answer(CGIParameterMgr(request.url), request.method,
                                                 request.socket.CertificateFoundValid()));
}

HTTPResponse FastQuestionPlugIn::Answer(const CGIParameterMgr& parameters, HTTPMethod method,
                                        bool certificateValid) {
  if (!parameters.ExistsParam(kQueryId))
    return ClientHTTPResponse(400, U8("\r\nError: no question ID specified\r\n"));
  if (method != HTTPMethod::GET)
    return ClientHTTPResponse(405, U8("Only GETs are allowed"));
  if (authenticating_ && !certificateValid)
    return ClientHTTPResponse(403, U8("Invalid existing certificate for retrieve-query-content"));
  return HandleRequest(parameters.GetSingleValueString(kQueryId));
}

RelayFastQuestionPlugIn::RelayFastQuestionPlugIn(bool authenticating, RelayHTTPRequester& requester)
    : FastQuestionPlugIn(authenticating), requester_(requester) {}

RelayFastQuestionPlugIn::RelayFastQuestionPlugIn(bool authenticating, const URL& parentURL,
                                                 RelayHTTPRequester& requester)
    : FastQuestionPlugIn(authenticating), parentURL_(parentURL), requester_(requester) {}

HTTPResponse RelayFastQuestionPlugIn::HandleRequest(const UStringRef<UTF8>& queryId) {
  const uint32_t id = ReadAsciiDecimalNumeral(TextView::Bytes(queryId));
  const AutoUString<UTF8> text = FastQuestionCollection::The().GetFastQuestion(id);
  if (!text.IsEmpty())
    return ClientHTTPResponse(200, text.Ref());
  LogLine(U8("debug"), "Error: No query available for a client requesting query id = " + std::to_string(id));
  return ClientHTTPResponse(503, U8("No query available for the required id"));
}

std::optional<URL> RelayFastQuestionPlugIn::ParentURL() const {
  if (parentURL_)
    return parentURL_;
  const ConfigurationString setting(ConfigurationTypeClient, U8("Razedaredu Riraro"), U8("ClientRegister"),
                                    U8("ParentRelayURL"), U8(""));
  if (setting.Value().IsEmpty())
    return std::nullopt;
  return URLBuilder(URL(setting.Value()))
      .Path("/retrieve-query-content")
      .RemoveQuery()
      .RemoveFragment()
      .Finish();
}
