#include "trust/AllowableHashAlgorithms.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

namespace {

std::string Str(const UStringRef<UTF8>& s) {
  return std::string(reinterpret_cast<const char*>(s.begin()), s.SizeInUnits());
}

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
  const int status = TestSupport::RunInChild(
      {},
      [](void*) -> int {
        const AllowableHashAlgorithms& a = AllowableHashAlgorithms::The();
        if (Str(a.GetSignatureAlgorithms().ToString().Ref()) != "sha256,sha1" ||
            Str(a.GetDownloadAlgorithms().ToString().Ref()) != "sha256,sha1")
          return 1;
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
        a.SetAlgorithms(download, signature);
        if (Str(a.GetSignatureAlgorithms().ToString().Ref()) != "SHA512")
          return 1;
        if (Str(a.GetDownloadAlgorithms().ToString().Ref()) != "sha512,sha1")
          return 2;
        if (a.IsSignatureAlgorithm(U8("sha256")) || !a.IsSignatureAlgorithm(U8("sha512")))
          return 3;
        a.SetAlgorithms(HashAlgorithms(), HashAlgorithms());
        return a.GetSignatureAlgorithms().empty() && a.GetDownloadAlgorithms().empty() ? 0 : 4;
      },
      nullptr);
  EXPECT_EQ(status, 0);
}

TEST(AllowableHashAlgorithmsTest, ValidNamesAreTheLibrarysOldSpellings) {
  for (const char* name :
       {"MD5", "md5", "RSA-MD5", "SHA1", "sha1", "RSA-SHA1", "SHA224", "sha224", "RSA-SHA224", "SHA256",
        "sha256", "RSA-SHA256", "SHA384", "sha384", "RSA-SHA384", "SHA512", "sha512", "RSA-SHA512"})
    EXPECT_TRUE(AllowableHashAlgorithms::IsValidHashAlgorithm(List({name})[0].Ref())) << name;
  for (const char* name : {"Sha256", "sha-256", "SHA-512", "rsa-sha256", "pgp-sha1", "bogus", ""}) {
    const auto* b = reinterpret_cast<const uint8_t*>(name);
    EXPECT_FALSE(AllowableHashAlgorithms::IsValidHashAlgorithm(
        UStringRef<UTF8>(b, b + std::char_traits<char>::length(name))))
        << name;
  }
}

TEST(AllowableHashAlgorithmsTest, ListsCompareByDigestAndRefuseUnknownNames) {
  EXPECT_TRUE(List({"SHA256"}) == List({"rsa-sha256"}));
  EXPECT_FALSE(List({"sha256", "sha1"}) == List({"sha1", "sha256"}));
  EXPECT_EQ(Str(List({"sha256", "sha1"}).ToString().Ref()), "sha256,sha1");
  HashAlgorithms list;
  EXPECT_THROW(list.push_back(U8("bogus")), InvalidHashAlgorithmName);
  uint32_t index = 7;
  EXPECT_FALSE(AllowableHashAlgorithms::IsInWhiteList(List({"sha256", "sha1"}), U8("md5"), index));
  EXPECT_EQ(index, 7u);
  EXPECT_TRUE(AllowableHashAlgorithms::IsInWhiteList(List({"sha256", "SHA1"}), U8("sha1"), index));
  EXPECT_EQ(index, 1u);
}

} // namespace
