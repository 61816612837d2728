#include "trust/MastheadOperatorSet.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Str(const UStringRef<UTF8>& s) {
  return std::string(reinterpret_cast<const char*>(s.begin()), s.SizeInUnits());
}

UStringRef<UTF8> Ref(const std::string& s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

TEST(MastheadOperatorSetTest, FirstLineMustBeTheVersionMarker) {
  const std::pair<std::string, bool> cases[] = {
      {"VERSION=2\r\n:seq=1:cn=a:type=t:dbname=d:actions=Enable:\n", true},
      {"version=2 \n:seq=1:cn=a:type=t:dbname=d:actions=Enable:\n", false},
      {"version=2\n", false},
      {"version=3\n:seq=1:cn=a:type=t:dbname=d:actions=Enable:\n", false},
      {"version=2\nxy", true}};
  for (const auto& [text, read] : cases) {
    MastheadOperatorSet set;
    set.AddMastheadOperator(9, U8("old"), U8("t"), U8("d"), true, false);
    EXPECT_EQ(set.LoadMastheadOperatorSet(Ref(text), true), read) << text;
    EXPECT_EQ(set.Count(), read && text.size() > 20 ? 1u : 0u) << text;
  }
  MastheadOperatorSet set;
  ASSERT_TRUE(
      set.LoadMastheadOperatorSet(Ref("VERSION=2\r\n:seq=1:cn=a:type=t:dbname=d:actions=Enable:\n"), true));
  EXPECT_EQ(set.Operator(0).sequenceNumber, 1u);
  EXPECT_EQ(Str(set.Operator(0).commonName), "a");
  EXPECT_EQ(Str(set.Operator(0).databaseName), "d");
  EXPECT_TRUE(set.Operator(0).actionsEnabled);
  EXPECT_FALSE(set.Operator(0).dbis);
}

TEST(MastheadOperatorSetTest, RecordsAndTheirFields) {
  const std::string text = "version=2\n\n"
                           ":seq= 5:cn=a%3Ab:type=t:dbname=d1:actions=enable:dbis=TRUE:\r\n"
                           "junk :seq=+5:cn=x:type=t:dbname=d2:actions=Enable:\n"
                           ":seq=6:cn=ab%3:type=t:dbname=d3:actions=Enable:\n"
                           ":seq=7:cn=c:type=t:dbname=d4:actions=Enable\n"
                           ":seq=0:cn=c:type=t:dbname=d5:actions=Enable:\n"
                           ":seq=8:cn=e:type=t:dbname=d6:actions=Enable:";
  MastheadOperatorSet set;
  ASSERT_TRUE(set.LoadMastheadOperatorSet(Ref(text), true));
  ASSERT_EQ(set.Count(), 1u);
  const MastheadOperator& o = set.Operator(0);
  EXPECT_EQ(o.sequenceNumber, 5u);
  EXPECT_EQ(Str(o.commonName), "a:b");
  EXPECT_FALSE(o.actionsEnabled);
  EXPECT_TRUE(o.dbis);
  EXPECT_THROW(set.Operator(1), BadOperatorIndex);

  MastheadOperatorSet plain;
  ASSERT_TRUE(plain.LoadMastheadOperatorSet(
      Ref("version=2\n:seq=1:cn=a%3A:type=t:dbname=d:actions=Enable:\n"), false));
  ASSERT_EQ(plain.Count(), 1u);
  EXPECT_EQ(Str(plain.Operator(0).commonName), "a%3A");
}

TEST(MastheadOperatorSetTest, UniqueFlagsAndLookUps) {
  MastheadOperatorSet set;
  set.AddMastheadOperator(1, U8("Ann"), U8("Operator"), U8("ann1"), true, false);
  set.AddMastheadOperator(2, U8("ANN"), U8("operator"), U8("ann2"), false, false);
  set.AddMastheadOperator(3, U8("ann"), U8("operator"), U8("ann3"), false, true);
  set.AddMastheadOperator(4, U8("bob"), U8("Operator"), U8("Ann2"), false, false);
  EXPECT_FALSE(set.Operator(0).unique);
  EXPECT_FALSE(set.Operator(1).unique);
  EXPECT_TRUE(set.Operator(2).unique);
  EXPECT_TRUE(set.Operator(3).unique);

  EXPECT_EQ(set.FindOperator(U8("ANN2")).sequenceNumber, 2u);
  EXPECT_EQ(set.FindOperator(3ul).sequenceNumber, 3u);
  EXPECT_EQ(Str(set.FindOperator(U8("x")).type), "Administrator");
  EXPECT_EQ(set.FindOperator(99ul).sequenceNumber, 0u);
  EXPECT_TRUE(set.ContainsOperator(U8("ann3")));

  MastheadOperatorSet copy;
  copy = set;
  EXPECT_TRUE(copy == set);
  EXPECT_FALSE(copy.Operator(1).unique);
  copy.RemoveOperator(U8("ann2"));
  ASSERT_EQ(copy.Count(), 2u);
  EXPECT_EQ(copy.Operator(0).sequenceNumber, 1u);
  EXPECT_EQ(copy.Operator(1).sequenceNumber, 3u);
  EXPECT_FALSE(copy == set);
  EXPECT_THROW(copy.Operator(copy.Count()), BadOperatorIndex);
}

TEST(MastheadOperatorSetTest, UniqueFlagsByWholeNameAndTypeAfterRemoval) {
  MastheadOperatorSet set;
  set.AddMastheadOperator(1, U8("ab"), U8("c"), U8("d1"), true, false);
  set.AddMastheadOperator(2, U8("a"), U8("bc"), U8("d2"), true, false); // the same bytes joined
  EXPECT_TRUE(set.Operator(0).unique);
  EXPECT_TRUE(set.Operator(1).unique);
  set.AddMastheadOperator(3, U8("AB"), U8("C"), U8("d3"), true, false);
  set.AddMastheadOperator(4, U8("ab"), U8("c"), U8("d4"), true, false);
  EXPECT_FALSE(set.Operator(0).unique);
  EXPECT_TRUE(set.Operator(1).unique);
  EXPECT_FALSE(set.Operator(2).unique);
  EXPECT_FALSE(set.Operator(3).unique);
  // After a removal the positions move: a later one of a remaining name still finds its first.
  set.RemoveOperator(U8("d1"));
  set.AddMastheadOperator(5, U8("a"), U8("BC"), U8("d5"), true, false);
  ASSERT_EQ(set.Count(), 4u);
  EXPECT_FALSE(set.Operator(0).unique);
  EXPECT_FALSE(set.Operator(3).unique);
  // A fresh load forgets the earlier names.
  ASSERT_TRUE(
      set.LoadMastheadOperatorSet(Ref("version=2\n:seq=1:cn=ab:type=c:dbname=x:actions=Enable:\n"), false));
  ASSERT_EQ(set.Count(), 1u);
  EXPECT_TRUE(set.Operator(0).unique);
}

TEST(MastheadOperatorSetTest, EqualityAndOrder) {
  const MastheadOperator a(1, U8("a"), U8("t"), U8("DB"), true, false);
  const MastheadOperator b(1, U8("a"), U8("t"), U8("db"), true, true);
  const MastheadOperator c(1, U8("a"), U8("t"), U8("dc"), true, false);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(a < c);
  EXPECT_TRUE(MastheadOperator(1, U8("b"), U8("a"), U8(""), false, false) <
              MastheadOperator(2, U8("a"), U8("a"), U8(""), false, false));
}

TEST(MastheadOperatorSetTest, PointersToUint32) {
  const std::pair<std::string, uint32_t> cases[] = {
      {" 5", 5}, {"1 2", 12}, {"+5", 0}, {"", 0}, {"4294967295", 4294967295u}, {"4294967296", 0}, {"  ", 0}};
  for (const auto& [text, value] : cases) {
    const auto* b = reinterpret_cast<const uint8_t*>(text.data());
    EXPECT_EQ(PointersToUint32(b, b + text.size()), value) << text;
  }
}

} // namespace
