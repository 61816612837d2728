#include "net/GatherURLInfo.h"

#include <string>
#include <vector>

#include "core/Numerals.h"

namespace {

bool StartsWith(const UStringRef<UTF8>& text, const char* prefix) {
  const std::string bytes = EncodingCast<std::string>(text);
  return bytes.rfind(prefix, 0) == 0;
}

uint32_t NumberAfter(const UStringRef<UTF8>& tag, std::size_t prefixLength) {
  const ConstData bytes = EncodingCast<ConstData>(tag);
  if (bytes.Length() < prefixLength)
    throw NotANumeral();
  return ReadAsciiDecimalNumeral(
      ConstData(bytes.Start() + prefixLength, static_cast<uint32_t>(bytes.Length() - prefixLength)));
}

AutoUString<UTF8> Tag(const std::string& text) {
  return MakeUString(EncodingCast<UStringRef<UTF8>>(text));
}

} // namespace

AutoUString<UTF8> ActionSiteTag() {
  return Tag("actionsite");
}

AutoUString<UTF8> OperatorSiteTag(unsigned long number) {
  return Tag("opsite" + std::to_string(number));
}

AutoUString<UTF8> MailboxSiteTag(unsigned long long computerID) {
  return Tag("mailboxsite" + std::to_string(computerID));
}

bool IsActionSiteTag(const UStringRef<UTF8>& tag) {
  return EncodingCast<std::string>(tag) == "actionsite";
}

bool IsOperatorSiteTag(const UStringRef<UTF8>& tag) {
  return StartsWith(tag, "opsite");
}

bool IsMailboxSiteTag(const UStringRef<UTF8>& tag) {
  return StartsWith(tag, "mailboxsite");
}

bool IsCustomSiteTag(const UStringRef<UTF8>& tag) {
  return StartsWith(tag, "CustomSite_");
}

uint32_t OperatorSiteNumber(const UStringRef<UTF8>& tag) {
  return NumberAfter(tag, 6);
}

uint32_t MailboxSiteNumber(const UStringRef<UTF8>& tag) {
  return NumberAfter(tag, 11);
}

bool ValidSiteTag(ConstData tag) {
  if (tag.Length() < 1 || tag.Length() > 64)
    return false;
  for (uint32_t i = 0; i < tag.Length(); ++i) {
    const unsigned char c = tag.Start()[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-')
      return false;
  }
  return true;
}

GatherURLInfo::GatherURLInfo(const UStringRef<UTF8>& urlText) : URLInfo(urlText) {
  ScanSiteTag();
}

GatherURLInfo::GatherURLInfo(const URL& url) : URLInfo(url) {
  ScanSiteTag();
}

void GatherURLInfo::ScanSiteTag() noexcept {
  // An opaque URL ("mailto:a/b?c") has no hierarchical path, so no components to name a site.
  if (!HasPath() || IsOpaque())
    return;
  const URLPathLoop last(Path(), URLPathLoop::AtEnd());
  if (!last.Finished())
    siteTag_ = last.Current().Text();
}

bool GatherURLInfo::IsActionSite() const {
  return !siteTag_.IsEmpty() && IsActionSiteTag(siteTag_);
}

bool GatherURLInfo::IsOperatorSite() const {
  return !siteTag_.IsEmpty() && IsOperatorSiteTag(siteTag_);
}

bool GatherURLInfo::IsMailboxSite() const {
  return !siteTag_.IsEmpty() && IsMailboxSiteTag(siteTag_);
}

bool GatherURLInfo::IsCustomSite() const {
  return !siteTag_.IsEmpty() && IsCustomSiteTag(siteTag_);
}

bool GatherURLInfo::IsExternalSite() const {
  if (siteTag_.IsEmpty())
    return false;
  return !IsOperatorSiteTag(siteTag_) && !IsActionSiteTag(siteTag_) && !IsMailboxSiteTag(siteTag_) &&
         !IsCustomSiteTag(siteTag_);
}

unsigned long GatherURLInfo::OperatorSiteNumber() const {
  return ::OperatorSiteNumber(siteTag_);
}

unsigned long long GatherURLInfo::MailboxSiteNumber() const {
  return ::MailboxSiteNumber(siteTag_);
}

URL GatherURLInfo::BuildSisterURL(const UStringRef<UTF8>& tag) const {
  URLBuilder builder;
  if (HasScheme())
    builder.Scheme(Scheme());
  if (HasAuthority())
    builder.Authority(Authority());
  URLPathBuilder path(builder);
  path.Absolute();
  if (HasPath() && !IsOpaque()) {
    // Every component but the last, as written.
    std::vector<UStringRef<UTF8>> components;
    for (URLPathLoop loop(Path(), URLPathLoop::AtStart()); !loop.Finished(); ++loop)
      components.push_back(loop.Current().Text());
    if (!components.empty())
      components.pop_back();
    for (const UStringRef<UTF8>& component : components)
      path.Add(URLPath(component));
  }
  path.Add(tag);
  path.End();
  return builder.Finish();
}

URL GatherURLInfo::BuildActionSiteURL() const {
  return BuildSisterURL(ActionSiteTag().Ref());
}

URL BuildOperatorGatherURL(const URL& siteURL, unsigned long operatorNumber) {
  return GatherURLInfo(siteURL).BuildSisterURL(OperatorSiteTag(operatorNumber).Ref());
}

URL BuildMailboxSiteGatherURL(const URL& siteURL, unsigned long long computerID) {
  return GatherURLInfo(siteURL).BuildSisterURL(MailboxSiteTag(computerID).Ref());
}
