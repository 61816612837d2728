/*
 * Checks the process-wide lists of hash names accepted for signatures and downloads, and the
 * helpers that pick a hash by them. A name passes two separate tests: a lookup that decides
 * whether a list may hold it, and a stricter spelling check that decides whether it is used.
 * Position in a list expresses preference, so most choices come down to comparing indexes. Tests
 * that read or replace the shared lists run in a child process, which keeps their changes away
 * from the other tests.
 */
#include "trust/AllowableHashAlgorithms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

std::string Str(const UStringRef<UTF8>& s) {
  return std::string(reinterpret_cast<const char*>(s.begin()), s.SizeInUnits());
}

// Every name must be one the lookup knows, because push_back throws InvalidHashAlgorithmName for
// others. "sha-256" gets in; "bogus" does not.
HashAlgorithms List(std::initializer_list<const char*> names) {
  HashAlgorithms list;
  for (const char* name : names) {
    const auto* b = reinterpret_cast<const uint8_t*>(name);
    list.push_back(UStringRef<UTF8>(b, b + std::char_traits<char>::length(name)));
  }
  return list;
}

// The process-wide lists are first used in a child of their own.
TEST(AllowableHashAlgorithmsTest, DefaultsInAFreshProcess) {
  // The child's return value comes back as the status, so each check returns its own number and a
  // failure tells which one broke.
  const int status = TestSupport::RunInChild(
      {},
      [](void*) -> int {
        const AllowableHashAlgorithms& a = AllowableHashAlgorithms::The();
        if (Str(a.GetSignatureAlgorithms().ToString().Ref()) != "sha256,sha1" ||
            Str(a.GetDownloadAlgorithms().ToString().Ref()) != "sha256,sha1")
          return 1;
        // The default list holds "sha1", yet "SHA1" is found: membership goes by digest, not by
        // spelling.
        if (!a.IsSignatureAlgorithm(U8("SHA1")) || a.IsDownloadAlgorithm(U8("md5")))
          return 2;
        return 0;
      },
      nullptr);
  EXPECT_EQ(status, 0);
}

TEST(AllowableHashAlgorithmsTest, SetAlgorithmsKeepsTheValidNames) {
  const int status = TestSupport::RunInChild(
      {},
      [](void*) -> int {
        AllowableHashAlgorithms& a = AllowableHashAlgorithms::The();
        HashAlgorithms signature = List({"SHA512"});
        HashAlgorithms download = List({"sha512", "sha-256", "sha1"}); // "sha-256" looks up, is not valid
        // Downloads come first, signatures second. Of the three download names two survive, in
        // their order and with their spelling unchanged.
        a.SetAlgorithms(download, signature);
        if (Str(a.GetSignatureAlgorithms().ToString().Ref()) != "SHA512")
          return 1;
        if (Str(a.GetDownloadAlgorithms().ToString().Ref()) != "sha512,sha1")
          return 2;
        if (a.IsSignatureAlgorithm(U8("sha256")) || !a.IsSignatureAlgorithm(U8("sha512")))
          return 3;
        // Empty lists are taken as given and do not bring the defaults back; from then on no
        // algorithm is allowed.
        a.SetAlgorithms(HashAlgorithms(), HashAlgorithms());
        return a.GetSignatureAlgorithms().empty() && a.GetDownloadAlgorithms().empty() ? 0 : 4;
      },
      nullptr);
  EXPECT_EQ(status, 0);
}

// Validity goes by exact spelling, so case matters here although it does not in list lookups:
// "SHA256" and "sha256" pass, "Sha256" and "rsa-sha256" fail.
TEST(AllowableHashAlgorithmsTest, ValidNamesAreTheLibrarysOldSpellings) {
  for (const char* name :
       {"MD5", "md5", "RSA-MD5", "SHA1", "sha1", "RSA-SHA1", "SHA224", "sha224", "RSA-SHA224", "SHA256",
        "sha256", "RSA-SHA256", "SHA384", "sha384", "RSA-SHA384", "SHA512", "sha512", "RSA-SHA512"})
    EXPECT_TRUE(AllowableHashAlgorithms::IsValidHashAlgorithm(List({name})[0].Ref())) << name;
  for (const char* name : {"Sha256", "sha-256", "SHA-512", "rsa-sha256", "pgp-sha1", "bogus", ""}) {
    // The reference is built by hand because List would throw on "bogus" before the check could be
    // reached.
    const auto* b = reinterpret_cast<const uint8_t*>(name);
    EXPECT_FALSE(AllowableHashAlgorithms::IsValidHashAlgorithm(
        UStringRef<UTF8>(b, b + std::char_traits<char>::length(name))))
        << name;
  }
}

// Equality goes position by position, so the same two digests in another order make a different
// list.
TEST(AllowableHashAlgorithmsTest, ListsCompareByDigestAndRefuseUnknownNames) {
  EXPECT_TRUE(List({"SHA256"}) == List({"rsa-sha256"}));
  EXPECT_FALSE(List({"sha256", "sha1"}) == List({"sha1", "sha256"}));
  EXPECT_EQ(Str(List({"sha256", "sha1"}).ToString().Ref()), "sha256,sha1");
  HashAlgorithms list;
  EXPECT_THROW(list.push_back(U8("bogus")), InvalidHashAlgorithmName);
  // 7 is no position in a two-name list, so finding it unchanged shows that a failed lookup leaves
  // the caller's index alone.
  uint32_t index = 7;
  EXPECT_FALSE(AllowableHashAlgorithms::IsInWhiteList(List({"sha256", "sha1"}), U8("md5"), index));
  EXPECT_EQ(index, 7u);
  EXPECT_TRUE(AllowableHashAlgorithms::IsInWhiteList(List({"sha256", "SHA1"}), U8("sha1"), index));
  EXPECT_EQ(index, 1u);
}

// Makes a value from a repeated fill byte; nothing is hashed. Differing fills keep two values of
// one algorithm distinct, and SHA-1 and MD5 use only the first 20 or 16 bytes of the array.
OpenSSLHashValue Value(long nid, unsigned char fill) {
  unsigned char bytes[32];
  std::memset(bytes, fill, sizeof(bytes));
  return OpenSSLHashValue(
      ConstData(bytes, nid == HashAlgorithmNID::kSHA1 ? 20u : (nid == HashAlgorithmNID::kMD5 ? 16u : 32u)),
      nid);
}

TEST(AllowableHashAlgorithmsTest, ChooseBestHashFollowsTheListOrder) {
  const HashAlgorithms list = List({"sha256", "sha1"});
  // SHA-1 stands first here but second in the list, so the result shows that list order wins over
  // the order of the values. Of the two SHA-256 values the earlier is chosen, and the answer
  // points into this vector.
  const std::vector<OpenSSLHashValue> both = {Value(HashAlgorithmNID::kSHA1, 1),
                                              Value(HashAlgorithmNID::kSHA256, 2),
                                              Value(HashAlgorithmNID::kSHA256, 3)};
  EXPECT_EQ(AllowableHashAlgorithms::ChooseBestHash(list, both), &both[1]);
  EXPECT_EQ(AllowableHashAlgorithms::ChooseBestHash(List({"SHA1", "sha256"}), both), &both[0]);
  EXPECT_EQ(AllowableHashAlgorithms::ChooseBestHash(list, {Value(HashAlgorithmNID::kMD5, 1)}), nullptr);
  EXPECT_EQ(AllowableHashAlgorithms::ChooseBestHash(HashAlgorithms(), both), nullptr);
  // Listed, yet not a valid spelling: passed over for the next name.
  EXPECT_EQ(AllowableHashAlgorithms::ChooseBestHash(List({"sha-256", "sha1"}), both), &both[0]);
}

TEST(AllowableHashAlgorithmsTest, UseThisHashOnlyAcceptsABetterPosition) {
  const HashAlgorithms list = List({"sha256", "sha1"});
  // One past the last position means nothing has been chosen yet, so any usable name in the list
  // improves on it. An accepted call lowers it to the index found: 2 becomes 0 for sha256.
  uint32_t best = list.size();
  EXPECT_TRUE(AllowableHashAlgorithms::UseThisHash(list, U8("sha256:ab"), true, best));
  EXPECT_EQ(best, 0u);
  // sha1 is at index 1, which is not below the best of 0, so it is refused and the best stays.
  EXPECT_FALSE(AllowableHashAlgorithms::UseThisHash(list, U8("sha1:cd"), true, best));
  EXPECT_EQ(best, 0u);
  best = list.size();
  // The name is the text before the colon, with spaces around it and its case ignored; index 1
  // beats the starting 2.
  EXPECT_TRUE(AllowableHashAlgorithms::UseThisHash(list, U8(" SHA1 : cd"), true, best));
  EXPECT_EQ(best, 1u);
  // Not better: the position must be at or after the best.
  EXPECT_FALSE(AllowableHashAlgorithms::UseThisHash(list, U8("sha256:ab"), false, best));
  // With false the test turns round: index 1 is not below the best of 1, so it is accepted, while
  // sha256 at 0 was refused. A text without a colon is read as a bare name.
  EXPECT_TRUE(AllowableHashAlgorithms::UseThisHash(list, U8("sha1"), false, best));
  // A missing, blank or unlisted name is refused and must not touch the caller's best position.
  for (const UStringRef<UTF8> text : {U8(""), U8(":ab"), U8("md5:ab"), U8("  :x")}) {
    uint32_t unchanged = 2;
    EXPECT_FALSE(AllowableHashAlgorithms::UseThisHash(list, text, true, unchanged));
    EXPECT_EQ(unchanged, 2u);
  }
  uint32_t any = 5;
  // Position 0 would beat 5, but "sha-256" is only a lookup spelling, so being listed is not
  // enough.
  EXPECT_FALSE(AllowableHashAlgorithms::UseThisHash(List({"sha-256"}), U8("sha-256:ab"), true, any));
}

TEST(AllowableHashAlgorithmsTest, StrongestAndWeakestSkipInvalidNames) {
  // "sha-512" names the strongest digest here but is not a valid spelling, so sha384 is the
  // answer. The result keeps the list's own spelling, as "MD5" shows.
  EXPECT_EQ(
      Str(AllowableHashAlgorithms::StrongestHashAlgorithmFromList(List({"sha-512", "sha384", "sha1"})).Ref()),
      "sha384");
  EXPECT_EQ(
      Str(AllowableHashAlgorithms::WeakestHashAlgorithmFromList(List({"sha512", "MD5", "sha-1"})).Ref()),
      "MD5");
  // With no valid name to choose from, both functions fall back to "sha1", whether the list is
  // empty or holds only invalid spellings.
  EXPECT_EQ(Str(AllowableHashAlgorithms::WeakestHashAlgorithmFromList(HashAlgorithms()).Ref()), "sha1");
  EXPECT_EQ(Str(AllowableHashAlgorithms::StrongestHashAlgorithmFromList(List({"sha-256"})).Ref()), "sha1");
}

TEST(AllowableHashAlgorithmsTest, SHA1AndSHA256TestsNeedASetValue) {
  EXPECT_TRUE(IsSHA1(Value(HashAlgorithmNID::kSHA1, 1)));
  EXPECT_FALSE(IsSHA1(Value(HashAlgorithmNID::kSHA256, 1)));
  EXPECT_TRUE(IsSHA256(Value(HashAlgorithmNID::kSHA256, 1)));
  // Knowing the algorithm is not enough: a value without bytes fails the test for its own type, as
  // does a null one.
  EXPECT_FALSE(IsSHA256(OpenSSLHashValue(HashAlgorithmNID::kSHA256))); // no bytes
  EXPECT_FALSE(IsSHA1(OpenSSLHashValue()));
  EXPECT_FALSE(IsSHA1(NullOr<OpenSSLHashValue>()));
  EXPECT_TRUE(IsSHA256(NullOr<OpenSSLHashValue>(Value(HashAlgorithmNID::kSHA256, 1))));
}

TEST(AllowableHashAlgorithmsTest, DigestsFollowTheCurrentLists) {
  const int status = TestSupport::RunInChild(
      {},
      [](void*) -> int {
        AllowableHashAlgorithms& a = AllowableHashAlgorithms::The();
        if (GetBestSignatureMD() != GetEVP_MD(HashAlgorithmNID::kSHA256) || GetBestDownloadMD() == nullptr)
          return 1;
        // A digest is handed out only while its algorithm is in the matching list; SHA-512 is not
        // among the defaults, so the answer is null.
        if (GetDownloadMD(Value(HashAlgorithmNID::kSHA1, 1)) != GetEVP_MD(HashAlgorithmNID::kSHA1) ||
            GetSignatureMD(Value(HashAlgorithmNID::kSHA512, 1)) != nullptr)
          return 2;
        // The lists now differ, so the same SHA-1 value must be refused for downloads and accepted
        // for signatures. The best digest is the one named first: SHA-512 for downloads, SHA-384
        // for signatures.
        a.SetAlgorithms(List({"sha512"}), List({"SHA384", "sha1"}));
        if (GetBestDownloadMD() != GetEVP_MD(HashAlgorithmNID::kSHA512) ||
            GetBestSignatureMD() != GetEVP_MD(HashAlgorithmNID::kSHA384))
          return 3;
        if (GetDownloadMD(Value(HashAlgorithmNID::kSHA1, 1)) != nullptr ||
            GetSignatureMD(Value(HashAlgorithmNID::kSHA1, 1)) != GetEVP_MD(HashAlgorithmNID::kSHA1))
          return 4;
        a.SetAlgorithms(HashAlgorithms(), HashAlgorithms());
        // With empty lists there is no best digest and both calls give null, so callers have to
        // check for it.
        return GetBestDownloadMD() == nullptr && GetBestSignatureMD() == nullptr ? 0 : 5;
      },
      nullptr);
  EXPECT_EQ(status, 0);
}

} // namespace
