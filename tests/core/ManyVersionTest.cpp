#include "core/ManyVersion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Checksum.h"
#include "core/VersionChecksum.h"

namespace {

using Parts = std::vector<uint32_t>;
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
  for (const auto& c : cases) {
    EXPECT_EQ(V(c.a) == V(c.b), c.equal);
    EXPECT_EQ(V(c.b) == V(c.a), c.equal);
  }
}

TEST(ManyVersion, WithoutTrailingZeroes) {
  const Parts p = {1, 0, 2, 0, 0};
  const ConstManyVersionRef w = WithoutTrailingZeroes(V(p));
  EXPECT_EQ(w.begin(), p.data());
  EXPECT_EQ(w.Count(), 3u);
  const Parts zeros = {0, 0, 0};
  EXPECT_TRUE(WithoutTrailingZeroes(V(zeros)).IsEmpty());
  EXPECT_TRUE(WithoutTrailingZeroes(ConstManyVersionRef()).IsEmpty());
}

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

TEST(ManyVersion, ValueOfSize128) {
  const ManyVersionOfSize<128u> zero;
  EXPECT_TRUE(WithoutTrailingZeroes(zero).IsEmpty());
  const Parts p = {3, 0, 9};
  ManyVersionOfSize<128u> v(V(p));
  EXPECT_EQ(ConstManyVersionRef(v).Count(), 128u);
  EXPECT_EQ(v[2], 9u);
  EXPECT_EQ(v[3], 0u);
  EXPECT_TRUE(ConstManyVersionRef(v) == V(p));
  EXPECT_TRUE(zero < v);
  EXPECT_FALSE(v < v);
  Parts big(130, 1);
  const ManyVersionOfSize<128u> cut(V(big));
  EXPECT_EQ(cut[127], 1u);
}

uint32_t ChecksumOfBytes(const std::vector<unsigned char>& bytes) {
  ChecksumReceiver r;
  r.Receive(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())));
  return r.Checksum();
}

TEST(VersionChecksum, CRC) {
  EXPECT_EQ(CRC(V({5, 1})), CRC(V({5, 1, 0})));
  EXPECT_EQ(CRC(V({1})), ChecksumOfBytes({1, 0, 0, 0}));
  EXPECT_EQ(CRC(V({0x04030201u, 7})), ChecksumOfBytes({1, 2, 3, 4, 7, 0, 0, 0}));
  EXPECT_EQ(CRC(V({})), 0u);
  EXPECT_EQ(CRC(V({0, 0})), 0u);
  EXPECT_NE(CRC(V({5, 1})), CRC(V({1, 5})));
}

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

} // namespace
