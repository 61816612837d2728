/*
 * Covers the entries of a site's file list, the list that collects them and the maker that fills a
 * list from parsed headers. An entry splits its name on construction; the list then keeps or drops
 * it by mode, charges the budget and answers lookups. Encrypted agent data stays sealed in the
 * entry until Decrypt turns it into transform, size and hashes. The maker hands out a receiver
 * that is driven in the order Start, entries, ReceiveEnd.
 */
#include "sitefiles/STDFileList.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/TextView.h"
#include "crypto/PrivateKeyFiles.h"
#include "crypto/X509Certificate.h"
#include "platform/FileErrors.h"
#include "sitefiles/FileMetadata.h"
#include "support/KeyPool.h"
#include "support/TestSupport.h"

namespace {

using TextView::Bytes;
using TextView::Ref;

std::string Text(const UStringRef<UTF8>& s) {
  return EncodingCast<std::string>(s);
}

// Sets only the first part, which is enough to tell one version from another in comparisons.
ManyVersionOfSize<128u> Versions(uint32_t first) {
  ManyVersionOfSize<128u> v;
  v[0] = first;
  return v;
}

// Equal seeds give equal hashes, so the tests can name a digest by a small number.
OpenSSLHashValue Hash(uint32_t seed) {
  return OpenSSLHashValue(Bytes(TestSupport::PatternBytes(20, seed)), NID_sha1);
}

// Time, size, versions and the last name are fixed here, so two entries differ only in what the
// caller passes.
STDFileItem Item(const char* kind, const char* name, std::vector<OpenSSLHashValue> hashes = {Hash(1)},
                 const char* url = "http://p/f") {
  return STDFileItem(Ref(kind), URL(Ref(url)), Ref(name), Instant::FromSeconds(1700000000), 42,
                     std::move(hashes), Versions(1), Versions(2), Ref("ha"));
}

TEST(STDFileItem, NamesSplitAtTheLastSeparator) {
  struct Case {
    const char* kind;
    const char* name;
    const char* wantName;
    const char* wantPath;
    const char* filePath;
  };
  // Both slash kinds separate, and the last one of either kind wins: "a/b\c" splits into "a/b\"
  // and "c". Only NONCLIENTFILEPATH keeps the folder part, including its final separator, and
  // FilePath is that part followed by the name. A name ending in a separator leaves the name
  // empty.
  const Case cases[] = {
      {"FILE", "a/b/c.txt", "c.txt", "", "c.txt"},
      {"NONCLIENTFILEPATH", "a/b/c.txt", "c.txt", "a/b/", "a/b/c.txt"},
      {"NONCLIENTFILE", "a/b/c.txt", "c.txt", "", "c.txt"},
      {"FILE", "a\\b.txt", "b.txt", "", "b.txt"},
      {"NONCLIENTFILEPATH", "a\\b.txt", "b.txt", "a\\", "a\\b.txt"},
      {"NONCLIENTFILEPATH", "a/b\\c", "c", "a/b\\", "a/b\\c"},
      {"FILE", "plain.txt", "plain.txt", "", "plain.txt"},
      {"NONCLIENTFILEPATH", "plain.txt", "plain.txt", "", "plain.txt"},
      {"FILE", "dir/", "", "", ""},
      {"NONCLIENTFILEPATH", "dir/", "", "dir/", "dir/"},
  };
  for (const Case& c : cases) {
    const STDFileItem item = Item(c.kind, c.name);
    EXPECT_EQ(Text(item.name.NameURef()), c.wantName) << c.kind << " " << c.name;
    EXPECT_EQ(Text(item.path.Ref()), c.wantPath) << c.kind << " " << c.name;
    EXPECT_EQ(Text(item.FilePath().Ref()), c.filePath) << c.kind << " " << c.name;
  }
}

TEST(STDFileItem, EqualityLooksAtTimeSizeHashesNameAndPath) {
  const STDFileItem a = Item("FILE", "x/n.txt");
  // Kind, URL, versions, HA name and agent size all differ from the first entry and must not
  // matter. The folders x/ and y/ do not matter either, because neither kind keeps its path.
  STDFileItem b = Item("NONCLIENTFILE", "y/n.txt", {Hash(1)}, "http://other/u");
  b.creationVersions = Versions(7);
  b.modificationVersions = Versions(8);
  b.haURLName = U8("other");
  b.agentSize = 99;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);

  struct Change {
    const char* what;
    void (*apply)(STDFileItem&);
  };
  // One member changes at a time, each on a fresh copy, so no difference can hide behind another.
  // The "name" case changes only the letter's case: equality is case-sensitive, unlike
  // LookupByName.
  const Change changes[] = {
      {"time", [](STDFileItem& e) { e.modified = Instant::FromSeconds(1700000001); }},
      {"size", [](STDFileItem& e) { e.size = 43; }},
      {"hash", [](STDFileItem& e) { e.hashes = {Hash(2)}; }},
      {"more hashes", [](STDFileItem& e) { e.hashes.push_back(Hash(2)); }},
      {"name", [](STDFileItem& e) { e.name = FileName(U8("N.txt")); }},
      {"path", [](STDFileItem& e) { e.path = U8("x/"); }},
  };
  for (const Change& c : changes) {
    STDFileItem changed = a;
    c.apply(changed);
    EXPECT_TRUE(a != changed) << c.what;
  }
  // The same digests in another order are another list.
  EXPECT_TRUE(Item("FILE", "n", {Hash(1), Hash(2)}) != Item("FILE", "n", {Hash(2), Hash(1)}));
  EXPECT_TRUE(Item("FILE", "n", {Hash(1), Hash(2)}) == Item("FILE", "n", {Hash(1), Hash(2)}));
}

TEST(STDFileList, TheModeDecidesWhichKindsStay) {
  const char* kinds[] = {"FILE", "NONCLIENTFILE", "NONCLIENTFILEPATH", "file", "OTHER", ""};
  struct Case {
    STDFileListMode mode;
    std::vector<std::string> kept;
  };
  // Mode 0 keeps all three known kinds; 1 and 7 behave alike and keep only FILE. Lowercase "file",
  // an unknown kind and an empty one are dropped in every mode, so kinds are compared exactly.
  const Case cases[] = {{1, {"FILE"}}, {7, {"FILE"}}, {0, {"FILE", "NONCLIENTFILE", "NONCLIENTFILEPATH"}}};
  for (const Case& c : cases) {
    STDFileList list(c.mode);
    for (const char* kind : kinds)
      list.ReceiveFileListEntry(Item(kind, "n"));
    std::vector<std::string> kept;
    // The loop must visit the entries in the order they were added, as the comparison below is
    // ordered.
    for (STDFileLoop loop(list); loop.Unfinished(); ++loop)
      kept.push_back(Text(loop->type.Ref()));
    EXPECT_EQ(kept, c.kept) << c.mode;
    EXPECT_EQ(list.includeNonClientFiles, c.mode == 0);
  }
}

class CountingBudget : public CpuBudget {
public:
  // Returns true every time, so the count is all that the budget contributes to the test.
  bool Charge() override {
    ++charges;
    return true;
  }
  int charges = 0;
};

TEST(STDFileList, TheBudgetIsChargedForEveryEntryKept) {
  CountingBudget budget;
  STDFileList list(1, &budget);
  list.AddItem(Item("FILE", "a"));
  list.AddItem(Item("NONCLIENTFILE", "b"));
  list.AddItem(Item("FILE", "c"));
  // Mode 1 drops the NONCLIENTFILE entry without charging for it, so three additions cost two
  // charges.
  EXPECT_EQ(budget.charges, 2);
}

TEST(STDFileList, IndexesOutsideTheListFail) {
  STDFileList list(1);
  list.AddItem(Item("FILE", "a"));
  EXPECT_EQ(Text(list[0].name.NameURef()), "a");
  try {
    (void)list[1];
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "vector");
  }
  // The two accessors fail differently: reading past the end throws std::out_of_range, while Set
  // throws IndexError. Code that catches one does not thereby handle the other.
  EXPECT_THROW(list.Set(1), IndexError);
  // Set returns a reference to the stored entry, so the new size shows up through the reading
  // operator.
  list.Set(0).size = 7;
  EXPECT_EQ(list[0].size, 7u);
}

TEST(STDFileList, LookupsFindTheFirstMatch) {
  // Mode 0 is needed here: the first entry is of a non-client kind, the only kind that keeps a
  // folder such as "d/".
  STDFileList list(0);
  list.AddItem(Item("NONCLIENTFILEPATH", "d/one", {Hash(1)}, "http://p/x/one%20file"));
  list.AddItem(Item("FILE", "one", {Hash(2)}, "http://p/y/one"));
  list.AddItem(Item("FILE", "one", {Hash(3)}, "http://p/z/one"));

  // Name and folder must both match, in exact case. The second and third entries agree in both,
  // and the earlier one wins. The results are compared as pointers, so an equal entry at another
  // index would not pass.
  EXPECT_EQ(list.FindByName(FileName(U8("one")), U8("d/")), &list[0]);
  EXPECT_EQ(list.FindByName(FileName(U8("one")), U8("")), &list[1]);
  EXPECT_EQ(list.FindByName(FileName(U8("one")), U8("e/")), nullptr);
  EXPECT_EQ(list.FindByName(FileName(U8("ONE")), U8("")), nullptr);

  // Compares the whole URL, so it can reach the third entry, which the name lookups hide behind
  // the second.
  EXPECT_EQ(list.FindByPreHAURL(URL(U8("http://p/z/one"))), &list[2]);
  EXPECT_EQ(list.FindByPreHAURL(URL(U8("http://p/q"))), nullptr);
  // Compares the decoded last component of the URL, not the entry's name. The first entry is named
  // "one", but its URL ends in "one%20file", so it answers to "one file", and "one" goes to the
  // second entry.
  EXPECT_EQ(list.FindByPreHAURLName(U8("one file")), &list[0]);
  EXPECT_EQ(list.FindByPreHAURLName(U8("one")), &list[1]);
  EXPECT_EQ(list.FindByPreHAURLName(U8("two")), nullptr);

  // An entry whose URL has no path stops the walk with the URL's error once it is reached.
  list.AddItem(Item("FILE", "pathless", {Hash(4)}, "http://host"));
  // "one" matches at index 1, before the walk gets to the pathless entry at index 3; "two" matches
  // nothing earlier and runs into it.
  EXPECT_EQ(list.FindByPreHAURLName(U8("one")), &list[1]);
  EXPECT_THROW(list.FindByPreHAURLName(U8("two")), URLHasNoLastComponent);
}

TEST(STDFileList, LookupByNameIgnoresCaseInASortedList) {
  // The order ignores case, as LookupByName needs: alpha comes before Beta, though plain byte
  // order would put the capitals first. Entries must be added in this order. Growing the list from
  // 0 to 7 entries covers the empty list and both odd and even lengths.
  const std::vector<std::string> names = {"alpha", "Beta", "charlie", "Delta", "echo", "foxtrot", "Golf"};
  for (std::size_t count = 0; count <= names.size(); ++count) {
    STDFileList list(1);
    for (std::size_t i = 0; i < count; ++i)
      list.AddItem(Item("FILE", names[i].c_str()));
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string other = names[i];
      // Swaps the case of each letter by the ASCII distance of 32, turning "Beta" into "bETA".
      // This works only because the names consist of letters.
      for (char& ch : other)
        ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch + 32);
      const STDFileItem* found = list.LookupByName(FileName(Ref(other)));
      // The first count names are in the list at their own index; the others would sort after its
      // last entry and must not be found.
      if (i < count) {
        ASSERT_NE(found, nullptr) << count << " " << other;
        EXPECT_EQ(found, &list[static_cast<uint32_t>(i)]);
      } else {
        EXPECT_EQ(found, nullptr) << count << " " << other;
      }
    }
    // Three kinds of miss: before the first name, after the last, and between Beta and charlie.
    EXPECT_EQ(list.LookupByName(FileName(U8("aaa"))), nullptr);
    EXPECT_EQ(list.LookupByName(FileName(U8("zzz"))), nullptr);
    EXPECT_EQ(list.LookupByName(FileName(U8("bz"))), nullptr);
  }
}

TEST(STDFileList, LocalFilesAreClientEntries) {
  TestSupport::TempDir dir;
  TestSupport::WriteFileBytes(dir / "local.bin", "12345");
  STDFileList list(1);
  // An entry built from a file on disk takes its name and size from there but gets no hashes. Its
  // kind is FILE, so even a mode 1 list keeps it.
  list.AddItem(FileItem(FileLocation(Ref(dir / "local.bin"))));
  ASSERT_EQ(list.Count(), 1u);
  EXPECT_EQ(Text(list[0].type.Ref()), "FILE");
  EXPECT_EQ(Text(list[0].name.NameURef()), "local.bin");
  EXPECT_EQ(list[0].size, 5u);
  EXPECT_TRUE(list[0].hashes.empty());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(Text(list[0].url.UTextWithFragment()).rfind("file://", 0), 0u);
  FileItem missing;
  // Getting a missing file does not throw here; the error appears when the item is added, and the
  // list must then stay as it was.
  missing.Get(FileLocation(Ref(dir / "missing")));
  try {
    list.AddItem(missing);
    ADD_FAILURE() << "no error";
  } catch (const FileItemError& e) {
    EXPECT_EQ(e.GetCode(), 0);
  }
  EXPECT_EQ(list.Count(), 1u);
}

TEST(STDFileList, ResetKeepsModeBudgetAndUniqueID) {
  CountingBudget budget;
  STDFileList list(0, &budget);
  list.AddItem(Item("FILE", "a"));
  // Each member gets a non-default value first, so that a member Reset forgets would show. Version
  // 3 has to return to 0, while unique ID 9 has to survive.
  list.version = 3;
  list.uniqueID = 9;
  list.sourceVersions = Versions(4);
  list.SetFullSiteURL(URL(U8("http://f")));
  list.SetDiffURL(URL(U8("http://d")));
  list.relevance = U8("r");
  list.siteDisplayName = U8("s");
  list.fullSiteSize = 5;
  list.hasActionSiteEpoch = true;
  list.Reset();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.version, 0u);
  EXPECT_EQ(list.uniqueID, 9u);
  EXPECT_TRUE(list.sourceVersions == ManyVersionOfSize<128u>());
  EXPECT_EQ(Text(list.fullSiteURL.UTextWithFragment()), "");
  EXPECT_EQ(Text(list.diffURL.UTextWithFragment()), "");
  EXPECT_TRUE(list.relevance.IsEmpty());
  EXPECT_TRUE(list.siteDisplayName.IsEmpty());
  EXPECT_EQ(list.fullSiteSize, 0u);
  EXPECT_FALSE(list.hasActionSiteEpoch);
  EXPECT_TRUE(list.includeNonClientFiles);
  EXPECT_EQ(list.budget, &budget);
}

// The record is encrypted by the command-line tool, so the test does not trust our own encryption.
class Decrypting : public ::testing::Test {
protected:
  // Loads two different RSA keys, so one can stand for the wrong key. A failed assertion here
  // keeps the test body from running.
  void SetUp() override {
    keyPath_ = TestSupport::PooledRSAKey("sitefiles-decrypt");
    otherKeyPath_ = TestSupport::PooledRSAKey("sitefiles-decrypt-other");
    ASSERT_FALSE(keyPath_.empty());
    ASSERT_FALSE(otherKeyPath_.empty());
    key_ = ReadEVP_PKEY(FileLocation(Ref(keyPath_)), U8(""));
    otherKey_ = ReadEVP_PKEY(FileLocation(Ref(otherKeyPath_)), U8(""));
  }

  // Writes the record, extracts the public half of the key and encrypts with it; the "&&" stops at
  // the first command that fails. OAEP with its default SHA-1 takes 42 bytes of the modulus, so
  // the longest record sealed here, 98 bytes, needs a modulus of at least 140 bytes.
  std::string Seal(const std::string& record) {
    TestSupport::WriteFileBytes(dir_ / "record", record);
    const std::string command = "openssl pkey -in " + keyPath_ + " -pubout -out " + (dir_ / "pub.pem") +
                                " && openssl pkeyutl -encrypt -pubin -inkey " + (dir_ / "pub.pem") +
                                " -pkeyopt rsa_padding_mode:oaep -in " + (dir_ / "record") + " -out " +
                                (dir_ / "sealed");
    EXPECT_EQ(std::system(command.c_str()), 0);
    return TestSupport::ReadFileBytes(dir_ / "sealed");
  }

  TestSupport::TempDir dir_;
  std::string keyPath_;
  std::string otherKeyPath_;
  AutoEVP_PKEY key_;
  AutoEVP_PKEY otherKey_;
};

TEST_F(Decrypting, TheRecordFillsTheAgentMembers) {
  const std::string iv = TestSupport::PatternBytes(16, 11), secret = TestSupport::PatternBytes(32, 12);
  const STDFileTransform transform = STDFileTransform::Encrypted(Bytes(iv), Bytes(secret));
  const OpenSSLHashValue hash(Bytes(TestSupport::PatternBytes(32, 13)), NID_sha256);
  const std::string sealed = Seal(WriteSTDFileMetadata(transform, 123456789012ull, hash));

  STDFileItem item = Item("FILE", "n");
  item.SetEncryptedData(Bytes(sealed));
  // A hash that is already there must be replaced, not joined by the decrypted one.
  item.agentHashes = {Hash(5)};
  const STDFileItem& constant = item;
  // Called through a const reference, yet the changes appear in the item: decrypting alters the
  // agent members and the sealed bytes even of an entry its caller sees as const.
  constant.Decrypt(key_);
  // Success uses up the sealed bytes. With none left, another Decrypt changes nothing, as the next
  // test shows.
  EXPECT_TRUE(item.encryptedData.empty());
  EXPECT_EQ(item.agentTransform, transform);
  EXPECT_EQ(item.agentSize, 123456789012ull);
  ASSERT_EQ(item.agentHashes.size(), 1u);
  EXPECT_EQ(item.agentHashes[0], hash);

  item.ClearAgentTransform();
  EXPECT_EQ(item.agentTransform, STDFileTransform::Plain());
  EXPECT_EQ(item.agentSize, 0u);
  EXPECT_TRUE(item.agentHashes.empty());
}

TEST_F(Decrypting, NothingToDecryptChangesNothing) {
  STDFileItem item = Item("FILE", "n");
  item.agentSize = 5;
  item.agentHashes = {Hash(6)};
  // No sealed data was set, so the call returns without an error and the preset agent size and
  // hash remain.
  item.Decrypt(key_);
  EXPECT_EQ(item.agentSize, 5u);
  EXPECT_EQ(item.agentHashes.size(), 1u);
  EXPECT_EQ(item.agentTransform, STDFileTransform::Plain());
}

TEST_F(Decrypting, FailuresLeaveTheEntryAsItWas) {
  // This record is valid and fails only because it is opened with the other key, which the OAEP
  // padding check detects.
  const std::string good = Seal(WriteSTDFileMetadata(
      STDFileTransform::Compressed(), 7, OpenSSLHashValue(Bytes(std::string(20, 'h')), NID_sha1)));
  // Sealed correctly, so RSA succeeds and parsing fails: after version and transform only one of
  // the eight size bytes is left.
  const std::string bad = Seal(std::string("\1\0\0\0", 4));
  struct Case {
    const char* what;
    const std::string* sealed;
    bool otherKey;
  };
  for (const Case& c : {Case{"wrong key", &good, true}, Case{"bad record", &bad, false}}) {
    STDFileItem item = Item("FILE", "n");
    item.SetEncryptedData(Bytes(*c.sealed));
    item.agentSize = 5;
    item.agentHashes = {Hash(6)};
    if (c.otherKey)
      EXPECT_THROW(item.Decrypt(otherKey_), RSA_private_decrypt_failed) << c.what;
    else
      EXPECT_THROW(item.Decrypt(key_), InvalidSTDFileMetadata) << c.what;
    // The sealed bytes have to survive a failure, and nothing of a partly read record may reach
    // the agent members.
    EXPECT_EQ(std::string(item.encryptedData.begin(), item.encryptedData.end()), *c.sealed) << c.what;
    EXPECT_EQ(item.agentSize, 5u) << c.what;
    ASSERT_EQ(item.agentHashes.size(), 1u) << c.what;
    EXPECT_EQ(item.agentHashes[0], Hash(6)) << c.what;
    EXPECT_EQ(item.agentTransform, STDFileTransform::Plain()) << c.what;
  }
}

TEST(STDFileListMaker, TheHeaderSetFillsTheList) {
  FileListHeaderSet headers;
  headers.version = 10;
  headers.fullSiteURLText << ConstData("http://p/full");
  headers.fullSiteURLSize = 77;
  headers.relevance = U8("rel");
  headers.siteDifferenceBaseURLText << ConstData("http://p/diff");
  headers.siteDifferenceListText << ConstData("1011");
  headers.uniqueID = 31;
  headers.sourceVersions = Versions(6);
  headers.actionSiteEpochText = U8("Tue, 01 Jan 2030 10:20:30 +0000");
  headers.siteDisplayName = U8("Display");

  struct Case {
    uint32_t base;
    const char* diff;
  };
  for (const Case& c : {Case{9, "http://p/diff9"}, Case{8, ""}, Case{0, ""}}) {
    STDFileList list(1);
    // This entry must be gone after Start; otherwise the count below would be two.
    list.AddItem(Item("FILE", "old"));
    FileListHeaderSet copy;
    STDFileListMaker maker;
    // The receiver is used through a reference, so the maker has to stay alive until ReceiveEnd.
    // The third argument receives a copy of the header set.
    FileListReceiver& receiver = maker(c.base, list, copy);
    receiver.Start(headers);
    receiver.ReceiveFileListEntry(Item("FILE", "new"));
    // The list's mode still applies to entries that arrive through the receiver.
    receiver.ReceiveFileListEntry(Item("NONCLIENTFILE", "dropped"));
    receiver.ReceiveEnd();
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(Text(list[0].name.NameURef()), "new");
    EXPECT_EQ(list.version, 10u);
    EXPECT_EQ(Text(list.fullSiteURL.UTextWithFragment()), "http://p/full");
    EXPECT_EQ(list.fullSiteSize, 77u);
    EXPECT_EQ(Text(list.relevance.Ref()), "rel");
    EXPECT_EQ(Text(list.diffURL.UTextWithFragment()), c.diff) << c.base;
    EXPECT_EQ(list.uniqueID, 31u);
    EXPECT_TRUE(list.sourceVersions == Versions(6));
    EXPECT_TRUE(list.hasActionSiteEpoch);
    EXPECT_TRUE(list.actionSiteEpoch == headers.ActionSiteEpoch());
    EXPECT_EQ(Text(list.siteDisplayName.Ref()), "Display");
    EXPECT_EQ(copy.version, 10u);
    EXPECT_EQ(Text(copy.siteDisplayName.Ref()), "Display");
  }

  // Without an epoch text the list has none.
  FileListHeaderSet plain;
  STDFileList list(1);
  STDFileListMaker maker;
  // The header copy can be left out. Start alone settles the epoch flag, so neither entries nor
  // ReceiveEnd are needed here.
  maker(0, list).Start(plain);
  EXPECT_FALSE(list.hasActionSiteEpoch);
}

} // namespace
