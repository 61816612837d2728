/*
 * Turns a gather request into the header lines and the URL of a directory-listing fetch, and reads
 * the parent's offers back out of the answer's header. SetRequestFrom fills the request fields
 * that ProcessRequestHeader later writes as lines, so it has to run before the header is built.
 * ProcessResponseHeader fills the answer fields, from which the string getters build full URLs on
 * the host of the listing request; before an answer they return empty text. DirectoryListingURL
 * uses none of these fields and takes its values straight from the gather request.
 */
#include "gather/DirectoryHeaderHandler.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/TextView.h"
#include "gather/GatherURLFetch.h"
#include "gather/SiteURLQueryValue.h"
#include "net/URLInfo.h"
#include "sitefiles/ManyVersionSHA1.h"

namespace {

using TextView::Ref;
using TextView::StdView;

// Where the value of the field begins (after the blanks and tabs behind the colon), or npos. Only an
// occurrence at the start of the head or right after CR or LF counts.
std::size_t FindValue(std::string_view head, std::string_view name) {
  for (std::size_t at = head.find(name); at != std::string_view::npos; at = head.find(name, at + 1)) {
    // A field name that turns up inside another field's value is passed over, and the search goes
    // on one byte further.
    if (at != 0 && head[at - 1] != '\r' && head[at - 1] != '\n')
      continue;
    std::size_t value = at + name.size();
    while (value < head.size() && (head[value] == ' ' || head[value] == '\t'))
      ++value;
    // This may equal head.size() when nothing follows the colon. The field then counts as present
    // with an empty value, which is different from npos.
    return value;
  }
  return std::string_view::npos;
}

bool EndsValue(char c) {
  return c == '\0' || c == '\r' || c == '\n';
}

// A field that is present but empty replaces the old text with empty text, while a missing one
// leaves it alone.
void ReadText(std::string_view head, std::string_view name, CopiedUString<UTF8>& field) {
  const std::size_t start = FindValue(head, name);
  if (start == std::string_view::npos)
    return;
  std::size_t end = start;
  // The limit counts from the first byte after the leading blanks. Blanks at the end of the line
  // stay in the value.
  while (end < head.size() && end - start < DirectoryHeaderHandler::kMaxFieldBytes && !EndsValue(head[end]))
    ++end;
  field = Ref(head.substr(start, end - start));
}

// Digits up to the first other byte, taken modulo the field's width.
template <class Number>
void ReadNumber(std::string_view head, std::string_view name, Number& field) {
  const std::size_t start = FindValue(head, name);
  if (start == std::string_view::npos)
    return;
  // Cleared only once the field is found, so a present field without digits reads as 0 and a
  // missing one keeps its number.
  field = 0;
  // For example "12a" gives 12, and "4294967297" read into a 32-bit field wraps round to 1 without
  // any error.
  for (std::size_t i = start; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i)
    field = static_cast<Number>(field * 10u + static_cast<Number>(head[i] - '0'));
}

void AddLine(CopiedUString<UTF8>& head, const std::string& line) {
  head += Ref(line + "\r\n");
}

} // namespace

DirectoryHeaderHandler::DirectoryHeaderHandler() {
  SetApplicationName(Ref(kGatherApplicationName));
}

void DirectoryHeaderHandler::ProcessResponseHeader(const UStringRef<UTF8>& head) {
  HeaderHandler::ProcessResponseHeader(head);
  const std::string_view text = StdView(head);
  ReadText(text, "x-kelvar-directory-server-date:", serverDate);
  ReadNumber(text, "x-kelvar-directory-server-site-version:", serverSiteVersion);
  ReadText(text, "x-qrn-http-local-addr:", httpLocalAddr);
  ReadText(text, "x-qrngather-diffsite-url:", diffsiteUrl);
  ReadNumber(text, "x-qrngather-diffsite-size:", diffsiteSize);
  ReadText(text, "x-qrngather-fullsite-url:", fullsiteUrl);
  ReadNumber(text, "x-qrngather-fullsite-size:", fullsiteSize);
  ReadText(text, "x-qrngather-mdirlist-url:", mdirlistUrl);
  ReadText(text, "x-qrngather-alldiffs-url:", alldiffsUrl);
  ReadText(text, "x-qrngather-single-fullsite-url:", singleFullsiteUrl);
  ReadNumber(text, "x-qrngather-single-fullsite-size:", singleFullsiteSize);
}

void DirectoryHeaderHandler::ProcessRequestHeader(CopiedUString<UTF8>& head) {
  HeaderHandler::ProcessRequestHeader(head);
  AddLine(head, "x_kelvar_directory: signed");
  AddLine(head, "Pragma: no-cache");
  AddLine(head, "Cache-Control: no-cache");
  // Version 0 is sent as a line here, because only kNoClientSiteVersion suppresses it. For
  // childSiteVersion below, 0 itself means that no line is written.
  if (clientSiteVersion != kNoClientSiteVersion)
    AddLine(head, "x_kelvar_client_site_version: " + std::to_string(clientSiteVersion));
  if (!clientManyVersion.IsEmpty())
    AddLine(head, "x_kelvar_client_site_many_version: " + std::string(StdView(clientManyVersion.Ref())));
  if (childSiteVersion != 0)
    AddLine(head, "x_kelvar_child_site_version: " + std::to_string(childSiteVersion));
  if (!lastServerDate.IsEmpty())
    AddLine(head, "x_kelvar_last_server_date: " + std::string(StdView(lastServerDate.Ref())));
  if (clientValid)
    AddLine(head, "x_kelvar_client_valid: true");
  if (deploymentSerialNumber != 0)
    AddLine(head, "x_kelvar_deployment_serial_number: " + std::to_string(deploymentSerialNumber));
}

AutoUString<UTF8> DirectoryHeaderHandler::MergeHostWithPath(const URL& request,
                                                            const UStringRef<UTF8>& value) const {
  AutoUString<UTF8> merged;
  // A field the parent did not send is empty and has to leave here, before the parsing that raises
  // for a value without a path.
  if (value.IsEmpty())
    return merged;
  const URLInfo offered(value);
  const URLInfo requested(request);
  // The path of a value without "//" (read as scheme and opaque part) runs to the fragment: its query is
  // cut here, so that no offer carries one.
  const std::string_view path = StdView(offered.Path().Text());
  URLBuilder builder;
  // Scheme and authority come from the request even if the value names its own host. A value of
  // "/files/a?b=1" thus gives the request's scheme and authority followed by "/files/a".
  builder.Scheme(requested.Scheme())
      .Authority(requested.Authority())
      .Path(Ref(path.substr(0, path.find('?'))));
  merged += builder.Finish().UTextWithFragment();
  return merged;
}

AutoUString<UTF8> DirectoryHeaderHandler::GetHttpLocalAddrString(const URL& request) const {
  return MergeHostWithPath(request, httpLocalAddr.Ref());
}

AutoUString<UTF8> DirectoryHeaderHandler::GetFullsiteUrlString(const URL& request) const {
  return MergeHostWithPath(request, fullsiteUrl.Ref());
}

AutoUString<UTF8> DirectoryHeaderHandler::GetManyDirListUrlString(const URL& request) const {
  return MergeHostWithPath(request, mdirlistUrl.Ref());
}

AutoUString<UTF8> DirectoryHeaderHandler::GetAllDiffsUrlString(const URL& request) const {
  return MergeHostWithPath(request, alldiffsUrl.Ref());
}

AutoUString<UTF8> DirectoryHeaderHandler::GetSingleFullsiteUrlString(const URL& request) const {
  return MergeHostWithPath(request, singleFullsiteUrl.Ref());
}

void DirectoryHeaderHandler::SetRequestFrom(const SiteGatherParams& request) {
  clientSiteVersion = request.committedVersion;
  // The higher of the two versions is announced: committed 7 and requested 9 give 9, committed 7
  // and requested 0 give 7. When both are 0, no child version line is sent.
  childSiteVersion = std::max(request.committedVersion, request.requestVersion);
  // The current version is announced only when it strictly dominates. Equal versions, and versions
  // of which neither dominates the other, fall to the requested one.
  const ConstManyVersionRef many = StrictlyDominates(request.currentManyVersion, request.requestedManyVersion)
                                       ? ConstManyVersionRef(request.currentManyVersion)
                                       : ConstManyVersionRef(request.requestedManyVersion);
  const USAsciiStringOfCapacity<1407u> text = ManyVersionToText(many);
  clientManyVersion = UStringRef<UTF8>(text.begin(), text.end());
  deploymentSerialNumber = request.deploymentSerialNumber;
  // A fixed marker stands in place of a date. As it is not empty, the last-server-date line is
  // written for every request prepared here.
  lastServerDate = U8("<enterprisemirror>");
  clientValid = true;
}

AutoUString<UTF8> DirectoryListingURL(const UStringRef<UTF8>& parentGatherURL,
                                      const SiteGatherParams& request) {
  // The "?" is added without looking, so parentGatherURL must not already carry a query.
  std::string text =
      std::string(StdView(parentGatherURL)) + "?url=" + SiteURLQueryValue(request.siteURL.Ref()) +
      "&ManyVersionSHA1=" + std::string(StdView(ManyVersionToSHA1(request.currentManyVersion).Ref()));
  const VersionOrCRC& asked = request.requestedVersion;
  // No version asked and version 0 asked are treated alike, and both leave the parameter out.
  // Otherwise 77 becomes "&ExpectedManyVersionCRC=77" if it is a CRC and "&ExpectedVersion=77" if
  // not.
  const uint32_t number = asked.HasValue() ? asked.Number() : 0;
  if (number != 0)
    text += (asked.IsCRC() ? "&ExpectedManyVersionCRC=" : "&ExpectedVersion=") + std::to_string(number);
  // All three tests must hold: a committed version of 3, say, is enough to leave the flag out even
  // when the many-version is zero.
  if (number == 0 && request.committedVersion == 0 &&
      ConstManyVersionRef(request.currentManyVersion) == ManyVersionZero())
    text += "&Expect404Flag=true";
  AutoUString<UTF8> url;
  url += Ref(text);
  return url;
}
