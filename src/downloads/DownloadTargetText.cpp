/*
 * Writes a download target as one line of "key=value" fields joined by commas, and reads it back.
 * Action, index, SHA-1, size and url come first in that fixed order, with the word null for an
 * absent one; digests of other algorithms follow. The reader walks the line with a pointer: the
 * end of each value is where the search for the next field starts. The names of the download
 * states are converted here as well.
 */
#include "downloads/DownloadTargetText.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <utility>

#include "core/Numerals.h"
#include "core/TextView.h"
#include "crypto/HashAlgorithm.h"
#include "net/URL.h"
#include "text/PercentEncoding.h"
#include "text/URLEncoding.h"

namespace {

// Indexed by the state's number, so the order must be that of DownloadStatus::State; the array's
// size is also the bound for a valid state.
constexpr std::array<const char*, 7> kStateNames{
    "NEW", "REQUEST_SUBMITTED", "DOWNLOADING", "COMPLETED", "FAILED", "QUEUED", "SUSPENDED"};

bool IsNull(const UStringRef<UTF8>& text) {
  return TextView::StdView(text) == "null";
}

void AppendDecimal(AutoUString<UTF8>& text, unsigned long long value) {
  text += TextView::Ref(MakeAsciiDecimalNumeral64(value, 1).AsConstData());
}

bool HoldsDigest(const OpenSSLHashValue& hash) {
  return !hash.IsEmpty();
}

// Starts with a comma, so it can only follow another field.
void AppendHash(AutoUString<UTF8>& text, const OpenSSLHashValue& hash) {
  text += U8(",");
  text += hash.GetAlgorithmName().Ref();
  text += U8("=");
  text += hash.AsHexUString().Ref();
}

// Reads one hash field (key from `from`, value after its "="), refusing an algorithm already seen.
const unsigned char* ReadHash(const unsigned char* from, const unsigned char* end,
                              std::vector<OpenSSLHashValue>& hashes, std::set<long>& seen) {
  // The value is looked at before the key: a null field is skipped without checking its algorithm
  // or counting it as seen.
  const UStringRef<UTF8> value = DownloadMirrorUtils::NextValue(from, end);
  if (IsNull(value))
    return value.end();
  const UStringRef<UTF8> key = DownloadMirrorUtils::NextKey(from, end);
  const long nid = LookupHashAlgorithmNID(key);
  if (nid == HashAlgorithmNID::kNone)
    throw InvalidHashAlgorithmName(key);
  // Compared by algorithm number rather than by the key's text, so two names of one algorithm
  // count as the same.
  if (!seen.insert(nid).second)
    throw DownloadRequestTargetHashAlgorithmsNotUnique();
  hashes.push_back(MakeOpenSSLHashValueFromHex(TextView::Bytes(value), nid));
  return value.end();
}

} // namespace

AutoUString<UTF8> DownloadStatusToText(DownloadStatus::State state) {
  if (static_cast<uint32_t>(state) >= kStateNames.size())
    throw InvalidDownloadStateStatus();
  return MakeUString(TextView::Ref(kStateNames[state]));
}

// The match is exact, including case; an unknown name throws just as an unknown number does above.
DownloadStatus::State TextToDownloadStatus(const UStringRef<UTF8>& text) {
  for (uint32_t i = 0; i < kStateNames.size(); ++i)
    if (TextView::StdView(text) == kStateNames[i])
      return static_cast<DownloadStatus::State>(i);
  throw InvalidDownloadStateStatus();
}

DownloadRequestTargetHashAlgorithmsNotUnique::DownloadRequestTargetHashAlgorithmsNotUnique()
    : ExceptionPL(U8("The hash algorithms specified for a DownloadRequestTarget must be unique.")) {}

namespace DownloadMirrorUtils {

// From ",index=3,sha1=null" this gives "3", whose end is the comma before "sha1"; passing that end
// back in finds the next field. The result points into the caller's text, which must stay alive. A
// value may be empty, and without an "=" it throws.
UStringRef<UTF8> NextValue(const unsigned char* from, const unsigned char* end) {
  const unsigned char* equals = std::find(from, end, '=');
  if (equals == end)
    throw NextKeyOrValueException();
  const unsigned char* valueEnd = std::find(equals + 1, end, ',');
  return UStringRef<UTF8>(equals + 1, valueEnd);
}

UStringRef<UTF8> NextKey(const unsigned char* from, const unsigned char* end) {
  const unsigned char* equals = std::find(from, end, '=');
  if (equals == end)
    throw NextKeyOrValueException();
  // At the line's start there is no "," to skip; a key never starts with one.
  const unsigned char* keyStart = (from < equals && *from == ',') ? from + 1 : from;
  return UStringRef<UTF8>(keyStart, equals);
}

} // namespace DownloadMirrorUtils

// Absent fields are still written, as null, because the reader goes by position. An action 7 with
// nothing else gives "aid=7,index=null,sha1=null,size=null,url=null".
AutoUString<UTF8> DownloadRequestTargetToText(const DownloadRequestTarget& target) {
  AutoUString<UTF8> text;
  text += U8("aid=");
  if (target.Action())
    AppendDecimal(text, target.Action()->Value());
  else
    text += U8("null");
  text += U8(",index=");
  if (target.Index())
    AppendDecimal(text, *target.Index());
  else
    text += U8("null");

  const std::vector<OpenSSLHashValue>& hashes = target.Hashes();
  const auto sha1 = std::find_if(hashes.begin(), hashes.end(), [](const OpenSSLHashValue& h) {
    return h.GetAlgorithm() == HashAlgorithmNID::kSHA1;
  });
  // SHA-1 has a fixed place in the line; an empty digest is written as null, like a missing one.
  if (sha1 != hashes.end() && HoldsDigest(*sha1))
    AppendHash(text, *sha1);
  else
    text += U8(",sha1=null");

  text += U8(",size=");
  if (target.Size())
    AppendDecimal(text, *target.Size());
  else
    text += U8("null");
  text += U8(",url=");
  if (target.Url()) {
    // Escaping all but the unreserved characters keeps "," and "=" out of the value, where a comma
    // would end it early.
    const AutoUString<UTF8> encoded =
        PercentEncodeUTF8(target.Url()->UTextWithFragment(), URLEncoder::Unreserved());
    // A url that is the word null would read back as no url at all: its first letter goes escaped.
    if (IsNull(encoded.Ref()))
      text += U8("%6eull");
    else
      text += encoded.Ref();
  } else
    text += U8("null");

  // The SHA-1 already written is skipped by its position. Without one, the iterator equals the end
  // and excludes nothing.
  for (auto h = hashes.begin(); h != hashes.end(); ++h)
    if (h != sha1 && HoldsDigest(*h))
      AppendHash(text, *h);
  return text;
}

// The keys of action, index, size and url are not compared with their names; only the order of the
// fields tells them apart. Hash keys are looked up.
DownloadRequestTarget TextToDownloadRequestTarget(const UStringRef<UTF8>& text) {
  try {
    const unsigned char* const end = text.end();
    const UStringRef<UTF8> aid = DownloadMirrorUtils::NextValue(text.begin(), end);
    NullOr<ActionID> action;
    if (!IsNull(aid))
      action = ActionID(ReadAsciiDecimalNumeral(TextView::Bytes(aid)));
    const UStringRef<UTF8> idx = DownloadMirrorUtils::NextValue(aid.end(), end);
    NullOr<uint32_t> index;
    if (!IsNull(idx))
      index = ReadAsciiDecimalNumeral(TextView::Bytes(idx));

    std::vector<OpenSSLHashValue> hashes;
    std::set<long> seen;
    const unsigned char* at = ReadHash(idx.end(), end, hashes, seen);

    const UStringRef<UTF8> sizeText = DownloadMirrorUtils::NextValue(at, end);
    NullOr<unsigned long long> size;
    if (!IsNull(sizeText))
      size = ReadAsciiDecimalNumeral64(TextView::Bytes(sizeText));
    const UStringRef<UTF8> urlText = DownloadMirrorUtils::NextValue(sizeText.end(), end);
    NullOr<URL> url;
    // Decoded only after the line is split, so an escaped comma in the url cannot be taken for a
    // separator.
    if (!IsNull(urlText))
      url = URL(PercentDecodeUTF8(urlText).Ref());

    at = urlText.end();
    // Each call moves past at least one "=", so the loop ends. A trailing comma leaves a field
    // without "=" and makes the whole line invalid.
    while (at < end)
      at = ReadHash(at, end, hashes, seen);
    return DownloadRequestTarget(std::move(action), std::move(index), std::move(hashes), std::move(size),
                                 std::move(url));
  } catch (...) {
    // Whatever went wrong, be it a bad number, a repeated algorithm or a missing field, the caller
    // sees this one exception type.
    throw NotADownloadRequestTarget();
  }
}

AutoUString<UTF8> DownloadRequestTargetToLogText(const DownloadRequestTarget& target) {
  if (!target.Url())
    return DownloadRequestTargetToText(target);
  // Builds a copy of the target whose url has gone through URLForLog, leaving the given target
  // untouched. Use DownloadRequestTargetToText for text that has to be read back.
  return DownloadRequestTargetToText(DownloadRequestTarget(
      target.Action(), target.Index(), target.Hashes(), target.Size(), URL(URLForLog(*target.Url()).Ref())));
}
