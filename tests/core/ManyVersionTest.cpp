/*
 * Checks versions made of many 32-bit parts: equality, ordering, domination, part-wise maximum and
 * minimum, checksums, and conversion to and from text. The rule behind all of it is that a missing
 * part reads as zero, so trailing zeros never change an answer. Test data lives in vectors and is
 * passed as views, while computed versions come back as values of 128 parts. Tables cover the edge
 * cases, and exhaustive or generated inputs back them up.
 */
#include "core/ManyVersion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/Checksum.h"
#include "core/VersionChecksum.h"

namespace {

using Parts = std::vector<uint32_t>;
// Returns a view into the vector's own storage, so the vector must outlive it. A temporary in a
// call such as V({5, 1}) lasts until the end of the full expression, which is long enough for the
// checks here.
ConstManyVersionRef V(const Parts& p) {
  return ConstManyVersionRef(p.data(), p.data() + p.size());
}

TEST(ManyVersion, EqualityReadsMissingPartsAsZero) {
  struct {
    Parts a, b;
    bool equal;
  } cases[] = {
      {{}, {}, true},          {{0, 0}, {}, true},           {{1, 2}, {1, 2, 0, 0}, true},
      {{1, 2}, {1, 2}, true},  {{1, 2}, {1, 3}, false},      {{1, 2}, {1, 2, 0, 1}, false},
      {{1}, {}, false},        {{0, 0, 7}, {0, 0, 7}, true}, {{4294967295u}, {4294967295u, 0}, true},
      {{2, 0}, {0, 2}, false},
  };
  // Both directions are checked, since equality has to be symmetric even when the two sides differ
  // in length.
  for (const auto& c : cases) {
    EXPECT_EQ(V(c.a) == V(c.b), c.equal);
    EXPECT_EQ(V(c.b) == V(c.a), c.equal);
  }
}

TEST(ManyVersion, WithoutTrailingZeroes) {
  const Parts p = {1, 0, 2, 0, 0};
  // The result is a shorter view of the same storage: it begins at the same address and ends after
  // the 2. The zero between 1 and 2 stays, because it holds a position.
  const ConstManyVersionRef w = WithoutTrailingZeroes(V(p));
  EXPECT_EQ(w.begin(), p.data());
  EXPECT_EQ(w.Count(), 3u);
  const Parts zeros = {0, 0, 0};
  EXPECT_TRUE(WithoutTrailingZeroes(V(zeros)).IsEmpty());
  EXPECT_TRUE(WithoutTrailingZeroes(ConstManyVersionRef()).IsEmpty());
}

// The first differing part decides, whatever follows it: {0, 5} is below {1}. A missing part
// compares as zero, so {1, 2} is below {1, 2, 1} but not below {1, 2, 0}.
TEST(ManyVersion, OrderIsLexicographicWithMissingPartsZero) {
  struct {
    Parts a, b;
    bool less;
  } cases[] = {
      {{}, {}, false},           {{1}, {2}, true},          {{2}, {1}, false},   {{1, 2}, {1, 2, 0}, false},
      {{1, 2}, {1, 2, 1}, true}, {{1, 2, 1}, {1, 3}, true}, {{0, 5}, {1}, true}, {{1}, {0, 5}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(V(c.a) < V(c.b), c.less) << c.a.size() << " " << c.b.size();
}

// One version dominates another when no part of it is smaller, and two conflict when neither
// dominates. {1, 5} and {2, 0} conflict, as 1 < 2 but 5 > 0. Equal versions dominate each other,
// but not strictly.
TEST(ManyVersion, DominationAndConflict) {
  struct {
    Parts a, b;
    bool aDominates, bDominates, aStrictly, conflict;
  } cases[] = {
      {{1, 5}, {2, 0}, false, false, false, true},
      {{2, 5}, {2, 4}, true, false, true, false},
      {{2, 5}, {2, 5}, true, true, false, false},
      {{1, 2}, {1, 2, 0, 0}, true, true, false, false},
      {{1, 2, 0}, {1, 2}, true, true, false, false},
      {{}, {}, true, true, false, false},
      {{0, 0, 1}, {}, true, false, true, false},
      {{1}, {1, 5}, false, true, false, false},
      {{0, 5}, {1}, false, false, false, true},
      {{4294967295u}, {4294967294u, 1}, false, false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dominates(V(c.a), V(c.b)), c.aDominates) << c.a.size() << " " << c.b.size();
    EXPECT_EQ(Dominates(V(c.b), V(c.a)), c.bDominates) << c.a.size() << " " << c.b.size();
    EXPECT_EQ(StrictlyDominates(V(c.a), V(c.b)), c.aStrictly) << c.a.size() << " " << c.b.size();
    EXPECT_EQ(Conflicts(V(c.a), V(c.b)), c.conflict) << c.a.size() << " " << c.b.size();
    // Conflict has no direction, so swapping the sides must give the same answer.
    EXPECT_EQ(Conflicts(V(c.b), V(c.a)), c.conflict) << c.a.size() << " " << c.b.size();
  }
}

TEST(ManyVersion, SupAndInfArePartWise) {
  const Parts a = {1, 5};
  const Parts b = {2, 0};
  // The maximum may match neither input: {1, 5} and {2, 0} give {2, 5}. The result has 128 parts,
  // and comparing it with a two-part view works because the rest are zero.
  EXPECT_TRUE(ConstManyVersionRef(Sup(V(a), V(b))) == V(Parts{2, 5}));
  EXPECT_TRUE(ConstManyVersionRef(Inf(V(a), V(b))) == V(Parts{1, 0}));
  // Parts beyond the shorter view: kept by the maximum, zero in the minimum.
  const Parts longer = {0, 7, 3};
  EXPECT_TRUE(ConstManyVersionRef(Sup(V(a), V(longer))) == V(Parts{1, 7, 3}));
  EXPECT_TRUE(ConstManyVersionRef(Inf(V(a), V(longer))) == V(Parts{0, 5}));
  EXPECT_TRUE(ConstManyVersionRef(Sup(ManyVersionZero(), ManyVersionZero())) == ManyVersionZero());
  // Nothing is written beyond the 128th part.
  const Parts big(140, 9);
  const ManyVersionOfSize<128u> sup = Sup(V(big), V(a));
  EXPECT_EQ(sup[0], 9u);
  EXPECT_EQ(sup[127], 9u);
}

// Every pair of short versions against the definitions read on three padded parts, and the same answers
// when trailing zero parts are added to either side.
TEST(ManyVersion, RelationsMatchThePartWiseDefinitionsForAllSmallVersions) {
  // Builds the versions of zero to three parts with values 0 to 2: 1 + 3 + 9 + 27 = 40 versions,
  // hence 1600 ordered pairs.
  std::vector<Parts> all = {{}};
  for (std::size_t length = 1; length <= 3; ++length) {
    // New versions are gathered apart, because inserting into the list while iterating over it
    // would invalidate the loop's iterators.
    std::vector<Parts> next;
    for (const Parts& p : all)
      if (p.size() == length - 1)
        for (uint32_t x : {0u, 1u, 2u}) {
          Parts q = p;
          q.push_back(x);
          next.push_back(q);
        }
    all.insert(all.end(), next.begin(), next.end());
  }
  auto padded = [](Parts p) {
    p.resize(3, 0);
    return p;
  };
  for (const Parts& a : all)
    for (const Parts& b : all) {
      const Parts pa = padded(a);
      const Parts pb = padded(b);
      // Both start true and can only turn false, so two versions equal in all parts end with both
      // true: mutual domination without conflict.
      bool ge = true;
      bool le = true;
      Parts max(3), min(3);
      for (std::size_t i = 0; i < 3; ++i) {
        ge = ge && pa[i] >= pb[i];
        le = le && pa[i] <= pb[i];
        max[i] = std::max(pa[i], pb[i]);
        min[i] = std::min(pa[i], pb[i]);
      }
      Parts longA = a;
      // Two more zeros make a version of up to five parts that must behave exactly like the
      // original.
      longA.insert(longA.end(), {0, 0});
      for (const Parts* x : {&a, static_cast<const Parts*>(&longA)}) {
        EXPECT_EQ(Dominates(V(*x), V(b)), ge);
        EXPECT_EQ(StrictlyDominates(V(*x), V(b)), ge && pa != pb);
        EXPECT_EQ(Conflicts(V(*x), V(b)), !ge && !le);
        EXPECT_TRUE(ConstManyVersionRef(Sup(V(*x), V(b))) == V(max));
        EXPECT_TRUE(ConstManyVersionRef(Inf(V(*x), V(b))) == V(min));
      }
    }
}

TEST(ManyVersion, ValueOfSize128) {
  const ManyVersionOfSize<128u> zero;
  EXPECT_TRUE(WithoutTrailingZeroes(zero).IsEmpty());
  const Parts p = {3, 0, 9};
  ManyVersionOfSize<128u> v(V(p));
  // The size is fixed, so the view counts 128 parts even though three were given. The parts after
  // those are zero.
  EXPECT_EQ(ConstManyVersionRef(v).Count(), 128u);
  EXPECT_EQ(v[2], 9u);
  EXPECT_EQ(v[3], 0u);
  EXPECT_TRUE(ConstManyVersionRef(v) == V(p));
  EXPECT_TRUE(zero < v);
  EXPECT_FALSE(v < v);
  Parts big(130, 1);
  // Of 130 parts the first 128 are kept, and index 127 is the last valid one.
  const ManyVersionOfSize<128u> cut(V(big));
  EXPECT_EQ(cut[127], 1u);
}

// Gives the reference value for the test below by sending the bytes straight through the checksum
// receiver.
uint32_t ChecksumOfBytes(const std::vector<unsigned char>& bytes) {
  ChecksumReceiver r;
  r.Receive(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())));
  return r.Checksum();
}

TEST(VersionChecksum, CRC) {
  EXPECT_EQ(CRC(V({5, 1})), CRC(V({5, 1, 0})));
  // Each part enters the checksum as four bytes, lowest first: 0x04030201 becomes 1, 2, 3, 4.
  // Trailing zero parts are left out, so equal versions have equal checksums, and an all-zero
  // version gives the 0 of an empty one.
  EXPECT_EQ(CRC(V({1})), ChecksumOfBytes({1, 0, 0, 0}));
  EXPECT_EQ(CRC(V({0x04030201u, 7})), ChecksumOfBytes({1, 2, 3, 4, 7, 0, 0, 0}));
  EXPECT_EQ(CRC(V({})), 0u);
  EXPECT_EQ(CRC(V({0, 0})), 0u);
  EXPECT_NE(CRC(V({5, 1})), CRC(V({1, 5})));
}

// The many-part versions decide as soon as either has a non-zero part: 7 and 8 count as the same
// when both have {1, 2}. If both are zero or empty, the single numbers are compared, so 7 with {0,
// 0} differs from 8 with {0}.
TEST(VersionChecksum, SameVersions) {
  struct {
    uint32_t a;
    Parts manyA;
    uint32_t b;
    Parts manyB;
    bool same;
  } cases[] = {
      {7, {}, 7, {}, true},     {7, {}, 8, {}, false},      {7, {1, 2}, 8, {1, 2, 0}, true},
      {7, {}, 7, {1}, false},   {7, {1}, 7, {}, false},     {7, {1, 2}, 7, {1, 3}, false},
      {7, {0, 0}, 7, {}, true}, {7, {0, 0}, 8, {0}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SameVersions(c.a, V(c.manyA), c.b, V(c.manyB)), c.same)
        << c.a << " " << c.manyA.size() << " " << c.b << " " << c.manyB.size();
}

std::string Text(ConstManyVersionRef v) {
  const USAsciiStringOfCapacity<1407u> t = ManyVersionToText(v);
  return std::string(t.CString(), t.Length());
}

// Trims the trailing zeros so that the expected lists can stay short. The parts are copied out
// because the trimmed view points into the local value.
Parts PartsOf(const std::string& text) {
  const ManyVersionOfSize<128u> v =
      TextToManyVersion(ConstData(text.data(), static_cast<uint32_t>(text.size())));
  const ConstManyVersionRef trimmed = WithoutTrailingZeroes(v);
  return Parts(trimmed.begin(), trimmed.end());
}

TEST(ManyVersion, TextJoinsThePartsWithCommas) {
  EXPECT_EQ(Text(V({})), "");
  EXPECT_EQ(Text(V({0, 0})), "");
  EXPECT_EQ(Text(V({1, 2, 0, 0})), "1,2");
  EXPECT_EQ(Text(V({0, 7, 0, 4294967295u})), "0,7,0,4294967295");
  // The longest possible text: 128 parts of ten digits plus 127 commas make 1407 characters,
  // exactly the capacity used in Text.
  const Parts largest(128, 4294967295u);
  EXPECT_EQ(Text(V(largest)).size(), 1407u);
}

// Commas, spaces, tabs and line ends separate numbers, and a run of them counts as one. Any other
// byte ends the reading but keeps what was read: "1,2x,3" gives {1, 2}. A number keeps its low 32
// bits, so 4294967297 gives 1. Numbers past 64 bits stay at the 64-bit maximum, whose low half is
// 4294967295.
TEST(ManyVersion, TextIsReadLeniently) {
  const struct {
    const char* text;
    Parts parts;
  } cases[] = {
      {"", {}},
      {"0", {}},
      {" 1 , 2 ", {1, 2}},
      {",,1,,2,", {1, 2}},
      {"1 2", {1, 2}},
      {"1\t2\r\n3", {1, 2, 3}},
      {"1.2.3", {1}},
      {"a1,2", {}},
      {"-1", {}},
      {".1", {}},
      {"1,2x,3", {1, 2}},
      {"007", {7}},
      {"4294967296,3", {0, 3}},
      {"4294967297,1", {1, 1}},
      {"18446744073709551615", {4294967295u}},
      {"18446744073709551616", {4294967295u}},
      {"99999999999999999999999,5", {4294967295u, 5}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PartsOf(c.text), c.parts) << c.text;
  std::string many;
  // Parts 129 and 130 find no room and are dropped without an error.
  for (int i = 1; i <= 130; ++i)
    many += std::to_string(i) + ",";
  const Parts first128 = PartsOf(many);
  ASSERT_EQ(first128.size(), 128u);
  EXPECT_EQ(first128.back(), 128u);
}

TEST(ManyVersion, TextReadInPiecesGivesTheWholeTextsVersion) {
  const std::string text = " 12,345 6789012345678901234567,8x9";
  const Parts whole = PartsOf(text);
  ManyVersionMaker maker;
  // The cut runs over each position, both ends included, so one piece may be empty and a number
  // may be split between its digits. The same maker serves all rounds, so nothing may carry over
  // from the previous one.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    ManyVersionOfSize<128u> v;
    v[100] = 5; // parts past the text are cleared
    DataReceiver& r = maker(v);
    r.Start();
    r.Receive(ConstData(text.data(), static_cast<uint32_t>(cut)));
    r.Receive(ConstData(text.data() + cut, static_cast<uint32_t>(text.size() - cut)));
    r.ReceiveEnd();
    const ConstManyVersionRef trimmed = WithoutTrailingZeroes(v);
    EXPECT_EQ(Parts(trimmed.begin(), trimmed.end()), whole) << cut;
  }
  EXPECT_EQ(whole, (Parts{12, 345, 4294967295u, 8}));
}

TEST(ManyVersion, TextReadsBackAsTheSameVersion) {
  uint32_t seed = 12345;
  for (int round = 0; round < 200; ++round) {
    Parts parts;
    const int n = static_cast<int>(seed % 129);
    for (int i = 0; i < n; ++i) {
      // Unsigned arithmetic wraps, which gives the same sequence on every run. Values divisible by
      // three become zero, so zeros turn up inside and at the end of versions.
      seed = seed * 1103515245u + 12345u;
      parts.push_back(seed % 3 == 0 ? 0 : seed);
    }
    // The temporary string lives until the end of this statement, so its bytes are still there
    // while they are read.
    const ManyVersionOfSize<128u> back =
        TextToManyVersion(ConstData(Text(V(parts)).data(), static_cast<uint32_t>(Text(V(parts)).size())));
    EXPECT_TRUE(ConstManyVersionRef(back) == V(parts)) << Text(V(parts));
  }
}

} // namespace
