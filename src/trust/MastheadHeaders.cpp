#include "trust/MastheadHeaders.h"

#include "platform/FileHelpers.h"

// The trust subsystem replaces both bodies with its masthead reader (MastheadMaker, MastheadHeaderSetMaker
// behind the multipart/signed splitter) and MastheadItem::Load. Until then nothing can be read from a
// masthead: the callers fall back to the settings and the platform default.

std::unique_ptr<DataReceiver> MakeUnverifiedMastheadHeaderReader(MastheadEncodingHeaders&) {
  throw MastheadServiceUnavailable();
}

AutoUString<UTF8> LoadVerifiedMastheadHeaderField(const FileLocation&, uint32_t, const UStringRef<UTF8>&) {
  throw MastheadServiceUnavailable();
}

void GetEncodingNamesFromMasthead(const FileLocation& masthead, std::string& reportEncodingName,
                                  std::string& vdfEncodingName) {
  MastheadEncodingHeaders headers;
  std::unique_ptr<DataReceiver> reader = MakeUnverifiedMastheadHeaderReader(headers);
  ReadFile(masthead, *reader, 0, nullptr);
  vdfEncodingName = EncodingCast<std::string>(headers.vdfCharset.Ref());
  reportEncodingName = EncodingCast<std::string>(headers.reportCharset.Ref());
}
