#pragma once

// The header work of one directory-listing fetch from the parent: the request lines that tell the parent
// what the relay holds of the site, and the answer fields where the parent says under which paths it offers
// the whole site, the many-version lists, the differences and its plain files. The parent names its offers
// by path only: the relay reaches them over the scheme, host and port of the listing request.

#include <cstddef>
#include <cstdint>

#include "core/UString.h"
#include "gather/SiteGatherParams.h"
#include "net/HeaderHandler.h"
#include "net/URL.h"

class DirectoryHeaderHandler : public HeaderHandler {
public:
  // Answer text fields beyond this many bytes are cut.
  static constexpr std::size_t kMaxFieldBytes = 2048;
  // clientSiteVersion's value for "not sent".
  static constexpr uint32_t kNoClientSiteVersion = 0xFFFFFFFFu;

  // With the gather's application name.
  DirectoryHeaderHandler();

  // The request side of a listing fetch for the gather request: what the relay holds and asks for.
  void SetRequestFrom(const SiteGatherParams& request);

  // Fields are found case-sensitively at line starts only, the first occurrence winning; a missing one keeps
  // its value. Nothing raises.
  void ProcessResponseHeader(const UStringRef<UTF8>& head) override;
  // The base's lines, then the listing lines, each ending in CR LF.
  void ProcessRequestHeader(CopiedUString<UTF8>& head) override;

  // The request's scheme and authority with the path of the value (query and fragment dropped); empty text
  // for an empty value. A value without path raises the URL library's NoPathError.
  AutoUString<UTF8> MergeHostWithPath(const URL& request, const UStringRef<UTF8>& value) const;
  AutoUString<UTF8> GetHttpLocalAddrString(const URL& request) const;
  AutoUString<UTF8> GetFullsiteUrlString(const URL& request) const;
  AutoUString<UTF8> GetManyDirListUrlString(const URL& request) const;
  AutoUString<UTF8> GetAllDiffsUrlString(const URL& request) const;
  AutoUString<UTF8> GetSingleFullsiteUrlString(const URL& request) const;

  // Answer side.
  CopiedUString<UTF8> serverDate;
  CopiedUString<UTF8> httpLocalAddr;
  CopiedUString<UTF8> diffsiteUrl;
  CopiedUString<UTF8> fullsiteUrl;
  CopiedUString<UTF8> mdirlistUrl;
  CopiedUString<UTF8> alldiffsUrl;
  CopiedUString<UTF8> singleFullsiteUrl;
  uint32_t serverSiteVersion = 0;
  uint64_t diffsiteSize = 0;
  uint64_t fullsiteSize = 0;
  uint64_t singleFullsiteSize = 0;

  // Request side; the values that mean "not sent" are empty text, 0 and false, and kNoClientSiteVersion.
  CopiedUString<UTF8> lastServerDate;
  CopiedUString<UTF8> clientManyVersion;
  uint32_t clientSiteVersion = 0;
  uint32_t childSiteVersion = 0;
  bool clientValid = false;
  uint32_t deploymentSerialNumber = 0;
};

// The listing request URL: the parent's gather URL, then "?url=" with the site URL (its query-breaking bytes
// percent-encoded), "&ManyVersionSHA1=", the expected CRC or version when not 0, and "&Expect404Flag=true"
// for a site never gathered that asks for no version. The fetch adds "Time".
AutoUString<UTF8> DirectoryListingURL(const UStringRef<UTF8>& parentGatherURL,
                                      const SiteGatherParams& request);
