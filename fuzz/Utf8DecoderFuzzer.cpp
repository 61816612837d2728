// libFuzzer target: random bytes through the UTF-8 decoder, whole and streamed
// in random pieces; both must agree (same units, or both refuse the input),
// ICU must agree with them, the shared classifier must accept the same input,
// and accepted input must encode back to the same bytes. The same bytes read as
// UTF-16 units go the other way, whole and streamed, against ICU too.

#include <unicode/ustring.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "text/Transcode.h"
#include "text/internal/Utf8Classifier.h"

namespace {

template <class E>
class Collect : public UTextReceiver<E> {
public:
  void Receive(ConstArrayOf<UnitOf<E>> a) override { units.insert(units.end(), a.begin(), a.end()); }
  std::vector<UnitOf<E>> units;
};

// Feeds text to a streaming converter in pieces of 0..6 units drawn from seed; false when it refused.
template <class To, class From>
bool Streamed(const UnitOf<From>* text, size_t length, unsigned seed, std::vector<UnitOf<To>>& out) {
  Collect<To> collect;
  StreamTranscoder<To, From> transcoder(&collect);
  try {
    transcoder.Start(From());
    size_t at = 0;
    while (at < length) {
      seed = seed * 1103515245u + 12345u;
      size_t piece = (seed >> 16) % 7; // empty pieces too
      if (piece > length - at)
        piece = length - at;
      transcoder.Receive(ConstArrayOf<UnitOf<From>>(text + at, text + at + piece));
      at += piece;
    }
    transcoder.ReceiveEnd();
  } catch (const InvalidTextEncoding&) {
    return false;
  }
  out = collect.units;
  return true;
}

bool ClassifierAccepts(const uint8_t* p, const uint8_t* end) {
  while (p != end) {
    const size_t n = Utf8Classifier::WellFormedLength(p, end);
    if (n == 0)
      return false;
    p += n;
  }
  return true;
}

void CheckUtf8(const uint8_t* text, size_t length, unsigned seed) {
  bool wholeOk = true;
  std::vector<char16_t> whole;
  try {
    AutoUString<UTF16> r = Transcode<UTF16, UTF8>(UStringRef<UTF8>(text, text + length));
    whole.assign(r.begin(), r.end());
  } catch (const InvalidTextEncoding&) {
    wholeOk = false;
  }
  std::vector<char16_t> streamed;
  const bool streamOk = Streamed<UTF16, UTF8>(text, length, seed, streamed);
  if (wholeOk != streamOk || wholeOk != ClassifierAccepts(text, text + length))
    std::abort();

  std::vector<UChar> icu(length + 1);
  int32_t icuLength = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(icu.data(), int32_t(icu.size()), &icuLength, reinterpret_cast<const char*>(text),
                int32_t(length), &status);
  if (wholeOk != U_SUCCESS(status))
    std::abort();
  if (!wholeOk)
    return;
  if (whole != streamed || size_t(icuLength) != whole.size() ||
      std::memcmp(icu.data(), whole.data(), 2 * whole.size()) != 0)
    std::abort();
  AutoUString<UTF8> back =
      Transcode<UTF8, UTF16>(UStringRef<UTF16>(whole.data(), whole.data() + whole.size()));
  if (back.SizeInUnits() != length || (length > 0 && std::memcmp(back.begin(), text, length) != 0))
    std::abort();
}

void CheckUtf16(const char16_t* text, size_t length, unsigned seed) {
  bool wholeOk = true;
  std::vector<uint8_t> whole;
  try {
    AutoUString<UTF8> r = Transcode<UTF8, UTF16>(UStringRef<UTF16>(text, text + length));
    whole.assign(r.begin(), r.end());
  } catch (const InvalidTextEncoding&) {
    wholeOk = false;
  }
  std::vector<uint8_t> streamed;
  if (wholeOk != Streamed<UTF8, UTF16>(text, length, seed, streamed))
    std::abort();
  std::vector<char> icu(3 * length + 1);
  int32_t icuLength = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(icu.data(), int32_t(icu.size()), &icuLength, reinterpret_cast<const UChar*>(text),
              int32_t(length), &status);
  if (wholeOk != U_SUCCESS(status))
    std::abort();
  if (wholeOk && (whole != streamed || size_t(icuLength) != whole.size() ||
                  (!whole.empty() && std::memcmp(icu.data(), whole.data(), whole.size()) != 0)))
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  // The first byte seeds the piece sizes; the rest is the text.
  const unsigned seed = data[0];
  CheckUtf8(data + 1, size - 1, seed);
  std::vector<char16_t> units((size - 1) / 2);
  if (!units.empty())
    std::memcpy(units.data(), data + 1, 2 * units.size());
  CheckUtf16(units.data(), units.size(), seed);
  return 0;
}
