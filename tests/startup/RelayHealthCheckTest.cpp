/*
 * Runs RelayHealthCheck on real temporary directories, a gather state and a mailbox database, and
 * checks what it reports, removes and queues. A test first commits sites or mailbox records, then
 * puts sound or damaged files where they belong, and calls one step of the check or a whole run.
 * Results are read from the debug and critical logs, the forced gather requests of the state and
 * the queue of the mailbox state. Reading the debug log also empties it, so a second read shows
 * only what came in between. The last tests cover scheduling, first by calling the task's body
 * directly and then on a running scheduler.
 */
#include "startup/RelayHealthCheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/Numerals.h"
#include "gather/GatherStateTestSupport.h"
#include "mailbox/MailboxLocations.h"
#include "mailbox/MailboxServiceTestSupport.h"
#include "mailbox/MailboxState.h"
#include "mailbox/RelayMailboxDatabase.h"
#include "platform/FileWriter.h"
#include "sitefiles/CompressedFile.h"
#include "sitefiles/DirectoryArchive.h"
#include "tasks/TaskScheduler.h"
#include "text/Exceptions.h"

namespace {

using namespace GatherStateTesting; // NOLINT: the fixture's helpers
using MailboxServiceTesting::ComputerRecord;
using MailboxServiceTesting::FileRecord;
using MailboxServiceTesting::SHA1Of;

// A site file list as the parent serves it, unsigned.
std::string ListDocument(uint32_t version) {
  return "Content-Type: multipart/x-directory2; boundary=\"EB\"\nversion: " + std::to_string(version) +
         "\n\n--EB\n\nname: f0\nurl: http://host/f0\ntype: FILE\nmodified: Tue, 01 Dec 2026 10:00:00 +0000\n"
         "--EB--\n";
}

// Entries are written in the order given, and a name ending in a slash, such as "sub/", comes with
// empty content. Each size is announced before its bytes, so both are taken from the same string.
// The writer is declared after the file and is therefore destroyed before it.
void WriteArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  const FileWritingPath file(Loc(path), FileWritingPath::OpenNewFileOrAsNewFile{});
  ArchiveWriter writer(file, ArchiveWriter::Compressed, ArchiveWriter::Below4GiB);
  for (const auto& [name, content] : entries)
    writer.StartFile(Ref(name), Instant::FromSeconds(1700000000), content.size())
        .Receive(ConstData(content.data(), static_cast<uint32_t>(content.size())));
  writer.End();
}

// Returns the text of a new self-signed certificate and leaves neither key nor certificate behind
// in the directory. The error output of openssl is discarded, so a failed command shows up at the
// check for the PEM header.
std::string MakeCertificate(const std::string& directory) {
  const std::string key = directory + "/key.pem";
  const std::string cert = directory + "/cert.pem";
  TestSupport::CommandOutput("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                             "-keyout " +
                             key + " -out " + cert + " -subj /CN=mailbox -days 2 2>/dev/null");
  const std::string pem = TestSupport::ReadFileBytes(cert);
  EXPECT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
  fs::remove(key);
  fs::remove(cert);
  return pem;
}

// Counts whole lines that are equal, not lines that contain the text; Starting is the one for
// prefixes.
int Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0)
      found.push_back(l);
  return found;
}

// Adds a mailbox and the health check to the gather state fixture. The objects refer to one
// another, so they are built from the database upwards and released in the opposite order.
class RelayHealthCheckTest : public GatherStateFixture {
protected:
  void SetUp() override {
    GatherStateFixture::SetUp();
    // Points unpacking at a directory of its own, so that a test can prove nothing is left there
    // after a check.
    Set("_QRNRelay_GatherService_UnpackDirectoryPath", unpack_.Path());
    fs::create_directories(Str(mailboxBase_.PathRef()));
    store_ = std::make_unique<RelayMailboxDatabase>(mailboxBase_);
    // Its queue is taken once straight away, so that a later TakeQueue shows only what a check has
    // added.
    mailboxes_ = std::make_unique<MailboxState>(mailboxBase_, *store_, false, *list_, *notifications_,
                                                *requester_, 52311);
    (void)mailboxes_->TakeQueue();
    check_ = std::make_unique<RelayHealthCheck>(options_, stop_, *state_, *mailboxes_);
    // Drops the lines logged during the set-up; tests compare the first line, the last line or the
    // whole list and would otherwise see them.
    log_.Take();
  }
  // The check goes first because it was given the mailbox state, which in turn was given the
  // database. All three must be gone before the base fixture takes down the gather state and the
  // lists they were built with.
  void TearDown() override {
    check_.reset();
    mailboxes_.reset();
    store_.reset();
    GatherStateFixture::TearDown();
  }

  std::string Content(const std::string& name) const { return ContentPath() + "/" + name; }
  static void Put(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    TestSupport::WriteFileBytes(path, bytes);
  }
  // A mirror directory of a sound gather: both lists, the compressed one too, and the archive.
  void SoundMirror(const std::string& directory) const {
    Put(directory + "/__sdirlist", ListDocument(7));
    // Compresses the list just written, so the plain file must exist before this line.
    CompressFile(Loc(directory + "/__sdirlist"), Loc(directory + "/__sdirlistc"));
    WriteArchive(directory + "/__fullsite", {{"f0", "zero"}, {"sub/", ""}, {"sub/f1", "one"}});
    // The name lacks the leading underscores of the examined files. Its text is no valid list, so
    // examining it would add a corruption line and fail the test of a sound run.
    Put(directory + "/Manifest", "not a list, not examined");
  }
  // Keeps the forced requests and ignores ordinary ones. Being a set, it cannot show whether a
  // site was queued twice.
  std::set<uint32_t> ForcedRequests() const {
    std::set<uint32_t> ids;
    for (const SiteGatherParams& r : state_->QueuedRequests())
      if (r.forcedGather)
        ids.insert(r.siteID);
    return ids;
  }
  // A value stays stored for the rest of the test. The ASSERT leaves only this helper, so after a
  // failed write the calling test goes on.
  static void SetHealthCheck(const char* name, uint32_t value) {
    ASSERT_TRUE(RegistryImplementation::WriteInteger(ConfigurationTypeClient, Ref("QRNRelay"),
                                                     Ref("HealthCheck"), Ref(name), value));
  }
  std::string FilesDirectory() const { return Str(MailboxFileDirectory(mailboxBase_).PathRef()); }
  std::string CertificatesDirectory() const {
    return Str(MailboxCertificateDirectory(mailboxBase_).PathRef());
  }
  // The path comes from the digest of the content passed in, not from what is stored there.
  // Putting "damaged" at MailboxFile("two") therefore makes a file whose bytes contradict its
  // name.
  std::string MailboxFile(const std::string& content) const {
    return Str(MailboxFileLocation(mailboxBase_, SHA1Of(content)).PathRef());
  }
  std::string CertificateFile(uint32_t id) const {
    return Str(MailboxCertificateLocation(mailboxBase_, id).PathRef());
  }

  TestSupport::TempDir unpack_;
  FileLocation mailboxBase_ = Loc(files_ / "mailbox");
  std::unique_ptr<RelayMailboxDatabase> store_;
  std::unique_ptr<MailboxState> mailboxes_;
  std::unique_ptr<RelayHealthCheck> check_;
};

// Covers which directories and files are examined, and what follows from damage: a forced gather,
// a discarded request or just a log line, depending on what the state knows of the site.
TEST_F(RelayHealthCheckTest, AMirrorDirectoryThatDoesNotReadReportsItsSiteAndVersion) {
  const uint32_t sound = Committed(Site("sound"), 7);
  const uint32_t broken = Committed(Site("broken"), 7);
  // Committed at version 9 while the damaged directory below is for version 7, so the damage is in
  // a version no longer current.
  const uint32_t newer = Committed(Site("newer"), 9);
  const uint32_t lists = Committed(Site("lists"), 5);
  const std::string id = std::to_string(broken);
  SoundMirror(Content("enterprisemirror_" + std::to_string(sound) + "_7"));
  // Has the marker of an examined file but is a directory, and must not be reported as a file that
  // does not read.
  fs::create_directories(Content("enterprisemirror_" + std::to_string(sound) + "_7/__notafile"));
  // Both files are damaged: only the first in byte order is examined and reported.
  const std::string brokenDir = Content("enterprisemirror_" + id + "_7");
  Put(brokenDir + "/__fullsite", "no archive");
  Put(brokenDir + "/__sdirlist", "no list");
  // A damaged version older than the committed one is not gathered again.
  Put(Content("enterprisemirror_" + std::to_string(newer) + "_7/__fullsite"), "no archive");
  // The many-version lists of a site carry no version.
  const std::string listsDir = Content("manydirlists_" + std::to_string(lists));
  // The sound list sorts before the damaged one, so passing the first must not end the examination
  // of the directory. Its version, 3, differs from the committed 5 and is no reason for a report.
  Put(listsDir + "/__mdirlist_0a", ListDocument(3));
  Put(listsDir + "/__mdirlist_0b", "not a list");
  // A site the state does not know is only logged by it.
  Put(Content("enterprisemirror_4000_3/__fullsite"), "no archive");
  // Not examined: other kinds of directory, names without the marker, files named like mirrors.
  Put(Content("manymirror_" + id + "_7/__fullsite"), "no archive");
  Put(Content("othersite_" + id + "_7/__fullsite"), "no archive");
  Put(Content("enterprisemirror_" + id + "_7/fullsite"), "no archive");
  Put(Content("enterprisemirror_" + id + "_8"), "a file, not a directory");

  check_->CheckMirroredSites();

  const std::vector<std::string> lines = Debug();
  EXPECT_EQ(lines.front(), "Checking mirrored sites");
  EXPECT_EQ(lines.back(), "Checking mirrored sites end");
  const std::vector<std::string> corrupted = Starting(lines, "Corrupted file: ");
  // The files are compared as a set because the order of the directories is not part of the test.
  // Comparing the sizes first catches a file reported twice, which the set alone would hide.
  const std::set<std::string> corruptedSet(corrupted.begin(), corrupted.end());
  EXPECT_EQ(corrupted.size(), corruptedSet.size());
  EXPECT_EQ(corruptedSet,
            (std::set<std::string>{
                "Corrupted file: " + brokenDir + "/__fullsite",
                "Corrupted file: " + Content("enterprisemirror_" + std::to_string(newer) + "_7/__fullsite"),
                "Corrupted file: " + listsDir + "/__mdirlist_0b",
                "Corrupted file: " + Content("enterprisemirror_4000_3/__fullsite"),
            }));
  const std::vector<std::string> cleanups = Starting(lines, "Cleanup corrupted site: ");
  EXPECT_EQ(std::set<std::string>(cleanups.begin(), cleanups.end()),
            (std::set<std::string>{
                "Cleanup corrupted site: " + id, "Cleanup corrupted site: " + std::to_string(newer),
                "Cleanup corrupted site: " + std::to_string(lists), "Cleanup corrupted site: 4000"}));
  // The state was told the file's name.
  EXPECT_EQ(Count(lines, id + ": __fullsite"), 1);
  EXPECT_EQ(Count(lines, std::to_string(lists) + ": __mdirlist_0b"), 1);
  // The 9 equals the version committed for newer. That site has a cleanup line above, yet its
  // request is dropped and it is absent from the forced requests below.
  EXPECT_EQ(Count(lines, "Current version of the site 9 is not corrupted, discarding gather request"), 1);
  // Of the four sites with a cleanup line only two are queued: newer has a sound current version,
  // and 4000 is not known to the state.
  EXPECT_EQ(ForcedRequests(), (std::set<uint32_t>{broken, lists}));
  EXPECT_EQ(Critical(), std::vector<std::string>{"Call to CorruptedSiteGather with unknown site id: 4000"});
  // The scratch directory went with everything unpacked into it.
  EXPECT_TRUE(TestSupport::Entries(unpack_.Path()).empty());
}

// An exception in the start-up run must be logged and contained, so that ScheduleTasks still
// registers the periodic task.
TEST_F(RelayHealthCheckTest, ASiteTextThatIsNoNumeralEndsTheStartUpRunButNotTheStart) {
  Put(Content("enterprisemirror_12x_7/__fullsite"), "no archive");
  SetHealthCheck("EnableAtStartup", 1);
  SetHealthCheck("Enable", 1);
  std::string diagnostic;
  try {
    // Provokes the same numeral error here to obtain its message, so the expected log line need
    // not spell out the wording.
    ReadAsciiDecimalNumeral(TextView::Bytes(std::string("12x")));
  } catch (...) {
    diagnostic = Str(MakeDiagnosticMessage().Ref());
  }
  // Without this, a conversion that did not throw would leave the text empty and the comparison
  // below would no longer name an error.
  ASSERT_FALSE(diagnostic.empty());

  TaskScheduler scheduler;
  check_->ScheduleTasks(scheduler);

  // The scheduler was never started, so this line shows that the start-up run happens inside
  // ScheduleTasks itself.
  EXPECT_EQ(Critical(), std::vector<std::string>{"Error running task HealthCheck: " + diagnostic});
  const std::vector<std::string> lines = Debug();
  // The cleanup line carries the raw text from the directory name, so it is written although the
  // text is then refused as a number.
  EXPECT_EQ(Count(lines, "Cleanup corrupted site: 12x"), 1);
  // The run ended there: the later steps did not run.
  EXPECT_EQ(Count(lines, "Checking mirrored sites end"), 0);
  EXPECT_EQ(Count(lines, "Checking mailbox"), 0);
  EXPECT_EQ(Count(lines, "Health Check end"), 0);
  EXPECT_TRUE(ForcedRequests().empty());
  const PeriodicTask* task = scheduler.NextPeriodicTask();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->Name(), "HealthCheck");
}

// Three outcomes are told apart: a digest that matches logs nothing, one that does not match is
// returned and its file kept, and a name that is no digest gets its file removed.
TEST_F(RelayHealthCheckTest, MailboxFilesAreCheckedAgainstTheDigestThatNamesThem) {
  Put(MailboxFile("one"), "one");
  Put(MailboxFile("two"), "damaged");
  // The extension after the digest is not part of it.
  Put(MailboxFile("three") + ".tmp", "three");
  // Any depth.
  const std::string deep = FilesDirectory() + "/a/b/c/d/" + SHA1Of("deep").AsHexString();
  Put(deep, "also damaged");
  // Upper-case hex is a digest too.
  std::string upper = SHA1Of("upper").AsHexString();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  Put(FilesDirectory() + "/up/" + upper, "upper");
  const std::string notDigest = FilesDirectory() + "/xx/notadigest";
  // Valid hex but only 10 characters, where a SHA-1 digest has 40.
  const std::string shortHex = FilesDirectory() + "/xx/abcdef0123";
  Put(notDigest, "x");
  Put(shortHex, "x");
  // A link is not followed, whatever it leads to.
  const std::string outside = files_ / "outside";
  // The content does not match the digest in the link's name, so following the link would add a
  // corruption line and a third digest.
  TestSupport::WriteFileBytes(outside, "not what the name says");
  const std::string link = FilesDirectory() + "/xx/" + SHA1Of("linked").AsHexString();
  fs::create_symlink(outside, link);

  const std::vector<OpenSSLHashValue> found = check_->CheckMailboxFiles(MailboxFileDirectory(mailboxBase_));

  std::set<std::string> hex;
  for (const OpenSSLHashValue& v : found)
    hex.insert(v.AsHexString());
  // The digests returned are those in the names, which tell the mailbox state what to gather
  // again; the digest of the damaged bytes would match no record.
  EXPECT_EQ(hex, (std::set<std::string>{SHA1Of("two").AsHexString(), SHA1Of("deep").AsHexString()}));
  // The set above would hide a digest returned twice; the size of the vector does not.
  EXPECT_EQ(found.size(), 2u);
  // Files with wrong content stay in place after the check, unlike the two whose names gave no
  // digest.
  for (const std::string& kept : {MailboxFile("one"), MailboxFile("two"), deep, link, outside})
    EXPECT_TRUE(TestSupport::Exists(kept)) << kept;
  EXPECT_FALSE(TestSupport::Exists(notDigest));
  EXPECT_FALSE(TestSupport::Exists(shortHex));
  const std::vector<std::string> lines = Debug();
  EXPECT_EQ(Count(lines, "Corrupted file: " + MailboxFile("two")), 1);
  EXPECT_EQ(Count(lines, "Corrupted file: " + deep), 1);
  EXPECT_EQ(Count(lines, "Unable to check file: " + notDigest + ", removing it"), 1);
  EXPECT_EQ(Count(lines, "Unable to check file: " + shortHex + ", removing it"), 1);
  // Exactly four lines, so the sound file, the one with an extension, the upper-case name and the
  // link were passed over silently.
  EXPECT_EQ(lines.size(), 4u);

  // A directory that is not there holds nothing.
  EXPECT_TRUE(check_->CheckMailboxFiles(Loc(files_ / "absent")).empty());
  EXPECT_TRUE(Debug().empty());
}

// Uses file permissions to cause both failures, a file that cannot be opened and a directory from
// which nothing can be deleted.
TEST_F(RelayHealthCheckTest, AFileThatCannotBeReadIsRemovedAndOneThatCannotBeRemovedIsLogged) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root reads a file of mode 000 and deletes from a directory of mode 0555";
  const std::string unreadable = MailboxFile("locked");
  Put(unreadable, "locked");
  fs::permissions(unreadable, fs::perms::none);
  const std::string fixed = FilesDirectory() + "/zz";
  const std::string stuck = fixed + "/notadigest";
  Put(stuck, "x");
  // Read and execute still let the check list the directory and reach the file, but deleting an
  // entry needs write permission on the directory.
  fs::permissions(fixed, fs::perms::owner_read | fs::perms::owner_exec);

  // The locked file has a proper digest as its name, yet it is not returned: a file that cannot be
  // read is removed, not reported as damaged.
  EXPECT_TRUE(check_->CheckMailboxFiles(MailboxFileDirectory(mailboxBase_)).empty());

  // Gives the permissions back so that the temporary directory can be deleted at the end of the
  // test.
  fs::permissions(fixed, fs::perms::owner_all);
  EXPECT_FALSE(TestSupport::Exists(unreadable));
  EXPECT_TRUE(TestSupport::Exists(stuck));
  const std::vector<std::string> lines = Debug();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Unable to check file: " + unreadable + ", removing it");
  EXPECT_EQ(lines[1], "Unable to check file: " + stuck + ", removing it");
  // Only the beginning is fixed; the next check asks that something follows it, without tying the
  // test to the wording of a system error.
  EXPECT_EQ(lines[2].rfind("Unable to delete file ", 0), 0u) << lines[2];
  EXPECT_GT(lines[2].size(), std::string("Unable to delete file ").size());
}

// The content is judged first and the name only when the content is bad. That is why the sound
// abc.pem is kept while the unreadable abc.crt is removed.
TEST_F(RelayHealthCheckTest, CertificatesThatDoNotReadReportTheirComputerID) {
  const std::string pem = MakeCertificate(files_.Path());
  Put(CertificateFile(17), "no certificate");
  Put(CertificateFile(18), pem);
  const std::string dir = CertificatesDirectory();
  Put(dir + "/abc.crt", "no certificate");
  // One more than the largest 32-bit value, 4294967295, so the name is all digits but gives no
  // computer ID that fits.
  Put(dir + "/4294967296.crt", "no certificate");
  // A sound certificate is kept whatever its name.
  Put(dir + "/abc.pem", pem);
  // Only the directory itself is examined.
  Put(dir + "/19.crt/20.crt", "no certificate");

  const std::vector<uint32_t> found =
      check_->CheckMailboxCertificates(MailboxCertificateDirectory(mailboxBase_));

  // Neither 19 nor 20 is returned: 19.crt is a directory here, and 20.crt lies below it.
  EXPECT_EQ(found, std::vector<uint32_t>{17});
  for (const std::string& kept :
       {CertificateFile(17), CertificateFile(18), dir + "/abc.pem", dir + "/19.crt/20.crt"})
    EXPECT_TRUE(TestSupport::Exists(kept)) << kept;
  EXPECT_FALSE(TestSupport::Exists(dir + "/abc.crt"));
  EXPECT_FALSE(TestSupport::Exists(dir + "/4294967296.crt"));
  // The order is that of the names: 17, then 4294967296, then abc. A bad name gives two lines, the
  // corruption first and the removal after it.
  EXPECT_EQ(Debug(), (std::vector<std::string>{
                         "Corrupted certificate: " + CertificateFile(17),
                         "Corrupted certificate: " + dir + "/4294967296.crt",
                         "Unable to check certificate: " + dir + "/4294967296.crt, removing it",
                         "Corrupted certificate: " + dir + "/abc.crt",
                         "Unable to check certificate: " + dir + "/abc.crt, removing it",
                     }));
}

// Follows damage from the disk back to the computers whose records use the item: a file leads to
// computer 5 and a certificate to computer 6.
TEST_F(RelayHealthCheckTest, DamagedMailboxItemsSendTheirMailboxesToBeGatheredAgain) {
  const std::string pem = MakeCertificate(files_.Path());
  MailboxResponse response(Instant::FromSeconds(1600000000));
  response.Files[1] = FileRecord(1, "one");
  response.Files[2] = FileRecord(2, "six");
  response.Files[3] = FileRecord(3, "seven");
  // Computer 5 uses certificate 9 and file 1, computer 6 certificate 17 and file 2, computer 7
  // certificate 18 and file 3. Only file 1 and certificate 17 are damaged below, so 7 must be left
  // alone.
  response.Computers.push_back(ComputerRecord(5, MailboxServiceTesting::Many({4}), 9, {1}));
  response.Computers.push_back(ComputerRecord(6, MailboxServiceTesting::Many({4}), 17, {2}));
  response.Computers.push_back(ComputerRecord(7, MailboxServiceTesting::Many({4}), 18, {3}));
  store_->Commit(response);
  Put(MailboxFile("one"), "damaged");
  Put(MailboxFile("six"), "six");
  Put(MailboxFile("seven"), "seven");
  Put(CertificateFile(9), pem);
  Put(CertificateFile(17), "damaged");
  Put(CertificateFile(18), pem);

  check_->CheckMailbox();

  const MailboxState::Taken taken = mailboxes_->TakeQueue();
  EXPECT_EQ(taken.computerIDs, (std::set<uint64_t>{5, 6}));
  EXPECT_TRUE(taken.verifyExisting);
  // Besides being queued, the affected mailboxes no longer count as gathered in the database,
  // while the untouched one still does.
  EXPECT_FALSE(store_->HasGathered(5));
  EXPECT_FALSE(store_->HasGathered(6));
  EXPECT_TRUE(store_->HasGathered(7));
  const std::vector<std::string> lines = Debug();
  EXPECT_EQ(lines.front(), "Checking mailbox");
  EXPECT_EQ(lines.back(), "Checking mailbox end");
}

// Each site but whole lacks something different: gone has no folder, noArchive has a folder
// without the archive, and actionsite lacks the file at the location the state names for it.
TEST_F(RelayHealthCheckTest, EverySiteNeedsItsMirrorDirectoryAndFullSiteArchive) {
  const uint32_t gone = Committed(Site("gone"), 3);
  const uint32_t noArchive = Committed(Site("noarchive"), 4);
  const uint32_t whole = Committed(Site("whole"), 5);
  const uint32_t action = Committed(Site("actionsite"), 6, Many({6}));
  fs::create_directories(Str(Folder(noArchive, 4).PathRef()));
  // This is no real archive, and that does not matter here: the step looks at whether the file
  // exists and leaves its content to CheckMirroredSites.
  Put(Str(Folder(whole, 5).PathRef()) + "/__fullsite", "x");
  Put(Str(Folder(action, 6).PathRef()) + "/__fullsite", "x");
  // The archive was just put in the site's version folder, yet this path does not exist, so for
  // this site the state names another location and that one is examined.
  const std::string actionFull = Str(state_->GetFullSiteLocation(URL(Ref(Site("actionsite")))).PathRef());
  ASSERT_FALSE(TestSupport::Exists(actionFull));

  check_->CheckGatherStateDirectories();

  const std::vector<std::string> lines = Debug();
  EXPECT_EQ(lines.front(), "Checking GatherState directories");
  EXPECT_EQ(lines.back(), "Checking GatherState directories end");
  std::vector<std::string> checked = Starting(lines, "Checking site with gather URL ");
  // The sites come in the order of their URLs, not in the order in which they were committed.
  EXPECT_EQ(checked, (std::vector<std::string>{"Checking site with gather URL " + Site("actionsite"),
                                               "Checking site with gather URL " + Site("gone"),
                                               "Checking site with gather URL " + Site("noarchive"),
                                               "Checking site with gather URL " + Site("whole")}));
  EXPECT_EQ(Count(lines, "Folder " + Str(Folder(gone, 3).PathRef()) + " does not exist anymore."), 1);
  EXPECT_EQ(Count(lines, "File " + Str(Folder(noArchive, 4).PathRef()) + "/__fullsite is missing."), 1);
  EXPECT_EQ(Count(lines, "File " + actionFull + " is missing."), 1);
  // Three in all, so a missing folder is not followed by a second line about the archive inside
  // it, and whole gives none.
  EXPECT_EQ(Starting(lines, "Folder ").size() + Starting(lines, "File ").size(), 3u);
  EXPECT_EQ(ForcedRequests(), (std::set<uint32_t>{gone, noArchive, action}));
}

TEST_F(RelayHealthCheckTest, ARunOnSoundTreesReportsNothing) {
  const uint32_t site = Committed(Site("sound"), 7);
  const std::string folder = Str(Folder(site, 7).PathRef());
  // The list inside has version 7, the same as the committed site and its folder.
  SoundMirror(folder);
  const std::string pem = MakeCertificate(files_.Path());
  MailboxResponse response(Instant::FromSeconds(1600000000));
  response.Files[1] = FileRecord(1, "one");
  response.Computers.push_back(ComputerRecord(5, MailboxServiceTesting::Many({4}), 9, {1}));
  store_->Commit(response);
  Put(MailboxFile("one"), "one");
  Put(CertificateFile(9), pem);

  check_->Check();

  // Comparing the full list fixes the order of the three steps and shows that sound items add no
  // lines of their own.
  EXPECT_EQ(Debug(), (std::vector<std::string>{
                         "Health Check start",
                         "Checking mirrored sites",
                         "Checking mirrored sites end",
                         "Checking mailbox",
                         "Checking mailbox end",
                         "Checking GatherState directories",
                         "Checking site with gather URL " + Site("sound"),
                         "Checking GatherState directories end",
                         "Health Check end",
                     }));
  // The state asks the parent for the expected version and, with none set, logs that; nothing else.
  for (const std::string& line : Critical())
    EXPECT_EQ(line.rfind("GetExpectedVersionOfParent Error: ", 0), 0u) << line;
  EXPECT_TRUE(ForcedRequests().empty());
  EXPECT_TRUE(mailboxes_->TakeQueue().computerIDs.empty());
  EXPECT_TRUE(store_->HasGathered(5));
  EXPECT_TRUE(TestSupport::Exists(MailboxFile("one")));
}

// Each row is the state after the writes of all rows before it, so the order of the table is part
// of the test.
TEST_F(RelayHealthCheckTest, TheSettingsChooseAStartUpRunAndThePeriodicTask) {
  struct Case {
    const char* what;
    // -1: absent. Nothing removes a setting, so a case leaves absent only what no earlier case wrote.
    int64_t enable, atStartup, intervalMinutes, ownInterval;
    // Whole runs that ScheduleTasks makes itself, before any task is due.
    int runs;
    int64_t taskSeconds; // -1: no task
  };
  // Enable decides on the task and EnableAtStartup on the immediate run, independently of each
  // other. The wait is 60 minutes by default, IntervalMinutes if set (2 gives 120 s), and
  // HealthCheckIntervalMinutes before either, where 5 gives 5 s.
  const std::vector<Case> cases = {
      {"defaults", -1, -1, -1, -1, 0, -1},
      {"periodic, the default hour", 1, -1, -1, -1, 0, 3600},
      {"periodic, the minutes as default", 1, -1, 2, -1, 0, 120},
      {"both", 1, 1, 3, -1, 1, 180},
      {"periodic, its own interval in seconds", 1, 0, 3, 5, 0, 5},
      {"at start-up only", 0, 1, 3, 5, 1, -1},
  };
  std::set<std::string> written;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, value] :
         {std::pair{"Enable", c.enable}, std::pair{"EnableAtStartup", c.atStartup},
          std::pair{"IntervalMinutes", c.intervalMinutes},
          std::pair{"HealthCheckIntervalMinutes", c.ownInterval}}) {
      if (value >= 0) {
        SetHealthCheck(name, static_cast<uint32_t>(value));
        written.insert(name);
      } else {
        // Enforces the rule of the table: a row that marks a setting as absent after an earlier
        // row stored it would test the stored value unnoticed.
        ASSERT_EQ(written.count(name), 0u) << name;
      }
    }
    log_.Take();
    // A new scheduler for each case, so that a task registered by the case before cannot be taken
    // for this one's.
    TaskScheduler scheduler;
    check_->ScheduleTasks(scheduler);
    const std::vector<std::string> lines = Debug();
    EXPECT_EQ(Count(lines, "Health Check start"), c.runs);
    EXPECT_EQ(Count(lines, "Health Check end"), c.runs);
    EXPECT_EQ(Count(lines, "Health Check enabled at startup"), c.runs);
    const PeriodicTask* task = scheduler.NextPeriodicTask();
    if (c.taskSeconds < 0) {
      EXPECT_EQ(task, nullptr);
      EXPECT_TRUE(Starting(lines, "Health Check enabled every: ").empty());
      continue;
    }
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->Name(), "HealthCheck");
    // Half the interval below: a loaded machine may pause between the registration and this look.
    EXPECT_GT(task->WaitTime().Microseconds(), c.taskSeconds * 500000);
    // The wait is in microseconds: for 120 s the accepted range is above 60,000,000 and up to
    // 120,000,000.
    EXPECT_LE(task->WaitTime().Microseconds(), c.taskSeconds * 1000000);
    // The logged minutes depend on IntervalMinutes alone, 60 when it is absent; the other interval
    // setting does not enter the line.
    const int64_t minutes = c.intervalMinutes >= 0 ? c.intervalMinutes : 60;
    EXPECT_EQ(Starting(lines, "Health Check enabled every: "),
              std::vector<std::string>{"Health Check enabled every: " + std::to_string(minutes) + " min"});
    // The body is a whole run.
    task->Body()(stop_);
    const std::vector<std::string> run = Debug();
    EXPECT_EQ(run.front(), "Health Check start");
    EXPECT_EQ(run.back(), "Health Check end");
  }
}

// The only test here that starts the scheduler, so it shows the task being run again without a
// direct call.
TEST_F(RelayHealthCheckTest, TheTaskRunsOnTheSchedulerAtItsInterval) {
  SetHealthCheck("Enable", 1);
  SetHealthCheck("HealthCheckIntervalMinutes", 1);
  TaskScheduler scheduler;
  check_->ScheduleTasks(scheduler);
  // Removes the lines written while scheduling, so that only lines from the scheduler's own runs
  // are counted.
  log_.Take();
  scheduler.Start();
  // Two runs, one second apart: the interval setting counts seconds.
  int ends = 0;
  // Up to 6000 rounds of 10 ms give the two runs at least a minute on a slow machine, while the
  // loop ends as soon as both are seen.
  for (int i = 0; i < 6000 && ends < 2; ++i) {
    // Each read empties the log, so the ends are added up over the rounds and none is counted
    // twice.
    for (const std::string& l : Debug())
      ends += l == "Health Check end";
    if (ends < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The task uses the health check, so the scheduler has to stop before the fixture releases it.
  scheduler.Stop();
  // At least two, since one round may find more than one finished run.
  EXPECT_GE(ends, 2);
}

} // namespace
