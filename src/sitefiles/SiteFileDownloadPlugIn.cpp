#include "sitefiles/SiteFileDownloadPlugIn.h"

#include "log/RequirementFailure.h"
#include "net/HTTPResponse.h"
#include "text/ProcessEncodings.h"

SiteFileDownloadPlugIn::SiteFileDownloadPlugIn() : HTTPPlugIn(U8("kvsites"), ThreadPerRequest) {}

void SiteFileDownloadPlugIn::Run(std::unique_ptr<HTTPPlugInInterface> /*interface*/) {
  ShowRequirementFailure(__FILE__, __LINE__, "false");
}

void SiteFileDownloadPlugIn::ProcessRequest(const std::shared_ptr<HTTPRequestParameters>& request,
                                            WritingHTTPConnectionPool& pool,
                                            const std::atomic<bool>& /*abort*/,
                                            const HTTPServerConfiguration& configuration,
                                            RequestThreadPool& /*threads*/, ReadinessWake* /*released*/) {
  // Nothing reads a body here: the bytes after the head are passed over before the next request.
  request->unreadBody = HTTPRequestParameters::UnreadBody(request->headers);
  if (!configuration.ServeFiles)
    pool.SendResponse(request, ErrorHTTPResponse(501));
  else if (request->method != HTTPMethod::GET)
    pool.SendResponse(request, ErrorHTTPResponse(405));
  else
    pool.SendFile(request, request->URLParts().Path(), GetVDFNamedTextEncoding(), false);
}
