/*
 * Serves the older gather endpoint and owns the gather thread. The constructor starts that thread
 * once the members are set, and the destructor stops and joins it. For each request, Run checks
 * the origin, collects the shared services into one struct and leaves the answer to QRNGatherOut.
 */
#include "gather/QRNGatherMirrorPlugIn.h"

#include "core/TextView.h"
#include "httpserver/CGIUtility.h"
#include "httpserver/HTTPClientWriter.h"
#include "net/HTTPMethod.h"
#include "net/HTTPResponse.h"
#include "net/HTTPResponseReceiver.h"
#include "text/Exceptions.h"
#include "text/LogEscaping.h"

namespace {
const char kLogPrefix[] = "QRNGatherMirror: ";
} // namespace

void PlugInLogFunctor::operator()(const UStringRef<UTF8>& text) {
  interface_.LogError(prefix_.Ref(), TextView::Ref(EscapeForLog(text)));
}

QRNGatherMirrorPlugIn::QRNGatherMirrorPlugIn(GatherOptionsManager& options, EventMaster& stop,
                                             URLToGatherIDMap& siteIDs, GatherState& state,
                                             const RelayHTTPRequester& requester, MailboxState& mailbox,
                                             const ClientRegistrationList& registrations,
                                             CertifiedComputerQuery certified)
    : HTTPPlugIn(U8("QRNGatherMirror"), ThreadPerRequest), options_(options), stop_(stop), siteIDs_(siteIDs),
      state_(state), requester_(requester), mailbox_(mailbox), registrations_(registrations),
      certified_(std::move(certified)) {
  AddPath(U8("cgi-bin/kventerprise/QRNGatherMirror.exe"));
  // Comes last, so a failure in the steps before it leaves no thread running.
  gatherMain_ = StartGatherMain(options_, siteIDs_, state_, requester_, stop_);
}

QRNGatherMirrorPlugIn::~QRNGatherMirrorPlugIn() {
  // The event must be set before the join, which otherwise would wait for a loop that was never
  // told to end.
  stop_.SetEvent();
  gatherMain_->Join();
}

void QRNGatherMirrorPlugIn::Run(std::unique_ptr<HTTPPlugInInterface> interface) {
  // The refusal uses the interface's response directly, before a writer exists.
  if (!IsRefererValid(*interface)) {
    StartReceiveAndEnd(interface->response, ErrorHTTPResponse(401));
    return;
  }
  HTTPClientWriter out(*interface);
  const HTTPRequestParameters& request = interface->Request();
  const QRNGatherHeaders headers(request.headers);
  const AutoUString<UTF8> command = QRNGatherCommandOf(request.url);
  PlugInLogFunctor log(*interface, TextView::Ref(kLogPrefix));
  QRNGatherServices services{options_,  state_,          requester_, interface->Configuration().PortNumber,
                             &mailbox_, &registrations_, {}};
  // The callback refers to this call's request, so it must not be kept after Run returns. Without
  // a query the field stays empty.
  if (certified_)
    services.certifiedComputer = [this, &request] { return certified_(request.socket); };
  try {
    QRNGatherOut(out, command.Ref(), headers, request.url, TextView::Ref(HTTPMethodText(request.method)), log,
                 services, interface->GetClientIPAddress());
  } catch (const HTTPPlugInAbortException&) {
    // Aborts pass through without a log line or a 500 answer.
    throw;
  } catch (...) {
    log(MakeDiagnosticMessage().Ref());
    CGIUtility::TextResponse(out, U8("The request could not be served."), 500, false, false);
  }
}
