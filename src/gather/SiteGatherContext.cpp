#include "gather/SiteGatherContext.h"

#include <string>

#include "gather/DirectoryHeaderHandler.h"
#include "gather/GatherOptionsManager.h"
#include "gather/GatherState.h"
#include "gather/GatherURLFetch.h"
#include "gather/MastheadFromURL.h"
#include "net/HTTPRequestOptions.h"
#include "net/URL.h"
#include "platform/NamedLogLine.h"

namespace {

std::string Text(const UStringRef<UTF8>& text) {
  return std::string(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
}

UStringRef<UTF8> Ref(const std::string& text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  return UStringRef<UTF8>(b, b + text.size());
}

URL MakeURL(const AutoUString<UTF8>& text) {
  return text.Ref().IsEmpty() ? URL() : URL(text.Ref());
}

} // namespace

bool IsRetriedTransferCode(int32_t code) noexcept {
  switch (code) {
  case 5:
  case 6:
  case 7:
  case 28:
  case 55:
  case 56:
    return true;
  default:
    return false;
  }
}

SiteGatherContext::SiteGatherContext(const SiteGatherParams& request_, const GatherOptionsManager& options_,
                                     const UnixPlatform::Event& stop_, GatherState& state_,
                                     const RelayHTTPRequester& requester_,
                                     const HashAlgorithms& hashAlgorithms_)
    : request(request_), options(options_), stop(stop_), state(state_), requester(requester_),
      hashCache(options_.GetGatherCacheLocation()),
      listingCache(state_.GetManyDirFolder(request_.siteID), options_), hashAlgorithms(hashAlgorithms_) {}

void SiteGatherContext::GetNewDirectoryListing(const FileLocation& target) {
  const AutoUString<UTF8> text = DirectoryListingURL(options.GetRelayUrl().Text(), request);
  const URL url(text.Ref());
  DirectoryHeaderHandler handler;
  handler.SetRequestFrom(request);
  GetURLDirectoryUsingProperProtocol(url, target, handler);
  if (handler.ContentLength() == 0)
    throw GatherFinishedEarly();
  localAddressPrefix = handler.GetHttpLocalAddrString(url).Ref();
  fullSiteURL = MakeURL(handler.GetFullsiteUrlString(url));
  allDiffsURL = MakeURL(handler.GetAllDiffsUrlString(url));
  singleFullSiteURL = MakeURL(handler.GetSingleFullsiteUrlString(url));
  diffSiteSize = handler.diffsiteSize;
  fullSiteSize = handler.fullsiteSize;
  singleFullSiteSize = handler.singleFullsiteSize;
}

void SiteGatherContext::ParseAndVerifyFileList(const FileLocation& file, STDFileList& list,
                                               FileListHeaderSet& headers) const {
  ParseAndVerifySiteFileList(URL(request.siteURL.Ref()), options, file, list, headers);
}

AutoUString<UTF8> SiteGatherContext::GetHTTPLocalURL() const {
  AutoUString<UTF8> prefix;
  if (singleFullSiteURL.UTextWithFragment().IsEmpty())
    prefix += localAddressPrefix.Ref();
  return prefix;
}

void SiteGatherContext::GetURLUsingProperProtocolWithRetries(unsigned long retries, unsigned long waitSeconds,
                                                             const URL& url, const FileLocation& target,
                                                             const UStringRef<UTF8>& prefix) const {
  for (;;) {
    try {
      GetURLUsingProperProtocol(url, target, prefix);
      return;
    } catch (const GatherURLFailure& failure) {
      if (retries == 0 || !IsRetriedTransferCode(failure.Code()))
        throw;
      if (UnixPlatform::WaitForSingleEvent(stop, TimeInterval(static_cast<int64_t>(waitSeconds) * 1000000)))
        throw GatherCancelled();
      WriteNamedLogLine(U8("debug"),
                        Ref("cURL error code : " + std::to_string(failure.Code()) + ". Retrying Get of URL " +
                            Text(URLForLog(url).Ref()) + " after an interval of " +
                            std::to_string(waitSeconds) + " seconds"));
      --retries;
      waitSeconds *= 2;
    }
  }
}

void SiteGatherContext::GetURLUsingProperProtocol(const URL& url, const FileLocation& target,
                                                  const UStringRef<UTF8>& prefix) const {
  const HTTPRequestOptions requestOptions;
  GetURL(url, target, prefix, stop, requester, requestOptions);
}

void SiteGatherContext::GetURLDirectoryUsingProperProtocol(const URL& url, const FileLocation& target,
                                                           HeaderHandler& handler) const {
  const HTTPRequestOptions requestOptions;
  GetURLDirectory(url, target, handler, stop, requester, requestOptions);
}
