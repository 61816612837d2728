// The exchange with the python3 mailbox parent: what is posted, which files and certificates are fetched,
// what is kept on disk after each failure, and the batch's commit kept apart from the clean-up.

#include "mailbox/MailboxGather.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mailbox/MailboxServiceTestSupport.h"
#include "net/Curl.h"
#include "platform/Thread.h"
#include "platform/ThreadGroup.h"

namespace {

using namespace MailboxServiceTesting;

// The epoch in the parent's answers. One test stores an older one, 1500000000, to make the two
// differ.
const Instant kEpoch = Instant::FromSeconds(1600000000);

// A test thread that logs ends with the thread's exit routines, however it leaves.
struct ThreadExit {
  ThreadExit() = default;
  // A copy would run the exit routines a second time for the same thread.
  ThreadExit(const ThreadExit&) = delete;
  ThreadExit& operator=(const ThreadExit&) = delete;
  ~ThreadExit() { DoThreadExitRoutines(); }
};

// The tests prepare the parent's answers, run one gather, and then compare three things: which
// requests arrived, which files are in the tree, and what was logged. Some call the gather
// directly through Gather; those about the store and the queues go through state_->GatherBatch.
class MailboxGatherTest : public MailboxServiceTest {
protected:
  static void SetUpTestSuite() {
    keys = new TestSupport::TempDir;
    // The output of openssl is thrown away and && lets echo run only if it succeeded, so the word
    // "made" stands for success. Without that check a missing openssl would show up later as an
    // unreadable certificate.
    const std::string made = TestSupport::CommandOutput(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=signer -days 2 "
        "-keyout " +
        (*keys / "key.pem") + " -out " + (*keys / "cert.pem") + " >/dev/null 2>&1 && echo made");
    ASSERT_EQ(made, "made\n");
  }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }
  static std::string Certificate() { return TestSupport::ReadFileBytes(*keys / "cert.pem"); }

  // Asks for computer 5 with an empty version and bypasses the store, so nothing is committed
  // whatever the parent answers.
  MailboxResponse Gather(bool verifyExisting = false) {
    MailboxRequest request;
    request.MailboxVersions = {{5, Many({})}};
    return ProcessMailboxGather(request, Parent(), base_, *relayRequester_, stop_, verifyExisting);
  }
  // The parent's answer: computer 5 with the files of these contents, signed by certificate 9.
  MailboxResponse Offer(const std::vector<std::string>& contents) {
    MailboxResponse response(kEpoch);
    std::vector<uint64_t> ids;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      response.Files[i + 1] = FileRecord(i + 1, contents[i]);
      ids.push_back(i + 1);
    }
    response.Computers.push_back(ComputerRecord(5, Many({4}), 9, ids));
    parent_.Answer(response);
    parent_.ServeCertificate(9, Certificate());
    return response;
  }
  std::string CertificatePath(uint32_t id) const {
    return Str(MailboxCertificateLocation(base_, id).PathRef());
  }
  static std::string Hex(const std::string& content) { return SHA1Of(content).AsHexString(); }
  static std::string Relative(const std::string& content) {
    const std::string hex = Hex(content);
    return "files/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex;
  }
  // Takes the recorded lines, so a later call sees only what was logged since. Two lines of the
  // same run therefore cannot be looked up with two calls.
  bool Logged(const std::string& line) {
    for (const std::string& l : log_.Take("debug"))
      if (l == line)
        return true;
    return false;
  }

  // Owned by the suite: made before its first test and deleted after its last, so all tests share
  // one certificate.
  static inline TestSupport::TempDir* keys = nullptr;
};

TEST_F(MailboxGatherTest, TheRequestGoesUpDeflatedAndAnEmptyAnswerFetchesNothing) {
  parent_.Answer(MailboxResponse(kEpoch));
  MailboxRequest request;
  request.MailboxVersions = {{5, Many({3, 1})}, {7, Many({})}};
  const MailboxResponse response =
      ProcessMailboxGather(request, Parent(), base_, *relayRequester_, stop_, false);
  EXPECT_EQ(response.ActionSiteEpoch.Value(), kEpoch);

  const std::vector<SeenRequest> seen = parent_.Requests();
  // The post is the only request: an answer without files or computers leads to no download.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/mailbox-request");
  EXPECT_EQ(seen[0].Header("Content-Encoding"), "deflate");
  // python3's zlib and json as the oracle of what went up.
  const std::string sent = TestSupport::CommandOutput(
      "python3 -c \"import zlib,json,sys; r=json.loads(zlib.decompress(bytes.fromhex(sys.argv[1]))); "
      "print([(m['computerID'], m['version']) for m in r['mailboxVersions']])\" " +
      seen[0].bodyHex);
  // zlib.decompress expects the zlib header and checksum, so this also shows that "deflate" here
  // means the zlib format and not a bare deflate stream. Versions go up as text, 3 and 1 as '3,1'
  // and an empty one as ''.
  EXPECT_EQ(sent, "[(5, '3,1'), (7, '')]\n");
  const std::vector<std::string> lines = log_.Take("debug");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Mailbox gather: serializing request", "Mailbox gather: sending request",
                       "Mailbox gather: received response", "Mailbox gather: deserialized response"}));
}

TEST_F(MailboxGatherTest, FilesAndOneCertificateForManyComputersArePlacedOnce) {
  MailboxResponse response(kEpoch);
  response.Files[1] = FileRecord(1, "one");
  response.Files[2] = FileRecord(2, "two", false);
  // A second record of the same content: one download.
  response.Files[3] = FileRecord(3, "one");
  // Ten computers name the same two files and the same certificate, yet three requests are
  // expected in all: one per distinct content and one per certificate.
  for (uint64_t id = 100; id < 110; ++id)
    response.Computers.push_back(ComputerRecord(id, Many({1}), 9, {1, 2}));
  parent_.Answer(response);
  parent_.ServeFile("one");
  parent_.ServeFile("two");
  parent_.ServeCertificate(9, Certificate());

  const MailboxResponse read = Gather();
  // The answer went out as JSON and was read back, so equality covers the whole round trip.
  EXPECT_EQ(read, response);
  EXPECT_EQ(parent_.Targets(),
            (std::vector<std::string>{"/mailbox/" + Relative("one"), "/mailbox/" + Relative("two"),
                                      "/mailbox/certificates/9.crt"}));
  std::vector<std::string> placed{"certificates/9.crt", Relative("one"), Relative("two")};
  // Where the two digests sort is not evident here, so the expected list is brought into sorted
  // order for the comparison.
  std::sort(placed.begin(), placed.end());
  EXPECT_EQ(TreeFiles(), placed);
  EXPECT_EQ(TestSupport::ReadFileBytes(FilePath(base_, "two")), "two");
  EXPECT_EQ(TestSupport::ReadFileBytes(CertificatePath(9)), Certificate());
  const std::vector<std::string> lines = log_.Take("debug");
  const std::string one = "Mailbox file " + Hex("one");
  // Looked for one by one, without fixing their order.
  for (const std::string& expected :
       {one + ": downloading file from parent", one + ": download complete", one + ": sha1 verified",
        one + ": moving file into cache", one + ": gather successful", one + ": file is already on disk",
        std::string("Mailbox certificate 9: gather successful"),
        std::string("Mailbox gather: gathered all files"),
        std::string("Mailbox gather: gathered all certificates")})
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
}

TEST_F(MailboxGatherTest, AnItemOnDiskIsCheckedOnlyWhenVerifyingExisting) {
  Offer({"one"});
  parent_.ServeFile("one");
  const std::string path = FilePath(base_, "one");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::create_directories(std::filesystem::path(CertificatePath(9)).parent_path());
  // Wrong contents at the right places: without verification, being there is enough.
  TestSupport::WriteFileBytes(path, "damaged");
  TestSupport::WriteFileBytes(CertificatePath(9), "not a certificate");

  Gather(false);
  // Targets leaves out the posted request, so it is empty although the gather did reach the
  // parent.
  EXPECT_TRUE(parent_.Targets().empty());
  EXPECT_EQ(TestSupport::ReadFileBytes(path), "damaged");
  EXPECT_EQ(TestSupport::ReadFileBytes(CertificatePath(9)), "not a certificate");

  Gather(true);
  // One download for the file and one for the certificate. The list grows over the whole test, so
  // the same count after the third gather means that nothing more was fetched.
  EXPECT_EQ(parent_.Targets().size(), 2u);
  EXPECT_EQ(TestSupport::ReadFileBytes(path), "one");
  EXPECT_EQ(TestSupport::ReadFileBytes(CertificatePath(9)), Certificate());
  EXPECT_TRUE(Logged("Mailbox file " + Hex("one") + ": file is corrupted"));

  // Sound items are kept without a request.
  Gather(true);
  EXPECT_EQ(parent_.Targets().size(), 2u);
}

TEST_F(MailboxGatherTest, AFileOfAnotherDigestIsNeverPlaced) {
  // Once with an empty place and once with a damaged file in it: a failed download must neither
  // create the file nor touch the old one.
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before);
    Offer({"one"});
    // Of the size the record names: only the digest tells.
    parent_.ServeFile("one", "eno");
    const std::string path = FilePath(base_, "one");
    if (before) {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      TestSupport::WriteFileBytes(path, "damaged");
    }
    log_.Take();
    // Verification has to be on: otherwise the damaged file of the second round would be accepted
    // as it is and no download would take place.
    EXPECT_THROW(Gather(true), MailboxFileHashMismatch);
    EXPECT_EQ(Critical(), std::vector<std::string>{"Mailbox file " + Hex("one") +
                                                   " download failed: sha1 of downloaded file (" +
                                                   Hex("eno") + ") does not match"});
    // The place as it was, and no temporary file anywhere in the tree.
    EXPECT_EQ(TreeFiles(), before ? std::vector<std::string>{Relative("one")} : std::vector<std::string>{});
    if (before) {
      EXPECT_EQ(TestSupport::ReadFileBytes(path), "damaged");
    }
  }
}

TEST_F(MailboxGatherTest, ACertificateThatIsNoCertificateIsNeverPlaced) {
  // With no files offered, the certificate is the only download. The call below replaces the good
  // certificate that Offer served.
  Offer({});
  parent_.ServeCertificate(9, "<html>a proxy's page</html>");
  EXPECT_THROW(Gather(), MailboxCertificateInvalid);
  EXPECT_EQ(Critical().size(), 1u);
  EXPECT_TRUE(TreeFiles().empty());
}

TEST_F(MailboxGatherTest, BodiesPastTheirBoundsEndTheGather) {
  // A file longer than its record says.
  MailboxResponse response = Offer({"one"});
  // The record's last attribute now says 2 while the body served has the 3 bytes of "one", so the
  // download is cut off by its length before any digest is compared.
  response.Files[1].Attributes.back().Value = CopiedUString<UTF8>(U8("2"));
  parent_.Answer(response);
  parent_.ServeFile("one");
  EXPECT_THROW(Gather(), HTTPBodySizeLimitReached);
  // A certificate of more than a mebibyte.
  Offer({});
  // One byte past the bound is enough to be refused.
  parent_.ServeCertificate(9, std::string(kMaxCertificateBytes + 1, 'x'));
  EXPECT_THROW(Gather(), HTTPBodySizeLimitReached);
  // An answer past the server's body limit (in MiB).
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"), U8("HTTPServer"),
                                                  U8("BodySizeLimit"), U8("1")));
  // The limit of 1 MiB is 1048576 bytes and the body has one more. It is not JSON either, so the
  // expected exception also shows that the size ends the exchange before the text is parsed.
  parent_.Script(R"({"answers": {"mailbox-request": {"body": ")" + std::string(1024 * 1024 + 1, 'x') +
                 R"("}}})");
  EXPECT_THROW(Gather(), HTTPBodySizeLimitReached);
  EXPECT_TRUE(TreeFiles().empty());
}

TEST_F(MailboxGatherTest, AFailedFileEndsTheBatchKeepingEarlierFilesAndCommittingNothing) {
  // Only the first of the two is served, so the gather places "one" and then meets a 404 for
  // "two".
  Offer({"one", "two"});
  parent_.ServeFile("one");
  std::set<uint64_t> batch{5};
  std::vector<MailboxVersion> pending;
  try {
    state_->GatherBatch(batch, pending, stop_, false);
    ADD_FAILURE() << "the gather went on";
  } catch (const UnexpectedHTTPResponse& e) {
    EXPECT_EQ(e.StatusCode(), 404);
  }
  // The certificate is missing as well: files are fetched before certificates, and the failure
  // ended the batch in between. Nothing reaches the store or outgoing_ until every item is there.
  EXPECT_EQ(TreeFiles(), std::vector<std::string>{Relative("one")});
  EXPECT_FALSE(store_->HasGathered(5));
  EXPECT_TRUE(outgoing_->Take().empty());

  // The next batch finds the first file there and commits.
  parent_.ServeFile("two");
  // Clears the parent's record of requests, so that the list below shows the second batch alone
  // and proves that "one" was not fetched again.
  parent_.ClearLog();
  EXPECT_TRUE(state_->GatherBatch(batch, pending, stop_, false));
  EXPECT_EQ(parent_.Targets(),
            (std::vector<std::string>{"/mailbox/" + Relative("two"), "/mailbox/certificates/9.crt"}));
  EXPECT_EQ(store_->GetVersion(5), Many({4}));
  EXPECT_EQ(outgoing_->Take(), std::vector<uint64_t>{5});
}

TEST_F(MailboxGatherTest, AParentOfAnotherEpochResetsTheStoreAndQueuesEveryDescendant) {
  // The stored epoch differs from the one in the parent's answer, so what is stored no longer
  // counts.
  Store(5, Many({1}), Instant::FromSeconds(1500000000));
  Offer({});
  std::vector<MailboxVersion> pending;
  // The result is false, unlike that of a batch that commits: the store loses its mailboxes and
  // its epoch, even computer 5 from this answer is not stored, and every descendant is queued to
  // be gathered afresh.
  EXPECT_FALSE(state_->GatherBatch({5}, pending, stop_, false));
  EXPECT_FALSE(store_->HasGathered(5));
  EXPECT_TRUE(store_->ActionSiteEpoch().IsNull());
  const std::vector<uint64_t> all = list_->AllDescendants();
  EXPECT_EQ(Queued(), std::set<uint64_t>(all.begin(), all.end()));
  EXPECT_TRUE(outgoing_->Take().empty());
}

TEST_F(MailboxGatherTest, AStopDuringADownloadLeavesNoTemporaryFile) {
  Offer({std::string(64 * 1024, 'a')});
  parent_.ServeFile(std::string(64 * 1024, 'a'));
  // The answer for this file stalls, so the download is still under way when the stop arrives.
  parent_.Script(R"({"answers": {")" + Hex(std::string(64 * 1024, 'a')) + R"(": {"stall": true}}})");
  auto gather = std::async(std::launch::async, [this] {
    const ThreadExit exit;
    try {
      // Only StopRequest gives true. Finishing normally or failing in another way gives false, so
      // the check below tells a stop from a mere error.
      Gather();
    } catch (const StopRequest&) {
      return true;
    } catch (...) {
    }
    return false;
  });
  // Waits until the parent has seen the file's request; a stop set earlier could end the gather
  // before there was a download to interrupt.
  while (parent_.Targets().empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The event stays set until get() returns, because the gather has to see it; only then is it
  // reset.
  stop_.SetEvent();
  EXPECT_TRUE(gather.get());
  stop_.ResetEvent();
  EXPECT_TRUE(TreeFiles().empty());
}

TEST_F(MailboxGatherTest, ACleanUpWaitsForTheBatchAndDeletesNoneOfItsFiles) {
  Offer({"one"});
  parent_.ServeFile("one");
  // The parent holds back the certificate until a file with this name exists, which lets the test
  // decide how long the batch stays unfinished.
  const std::string release = files_ / "release";
  parent_.Script(R"({"answers": {"9.crt": {"until": ")" + release + R"("}}})");
  auto batch = std::async(std::launch::async, [this] {
    const ThreadExit exit;
    std::vector<MailboxVersion> pending;
    return state_->GatherBatch({5}, pending, stop_, false);
  });
  // The file is placed, not committed, while the certificate is held.
  while (parent_.Targets().size() < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(FilePath(base_, "one")));
  EXPECT_FALSE(store_->HasGathered(5));
  // Written by the clean-up's thread and read by this one while both run, hence atomic.
  std::atomic<bool> cleaned{false};
  auto cleanUp = std::async(std::launch::async, [this, &cleaned] {
    const ThreadExit exit;
    state_->GarbageCollect(stop_);
    cleaned = true;
  });
  // Started: it waits for the batch.
  while (!Logged("Mailbox cleanup: beginning cleanup"))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(cleaned.load());
  // Lets the certificate through. The batch then commits, and by the time the clean-up walks the
  // tree "one" is referenced. A walk between placing and commit would have found the file
  // unreferenced and deleted it.
  TestSupport::WriteFileBytes(release, "");
  EXPECT_TRUE(batch.get());
  cleanUp.get();
  EXPECT_TRUE(store_->HasGathered(5));
  EXPECT_EQ(TreeFiles(), (std::vector<std::string>{"certificates/9.crt", Relative("one")}));
}

TEST_F(MailboxGatherTest, ADigestThatNamesNoPlaceIsRefusedBeforeAnyRequest) {
  // Lengths of 0, 1 and 32 bytes, none of them the 20 bytes of a SHA-1 digest from which the
  // directories and file names are made.
  for (const std::string& bytes : {std::string(), std::string("\x01", 1), std::string(32, '\x02')}) {
    SCOPED_TRACE(bytes.size());
    const OpenSSLHashValue digest(TestSupport::Bytes(bytes), 64L);
    EXPECT_THROW(GatherMailboxFile(digest, Parent(), base_, *relayRequester_, stop_, false),
                 MailboxFileHashMismatch);
  }
  // Requests also includes posts, so this rules out contact with the parent of any kind.
  EXPECT_TRUE(parent_.Requests().empty());
  EXPECT_TRUE(TreeFiles().empty());
}

} // namespace
