/*
 * Parses a table of URL paths against one base path and checks what kind of download each is taken
 * for, then which of the action, index and hash accessors answer for that kind. A part that the
 * kind lacks has to raise NoSuchDownloadURLComponent rather than give back a default. Each row
 * gets its own info object, so no row depends on the one before it.
 */
#include "downloads/DownloadURLInfo.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using K = DownloadURLInfo;

const std::string kBase = "/kvmirror/downloads";
// Mixed case, so that digits of both cases are read and the digest is seen to come back in lower
// case.
const std::string kSha1 = "0123456789abcdef0123456789ABCDEF01234567";
// 64 digits are the 32 bytes of a SHA-256. Dropping two of them still leaves whole bytes, so that
// row is refused for its length and not for an odd digit count.
const std::string kSha256(64, 'e');

// The defaults keep refused rows short. The loop compares a field only for the kinds that have it,
// so an unused zero is never checked.
struct Case {
  Case(std::string p, DownloadURLInfo::Kind k, uint32_t a = 0, uint32_t i = 0, long n = 0, std::string h = {})
      : path(std::move(p)), kind(k), action(a), index(i), nid(n), hex(std::move(h)) {}
  std::string path;
  DownloadURLInfo::Kind kind;
  uint32_t action;
  uint32_t index;
  long nid;
  std::string hex; // lower case
};

// The cast to unsigned char matters because std::tolower is undefined for negative values other
// than EOF.
std::string Lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(DownloadURLInfoTest, ReadsEveryFormAndRefusesTheRest) {
  // Numbers have to fit 32 bits: 4294967295 is read, 4294967296 is refused. Zero is refused as an
  // action but accepted as an index. The number after dl_ has to equal the action, leading zeros
  // aside, so dl_012 fits 12 and dl_13 does not. Near the length limit, 127 characters still read
  // as a number and 128 as a SHA-512 digest, while 129 are refused.
  const std::vector<Case> cases = {
      {kBase + "/sha1/" + kSha1, K::DynamicDownload, 0, 0, HashAlgorithmNID::kSHA1, Lower(kSha1)},
      {kBase + "/SHA1/" + Lower(kSha1), K::DynamicDownload, 0, 0, HashAlgorithmNID::kSHA1, Lower(kSha1)},
      {kBase + "/sha1/" + kSha1.substr(1), K::NotADownload},
      {kBase + "/sha1/" + kSha1 + "0", K::NotADownload},
      {kBase + "/sha1/" + kSha1.substr(1) + "g", K::NotADownload},
      {kBase + "/sha1", K::NotADownload},
      {kBase + "/md5/abcd", K::DynamicDownload, 0, 0, HashAlgorithmNID::kMD5, "abcd"},
      {kBase + "/md5/abc", K::NotADownload},
      {kBase + "/md5/", K::NotADownload},
      {kBase + "/SHA-256/" + kSha256, K::DynamicDownload, 0, 0, HashAlgorithmNID::kSHA256, kSha256},
      {kBase + "/pgp-sha-256/" + kSha256, K::DynamicDownload, 0, 0, HashAlgorithmNID::kSHA256, kSha256},
      {kBase + "/sha256/" + kSha256.substr(2), K::NotADownload},
      {kBase + "/sha512/" + std::string(128, 'a'), K::DynamicDownload, 0, 0, HashAlgorithmNID::kSHA512,
       std::string(128, 'a')},
      {kBase + "/0/1", K::NotADownload},
      {kBase + "/4294967296/1", K::NotADownload},
      {kBase + "/4294967295/4294967295", K::IndexedDownload, 4294967295u, 4294967295u},
      {kBase + "/12", K::NotADownload},
      {kBase, K::NotADownload},
      {kBase + "/", K::NotADownload},
      {"/kvmirror", K::NotADownload},
      {"/kvmirror/Downloads/12/3", K::NotADownload},
      {"/other/downloads/12/3", K::NotADownload},
      {kBase + "/007/1", K::IndexedDownload, 7, 1},
      {kBase + "/12/0", K::IndexedDownload, 12, 0},
      {kBase + "/12/000", K::IndexedDownload, 12, 0},
      {kBase + "/12/dl_12", K::URLRequest, 12},
      {kBase + "/12/dl_12_x", K::URLRequest, 12},
      {kBase + "/12/dl_012", K::URLRequest, 12},
      {kBase + "/12/dl_13", K::NotADownload},
      {kBase + "/12/dl_", K::NotADownload},
      {kBase + "/12/DL_12", K::NotADownload},
      {kBase + "/12/x3", K::NotADownload},
      {kBase + "/12/-3", K::NotADownload},
      {kBase + "/+12/3", K::NotADownload},
      {kBase + "/12/3/extra", K::IndexedDownload, 12, 3},
      {kBase + "//12/3", K::IndexedDownload, 12, 3},
      {kBase + "///12/3", K::NotADownload},
      {kBase + "/12//3", K::NotADownload},
      // Longer than any digest or number: a file name, whatever it holds.
      {kBase + "/md5/" + std::string(130, 'a'), K::NotADownload},
      {kBase + "/12/" + std::string(126, '0') + "3", K::IndexedDownload, 12, 3},
      {kBase + "/12/" + std::string(128, '0') + "3", K::NotADownload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const DownloadURLInfo info(URLPath(Ref(c.path)), URLPath(Ref(kBase)));
    // A wrong kind would make the accessor checks below meaningless, so the test ends at the first
    // such row.
    ASSERT_EQ(info.GetKind(), c.kind);
    if (c.kind == K::URLRequest || c.kind == K::IndexedDownload)
      EXPECT_EQ(info.Action().Value(), c.action);
    else
      EXPECT_THROW(info.Action(), NoSuchDownloadURLComponent);
    if (c.kind == K::IndexedDownload)
      EXPECT_EQ(info.Index(), c.index);
    else
      EXPECT_THROW(info.Index(), NoSuchDownloadURLComponent);
    // Refused paths reach the else branch too, so for them all three accessors have to throw.
    if (c.kind == K::DynamicDownload) {
      EXPECT_EQ(info.Hash().GetAlgorithm(), c.nid);
      EXPECT_EQ(info.Hash().AsHexString(), c.hex);
    } else {
      EXPECT_THROW(info.Hash(), NoSuchDownloadURLComponent);
    }
  }
}

TEST(DownloadURLInfoTest, AMissingPartNamesItsClass) {
  const DownloadURLInfo info(URLPath(Ref(kBase + "/12/dl_12")), URLPath(Ref(kBase)));
  try {
    info.Index();
    // Reached only when Index() returns. FAIL() records the failure and returns, so the handler
    // below plays no part in it.
    FAIL();
  } catch (const NoSuchDownloadURLComponent& e) {
    EXPECT_STREQ(e.what(), "NoSuchDownloadURLComponent");
  }
}

} // namespace
