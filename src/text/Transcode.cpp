#include "text/Transcode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Stores 0xFEFF in a unit of the width and looks where a big-endian host keeps 0xFE.
template <class Unit>
bool HostIsBigEndian() {
  Unit unit = 0xFEFF;
  unsigned char bytes[sizeof(Unit)];
  std::memcpy(bytes, &unit, sizeof(Unit));
  return bytes[sizeof(Unit) - 2] == 0xFE;
}

[[noreturn]] void ThrowInvalid() {
  throw InvalidTextEncoding();
}

// The whole-string loops take one unit per turn, which suits mixed text, where ASCII runs are a few units
// long; a run that reaches this length goes to the block copies below, kept out of line so that the loops
// stay small.
constexpr unsigned kLongAsciiRun = 16;

// Where a block copy stopped in the source and in the result. Returned, not written through a reference: a
// cursor whose address escapes would be reloaded after every byte stored.
template <class From, class To>
struct Cursors {
  const From* from;
  To* to;
};

// Copies ASCII bytes at p as UTF-16 units to o in blocks of 16 while a whole block remains; stops at the
// first non-ASCII byte, or fewer than 16 bytes before end. o must have room for 16 units past every block,
// which a result of one unit per source byte has.
[[gnu::noinline]] Cursors<uint8_t, char16_t> WidenAscii(const uint8_t* p, const uint8_t* end, char16_t* o) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(bytes, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(bytes, zero));
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (high != 0) {
      // What was stored past the first high byte is overwritten by what follows.
      const unsigned n = static_cast<unsigned>(__builtin_ctz(high));
      return {p + n, o + n};
    }
    p += 16;
    o += 16;
  }
#else
  for (; end - p >= 8; p += 8, o += 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if ((word & 0x8080808080808080ull) != 0)
      break;
    for (unsigned i = 0; i < 8; ++i)
      o[i] = p[i];
  }
#endif
  return {p, o};
}

// The same for UTF-16 units below 0x80 to bytes. o must have room for 16 bytes past every block, which a
// result of three bytes per source unit has.
[[gnu::noinline]] Cursors<char16_t, uint8_t> NarrowAscii(const char16_t* p, const char16_t* end, uint8_t* o) {
#if defined(__SSE2__)
  const __m128i highBits = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    // Units at or above 0x80 saturate in the pack; only those before the first are kept.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(a, b));
    const __m128i high = _mm_and_si128(_mm_or_si128(a, b), highBits);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, zero)) != 0xFFFF) {
      const unsigned lowA =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(a, highBits), zero)));
      const unsigned lowB =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(b, highBits), zero)));
      const unsigned n = static_cast<unsigned>(__builtin_ctz(~(lowA | (lowB << 16)))) / 2;
      return {p + n, o + n};
    }
    p += 16;
    o += 16;
  }
#else
  for (; end - p >= 4; p += 4, o += 4) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if ((word & 0xFF80FF80FF80FF80ull) != 0)
      break;
    for (unsigned i = 0; i < 4; ++i)
      o[i] = static_cast<uint8_t>(p[i]);
  }
#endif
  return {p, o};
}

} // namespace

AutoUString<UTF16> Transcoder<UTF16, UTF8>::operator()(const UStringRef<UTF8>& text) const {
  const std::size_t size = text.SizeInUnits();
  if (size > 0xFFFFFFFFu)
    return TranscodeDetail::TranscodeStreamed<UTF16, UTF8>(text);
  // A sequence of n bytes gives at most n units: the result never outgrows the source's length.
  AutoUString<UTF16> result;
  result.Reset(UTF16(), 0, static_cast<uint32_t>(size));
  char16_t* out = result.begin();
  const uint8_t* p = text.begin();
  const uint8_t* const end = p + size; // a reversed view is empty
  unsigned asciiRun = 0;
  while (p != end) {
    const uint8_t b0 = *p;
    if (b0 < 0x80) {
      *out++ = b0;
      ++p;
      if (++asciiRun == kLongAsciiRun) {
        asciiRun = 0;
        const Cursors<uint8_t, char16_t> at = WidenAscii(p, end, out);
        p = at.from;
        out = at.to;
      }
      continue;
    }
    asciiRun = 0;
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (left < 2 || !Utf8Classifier::IsTrail(p[1]))
        ThrowInvalid();
      *out++ = static_cast<char16_t>((uint32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F));
      p += 2;
      continue;
    }
    const Utf8Classifier::Lead& lead = Utf8Classifier::LeadOf(b0);
    if (lead.length == 0 || left < lead.length || p[1] < lead.low || p[1] > lead.high ||
        !Utf8Classifier::IsTrail(p[2]))
      ThrowInvalid();
    if (lead.length == 3) {
      *out++ =
          static_cast<char16_t>((uint32_t(b0 & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F));
      p += 3;
      continue;
    }
    if (!Utf8Classifier::IsTrail(p[3]))
      ThrowInvalid();
    const uint32_t value = (uint32_t(b0 & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) |
                           (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    out += TranscodeDetail::EmitHooked<UTF16, UTF8>(value, p, 4, out);
    p += 4;
  }
  result.SetEnd(out);
  return result;
}

AutoUString<UTF8> Transcoder<UTF8, UTF16>::operator()(const UStringRef<UTF16>& text) const {
  const std::size_t size = text.SizeInUnits();
  if (size > 0xFFFFFFFFu / 3)
    return TranscodeDetail::TranscodeStreamed<UTF8, UTF16>(text);
  // A unit gives at most three bytes, a pair of units four.
  AutoUString<UTF8> result;
  result.Reset(UTF8(), 0, static_cast<uint32_t>(3 * size));
  uint8_t* out = result.begin();
  const char16_t* p = text.begin();
  const char16_t* const end = p + size;
  unsigned asciiRun = 0;
  while (p != end) {
    const uint32_t c = *p;
    if (c < 0x80) {
      *out++ = static_cast<uint8_t>(c);
      ++p;
      if (++asciiRun == kLongAsciiRun) {
        asciiRun = 0;
        const Cursors<char16_t, uint8_t> at = NarrowAscii(p, end, out);
        p = at.from;
        out = at.to;
      }
      continue;
    }
    asciiRun = 0;
    if (c < 0x800) {
      out[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
      out[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      out += 2;
      ++p;
    } else if ((c & 0xF800) != 0xD800) {
      out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
      out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      out += 3;
      ++p;
    } else {
      // Only a high surrogate followed by a low one is a character.
      if (c > 0xDBFF || end - p < 2 || (p[1] & 0xFC00) != 0xDC00)
        ThrowInvalid();
      const uint32_t value = 0x10000 + ((c & 0x3FF) << 10) + (p[1] & 0x3FF);
      out += TranscodeDetail::EmitHooked<UTF8, UTF16>(value, p, 2, out);
      p += 2;
    }
  }
  result.SetEnd(out);
  return result;
}

template <>
IANANamedTextEncoding IANAEncodingName<UTF8>(UTF8) {
  return IANANamedTextEncoding(ConstData("UTF-8"));
}

template <>
IANANamedTextEncoding IANAEncodingName<UTF16>(UTF16) {
  return IANANamedTextEncoding(HostIsBigEndian<char16_t>() ? ConstData("UTF-16BE") : ConstData("UTF-16LE"));
}

template <>
IANANamedTextEncoding IANAEncodingName<UTF32>(UTF32) {
  return IANANamedTextEncoding(HostIsBigEndian<uint32_t>() ? ConstData("UTF-32BE") : ConstData("UTF-32LE"));
}
