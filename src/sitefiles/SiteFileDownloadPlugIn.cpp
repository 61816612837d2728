#include "sitefiles/SiteFileDownloadPlugIn.h"

#include <cctype>

#include "log/RequirementFailure.h"
#include "net/HTTPResponse.h"
#include "text/ProcessEncodings.h"

namespace {

// Whether the path, percent-decoded, is ASCII. Every content-file encoding a deployment may choose reads
// ASCII as UTF-8 does, so such a path names the same files either way, and the UTF-8 lookup spares the
// fall-back's extra look at every folder on the way.
bool DecodesToASCII(const UStringRef<UTF8>& path) {
  const unsigned char* const end = path.begin() + path.SizeInUnits();
  for (const unsigned char* at = path.begin(); at != end; ++at) {
    if (*at >= 0x80)
      return false;
    if (*at == '%' && end - at > 2 && std::isxdigit(at[1]) != 0 && std::isxdigit(at[2]) != 0 && at[1] >= '8')
      return false;
  }
  return true;
}

} // namespace

SiteFileDownloadPlugIn::SiteFileDownloadPlugIn() : HTTPPlugIn(U8("kvsites"), ThreadPerRequest) {}

void SiteFileDownloadPlugIn::Run(std::unique_ptr<HTTPPlugInInterface> /*interface*/) {
  ShowRequirementFailure(__FILE__, __LINE__, "false");
}

void SiteFileDownloadPlugIn::ProcessRequest(const std::shared_ptr<HTTPRequestParameters>& request,
                                            WritingHTTPConnectionPool& pool,
                                            const std::atomic<bool>& /*abort*/,
                                            const HTTPServerConfiguration& configuration,
                                            RequestThreadPool& /*threads*/,
                                            RequestThreadHandBack* /*handBack*/) {
  // Nothing reads a body here: the bytes after the head are passed over before the next request.
  request->unreadBody = HTTPRequestParameters::UnreadBody(request->headers);
  if (!configuration.ServeFiles)
    pool.SendResponse(request, ErrorHTTPResponse(501));
  else if (request->method != HTTPMethod::GET)
    pool.SendResponse(request, ErrorHTTPResponse(405));
  else {
    const URLPath path = request->URLParts().Path();
    pool.SendFile(request, path, DecodesToASCII(path.Text()) ? GetUTF8Encoding() : GetVDFNamedTextEncoding(),
                  false);
  }
}
