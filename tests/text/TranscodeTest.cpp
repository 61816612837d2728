#include "text/Transcode.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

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
Units<UTF32> U32(std::initializer_list<unsigned> b) { return Units<UTF32>(b.begin(), b.end()); }

Units<UTF16> Utf8To16(const Units<UTF8>& u) { return UnitsOf(Transcode<UTF16, UTF8>(View<UTF8>(u))); }
Units<UTF32> Utf8To32(const Units<UTF8>& u) { return UnitsOf(Transcode<UTF32, UTF8>(View<UTF8>(u))); }
Units<UTF8> Utf16To8(const Units<UTF16>& u) { return UnitsOf(Transcode<UTF8, UTF16>(View<UTF16>(u))); }
Units<UTF32> Utf16To32(const Units<UTF16>& u) { return UnitsOf(Transcode<UTF32, UTF16>(View<UTF16>(u))); }
Units<UTF8> Utf32To8(const Units<UTF32>& u) { return UnitsOf(Transcode<UTF8, UTF32>(View<UTF32>(u))); }
Units<UTF16> Utf32To16(const Units<UTF32>& u) { return UnitsOf(Transcode<UTF16, UTF32>(View<UTF32>(u))); }
Units<UTF32> Utf32Copy(const Units<UTF32>& u) { return UnitsOf(Transcode<UTF32, UTF32>(View<UTF32>(u))); }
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
  std::vector<Units<E>> runs;
  Units<E> all;
};

template <class To, class From>
struct Stream {
  Stream() : transcoder(&recorder) { transcoder.Start(From()); }
  void Receive(const Units<From>& u) { transcoder.Receive(ConstArrayOf<UnitOf<From>>(u.data(), u.data() + u.size())); }
  Recorder<To> recorder;
  StreamTranscoder<To, From> transcoder;
};

TEST(Transcode, WholeStringConversions) {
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
  EXPECT_EQ(Utf32To16(U32({0x10FFFF})), U16({0xDBFF, 0xDFFF}));
  EXPECT_EQ(Utf8To32(Bytes({0xF4, 0x8F, 0xBF, 0xBF})), U32({0x10FFFF}));
  EXPECT_EQ(Utf16To8(U16({0xD83D, 0xDE00})), Bytes({0xF0, 0x9F, 0x98, 0x80}));
  // The last values of each length, and the first of the next.
  EXPECT_EQ(Utf8To32(
                Bytes({0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xED, 0x9F, 0xBF, 0xEE, 0x80, 0x80, 0xEF, 0xBF,
                       0xBF, 0xF0, 0x90, 0x80, 0x80})),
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
  const std::vector<Units<UTF8>> cases = {
      Bytes({0xC0, 0x80}),             Bytes({0xC1, 0xBF}),             Bytes({0xE0, 0x80, 0x80}),
      Bytes({0xE0, 0x9F, 0xBF}),       Bytes({0xF0, 0x80, 0x80, 0x80}), Bytes({0xF0, 0x8F, 0xBF, 0xBF}),
      Bytes({0xED, 0xA0, 0x80}),       Bytes({0xED, 0xBF, 0xBF}),       Bytes({0xF4, 0x90, 0x80, 0x80}),
      Bytes({0xF5, 0x80, 0x80, 0x80}), Bytes({0xFF}),                   Bytes({0xFE}),
      Bytes({0x80, 0x41}),             Bytes({0x80, 0x41, 0x42, 0x43}), Bytes({0xBF}),
      Bytes({0xC3, 0x41}),             Bytes({0xE2, 0x82, 0x41}),       Bytes({0xF0, 0x9F, 0x98, 0x41}),
      Bytes({0xC3, 0xA9, 0xA9}),       Bytes({0x41, 0xC3}),             Bytes({0xE2, 0x82}),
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
    transcoder.Start(UTF8());
    try {
      transcoder.Receive(ConstArrayOf<uint8_t>(s.data(), s.data() + s.size()));
      transcoder.ReceiveEnd();
      return true;
    } catch (const InvalidTextEncoding&) {
      return false;
    }
  };
  size_t accepted = 0;
  for (unsigned b0 = 0; b0 < 256; ++b0) {
    for (unsigned b1 = 0; b1 < 256; ++b1) {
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
  for (const auto& c : {U32({0xD800}), U32({0xDFFF}), U32({0x110000}), U32({0xFFFFFFFF}), U32({0x41, 0x1FFFFF})}) {
    EXPECT_THROW(Utf32To8(c), InvalidTextEncoding);
    EXPECT_THROW(Utf32To16(c), InvalidTextEncoding);
  }
}

TEST(Transcode, AsciiAndLatin1) {
  Units<UTF8> ascii = Bytes({0x00, 0x41, 0x7F});
  EXPECT_EQ(AsciiTo8(ascii), ascii);
  EXPECT_THROW(AsciiTo8(Bytes({0x41, 0x80})), InvalidTextEncoding);

  Stream<UTF8, Latin1> latin1;
  latin1.Receive(Bytes({0xE9, 0x41, 0xFF, 0x00}));
  latin1.transcoder.ReceiveEnd();
  EXPECT_EQ(latin1.recorder.all, Bytes({0xC3, 0xA9, 0x41, 0xC3, 0xBF, 0x00}));
  EXPECT_EQ(latin1.recorder.ends, 1);
}

TEST(Transcode, Utf32CopyIsUnchecked) {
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
  EXPECT_EQ(s.recorder.ends, 0);
  EXPECT_EQ(s.transcoder.PendingCount(), 1u);

  Stream<UTF8, UTF16> lowAtEnd;
  lowAtEnd.Receive(U16({0x41, 0xDC00}));
  EXPECT_EQ(lowAtEnd.transcoder.PendingCount(), 1u);
  EXPECT_THROW(lowAtEnd.transcoder.ReceiveEnd(), InvalidTextEncoding);

  // A valid prefix of a longer form is carried, an invalid one is not.
  Stream<UTF32, UTF8> prefix;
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
  wide.Receive(Units<UTF32>(2000, 0x1F600));
  ASSERT_EQ(wide.recorder.runs.size(), 2u);
  EXPECT_EQ(wide.recorder.runs[0].size(), 4096u);
  EXPECT_EQ(wide.recorder.runs[1].size(), 3904u);
}

TEST(Transcode, RoundTripOfEveryScalarValue) {
  Units<UTF32> all;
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

TEST(Transcode, IanaNamesFollowTheHost) {
  EXPECT_EQ(MakeString(IANAEncodingName<UTF8>(UTF8()).Name()), "UTF-8");
  EXPECT_EQ(MakeString(IANAEncodingName<UTF16>(UTF16()).Name()), "UTF-16LE");
  EXPECT_EQ(MakeString(IANAEncodingName<UTF32>(UTF32()).Name()), "UTF-32LE");
}

} // namespace
