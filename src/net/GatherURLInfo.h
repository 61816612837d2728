#pragma once

// Gather URLs name their site in the last path component, the site tag: "actionsite" for the deployment's
// action site, "opsite<n>" for an operator's site, "mailboxsite<id>" for a computer's mailbox site, a tag
// beginning with "CustomSite_" for a custom site, anything else an external site. Sites of one server share
// everything but the tag, so a sister site's URL is the same URL with another tag.

#include <cstdint>

#include "core/Bytes.h"
#include "core/Text.h"
#include "core/UString.h"
#include "net/URL.h"
#include "net/URLInfo.h"

AutoUString<UTF8> ActionSiteTag();
AutoUString<UTF8> OperatorSiteTag(unsigned long number);
AutoUString<UTF8> MailboxSiteTag(unsigned long long computerID);

// Byte for byte and case-sensitive.
bool IsActionSiteTag(const UStringRef<UTF8>& tag);
bool IsOperatorSiteTag(const UStringRef<UTF8>& tag);
bool IsMailboxSiteTag(const UStringRef<UTF8>& tag);
bool IsCustomSiteTag(const UStringRef<UTF8>& tag);

// The decimal number after the prefix ("opsite", "mailboxsite"), whose presence is not tested: NotANumeral,
// NumeralTooLarge above 4294967295. A tag shorter than its prefix has no number (NotANumeral).
uint32_t OperatorSiteNumber(const UStringRef<UTF8>& tag);
uint32_t MailboxSiteNumber(const UStringRef<UTF8>& tag);

// 1 to 64 bytes, each an ASCII letter, digit or "-".
bool ValidSiteTag(ConstData tag);

// Views the text it was built from, which must outlive it.
class GatherURLInfo : public URLInfo {
public:
  explicit GatherURLInfo(const UStringRef<UTF8>& urlText);
  explicit GatherURLInfo(const URL& url);

  // The last path component as written (no decoding); empty without one, and for an opaque URL.
  UStringRef<UTF8> SiteTag() const noexcept { return siteTag_; }

  bool IsActionSite() const;
  bool IsOperatorSite() const;
  bool IsMailboxSite() const;
  bool IsCustomSite() const;
  bool IsExternalSite() const;
  unsigned long OperatorSiteNumber() const;
  unsigned long long MailboxSiteNumber() const;

  // Same scheme and authority, the path with its last component replaced by the tag; no query or fragment.
  URL BuildSisterURL(const UStringRef<UTF8>& tag) const;
  URL BuildActionSiteURL() const;

private:
  void ScanSiteTag() noexcept;

  UStringRef<UTF8> siteTag_;
};

URL BuildOperatorGatherURL(const URL& siteURL, unsigned long operatorNumber);
URL BuildMailboxSiteGatherURL(const URL& siteURL, unsigned long long computerID);
