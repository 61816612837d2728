/*
 * Builds a content folder with stored file lists, companion files and mirror folders under a
 * temporary settings root, runs the cleanups and compares what is left in the folders. The listing
 * cache decides which versions of a site stay. The gather cache keeps what the remaining lists
 * name, so it depends on the first and is looked at after something was deleted there. The last
 * test fills the gather cache from a version folder and looks files up by cache name or by hash,
 * which depends on the process-wide list of allowed algorithms.
 */
#include "gather/GatherCaches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "crypto/Digest.h"
#include "crypto/HashAlgorithm.h"
#include "gather/GatherOptionsManager.h"
#include "sitefiles/ManyVersionSHA1.h"
#include "sitefiles/MirroredSiteLocation.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "trust/AllowableHashAlgorithms.h"

namespace {

using TestSupport::Entries;
using TestSupport::Exists;
using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::Str;
using TestSupport::WriteFileBytes;

ManyVersionOfSize<128u> Version(uint32_t a, uint32_t b = 0) {
  ManyVersionOfSize<128u> v;
  v[0] = a;
  v[1] = b;
  return v;
}

std::string SHA1(const ManyVersionOfSize<128u>& v) {
  return Str(ManyVersionToSHA1(v).Ref());
}

// An unsigned file list document of the version, naming its files by cache name.
std::string ListDocument(uint32_t version, const std::string& manyVersion,
                         const std::vector<std::string>& cached) {
  // The head ends with an empty line, then comes one part per cached name. Without names just the
  // closing boundary follows, which is still a list that can be read.
  std::string m =
      "Content-Type: multipart/x-directory2; boundary=\"EB\"\nversion: " + std::to_string(version) +
      "\nsource-versions: " + manyVersion + "\n\n";
  int n = 0;
  for (const std::string& name : cached) {
    // The files are called f0, f1 and so on, unrelated to their cache names, so only the haurlname
    // line can tie a list to an entry of the gather cache.
    const std::string file = "f" + std::to_string(n++);
    m += "--EB\n\nname: " + file + "\nurl: http://host/" + file +
         "\ntype: FILE\nmodified: Tue, 01 Dec 2026 10:00:00 +0000\nhaurlname: " + name + "\n";
  }
  return m + "--EB--\n";
}

// The expected cache name is the hex digest, a dot and the algorithm. The two last arguments must
// name the same algorithm, since nothing here checks that they agree.
std::string HashName(const std::string& content, long nid, const char* algorithm) {
  OpenSSLHashReceiver receiver;
  DataReceiver& digest = receiver(nid);
  digest.Start();
  digest.Receive(ConstData(content.data(), static_cast<uint32_t>(content.size())));
  // The digest must be ended before its value is read from the receiver.
  digest.ReceiveEnd();
  return receiver.Value().AsHexString() + "." + algorithm;
}

class GatherCachesTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The root folder has to be set before the locations are asked for below, so that they lie
    // under this test's own folder.
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"), U8(""),
                                                    U8("wwwRootFolder"), Ref(settings_.Path() + "/www")));
    content_ = Str(options_.GetContentLocation().PathRef());
    cache_ = Str(options_.GetGatherCacheLocation().PathRef());
    listing_ = content_ + "/manydirlists_1";
    std::filesystem::create_directories(listing_);
  }
  // The allowed algorithms are shared by the whole process and one test narrows them, so the lists
  // saved when the fixture was built are put back after every test.
  void TearDown() override { AllowableHashAlgorithms::The().SetAlgorithms(defaults_, defaults_); }

  // Site 1's list of version n (many-part version n.0) with its companion files and mirror folder.
  void StoreVersion(uint32_t n, const std::vector<std::string>& cached = {}) {
    const std::string sha1 = SHA1(Version(n));
    // The list's version 100 + n and its many version must match the ones MakeMirror uses, because
    // they tie a list to its mirror folder. Version 3, for example, is stored as 103 with many
    // version 3.
    WriteFileBytes(listing_ + "/__mdirlist_" + sha1, ListDocument(100 + n, std::to_string(n), cached));
    for (const char* prefix : {"__mdirlistc_", "__fullsite_", "__alldiffs_"})
      WriteFileBytes(listing_ + "/" + prefix + sha1, "x");
    std::filesystem::create_directories(Str(MakeMirror(n).PathRef()));
  }
  FileLocation MakeMirror(uint32_t n) const;

  TestSupport::SettingsRoot settings_;
  GatherOptionsManager options_;
  std::string content_;
  std::string cache_;
  std::string listing_;
  HashAlgorithms defaults_ = AllowableHashAlgorithms::The().GetSignatureAlgorithms();
};

FileLocation GatherCachesTest::MakeMirror(uint32_t n) const {
  return MakeMirroredSiteLocation(Loc(content_), 1, 100 + n, Version(n));
}

TEST_F(GatherCachesTest, NamesAreTheVersionsSHA1Texts) {
  const GatherFileListingCache cache(Loc(listing_), options_);
  const std::string a = SHA1(Version(3, 1));
  const std::string b = SHA1(Version(4));
  EXPECT_EQ(Str(cache.FileListLocation(Version(3, 1)).PathRef()), listing_ + "/__mdirlist_" + a);
  EXPECT_EQ(Str(cache.CompressedFileListLocation(Version(3, 1)).PathRef()), listing_ + "/__mdirlistc_" + a);
  EXPECT_EQ(Str(cache.FullSiteLocation(Version(3, 1)).PathRef()), listing_ + "/__fullsite_" + a);
  EXPECT_EQ(Str(cache.DiffSiteLocation(Version(3, 1), Version(4)).PathRef()),
            listing_ + "/__diffsite_" + a + "_to_" + b);
  EXPECT_EQ(Str(cache.AllDiffsLocation(Version(4)).PathRef()), listing_ + "/__alldiffs_" + b);
}

TEST_F(GatherCachesTest, CleanupKeepsTheNewestVersionsWithTheirFilesAndMirrorFolders) {
  for (uint32_t n = 1; n <= 9; ++n)
    StoreVersion(n);
  const std::string s1 = SHA1(Version(1));
  const std::string s2 = SHA1(Version(2));
  const std::string s3 = SHA1(Version(3));
  // A difference file goes by its target version. This one leads to version 2, which is dropped;
  // the next also starts from a dropped version but leads to 3, which stays.
  WriteFileBytes(listing_ + "/__diffsite_" + s1 + "_to_" + s2, "gone");
  WriteFileBytes(listing_ + "/__diffsite_" + s2 + "_to_" + s3, "kept: 3 stays");
  // A list that cannot be read belongs to no version to keep, and the expected entries below are
  // without it.
  WriteFileBytes(listing_ + "/__mdirlist_unreadable", "not a list");
  // Another site's mirror folder, whose prefix begins with site 1's number.
  const std::string site12 = Str(MakeMirroredSiteLocation(Loc(content_), 12, 5, Version(1)).PathRef());
  std::filesystem::create_directories(site12);

  GatherFileListingCache cache(Loc(listing_), options_);
  // Keeps 7 of the 9 versions, so 3 to 9 stay and 1 and 2 go with their companion files and mirror
  // folders.
  cache.Cleanup(Loc(content_), 1, 7);

  std::vector<std::string> expected;
  for (uint32_t n = 3; n <= 9; ++n)
    for (const char* prefix : {"__mdirlist_", "__mdirlistc_", "__fullsite_", "__alldiffs_"})
      expected.push_back(prefix + SHA1(Version(n)));
  expected.push_back("__diffsite_" + s2 + "_to_" + s3);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(listing_), expected);
  for (uint32_t n = 1; n <= 9; ++n)
    EXPECT_EQ(Exists(Str(MakeMirror(n).PathRef())), n >= 3) << n;
  EXPECT_TRUE(Exists(site12));
}

TEST_F(GatherCachesTest, KeepZeroDropsEveryVersion) {
  StoreVersion(1);
  StoreVersion(2);
  GatherFileListingCache cache(Loc(listing_), options_);
  // With nothing to keep, the newest version goes as well, and its mirror folder with it.
  cache.Cleanup(Loc(content_), 1, 0);
  EXPECT_EQ(Entries(listing_), std::vector<std::string>{});
  EXPECT_FALSE(Exists(Str(MakeMirror(2).PathRef())));
}

TEST_F(GatherCachesTest, TheGatherCacheKeepsWhatAStoredListNamesAndIsScannedOnlyAfterDeletions) {
  StoreVersion(1, {"old-only"});
  StoreVersion(2, {"shared", "new-only"});
  std::filesystem::create_directories(content_ + "/enterprisemirror_3_1");
  // A site list inside a mirror folder also protects the entries it names, here for a site that
  // has no folder of many-version lists.
  WriteFileBytes(content_ + "/enterprisemirror_3_1/__sdirlist", ListDocument(1, "0", {"single"}));
  // Five entries: one named by the older list alone, two by the newer one, one by the site list,
  // and stray by none.
  for (const char* name : {"old-only", "shared", "new-only", "single", "stray"})
    WriteFileBytes(cache_ + "/" + name, name);

  GatherFileListingCache cache(Loc(listing_), options_);
  // Nothing to delete in the listing folder: the gather cache is not looked at.
  cache.Cleanup(Loc(content_), 1, 2);
  // Both versions are kept, so nothing was deleted and even stray is still there.
  EXPECT_EQ(Entries(cache_).size(), 5u);
  // Version 1 is dropped now, which sets off the scan. The entry old-only has lost its last list
  // and goes together with stray, while the entry shared is still named by version 2.
  cache.Cleanup(Loc(content_), 1, 1);
  EXPECT_EQ(Entries(cache_), (std::vector<std::string>{"new-only", "shared", "single"}));

  // No list anywhere: the cache is emptied.
  std::filesystem::remove_all(listing_);
  std::filesystem::remove_all(content_ + "/enterprisemirror_3_1");
  DeleteUnreferencedCacheFiles(Loc(content_), Loc(cache_));
  EXPECT_EQ(Entries(cache_), std::vector<std::string>{});
}

TEST_F(GatherCachesTest, AListThatDoesNotReadLeavesTheGatherCacheAlone) {
  StoreVersion(1, {"named"});
  std::filesystem::create_directories(content_ + "/manydirlists_2");
  // Lies in another site's folder and has its name in capitals, yet it must be found as a list.
  // What it names cannot be known, so the cleanup may not delete anything, not even the entry no
  // readable list names.
  WriteFileBytes(content_ + "/manydirlists_2/__MDIRLIST_x", "broken");
  WriteFileBytes(cache_ + "/named", "a");
  WriteFileBytes(cache_ + "/unnamed", "b");
  DeleteUnreferencedCacheFiles(Loc(content_), Loc(cache_));
  EXPECT_EQ(Entries(cache_), (std::vector<std::string>{"named", "unnamed"}));
  // With the broken list gone every remaining list can be read, and the same call now deletes the
  // unnamed entry.
  std::filesystem::remove(content_ + "/manydirlists_2/__MDIRLIST_x");
  DeleteUnreferencedCacheFiles(Loc(content_), Loc(cache_));
  EXPECT_EQ(Entries(cache_), std::vector<std::string>{"named"});
}

TEST_F(GatherCachesTest, CleanupCorruptedDeletesThePlainFilesOnly) {
  StoreVersion(1);
  // A folder among the files must survive, while even the readable list of version 1 is deleted.
  std::filesystem::create_directories(listing_ + "/sub");
  GatherFileListingCache cache(Loc(listing_), options_);
  cache.CleanupCorrupted();
  EXPECT_EQ(Entries(listing_), std::vector<std::string>{"sub"});
}

TEST_F(GatherCachesTest, AddFilesStoresByHashNameAndLookupFindsByCacheNameOrAllowedHash) {
  const std::string version = content_ + "/enterprisemirror_1_1";
  std::filesystem::create_directories(version);
  // Of these three files the site list is not stored. The other two are stored twice each, under
  // their SHA-256 and their SHA-1 name, which makes four entries.
  WriteFileBytes(version + "/a__b", "content a");
  WriteFileBytes(version + "/__maillist", "mail list");
  WriteFileBytes(version + "/__sdirlist", "site list");
  const GatherSHA1Cache cache(Loc(cache_));
  cache.AddFiles(Loc(version));
  std::vector<std::string> expected;
  for (const char* content : {"content a", "mail list"}) {
    expected.push_back(HashName(content, HashAlgorithmNID::kSHA256, "sha256"));
    expected.push_back(HashName(content, HashAlgorithmNID::kSHA1, "sha1"));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(cache_), expected);
  // An entry already there is never overwritten.
  const std::string sha1Name = cache_ + "/" + HashName("content a", HashAlgorithmNID::kSHA1, "sha1");
  // The bytes no longer match the name, so a second AddFiles that wrote the entry again would
  // bring the old content back and show it.
  WriteFileBytes(sha1Name, "kept");
  cache.AddFiles(Loc(version));
  EXPECT_EQ(TestSupport::ReadFileBytes(sha1Name), "kept");

  STDFileItem item;
  // The item has a cache name for which no file exists yet and a SHA-256 hash whose file AddFiles
  // has stored.
  item.haURLName = CopiedUString<UTF8>(U8("by-name"));
  OpenSSLHashReceiver receiver;
  DataReceiver& digest = receiver(HashAlgorithmNID::kSHA256);
  digest.Start();
  digest.Receive(ConstData("content a", 9u));
  digest.ReceiveEnd();
  item.hashes = {receiver.Value()};
  const std::string sha256Name = cache_ + "/" + HashName("content a", HashAlgorithmNID::kSHA256, "sha256");
  // Nothing is stored under the cache name, so the file is found through the hash.
  EXPECT_EQ(Str(cache.Lookup(item).PathRef()), sha256Name);
  HashAlgorithms sha1Only;
  sha1Only.push_back(U8("sha1"));
  // The item's one hash is now of an algorithm that is not allowed. The stored SHA-256 file must
  // be ignored, and the answer is the path of the cache name although no such file exists yet.
  AllowableHashAlgorithms::The().SetAlgorithms(sha1Only, sha1Only);
  EXPECT_EQ(Str(cache.Lookup(item).PathRef()), cache_ + "/by-name");
  WriteFileBytes(cache_ + "/by-name", "named copy");
  EXPECT_EQ(Str(cache.Lookup(item).PathRef()), cache_ + "/by-name");
}

} // namespace
