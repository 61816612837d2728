/*
 * Converts text between UTF-8, UTF-16 and UTF-32, with ASCII and Latin-1 as further sources, and
 * checks both ways of doing it: Transcode for a whole string and StreamTranscoder for input that
 * arrives in runs. The streaming tests send their output to a Recorder, which keeps the runs apart
 * so that splitting and staging can be seen. Small cases fix the rules for malformed input; large
 * sweeps then compare both paths with the encoder, with a round trip, or with ICU as an
 * independent judge.
 */
#include "text/Transcode.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "text/internal/Utf8Classifier.h"

namespace {

template <class E>
using Units = std::vector<UnitOf<E>>;

// The view points into u: a temporary would be gone before the view is used.
template <class E>
UStringRef<E> View(Units<E>&&) = delete;
template <class E>
UStringRef<E> View(const Units<E>& u) {
  return UStringRef<E>(u.data(), u.data() + u.size());
}

template <class E>
Units<E> UnitsOf(const AutoUString<E>& s) {
  return Units<E>(s.begin(), s.end());
}

Units<UTF8> Bytes(std::initializer_list<unsigned> b) {
  Units<UTF8> r;
  for (unsigned x : b)
    r.push_back(static_cast<uint8_t>(x));
  return r;
}
Units<UTF16> U16(std::initializer_list<unsigned> b) {
  Units<UTF16> r;
  for (unsigned x : b)
    r.push_back(static_cast<char16_t>(x));
  return r;
}
Units<UTF32> U32(std::initializer_list<unsigned> b) {
  return Units<UTF32>(b.begin(), b.end());
}

// The target comes first in the template arguments and the source second. The result is copied
// into a vector so that it can be compared and printed by the test macros.
Units<UTF16> Utf8To16(const Units<UTF8>& u) {
  return UnitsOf(Transcode<UTF16, UTF8>(View<UTF8>(u)));
}
Units<UTF32> Utf8To32(const Units<UTF8>& u) {
  return UnitsOf(Transcode<UTF32, UTF8>(View<UTF8>(u)));
}
Units<UTF8> Utf16To8(const Units<UTF16>& u) {
  return UnitsOf(Transcode<UTF8, UTF16>(View<UTF16>(u)));
}
Units<UTF32> Utf16To32(const Units<UTF16>& u) {
  return UnitsOf(Transcode<UTF32, UTF16>(View<UTF16>(u)));
}
Units<UTF8> Utf32To8(const Units<UTF32>& u) {
  return UnitsOf(Transcode<UTF8, UTF32>(View<UTF32>(u)));
}
Units<UTF16> Utf32To16(const Units<UTF32>& u) {
  return UnitsOf(Transcode<UTF16, UTF32>(View<UTF32>(u)));
}
Units<UTF32> Utf32Copy(const Units<UTF32>& u) {
  return UnitsOf(Transcode<UTF32, UTF32>(View<UTF32>(u)));
}
Units<UTF8> AsciiTo8(const Units<UTF8>& u) {
  return UnitsOf(Transcode<UTF8, USAscii>(UStringRef<USAscii>(u.data(), u.data() + u.size())));
}

// Records every call it gets.
template <class E>
class Recorder : public UTextReceiver<E> {
public:
  void Start(const E&) override { ++starts; }
  void Receive(ConstArrayOf<UnitOf<E>> a) override {
    runs.emplace_back(a.begin(), a.end());
    all.insert(all.end(), a.begin(), a.end());
  }
  void ReceiveEnd() override { ++ends; }

  int starts = 0, ends = 0;
  // runs keeps the borders between calls and all joins them, so a test can check either how the
  // output was cut or just what it says.
  std::vector<Units<E>> runs;
  Units<E> all;
};

template <class To, class From>
struct Stream {
  // The recorder is declared before the transcoder and so exists when its address is taken and
  // when Start, called here, reaches it. Tests therefore begin with one recorded Start and must
  // not expect zero.
  Stream() : transcoder(&recorder) { transcoder.Start(From()); }
  void Receive(const Units<From>& u) {
    transcoder.Receive(ConstArrayOf<UnitOf<From>>(u.data(), u.data() + u.size()));
  }
  Recorder<To> recorder;
  StreamTranscoder<To, From> transcoder;
};

TEST(Transcode, WholeStringConversions) {
  // The same six characters in three encodings, of 1, 2, 3 and 4 bytes in UTF-8. The zero before
  // the last one shows that the length comes from the bounds and not from a terminator.
  const Units<UTF8> utf8 = Bytes({0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 0x00, 0x7A});
  const Units<UTF16> utf16 = U16({0x41, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0x00, 0x7A});
  const Units<UTF32> utf32 = U32({0x41, 0xE9, 0x20AC, 0x1F600, 0x00, 0x7A});
  EXPECT_EQ(Utf8To16(utf8), utf16);
  EXPECT_EQ(Utf8To32(utf8), utf32);
  EXPECT_EQ(Utf16To8(utf16), utf8);
  EXPECT_EQ(Utf16To32(utf16), utf32);
  EXPECT_EQ(Utf32To8(utf32), utf8);
  EXPECT_EQ(Utf32To16(utf32), utf16);
}

TEST(Transcode, EdgesOfTheCodeSpace) {
  EXPECT_EQ(Utf32To8(U32({0x10FFFF})), Bytes({0xF4, 0x8F, 0xBF, 0xBF}));
  // Less 0x10000 the value is 0xFFFFF: ten bits of ones on top of 0xD800 give 0xDBFF, and the
  // lower ten on 0xDC00 give 0xDFFF, the last pair there is.
  EXPECT_EQ(Utf32To16(U32({0x10FFFF})), U16({0xDBFF, 0xDFFF}));
  EXPECT_EQ(Utf8To32(Bytes({0xF4, 0x8F, 0xBF, 0xBF})), U32({0x10FFFF}));
  EXPECT_EQ(Utf16To8(U16({0xD83D, 0xDE00})), Bytes({0xF0, 0x9F, 0x98, 0x80}));
  // The last values of each length, and the first of the next.
  EXPECT_EQ(Utf8To32(Bytes({0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xED, 0x9F, 0xBF,
                            0xEE, 0x80, 0x80, 0xEF, 0xBF, 0xBF, 0xF0, 0x90, 0x80, 0x80})),
            U32({0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000}));
}

TEST(Transcode, EmptyInputGivesEmptyString) {
  EXPECT_TRUE(Utf8To16(Units<UTF8>()).empty());
  EXPECT_TRUE(Utf32To8(Units<UTF32>()).empty());
  EXPECT_TRUE(AsciiTo8(Units<UTF8>()).empty());
}

// Strict UTF-8: overlong forms, surrogates and values beyond U+10FFFF are
// malformed, whatever the target.
TEST(Transcode, MalformedUtf8Throws) {
  // Most cases sit just outside a limit. E0 9F BF would be 0x7FF, which fits in two bytes; F0 8F
  // BF BF would be 0xFFFF, which fits in three; ED A0 80 is the first surrogate and F4 90 80 80 is
  // 0x110000. The rest have a stray continuation byte, a wrong one, or an end that comes too
  // early.
  const std::vector<Units<UTF8>> cases = {
      Bytes({0xC0, 0x80}),
      Bytes({0xC1, 0xBF}),
      Bytes({0xE0, 0x80, 0x80}),
      Bytes({0xE0, 0x9F, 0xBF}),
      Bytes({0xF0, 0x80, 0x80, 0x80}),
      Bytes({0xF0, 0x8F, 0xBF, 0xBF}),
      Bytes({0xED, 0xA0, 0x80}),
      Bytes({0xED, 0xBF, 0xBF}),
      Bytes({0xF4, 0x90, 0x80, 0x80}),
      Bytes({0xF5, 0x80, 0x80, 0x80}),
      Bytes({0xFF}),
      Bytes({0xFE}),
      Bytes({0x80, 0x41}),
      Bytes({0x80, 0x41, 0x42, 0x43}),
      Bytes({0xBF}),
      Bytes({0xC3, 0x41}),
      Bytes({0xE2, 0x82, 0x41}),
      Bytes({0xF0, 0x9F, 0x98, 0x41}),
      Bytes({0xC3, 0xA9, 0xA9}),
      Bytes({0x41, 0xC3}),
      Bytes({0xE2, 0x82}),
  };
  for (const auto& c : cases) {
    EXPECT_THROW(Utf8To16(c), InvalidTextEncoding) << ::testing::PrintToString(c);
    EXPECT_THROW(Utf8To32(c), InvalidTextEncoding) << ::testing::PrintToString(c);
  }
}

// Every sequence of one to three bytes is accepted exactly when it is the
// encoding of a scalar value, and then decodes to that value.
TEST(Transcode, StrictDecoderAgreesWithTheEncoderOnShortSequences) {
  std::set<Units<UTF8>> valid;
  for (uint32_t c = 0; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF)
      continue;
    uint8_t out[4];
    valid.insert(Units<UTF8>(out, out + TranscodeDetail::Encode<UTF8>(c, out)));
  }
  Recorder<UTF32> recorder;
  StreamTranscoder<UTF32, UTF8> transcoder(&recorder);
  auto accepts = [&](const Units<UTF8>& s) {
    recorder.all.clear();
    // One converter serves all the sequences. Start clears bytes carried over from the last
    // attempt, which would otherwise be joined to this one.
    transcoder.Start(UTF8());
    try {
      transcoder.Receive(ConstArrayOf<uint8_t>(s.data(), s.data() + s.size()));
      // Without this call a cut-off sequence would pass, since Receive keeps an unfinished tail
      // without complaint.
      transcoder.ReceiveEnd();
      return true;
    } catch (const InvalidTextEncoding&) {
      return false;
    }
  };
  size_t accepted = 0;
  for (unsigned b0 = 0; b0 < 256; ++b0) {
    for (unsigned b1 = 0; b1 < 256; ++b1) {
      // Only E0 to EF can lead a three-byte form, so two bytes are enough for the other values and
      // the sweep stays small. Two ASCII bytes are accepted as two characters, though the set
      // holds encodings of one character each; that is why they are allowed for separately.
      if (b0 < 0xE0 || b0 > 0xEF) {
        Units<UTF8> s = Bytes({b0, b1});
        const bool twoCharacters = b0 < 0x80 && b1 < 0x80;
        ASSERT_EQ(accepts(s), valid.count(s) > 0 || twoCharacters) << b0 << " " << b1;
        continue;
      }
      for (unsigned b2 = 0; b2 < 256; ++b2) {
        Units<UTF8> s = Bytes({b0, b1, b2});
        bool ok = accepts(s);
        ASSERT_EQ(ok, valid.count(s) > 0) << b0 << " " << b1 << " " << b2;
        if (ok) {
          ++accepted;
          ASSERT_EQ(recorder.all.size(), 1u);
          uint8_t again[4];
          ASSERT_EQ(Units<UTF8>(again, again + TranscodeDetail::Encode<UTF8>(recorder.all[0], again)), s);
        }
      }
    }
  }
  // Of the 0x10000 values, 0x800 have shorter forms and another 0x800 are surrogates, which leaves
  // 61440.
  EXPECT_EQ(accepted, 0x10000u - 0x800u - 0x800u); // three-byte scalar values
}

TEST(Transcode, FourByteBoundaries) {
  struct Case {
    Units<UTF8> bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {Bytes({0xF0, 0x90, 0x80, 0x80}), true},  {Bytes({0xF0, 0x8F, 0x80, 0x80}), false},
      {Bytes({0xF1, 0x80, 0x80, 0x80}), true},  {Bytes({0xF3, 0xBF, 0xBF, 0xBF}), true},
      {Bytes({0xF4, 0x8F, 0xBF, 0xBF}), true},  {Bytes({0xF4, 0x90, 0x80, 0x80}), false},
      {Bytes({0xF1, 0x80, 0xC0, 0x80}), false}, {Bytes({0xF7, 0xBF, 0xBF, 0xBF}), false},
  };
  for (const auto& c : cases) {
    if (c.valid)
      EXPECT_NO_THROW(Utf8To16(c.bytes));
    else
      EXPECT_THROW(Utf8To16(c.bytes), InvalidTextEncoding);
  }
}

TEST(Transcode, MalformedUtf16AndUtf32Throw) {
  for (const auto& c : {U16({0xD800, 0x0041}), U16({0xDC00, 0xD800}), U16({0xDC00, 0x41}), U16({0xD800}),
                        U16({0x41, 0xDBFF}), U16({0xD800, 0xD800})}) {
    EXPECT_THROW(Utf16To8(c), InvalidTextEncoding);
    EXPECT_THROW(Utf16To32(c), InvalidTextEncoding);
  }
  for (const auto& c :
       {U32({0xD800}), U32({0xDFFF}), U32({0x110000}), U32({0xFFFFFFFF}), U32({0x41, 0x1FFFFF})}) {
    EXPECT_THROW(Utf32To8(c), InvalidTextEncoding);
    EXPECT_THROW(Utf32To16(c), InvalidTextEncoding);
  }
}

TEST(Transcode, AsciiAndLatin1) {
  Units<UTF8> ascii = Bytes({0x00, 0x41, 0x7F});
  EXPECT_EQ(AsciiTo8(ascii), ascii);
  EXPECT_THROW(AsciiTo8(Bytes({0x41, 0x80})), InvalidTextEncoding);

  Stream<UTF8, Latin1> latin1;
  // Latin-1 bytes are code points in themselves, so no input is malformed: E9 is U+00E9 and
  // becomes C3 A9, and FF becomes C3 BF.
  latin1.Receive(Bytes({0xE9, 0x41, 0xFF, 0x00}));
  latin1.transcoder.ReceiveEnd();
  EXPECT_EQ(latin1.recorder.all, Bytes({0xC3, 0xA9, 0x41, 0xC3, 0xBF, 0x00}));
  EXPECT_EQ(latin1.recorder.ends, 1);
}

TEST(Transcode, Utf32CopyIsUnchecked) {
  // A surrogate and a value past the code space come through as they are, so a copy within UTF-32
  // is no proof that the text is valid.
  const Units<UTF32> values = U32({0xD800, 0x110000, 0x41});
  EXPECT_EQ(Utf32Copy(values), values);
}

TEST(StreamTranscoder, SequenceSplitAcrossReceives) {
  Stream<UTF16, UTF8> s;
  EXPECT_EQ(s.recorder.starts, 1);
  s.Receive(Bytes({0xC3}));
  EXPECT_TRUE(s.recorder.runs.empty());
  EXPECT_EQ(s.transcoder.PendingCount(), 1u);
  s.Receive(Bytes({})); // leaves the carried byte in place
  EXPECT_TRUE(s.recorder.runs.empty());
  s.Receive(Bytes({0xA9}));
  ASSERT_EQ(s.recorder.runs.size(), 1u);
  EXPECT_EQ(s.recorder.runs[0], U16({0xE9}));
  s.transcoder.ReceiveEnd();
  EXPECT_EQ(s.recorder.ends, 1);
}

TEST(StreamTranscoder, FourBytesOneAtATime) {
  Stream<UTF16, UTF8> to16;
  Stream<UTF32, UTF8> to32;
  for (unsigned b : {0xF0u, 0x9Fu, 0x98u, 0x80u}) {
    to16.Receive(Bytes({b}));
    to32.Receive(Bytes({b}));
  }
  EXPECT_EQ(to16.recorder.runs, std::vector<Units<UTF16>>({U16({0xD83D, 0xDE00})}));
  EXPECT_EQ(to32.recorder.runs, std::vector<Units<UTF32>>({U32({0x1F600})}));
}

TEST(StreamTranscoder, UnfinishedSequenceAtTheEndThrows) {
  Stream<UTF16, UTF8> s;
  s.Receive(Bytes({0x41, 0xC3}));
  EXPECT_EQ(s.recorder.all, U16({0x41}));
  EXPECT_THROW(s.transcoder.ReceiveEnd(), InvalidTextEncoding);
  // The target does not get its ReceiveEnd when the stream ends badly, although it has already
  // received the A. A receiver must not take units it has seen as a sign that the text was
  // complete.
  EXPECT_EQ(s.recorder.ends, 0);
  EXPECT_EQ(s.transcoder.PendingCount(), 1u);

  Stream<UTF8, UTF16> lowAtEnd;
  // A low surrogate in last place is carried like a high one, so the failure shows at ReceiveEnd
  // and not in this call.
  lowAtEnd.Receive(U16({0x41, 0xDC00}));
  EXPECT_EQ(lowAtEnd.transcoder.PendingCount(), 1u);
  EXPECT_THROW(lowAtEnd.transcoder.ReceiveEnd(), InvalidTextEncoding);

  // A valid prefix of a longer form is carried, an invalid one is not.
  Stream<UTF32, UTF8> prefix;
  // F4 8F BF can still become U+10FFFF, so all three bytes wait for the next run. F4 90 in the
  // last case can lead to no valid character and is refused at once, without waiting for more
  // input.
  prefix.Receive(Bytes({0xF4, 0x8F, 0xBF}));
  EXPECT_EQ(prefix.transcoder.PendingCount(), 3u);
  EXPECT_THROW(prefix.Receive(Bytes({0x41})), InvalidTextEncoding);
  Stream<UTF32, UTF8> bad;
  EXPECT_THROW(bad.Receive(Bytes({0xF4, 0x90})), InvalidTextEncoding);
}

TEST(StreamTranscoder, SurrogatePairSplitAcrossReceives) {
  Stream<UTF8, UTF16> s;
  s.Receive(U16({0x41, 0xD83D}));
  s.Receive(U16({0xDE00}));
  s.transcoder.ReceiveEnd();
  EXPECT_EQ(s.recorder.all, Bytes({0x41, 0xF0, 0x9F, 0x98, 0x80}));
}

TEST(StreamTranscoder, ThrowDropsTheUnitsStagedInThatCall) {
  Stream<UTF16, UTF8> s;
  s.Receive(Bytes({0x61, 0x62}));
  ASSERT_EQ(s.recorder.runs.size(), 1u);
  s.Receive(Bytes({0xE2, 0x82}));
  // AC completes the carried E2 82, and c and d follow it into the stage; then C0 is refused. The
  // three converted characters are dropped with the call, and so are the carried bytes. What
  // earlier calls delivered stays with the target.
  EXPECT_THROW(s.Receive(Bytes({0xAC, 0x63, 0x64, 0xC0, 0x80})), InvalidTextEncoding);
  EXPECT_EQ(s.recorder.runs.size(), 1u); // nothing of the failing call was passed on
  EXPECT_EQ(s.transcoder.PendingCount(), 0u);

  // Start recovers the converter.
  s.Receive(Bytes({0xC3}));
  s.transcoder.Start(UTF8());
  EXPECT_EQ(s.transcoder.PendingCount(), 0u);
  s.Receive(Bytes({0x7A}));
  EXPECT_NO_THROW(s.transcoder.ReceiveEnd());
  EXPECT_EQ(s.recorder.runs.back(), U16({0x7A}));
}

TEST(StreamTranscoder, StagingRunSizes) {
  Stream<UTF16, UTF8> to16;
  to16.Receive(Units<UTF8>(5000, 'a'));
  // A run ends as soon as the longest character might not fit. The sizes match a stage of 2048
  // units, left at 2047 because a pair needs two, and one of 4096 bytes, left at 4093 because a
  // character may need four. The remainders are 5000 - 4094 = 906 and 5000 - 4093 = 907.
  ASSERT_EQ(to16.recorder.runs.size(), 3u);
  EXPECT_EQ(to16.recorder.runs[0].size(), 2047u);
  EXPECT_EQ(to16.recorder.runs[1].size(), 2047u);
  EXPECT_EQ(to16.recorder.runs[2].size(), 906u);

  Stream<UTF8, UTF32> to8;
  to8.Receive(Units<UTF32>(5000, 'a'));
  ASSERT_EQ(to8.recorder.runs.size(), 2u);
  EXPECT_EQ(to8.recorder.runs[0].size(), 4093u);
  EXPECT_EQ(to8.recorder.runs[1].size(), 907u);

  // Four-byte characters never straddle two runs.
  Stream<UTF8, UTF32> wide;
  // 1024 characters of 4 bytes fill a run exactly; the other 976 make 3904 bytes.
  wide.Receive(Units<UTF32>(2000, 0x1F600));
  ASSERT_EQ(wide.recorder.runs.size(), 2u);
  EXPECT_EQ(wide.recorder.runs[0].size(), 4096u);
  EXPECT_EQ(wide.recorder.runs[1].size(), 3904u);
}

TEST(Transcode, RoundTripOfEveryScalarValue) {
  Units<UTF32> all;
  // Surrogates are left out because they are not characters and the checked conversions would
  // throw on them.
  for (uint32_t c = 0; c <= 0x10FFFF; ++c)
    if (c < 0xD800 || c > 0xDFFF)
      all.push_back(c);
  AutoUString<UTF8> utf8 = Transcode<UTF8, UTF32>(View<UTF32>(all));
  AutoUString<UTF16> utf16 = Transcode<UTF16, UTF8>(utf8); // the AutoUString overloads
  const Units<UTF32> via16 = UnitsOf(Transcode<UTF32, UTF16>(utf16));
  const Units<UTF32> via8 = UnitsOf(Transcode<UTF32, UTF8>(utf8));
  const Units<UTF8> back8 = UnitsOf(Transcode<UTF8, UTF16>(utf16));
  EXPECT_EQ(via16, all);
  EXPECT_EQ(via8, all);
  EXPECT_EQ(back8, UnitsOf(utf8));
}

// ICU as the oracle: the converted units, or nothing when ICU refuses the input as ill-formed.
std::optional<Units<UTF16>> IcuUtf8To16(const Units<UTF8>& u) {
  // A UTF-8 byte gives at most one UTF-16 unit, so this always has room, with one more for the
  // terminator ICU writes. The vector is cut to the reported length afterwards.
  Units<UTF16> out(u.size() + 1);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), int32_t(out.size()), &length,
                reinterpret_cast<const char*>(u.data()), int32_t(u.size()), &status);
  if (U_FAILURE(status))
    return std::nullopt;
  out.resize(std::size_t(length));
  return out;
}
std::optional<Units<UTF8>> IcuUtf16To8(const Units<UTF16>& u) {
  // Three bytes for a unit is the worst case: a surrogate pair takes four bytes, but for two
  // units.
  std::vector<char> out(3 * u.size() + 1);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), int32_t(out.size()), &length, reinterpret_cast<const UChar*>(u.data()),
              int32_t(u.size()), &status);
  if (U_FAILURE(status))
    return std::nullopt;
  return Units<UTF8>(out.begin(), out.begin() + length);
}

template <class To, class From>
std::optional<Units<To>> Whole(const Units<From>& u) {
  // Refusal becomes an empty optional, so that one comparison with ICU covers both the converted
  // units and the decision to reject.
  try {
    return UnitsOf(Transcode<To, From>(View<From>(u)));
  } catch (const InvalidTextEncoding&) {
    return std::nullopt;
  }
}
template <class To, class From>
std::optional<Units<To>> Streamed(const Units<From>& u) {
  Recorder<To> recorder;
  StreamTranscoder<To, From> transcoder(&recorder);
  try {
    transcoder.Start(From());
    transcoder.Receive(ConstArrayOf<UnitOf<From>>(u.data(), u.data() + u.size()));
    transcoder.ReceiveEnd();
    // The recorder may hold units when a later byte is refused; the catch below gives them up, so
    // a partial conversion does not count as a result.
    return recorder.all;
  } catch (const InvalidTextEncoding&) {
    return std::nullopt;
  }
}

bool ClassifierAccepts(const Units<UTF8>& u) {
  const uint8_t* p = u.data();
  const uint8_t* const end = p + u.size();
  while (p != end) {
    const std::size_t n = Utf8Classifier::WellFormedLength(p, end);
    // A length of 0 marks a malformed sequence. It has to end the loop, since adding 0 to p would
    // repeat the same step for ever. Empty input skips the loop and is accepted.
    if (n == 0)
      return false;
    p += n;
  }
  return true;
}

// The text alone, and inside ASCII runs long enough for the whole-string block copies: the prefix length
// moves the text to every offset within a 16-unit block.
template <class Unit>
std::vector<std::vector<Unit>> Placements(const std::vector<Unit>& text, std::size_t index) {
  // The prefix goes through 16 to 32 units as the index rises: index 5 gives 21, which puts the
  // text five units into the second block. The 18 units behind it leave room for a whole block
  // after the text.
  std::vector<Unit> inside(16 + index % 17, Unit('a'));
  inside.insert(inside.end(), text.begin(), text.end());
  inside.insert(inside.end(), 18, Unit('z'));
  return {text, inside};
}

// Whole strings take their own path, not the streaming converter's: both must give what ICU gives, and the
// shared classifier must accept the same bytes.
TEST(Transcode, Utf8AgreesWithIcuWholeAndStreamed) {
  std::vector<Units<UTF8>> texts;
  for (unsigned b0 = 0; b0 < 256; ++b0) {
    texts.push_back(Bytes({b0}));
    for (unsigned b1 = 0; b1 < 256; ++b1)
      texts.push_back(Bytes({b0, b1}));
  }
  // The second byte of a character has limits that depend on the first, such as 90 after F0, 9F
  // after ED or A0 after E0. These values stand on both sides of the limits and stand in for all
  // 256, which would make the sweep far longer.
  const unsigned trails[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (unsigned b0 = 0xE0; b0 <= 0xF7; ++b0)
    for (unsigned b1 = 0; b1 < 256; ++b1)
      for (unsigned b2 : trails) {
        texts.push_back(Bytes({b0, b1, b2}));
        if (b0 >= 0xF0)
          for (unsigned b3 : {0x41u, 0x80u, 0xBFu})
            texts.push_back(Bytes({b0, b1, b2, b3}));
      }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (const Units<UTF8>& t : Placements(texts[i], i)) {
      const std::optional<Units<UTF16>> expected = IcuUtf8To16(t);
      // The extra parentheses keep the comma between the template arguments from splitting the
      // macro's arguments.
      ASSERT_EQ((Whole<UTF16, UTF8>(t)), expected) << ::testing::PrintToString(t);
      ASSERT_EQ((Streamed<UTF16, UTF8>(t)), expected) << ::testing::PrintToString(t);
      ASSERT_EQ(ClassifierAccepts(t), expected.has_value()) << ::testing::PrintToString(t);
    }
  }
}

TEST(Transcode, Utf16AgreesWithIcuWholeAndStreamed) {
  std::vector<Units<UTF16>> texts;
  for (unsigned u = 0; u < 0x10000; ++u)
    texts.push_back(U16({u, 0x41}));
  // After three high surrogates and a low one, the second unit moves by 1 from about 0xD700 to
  // 0xE100, so that the whole surrogate range and its borders are met, and by 61 elsewhere to save
  // time.
  for (unsigned high : {0xD800u, 0xD83Du, 0xDBFFu, 0xDC00u})
    for (unsigned u = 0; u < 0x10000; u += (u >= 0xD700 && u < 0xE100) ? 1 : 61)
      texts.push_back(U16({high, u}));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (const Units<UTF16>& t : Placements(texts[i], i)) {
      const std::optional<Units<UTF8>> expected = IcuUtf16To8(t);
      ASSERT_EQ((Whole<UTF8, UTF16>(t)), expected) << ::testing::PrintToString(t);
      ASSERT_EQ((Streamed<UTF8, UTF16>(t)), expected) << ::testing::PrintToString(t);
    }
  }
}

// Long texts whose ASCII runs end at every offset of a block, with a character of each length between them.
TEST(Transcode, LongMixedTextRoundTrips) {
  const Units<UTF8> characters[] = {Bytes({0xC3, 0xA9}), Bytes({0xE6, 0x97, 0xA5}),
                                    Bytes({0xF0, 0x9F, 0x98, 0x80})};
  Units<UTF8> text;
  // The run length goes from 0 to 69, past four blocks of 16, and the character after it changes
  // with run % 3, so the ASCII copy has to stop and resume at many different places.
  for (unsigned run = 0; run < 70; ++run) {
    text.insert(text.end(), run, static_cast<uint8_t>('a' + run % 26));
    const Units<UTF8>& c = characters[run % 3];
    text.insert(text.end(), c.begin(), c.end());
  }
  const std::optional<Units<UTF16>> expected = IcuUtf8To16(text);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(Utf8To16(text), *expected);
  EXPECT_EQ(Utf16To8(*expected), text);
  // A bad byte anywhere is refused, whichever path meets it.
  for (std::size_t at = 0; at < text.size(); at += 7) {
    Units<UTF8> bad = text;
    // FF does not occur in UTF-8 at all, so the text is malformed wherever the byte lands, inside
    // a run or inside a character.
    bad[at] = 0xFF;
    EXPECT_THROW(Utf8To16(bad), InvalidTextEncoding) << at;
    // A low surrogate put in stands alone, or pairs with a high one and leaves that one's own partner alone.
    Units<UTF16> bad16 = *expected;
    // The remainder keeps the position within the UTF-16 text, which is shorter than the UTF-8 one
    // that at counts through. Inserting a unit, not overwriting one, leaves the number of
    // surrogates odd, so they cannot all be paired.
    bad16.insert(bad16.begin() + std::ptrdiff_t(at % bad16.size()), char16_t(0xDC00));
    EXPECT_THROW(Utf16To8(bad16), InvalidTextEncoding) << at;
  }
}

TEST(Transcode, IanaNamesFollowTheHost) {
  EXPECT_EQ(MakeString(IANAEncodingName<UTF8>(UTF8()).Name()), "UTF-8");
  // The name includes the byte order, and the expected ones are for a little-endian host. UTF-8
  // has no byte order and keeps the same name everywhere.
  EXPECT_EQ(MakeString(IANAEncodingName<UTF16>(UTF16()).Name()), "UTF-16LE");
  EXPECT_EQ(MakeString(IANAEncodingName<UTF32>(UTF32()).Name()), "UTF-32LE");
}

} // namespace
