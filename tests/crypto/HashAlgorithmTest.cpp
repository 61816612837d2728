#include "crypto/HashAlgorithm.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;

UStringRef<UTF8> View(const std::string& s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

std::vector<long> Members(const HashAlgorithmSet& set) {
  return std::vector<long>(set.begin(), set.end());
}

// The crypto library's own numbers are the oracle for ours.
TEST(HashAlgorithmTest, NumbersAreTheCryptoLibrarysNIDs) {
  EXPECT_EQ(HashAlgorithmNID::kMD5, NID_md5);
  EXPECT_EQ(HashAlgorithmNID::kSHA1, NID_sha1);
  EXPECT_EQ(HashAlgorithmNID::kSHA224, NID_sha224);
  EXPECT_EQ(HashAlgorithmNID::kSHA256, NID_sha256);
  EXPECT_EQ(HashAlgorithmNID::kSHA384, NID_sha384);
  EXPECT_EQ(HashAlgorithmNID::kSHA512, NID_sha512);
}

TEST(HashAlgorithmTest, NamesToNIDs) {
  const struct {
    const char* name;
    long nid;
  } cases[] = {
      {"md5", NID_md5},
      {"MD5", NID_md5},
      {"rsa-md5", NID_md5},
      {"sha1", NID_sha1},
      {"sha-1", NID_sha1},
      {"Pgp-Sha1", NID_sha1},
      {"PGP-SHA-1", NID_sha1},
      {"SHA-256", NID_sha256},
      {"sha256", NID_sha256},
      {"rsa-SHA-512", NID_sha512},
      {"SHA384", NID_sha384},
      {"sha-224", NID_sha224},
      {"", 0},
      {"sha", 0},
      {"sha-", 0},
      {"sha2", 0},
      {"sha_256", 0},
      {"sha--1", 0},
      {"pgp-rsa-sha1", 0},
      {"rsa-pgp-sha1", 0},
      {" sha1", 0},
      {"sha1 ", 0},
      {"md5x", 0},
      {"md", 0},
      {"pgp-", 0},
      {"sha-1x", 0},
      {"sha0256", 0},
      {"ripemd160", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LookupHashAlgorithmNID(View(c.name)), c.nid) << '"' << c.name << '"';
    EXPECT_EQ(IsValidHashAlgorithmName(View(c.name)), c.nid != 0) << '"' << c.name << '"';
  }
}

TEST(HashAlgorithmTest, NIDsToNamesRoundTrip) {
  const struct {
    long nid;
    const char* name;
  } cases[] = {{NID_md5, "md5"},       {NID_sha1, "sha1"},     {NID_sha224, "sha224"},
               {NID_sha256, "sha256"}, {NID_sha384, "sha384"}, {NID_sha512, "sha512"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Str(LookupHashAlgorithmName(c.nid)), c.name);
    EXPECT_EQ(LookupHashAlgorithmNID(LookupHashAlgorithmName(c.nid)), c.nid);
  }
}

TEST(HashAlgorithmTest, OnlyTheSixNIDsAreValid) {
  const std::vector<long> known = {4, 64, 672, 673, 674, 675};
  for (long nid = -5; nid <= 1200; ++nid) {
    const bool expected = std::find(known.begin(), known.end(), nid) != known.end();
    EXPECT_EQ(IsValidHashAlgorithmNID(nid), expected) << nid;
    if (!expected) {
      EXPECT_THROW(LookupHashAlgorithmName(nid), InvalidHashAlgorithmNID) << nid;
    }
  }
}

TEST(HashAlgorithmTest, ExceptionMessages) {
  try {
    LookupHashAlgorithmName(0);
    FAIL() << "no exception";
  } catch (const InvalidHashAlgorithmNID& e) {
    EXPECT_EQ(Str(e.uwhat()), "Invalid hash algorithm NID (0)");
  }
  EXPECT_EQ(Str(InvalidHashAlgorithmNID(-12).uwhat()), "Invalid hash algorithm NID (-12)");
  EXPECT_EQ(Str(InvalidHashAlgorithmName(U8("Sha 9")).uwhat()), "Invalid hash algorithm name (Sha 9)");
  EXPECT_STREQ(InvalidHashAlgorithmName(U8("x")).what(), "Invalid hash algorithm name (x)");
}

TEST(HashAlgorithmSetTest, ConstructionAndMembership) {
  EXPECT_TRUE(HashAlgorithmSet().Empty());
  EXPECT_TRUE(HashAlgorithmSet(0).Empty());
  EXPECT_EQ(HashAlgorithmSet(64, 64).Size(), 1u);
  EXPECT_EQ(Members(HashAlgorithmSet(675, 0, 4)), (std::vector<long>{4, 675}));

  HashAlgorithmSet set(64);
  set.Insert(0);
  EXPECT_EQ(Members(set), std::vector<long>{64});
  EXPECT_FALSE(set.Contains(0));
  // Membership is not checked against the known digests.
  set.Insert(999);
  EXPECT_TRUE(set.Contains(999));
  set.Erase(999);
  set.Erase(1);
  EXPECT_EQ(Members(set), std::vector<long>{64});

  HashAlgorithmSet copy = set;
  copy.Insert(4);
  EXPECT_EQ(set.Size(), 1u);
  EXPECT_EQ(copy.Size(), 2u);
  copy.Clear();
  EXPECT_TRUE(copy.Empty());
}

TEST(HashAlgorithmSetTest, IterationIsAscendingByNumber) {
  HashAlgorithmSet set(675, 672, 4);
  set.Insert(674);
  set.Insert(64);
  set.Insert(673);
  EXPECT_EQ(Members(set), (std::vector<long>{4, 64, 672, 673, 674, 675}));
}

TEST(HashAlgorithmSetTest, UnionAndIntersection) {
  HashAlgorithmSet a(4, 64, 672);
  a &= HashAlgorithmSet(64, 672, 674);
  EXPECT_EQ(Members(a), (std::vector<long>{64, 672}));

  HashAlgorithmSet b(4, 64);
  b &= HashAlgorithmSet();
  EXPECT_TRUE(b.Empty());

  HashAlgorithmSet empty;
  empty &= HashAlgorithmSet(4, 64, 672);
  EXPECT_TRUE(empty.Empty());

  HashAlgorithmSet c(64);
  c |= HashAlgorithmSet(672, 4);
  EXPECT_EQ(Members(c), (std::vector<long>{4, 64, 672}));

  // The other operand is not changed; a set meets itself unchanged.
  const HashAlgorithmSet other(64, 675);
  HashAlgorithmSet d(4, 675);
  d &= other;
  EXPECT_EQ(Members(other), (std::vector<long>{64, 675}));
  d &= d;
  EXPECT_EQ(Members(d), std::vector<long>{675});
}

// The standard algorithms on sorted ranges are the oracle for the merge walk.
TEST(HashAlgorithmSetTest, RandomSetsAgreeWithStandardAlgorithms) {
  std::mt19937 random(18);
  std::uniform_int_distribution<long> nid(0, 12);
  std::uniform_int_distribution<int> count(0, 8);
  for (int round = 0; round < 2000; ++round) {
    HashAlgorithmSet a, b;
    for (int i = count(random); i > 0; --i)
      a.Insert(nid(random));
    for (int i = count(random); i > 0; --i)
      b.Insert(nid(random));
    const std::vector<long> ma = Members(a), mb = Members(b);
    std::vector<long> both, either;
    std::set_intersection(ma.begin(), ma.end(), mb.begin(), mb.end(), std::back_inserter(both));
    std::set_union(ma.begin(), ma.end(), mb.begin(), mb.end(), std::back_inserter(either));
    HashAlgorithmSet i = a, u = a;
    i &= b;
    u |= b;
    ASSERT_EQ(Members(i), both);
    ASSERT_EQ(Members(u), either);
  }
}

} // namespace
