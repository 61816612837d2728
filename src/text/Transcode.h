#pragma once

// Conversions between UTF-8, UTF-16 and UTF-32, and from US-ASCII and Latin-1
// into UTF-8: whole strings (Transcode) and streams (StreamTranscoder, a text
// receiver that pushes the converted text into another receiver). Malformed
// input is never repaired or replaced: it throws InvalidTextEncoding. UTF-8 is
// decoded strictly: overlong forms, surrogates and values above U+10FFFF are
// malformed.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/UString.h"
#include "text/NamedEncoding.h"
#include "text/TextReceiver.h"
#include "text/internal/Utf8Classifier.h"

class InvalidTextEncoding : public DebuggableException {};

// Hooks for special conversions of whole source sequences. This system has no
// special rule: every test answers false and every unit throws.
template <unsigned N, class To, class From, class Unit, class... Units>
constexpr bool TranscodedUnitCountIs(To, From, Unit, Units...) {
  return false;
}
template <class ToUnit, unsigned N, unsigned I, class To, class From, class Unit, class... Units>
[[noreturn]] ToUnit TranscodedUnit(To, From, Unit, Units...) {
  throw InvalidTextEncoding();
}
template <class Encoding, class Unit, class... Units>
constexpr bool IsCompleteCode(Encoding, Unit, Units...) {
  return false;
}

namespace TranscodeDetail {

// The most units one character takes in an encoding.
template <class E>
constexpr unsigned kMaxUnitsPerCharacter = 1;
template <>
inline constexpr unsigned kMaxUnitsPerCharacter<UTF8> = 4;
template <>
inline constexpr unsigned kMaxUnitsPerCharacter<UTF16> = 2;

using Step = Utf8Classifier::Step;

template <class From>
struct Decoder; // one per source encoding

// Strict UTF-8: the well-formed byte sequences of Unicode, and nothing else.
template <>
struct Decoder<UTF8> {
  static constexpr unsigned kMaxLength = 4;
  static Step Classify(const uint8_t* s, unsigned k, uint32_t& value) {
    return Utf8Classifier::Classify(s, k, value);
  }
  // Bytes of the sequence the first byte starts; 0 when it starts none.
  static unsigned SequenceLength(const uint8_t* s) { return Utf8Classifier::LeadOf(s[0]).length; }
};

template <>
struct Decoder<UTF16> {
  static constexpr unsigned kMaxLength = 2;
  // Any surrogate takes two units: only a high one followed by a low one classifies as complete.
  static unsigned SequenceLength(const char16_t* s) { return (s[0] & 0xF800) == 0xD800 ? 2 : 1; }
  static Step Classify(const char16_t* s, unsigned k, uint32_t& value) {
    const uint32_t u = s[0];
    if ((u & 0xF800) != 0xD800) {
      value = u;
      return Step::Complete;
    }
    // Any surrogate needs the next unit; only high followed by low is a pair.
    if (k < 2)
      return Step::NeedMore;
    const uint32_t u2 = s[1];
    if ((u & 0xFC00) != 0xD800 || (u2 & 0xFC00) != 0xDC00)
      return Step::Invalid;
    value = 0x10000 + ((u & 0x3FF) << 10) + (u2 & 0x3FF);
    return Step::Complete;
  }
};

template <>
struct Decoder<UTF32> {
  static constexpr unsigned kMaxLength = 1;
  static Step Classify(const uint32_t* s, unsigned, uint32_t& value) {
    const uint32_t c = s[0];
    if ((c & 0x1FF800) == 0xD800 || c >= 0x110000)
      return Step::Invalid;
    value = c;
    return Step::Complete;
  }
};

template <>
struct Decoder<USAscii> {
  static constexpr unsigned kMaxLength = 1;
  static Step Classify(const uint8_t* s, unsigned, uint32_t& value) {
    if (s[0] >= 0x80)
      return Step::Invalid;
    value = s[0];
    return Step::Complete;
  }
};

template <>
struct Decoder<Latin1> {
  static constexpr unsigned kMaxLength = 1;
  static Step Classify(const uint8_t* s, unsigned, uint32_t& value) {
    value = s[0];
    return Step::Complete;
  }
};

// Writes the value (a Unicode scalar value) in To at out; returns the units written.
template <class To>
unsigned Encode(uint32_t c, UnitOf<To>* out);

template <>
inline unsigned Encode<UTF8>(uint32_t c, uint8_t* out) {
  if (c < 0x80) {
    out[0] = uint8_t(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = uint8_t(0xC0 | (c >> 6));
    out[1] = uint8_t(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = uint8_t(0xE0 | (c >> 12));
    out[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
    out[2] = uint8_t(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = uint8_t(0xF0 | (c >> 18));
  out[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
  out[2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
  out[3] = uint8_t(0x80 | (c & 0x3F));
  return 4;
}

template <>
inline unsigned Encode<UTF16>(uint32_t c, char16_t* out) {
  if (c < 0x10000) {
    out[0] = char16_t(c);
    return 1;
  }
  out[0] = char16_t(0xD800 | ((c - 0x10000) >> 10));
  out[1] = char16_t(0xDC00 | (c & 0x3FF));
  return 2;
}

template <>
inline unsigned Encode<UTF32>(uint32_t c, uint32_t* out) {
  out[0] = c;
  return 1;
}

// Writes the character of value, read from the length units at s, in To at out; returns the units written.
// Every path that writes a character passes here, so that the conversion hooks hold for all of them.
template <class To, class From>
unsigned EmitHooked(uint32_t value, const UnitOf<From>* s, unsigned length, UnitOf<To>* out) {
  if constexpr (std::is_same_v<To, UTF16> && std::is_same_v<From, UTF8>) {
    if (length == 4 &&
        TranscodedUnitCountIs<1, UTF16, UTF8, uint8_t>(UTF16(), UTF8(), s[0], s[1], s[2], s[3])) {
      out[0] = TranscodedUnit<char16_t, 1, 0, UTF16, UTF8, uint8_t>(UTF16(), UTF8(), s[0], s[1], s[2], s[3]);
      return 1;
    }
  } else if constexpr (std::is_same_v<To, UTF8> && std::is_same_v<From, UTF16>) {
    if (length == 2) {
      if (TranscodedUnitCountIs<1, UTF8, UTF16, char16_t>(UTF8(), UTF16(), s[0], s[1])) {
        out[0] = TranscodedUnit<uint8_t, 1, 0, UTF8, UTF16, char16_t>(UTF8(), UTF16(), s[0], s[1]);
        return 1;
      }
      if (TranscodedUnitCountIs<2, UTF8, UTF16, char16_t>(UTF8(), UTF16(), s[0], s[1])) {
        out[0] = TranscodedUnit<uint8_t, 2, 0, UTF8, UTF16, char16_t>(UTF8(), UTF16(), s[0], s[1]);
        out[1] = TranscodedUnit<uint8_t, 2, 1, UTF8, UTF16, char16_t>(UTF8(), UTF16(), s[0], s[1]);
        return 2;
      }
      if (TranscodedUnitCountIs<3, UTF8, UTF16, char16_t>(UTF8(), UTF16(), s[0], s[1])) {
        out[0] = TranscodedUnit<uint8_t, 3, 0, UTF8, UTF16, char16_t>(UTF8(), UTF16(), s[0], s[1]);
        out[1] = TranscodedUnit<uint8_t, 3, 1, UTF8, UTF16, char16_t>(UTF8(), UTF16(), s[0], s[1]);
        out[2] = TranscodedUnit<uint8_t, 3, 2, UTF8, UTF16, char16_t>(UTF8(), UTF16(), s[0], s[1]);
        return 3;
      }
    }
  }
  (void)s;
  (void)length;
  return Encode<To>(value, out);
}

// Copies the units below 0x80 from p on, up to stop or the first other unit, into out; returns where it
// stopped. The run is found whole words at a time for 8- and 16-bit units, then copied in one loop.
template <class ToUnit, class Unit>
const Unit* CopyAsciiRun(const Unit* p, const Unit* stop, ToUnit* out) {
  const Unit* q = p;
  if constexpr (sizeof(Unit) == 1 || sizeof(Unit) == 2) {
    constexpr uint64_t kHighBits = sizeof(Unit) == 1 ? 0x8080808080808080ull : 0xFF80FF80FF80FF80ull;
    constexpr std::size_t kPerWord = 8 / sizeof(Unit);
    while (std::size_t(stop - q) >= kPerWord) {
      uint64_t word;
      std::memcpy(&word, q, sizeof word);
      if ((word & kHighBits) != 0)
        break;
      q += kPerWord;
    }
  }
  while (q != stop && *q < 0x80u)
    ++q;
  const std::size_t n = std::size_t(q - p);
  if (n < 16) {
    for (std::size_t i = 0; i < n; ++i)
      out[i] = static_cast<ToUnit>(p[i]);
  } else {
    ToUnit* __restrict__ to = out;
    const Unit* __restrict__ from = p;
    for (std::size_t i = 0; i < n; ++i)
      to[i] = static_cast<ToUnit>(from[i]);
  }
  return q;
}

// Units of To per unit of From that the whole-string form reserves.
template <class To, class From>
constexpr uint32_t kCapacityFactor = kMaxUnitsPerCharacter<To>;
template <>
inline constexpr uint32_t kCapacityFactor<UTF32, UTF16> = 1;
// A UTF-8 sequence of n bytes gives at most n UTF-16 units, a UTF-16 unit at most 3 UTF-8 bytes.
template <>
inline constexpr uint32_t kCapacityFactor<UTF16, UTF8> = 1;
template <>
inline constexpr uint32_t kCapacityFactor<UTF8, UTF16> = 3;

} // namespace TranscodeDetail

// Staging buffer of one Receive call: a write cursor over an array.
template <class T>
class BufferOf {
public:
  explicit BufferOf(ArrayOf<T> array) : begin_(array.begin()), end_(array.end()) {}
  uint32_t Count() const { return count_; }
  uint32_t Free() const { return static_cast<uint32_t>(end_ - begin_) - count_; }
  T* Next() { return begin_ + count_; }
  void Advance(uint32_t n) { count_ += n; }
  ConstArrayOf<T> Written() const { return ConstArrayOf<T>(begin_, begin_ + count_); }
  void Clear() { count_ = 0; }

private:
  T* begin_;
  T* end_;
  uint32_t count_ = 0;
};

// The streaming converter: receives text in From and passes it on in To to
// the target, staged in runs of at most 4096 bytes. A sequence cut by the end
// of one Receive is carried over to the next.
template <class To, class From>
class GenericTranscoder : public UTextReceiver<From> {
public:
  using FromUnit = UnitOf<From>;
  using ToUnit = UnitOf<To>;

  GenericTranscoder() = default;
  explicit GenericTranscoder(UTextReceiver<To>* target) : target_(target) {}
  GenericTranscoder(const GenericTranscoder&) = delete;
  GenericTranscoder& operator=(const GenericTranscoder&) = delete;
  ~GenericTranscoder() override = default;

  // Set before Start; not owned.
  void SetTarget(UTextReceiver<To>* target) { target_ = target; }
  UTextReceiver<To>* Target() const { return target_; }
  // Source units of an unfinished sequence carried over from the last Receive.
  uint32_t PendingCount() const { return pendingCount_; }

  void Start(const From&) override {
    pendingCount_ = 0;
    target_->Start(To());
  }

  void Receive(ConstArrayOf<FromUnit> input) override;

  // Throws InvalidTextEncoding, without ending the target, when the stream
  // stopped inside a sequence.
  void ReceiveEnd() override {
    if (pendingCount_ > 0)
      throw InvalidTextEncoding();
    target_->ReceiveEnd();
  }

private:
  using Decoder = TranscodeDetail::Decoder<From>;
  static constexpr unsigned kPendingCapacity = Decoder::kMaxLength - 1;
  static constexpr uint32_t kStagingUnits = 4096 / sizeof(ToUnit);

  UTextReceiver<To>* target_ = nullptr;
  uint32_t pendingCount_ = 0;
  FromUnit pending_[kPendingCapacity > 0 ? kPendingCapacity : 1] = {};
};

template <class To, class From>
void GenericTranscoder<To, From>::Receive(ConstArrayOf<FromUnit> input) {
  using TranscodeDetail::Step;
  if (input.Empty())
    return;
  ToUnit stagingUnits[kStagingUnits];
  BufferOf<ToUnit> staging(ArrayOf<ToUnit>(stagingUnits, stagingUnits + kStagingUnits));

  FromUnit sequence[Decoder::kMaxLength] = {};
  unsigned k = pendingCount_;
  for (unsigned i = 0; i < k; ++i)
    sequence[i] = pending_[i];
  pendingCount_ = 0;

  const FromUnit* p = input.begin();
  const FromUnit* const e = input.end();
  while (p != e) {
    if (staging.Free() < TranscodeDetail::kMaxUnitsPerCharacter<To>) {
      target_->Receive(staging.Written());
      staging.Clear();
    }
    uint32_t value = 0;
    if (k == 0) {
      // A unit below 0x80 is the character of that value, one unit long, in every source and target here:
      // a run of them is copied straight into the staging buffer.
      if (*p < 0x80u) {
        // As many as the unit-by-unit rule would stage before flushing: runs keep their sizes.
        const std::size_t room = staging.Free() - TranscodeDetail::kMaxUnitsPerCharacter<To> + 1;
        const FromUnit* const stop = p + (std::min)(room, std::size_t(e - p));
        const FromUnit* const q = TranscodeDetail::CopyAsciiRun(p, stop, staging.Next());
        staging.Advance(static_cast<uint32_t>(q - p));
        p = q;
        continue;
      }
      if constexpr (Decoder::kMaxLength > 1) {
        // A sequence that cannot be cut by the end of this input is classified where it lies, in one call.
        if (std::size_t(e - p) >= Decoder::kMaxLength) {
          const unsigned length = Decoder::SequenceLength(p);
          if (length == 0 || Decoder::Classify(p, length, value) != Step::Complete)
            throw InvalidTextEncoding();
          staging.Advance(TranscodeDetail::EmitHooked<To, From>(value, p, length, staging.Next()));
          p += length;
          continue;
        }
      }
      sequence[k++] = *p++;
    }
    Step step = Decoder::Classify(sequence, k, value);
    while (step == Step::NeedMore && p != e) {
      sequence[k++] = *p++;
      step = Decoder::Classify(sequence, k, value);
    }
    if (step == Step::Invalid)
      throw InvalidTextEncoding(); // the staged units of this call are dropped
    if (step == Step::NeedMore) {
      for (unsigned i = 0; i < k; ++i)
        pending_[i] = sequence[i];
      pendingCount_ = k;
      break;
    }
    staging.Advance(TranscodeDetail::EmitHooked<To, From>(value, sequence, k, staging.Next()));
    k = 0;
  }
  if (staging.Count() > 0)
    target_->Receive(staging.Written());
}

// The name under which code makes a streaming converter; made with a null
// target, which its owner sets before Start.
template <class To, class From>
class StreamTranscoder : public GenericTranscoder<To, From> {
public:
  using GenericTranscoder<To, From>::GenericTranscoder;
  ~StreamTranscoder() override = default;
};

namespace TranscodeDetail {
// A whole string through the streaming converter into a builder.
template <class To, class From>
AutoUString<To> TranscodeStreamed(const UStringRef<From>& text) {
  const uint64_t hint = uint64_t(text.SizeInUnits()) * kCapacityFactor<To, From>;
  UStringBuilder<To> builder;
  builder.SetCapacityHint(hint > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(hint));
  StreamTranscoder<To, From> transcoder(&builder);
  transcoder.Start(From());
  transcoder.Receive(ConstArrayOf<UnitOf<From>>(text.begin(), text.end()));
  transcoder.ReceiveEnd();
  return builder.Finish();
}
} // namespace TranscodeDetail

// Whole-string conversion.
template <class To, class From>
struct Transcoder {
  AutoUString<To> operator()(const UStringRef<From>& text) const {
    return TranscodeDetail::TranscodeStreamed<To, From>(text);
  }
};

// The two conversions most text takes write straight into the result, without staging or a virtual call per
// run: the same result and the same refusals as the streaming converter (the tests hold both to ICU).
template <>
struct Transcoder<UTF16, UTF8> {
  AutoUString<UTF16> operator()(const UStringRef<UTF8>& text) const;
};
template <>
struct Transcoder<UTF8, UTF16> {
  AutoUString<UTF8> operator()(const UStringRef<UTF16>& text) const;
};

// An unchecked copy.
template <>
struct Transcoder<UTF32, UTF32> {
  AutoUString<UTF32> operator()(const UStringRef<UTF32>& text) const {
    UStringBuilder<UTF32> builder;
    builder.SetCapacityHint(static_cast<uint32_t>(text.SizeInUnits()));
    StartReceiveAndEnd<UTF32>(builder, text, UTF32());
    return builder.Finish();
  }
};

template <class To, class From>
AutoUString<To> Transcode(const UStringRef<From>& text) {
  return Transcoder<To, From>()(text);
}
template <class To, class From>
AutoUString<To> Transcode(const AutoUString<From>& text) {
  return Transcoder<To, From>()(text.Ref());
}
template <class To, class From>
AutoUString<To> Transcode(const CopiedUString<From>& text) {
  return Transcoder<To, From>()(UStringRef<From>(text));
}

// The IANA names of the Unicode encodings; UTF-16 and UTF-32 follow the host's
// byte order ("UTF-16LE" on a little-endian machine).
template <class Encoding>
IANANamedTextEncoding IANAEncodingName(Encoding);
template <>
IANANamedTextEncoding IANAEncodingName<UTF8>(UTF8);
template <>
IANANamedTextEncoding IANAEncodingName<UTF16>(UTF16);
template <>
IANANamedTextEncoding IANAEncodingName<UTF32>(UTF32);
