// The notification merge and the clean-up walk of the files tree, against a real store and real files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mailbox/MailboxNotifications.h"
#include "mailbox/MailboxServiceTestSupport.h"

namespace {

using namespace MailboxServiceTesting;

const Instant kEpoch = Instant::FromSeconds(1600000000);

TEST(MailboxNotificationMerge, ComputersAreGatheredUnlessTheRelayDominatesTheirNotifiedVersion) {
  struct Case {
    ManyVersionOfSize<128u> local;
    ManyVersionOfSize<128u> notified;
    bool gathered;
  };
  // A computer is gathered as soon as one notified component is above the local one, and a missing
  // component counts as 0. So {2,5} against {3,1} is gathered for 3 > 2 although 5 > 1, {3,1}
  // against {3} is not, and {} against {0,0,1} is gathered for its third component.
  const std::vector<Case> cases = {
      {Many({3, 1}), Many({3, 0, 9}), true}, {Many({3, 1}), Many({3}), false},
      {Many({2, 5}), Many({3, 1}), true},    {Many({3, 1}), Many({3, 1}), false},
      {Many({}), Many({}), false},           {Many({}), Many({0, 0, 1}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Str(Ref(ManyVersionToText(c.local).AsConstData())) + " against " +
                 Str(Ref(ManyVersionToText(c.notified).AsConstData())));
    // Made anew for each case, so that exactly one line is expected below.
    TestSupport::NamedLogRecorder log;
    const std::vector<uint64_t> gathered = ProcessMailboxNotification({{5, c.notified}}, {{5, c.local}});
    EXPECT_EQ(gathered, c.gathered ? std::vector<uint64_t>{5} : std::vector<uint64_t>{});
    const std::vector<std::string> lines = log.Take("debug");
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the start, which makes this a test for a prefix; the
    // versions that follow in the ignored case are left open.
    EXPECT_EQ(lines[0].rfind(c.gathered
                                 ? "Queueing gather of computer 5 mailbox in response to notification"
                                 : "Ignoring mailbox notification for computer 5: the local mailbox version ",
                             0),
              0u)
        << lines[0];
  }
}

TEST(MailboxNotificationMerge, TheLocalListIsWalkedInNotifiedOrder) {
  // 8 and 3 have no local version; 7's local entry is used once, for its first notification.
  TestSupport::NamedLogRecorder log;
  // The first 7 meets its local {1} and is ignored as equal; the second finds that entry used up
  // and is gathered as if nothing were local. Hence the one 7 in the result stands after 3, not
  // before it.
  const std::vector<uint64_t> gathered = ProcessMailboxNotification(
      {{8, Many({1})}, {7, Many({1})}, {3, Many({1})}, {7, Many({1})}, {9, Many({2})}},
      {{7, Many({1})}, {9, Many({1})}});
  EXPECT_EQ(gathered, (std::vector<uint64_t>{8, 3, 7, 9}));
  // Computers neither sorts nor drops repeats: two notifications for 8 give 8 twice.
  EXPECT_EQ(Computers({{8, Many({1})}, {8, Many({2})}}), (std::vector<uint64_t>{8, 8}));
  EXPECT_TRUE(Computers({}).empty());
}

class MailboxCleanupTest : public MailboxServiceTest {
protected:
  // A file of the tree; referenced ones are described by a mailbox of computer 5.
  std::string Place(const std::string& content) {
    // The path follows from the content's digest, so the same content lands in the same place, and
    // a test can find the file again from its content alone.
    const std::string path = FilePath(base_, content);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    TestSupport::WriteFileBytes(path, content);
    return path;
  }
  // Commits one response in which computer 5 holds these contents, with file IDs counted from 1.
  // Contents that were placed but are not named here stay unreferenced.
  void Reference(const std::vector<std::string>& contents) {
    MailboxResponse response(kEpoch);
    std::vector<uint64_t> ids;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      response.Files[i + 1] = FileRecord(i + 1, contents[i]);
      ids.push_back(i + 1);
    }
    response.Computers.push_back(ComputerRecord(5, Many({1}), 9, ids));
    store_->Commit(response);
  }
  std::string Files() const { return Str(MailboxFileDirectory(base_).PathRef()); }
  // The result counts the files that stay because the store refers to them: 0 when all go, 1 when
  // one is kept. Names that are skipped do not count.
  unsigned long Walk() { return GarbageCollectFiles(stop_, MailboxFileDirectory(base_), *store_); }
};

TEST_F(MailboxCleanupTest, UnreferencedFilesGoWithBothDirectoryLevels) {
  Place("one");
  Place("two");
  // Drops what was logged so far, so that the count below covers the walk alone.
  log_.Take();
  EXPECT_EQ(Walk(), 0u);
  EXPECT_TRUE(std::filesystem::exists(Files()));
  EXPECT_TRUE(std::filesystem::is_empty(Files()));
  // Two files, and for each the two directories above it, make six removals.
  EXPECT_EQ(Debug().size(), 6u);
}

TEST_F(MailboxCleanupTest, AReferencedFileKeepsItsDirectories) {
  // Two contents whose digests share the first level, to put both files in one directory pair.
  std::string a, b;
  // Four hex digits name both directory levels, such as ab/cd, so a content matches the first one
  // with a chance of 1 in 65536. The loop may therefore hash many thousands of contents; it ends
  // once b is set.
  for (int i = 0; b.empty(); ++i) {
    const std::string content = "content " + std::to_string(i);
    const std::string hex = SHA1Of(content).AsHexString();
    if (a.empty())
      a = content;
    else if (hex.substr(0, 4) == SHA1Of(a).AsHexString().substr(0, 4))
      b = content;
  }
  const std::string kept = Place(a);
  const std::string removed = Place(b);
  Place("elsewhere");
  Reference({a});
  // The kept file is the one counted. Its neighbour in the same directory goes, which shows that
  // the decision is made per file and not per directory.
  EXPECT_EQ(Walk(), 1u);
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_FALSE(std::filesystem::exists(removed));
  // Two steps up from the file is the first directory level, so the whole branch has to be gone.
  EXPECT_FALSE(std::filesystem::exists(
      std::filesystem::path(FilePath(base_, "elsewhere")).parent_path().parent_path()));
}

TEST_F(MailboxCleanupTest, NamesThatAreNoDigestAreSkippedAndTheWalkGoesOn) {
  const std::string one = Place("one");
  const std::string dir = std::filesystem::path(one).parent_path().string();
  const std::string hex = SHA1Of("one").AsHexString();
  // Near misses of a digest name: the right digest with a suffix, a plain word, and 40 hex digits
  // in upper case. They lie beside a real unreferenced file, so the walk meets both kinds in one
  // directory.
  for (const std::string& name : {hex + ".decrypted", hex + ".decryptedVDF", std::string("README"),
                                  std::string("FE05BCDCDC4928012781A5F1A2A77CBB5398E106")})
    TestSupport::WriteFileBytes(dir + "/" + name, "x");
  // A stray file at the top of the tree, where the walk expects directories, must not end it
  // either.
  TestSupport::WriteFileBytes(Files() + "/README", "x");
  Place("two");
  log_.Take();
  // The skipped names are not counted: the unreferenced files go all the same.
  Walk();
  EXPECT_FALSE(std::filesystem::exists(one));
  EXPECT_FALSE(std::filesystem::exists(FilePath(base_, "two")));
  EXPECT_TRUE(std::filesystem::exists(dir + "/README"));
  EXPECT_TRUE(std::filesystem::exists(Files() + "/README"));
  const std::vector<std::string> lines = Debug();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Mailbox cleanup: skipped README: not the name of a mailbox file"),
            lines.end());
  // Its directory still holds the skipped files: its removal fails and is logged.
  EXPECT_TRUE(std::filesystem::exists(dir));
  // Only the start of the line is compared, since the reason after the colon comes from the failed
  // removal. The directory appears by its own name alone, here the third and fourth digits of the
  // digest.
  bool failed = false;
  for (const std::string& l : lines)
    failed = failed || l.rfind("Mailbox cleanup: error deleting " + hex.substr(2, 2) + ": ", 0) == 0;
  EXPECT_TRUE(failed);
}

TEST_F(MailboxCleanupTest, LinksAreNeitherFollowedNorRemoved) {
  TestSupport::TempDir outside;
  // The target has a digest for a name and nothing refers to it, so a walk that followed the links
  // would take it for a file to delete.
  const std::string victim = outside / SHA1Of("victim").AsHexString();
  TestSupport::WriteFileBytes(victim, "victim");
  std::filesystem::create_directories(Files());
  std::filesystem::create_directory_symlink(outside.Path(), Files() + "/ab");
  std::filesystem::create_symlink(victim, Files() + "/" + SHA1Of("victim").AsHexString());
  Walk();
  EXPECT_TRUE(std::filesystem::exists(victim));
  // is_symlink looks at the link itself, whereas exists would follow it and report on the target.
  EXPECT_TRUE(std::filesystem::is_symlink(Files() + "/ab"));
}

TEST_F(MailboxCleanupTest, AStopBeforeTheWalkRemovesNothing) {
  // Nothing refers to this file, so a walk without the stop would remove it; the stop alone
  // explains why it is still there.
  const std::string one = Place("one");
  stop_.SetEvent();
  Walk();
  stop_.ResetEvent();
  EXPECT_TRUE(std::filesystem::exists(one));
}

TEST_F(MailboxCleanupTest, TheCleanUpDeletesTheMailboxesOfComputersNoLongerBelow) {
  Place("one");
  Place("two");
  Reference({"one"});
  // A second response with the same epoch and another file ID, so that both mailboxes live side by
  // side in the store. Computer 99 is the only one to refer to "two".
  MailboxResponse stranger(kEpoch);
  stranger.Files[7] = FileRecord(7, "two");
  stranger.Computers.push_back(ComputerRecord(99, Many({1}), 9, {7}));
  store_->Commit(stranger);
  log_.Take();
  // One run has to do both steps in order: as long as the mailbox of 99 is stored, "two" counts as
  // referenced, so the file can go only after the mailbox has gone.
  state_->GarbageCollect(stop_);
  EXPECT_FALSE(store_->HasGathered(99));
  EXPECT_TRUE(store_->HasGathered(5));
  EXPECT_TRUE(std::filesystem::exists(FilePath(base_, "one")));
  EXPECT_FALSE(std::filesystem::exists(FilePath(base_, "two")));
  const std::vector<std::string> lines = Debug();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "Mailbox cleanup: beginning cleanup");
  EXPECT_EQ(lines.back(), "Mailbox cleanup: cleanup complete");
}

} // namespace
