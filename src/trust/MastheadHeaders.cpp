#include "trust/MastheadHeaders.h"

// The trust subsystem replaces both bodies with its masthead reader (MastheadMaker, MastheadHeaderSetMaker
// behind the multipart/signed splitter) and MastheadItem::Load. Until then nothing can be read from a
// masthead: the callers fall back to the settings and the platform default.

std::unique_ptr<DataReceiver> MakeUnverifiedMastheadHeaderReader(MastheadEncodingHeaders&) {
  throw MastheadServiceUnavailable();
}

AutoUString<UTF8> LoadVerifiedMastheadHeaderField(const FileLocation&, uint32_t, const UStringRef<UTF8>&) {
  throw MastheadServiceUnavailable();
}
