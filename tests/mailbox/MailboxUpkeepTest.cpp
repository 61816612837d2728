// The consumer of the gather queue against the python3 mailbox parent and the real task scheduler, and the
// recovery from corrupted items.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mailbox/MailboxServiceTestSupport.h"
#include "platform/Thread.h"
#include "tasks/TaskScheduler.h"

namespace {

using namespace MailboxServiceTesting;

const Instant kEpoch = Instant::FromSeconds(1600000000);
// In log lines this is Fri, 15 Apr 2022 05:20:00, the parent's side of the epoch mismatch.
const Instant kOtherEpoch = Instant::FromSeconds(1650000000);

// What each POST carried: its computers in the order sent and the number of client versions.
struct Post {
  std::vector<uint64_t> computers;
  std::size_t clientVersions = 0;
};

class MailboxUpkeepTest : public MailboxServiceTest {
protected:
  // python3's zlib and json as the oracle of what went up.
  std::vector<Post> Posts() const {
    // The recorded bodies go to the script as hex, one per line, because compressed bytes may
    // contain line breaks. Each call reads the parent's whole log again, so results accumulate
    // from call to call unless the log is cleared.
    std::vector<Post> posts;
    const TestSupport::TempDir scratch;
    std::string hexes;
    for (const SeenRequest& r : parent_.Requests())
      if (r.method == "POST")
        hexes += r.bodyHex + "\n";
    TestSupport::WriteFileBytes(scratch / "bodies", hexes);
    TestSupport::WriteFileBytes(
        scratch / "read.py",
        "import json,sys,zlib\nfor l in open(sys.argv[1]):\n"
        " r=json.loads(zlib.decompress(bytes.fromhex(l.strip())))\n"
        " print(len(r.get('clientVersions') or []), *[m['computerID'] for m in r['mailboxVersions']])\n");
    std::istringstream in(TestSupport::CommandOutput("python3 " + (scratch / "read.py") + " " +
                                                     (scratch / "bodies") + " 2>&1"));
    for (std::string line; std::getline(in, line);) {
      // The script prints the number of client versions first and the IDs after it: "0 5" is a
      // post for computer 5 without client versions. A missing or null clientVersions counts as 0.
      std::istringstream fields(line);
      Post post;
      fields >> post.clientVersions;
      for (uint64_t id = 0; fields >> id;)
        post.computers.push_back(id);
      posts.push_back(post);
    }
    return posts;
  }
  // The upper end is excluded, so Range(10, 1010) holds exactly 1000 IDs.
  static std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> ids;
    for (uint64_t id = from; id < to; ++id)
      ids.push_back(id);
    return ids;
  }
  // Queued without being a descendant: an agent's newer version is queued for anyone.
  void QueueStrangers(uint64_t from, uint64_t to) {
    // Each call also leaves a pending client version behind, which is why these IDs show up in the
    // count of client versions of a post.
    for (uint64_t id = from; id < to; ++id)
      state_->SetClientVersion(Many({2}), Many({}), id);
  }
  // Computer 5's mailbox with the files of these contents, certificate 9, committed by a gather.
  void GatherFive(const std::vector<std::string>& contents) {
    // Files are numbered from 1 in the order of the contents. This works only while computer 5 has
    // no mailbox, since QueueGather ignores a computer already known. The parent must have its
    // answer, files and certificate before the queue is processed.
    MailboxResponse response(kEpoch);
    std::vector<uint64_t> ids;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      response.Files[i + 1] = FileRecord(i + 1, contents[i]);
      parent_.ServeFile(contents[i]);
      ids.push_back(i + 1);
    }
    response.Computers.push_back(ComputerRecord(5, Many({4}), 9, ids));
    parent_.Answer(response);
    parent_.ServeCertificate(9, certificate_);
    state_->QueueGather(5);
    state_->ProcessQueue(stop_);
    ASSERT_TRUE(store_->HasGathered(5));
  }
  int Count(const std::vector<std::string>& lines, const std::string& line) const {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }

  // Initialized while the fixture is being constructed, which works because files_ comes from the
  // base class and exists by then.
  std::string certificate_ = MakeCertificate();

private:
  std::string MakeCertificate() const {
    const std::string key = files_ / "key.pem";
    const std::string cert = files_ / "cert.pem";
    TestSupport::CommandOutput("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                               "-subj /CN=signer -days 2 -keyout " +
                               key + " -out " + cert + " >/dev/null 2>&1");
    std::string bytes = TestSupport::ReadFileBytes(cert);
    // Both files are removed once the bytes are in memory, so the shared directory holds nothing a
    // test did not put there.
    fs::remove(key);
    fs::remove(cert);
    return bytes;
  }
};

TEST_F(MailboxUpkeepTest, AnEventWithAnEmptyQueueTakesNothingAndLogsNothing) {
  (void)Queued();
  // As a poll of a relay without descendants leaves it.
  const_cast<UnixPlatform::Event&>(state_->QueueEvent())
      .SetEvent(); // NOLINT(cppcoreguidelines-pro-type-const-cast)
  // Has to reset the event although there is nothing to take; the zero wait at the end checks that
  // without blocking.
  state_->ProcessQueue(stop_);
  EXPECT_TRUE(Debug().empty());
  EXPECT_TRUE(parent_.Requests().empty());
  EXPECT_FALSE(UnixPlatform::WaitForSingleEvent(state_->QueueEvent(), TimeInterval::Zero()));
}

TEST_F(MailboxUpkeepTest, AQueueGoesUpInAscendingBatchesOfAThousandWithTheVersionsInTheFirst) {
  parent_.Answer(MailboxResponse(kEpoch));
  state_->PollMailboxes();
  // The IDs 10 to 2505 are 2496 strangers, each with a client version. Together with the polled
  // descendants they make the 2500 IDs that split into 1000, 1000 and 500.
  QueueStrangers(10, 2506);
  state_->ProcessQueue(stop_);

  const std::vector<Post> posts = Posts();
  ASSERT_EQ(posts.size(), 3u);
  std::set<uint64_t> ids;
  for (const uint64_t id : list_->AllDescendants())
    ids.insert(id);
  for (uint64_t id = 10; id < 2506; ++id)
    ids.insert(id);
  // Guards the arithmetic below: a descendant whose ID fell into the range of strangers would be
  // counted once and shift the batch borders.
  ASSERT_EQ(ids.size(), 2500u);
  const std::vector<uint64_t> all(ids.begin(), ids.end());
  EXPECT_EQ(posts[0].computers, std::vector<uint64_t>(all.begin(), all.begin() + 1000));
  EXPECT_EQ(posts[1].computers, std::vector<uint64_t>(all.begin() + 1000, all.begin() + 2000));
  EXPECT_EQ(posts[2].computers, std::vector<uint64_t>(all.begin() + 2000, all.end()));
  // Only the strangers brought versions, the poll adds none, and all of them travel in the first
  // batch instead of being divided like the IDs.
  EXPECT_EQ(posts[0].clientVersions, 2496u);
  EXPECT_EQ(posts[1].clientVersions, 0u);
  EXPECT_EQ(posts[2].clientVersions, 0u);
  for (const SeenRequest& r : parent_.Requests())
    EXPECT_EQ(r.Header("Content-Encoding"), "deflate");

  const std::vector<std::string> lines = Debug();
  EXPECT_EQ(Count(lines, "Mailbox gather: beginning mailbox gather"), 1);
  EXPECT_EQ(Count(lines, "Mailbox gather: gather complete"), 1);
  // Answers without computers commit nothing, not even the epoch.
  EXPECT_EQ(Count(lines, "Mailbox gather: committing new mailboxes"), 0);
  EXPECT_TRUE(store_->ActionSiteEpoch().IsNull());
  EXPECT_TRUE(outgoing_->Take().empty());
}

// Sets the stop when the consumer announces its gather, after it took the queue.
std::atomic<UnixPlatform::Event*> stopOnBeginning{nullptr};
// The log writer is a plain function without captured state, so it reaches the test's vector
// through this pointer, which must be set before the writer is installed.
std::vector<std::string>* seenLines = nullptr;
void StopOnBeginning(const UStringRef<UTF8>& name, const UStringRef<UTF8>& line) noexcept {
  if (TestSupport::Str(name) != "debug")
    return;
  seenLines->push_back(TestSupport::Str(line));
  // The event is set inside the log call itself, so the consumer cannot go on to its first request
  // before the stop is visible.
  if (seenLines->back() == "Mailbox gather: beginning mailbox gather")
    stopOnBeginning.load()->SetEvent();
}

TEST_F(MailboxUpkeepTest, AStopAfterTheTakeSendsNothingAndDropsTheIDs) {
  parent_.Answer(MailboxResponse(kEpoch));
  state_->PollMailboxes();
  std::vector<std::string> lines;
  seenLines = &lines;
  stopOnBeginning = &stop_;
  SetNamedLogLineWriter(&StopOnBeginning);
  state_->ProcessQueue(stop_);
  // Removed before the local vector goes out of scope, since the writer would otherwise append to
  // a dead object.
  SetNamedLogLineWriter(nullptr);
  stop_.ResetEvent();
  EXPECT_EQ(lines, (std::vector<std::string>{"Mailbox gather: beginning mailbox gather",
                                             "Mailbox gather: gather complete"}));
  EXPECT_TRUE(parent_.Requests().empty());
  // The IDs had left the queue before the stop and are not put back, in contrast to a stop that is
  // set before the run.
  EXPECT_TRUE(Queued().empty());
}

TEST_F(MailboxUpkeepTest, AStopSetBeforeTheRunLeavesTheQueueAlone) {
  state_->PollMailboxes();
  stop_.SetEvent();
  state_->ProcessQueue(stop_);
  stop_.ResetEvent();
  EXPECT_TRUE(Debug().empty());
  const std::vector<uint64_t> all = list_->AllDescendants();
  // With the stop already set the consumer does not take the queue at all, so the whole poll is
  // still there for a later run.
  EXPECT_EQ(Queued(), std::set<uint64_t>(all.begin(), all.end()));
}

// The first post, 10 to 1009, brings back the other epoch. The reset then empties the store, drops
// 1010 to 1509 and queues the descendants, which the same run sends as its second post. With no
// stored epoch left there is nothing to mismatch, so that answer is committed.
TEST_F(MailboxUpkeepTest, AnotherEpochResetsDropsTheRestAndGathersEveryDescendantAnew) {
  // Supplies both the stored epoch that the parent contradicts and a mailbox whose disappearance
  // proves the reset.
  Store(6, Many({1}), kEpoch);
  MailboxResponse response(kOtherEpoch);
  response.Computers.push_back(ComputerRecord(5, Many({3}), 9, {}));
  parent_.Answer(response);
  parent_.ServeCertificate(9, certificate_);
  // Two batches of strangers: the second is dropped by the reset.
  QueueStrangers(10, 1510);
  state_->ProcessQueue(stop_);

  const std::vector<Post> posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].computers, Range(10, 1010));
  EXPECT_EQ(posts[1].computers, list_->AllDescendants());
  const std::vector<std::string> lines = Debug();
  EXPECT_EQ(Count(lines, "Mailbox gather: resetting mailbox state because our parent's actionsite epoch "
                         "Fri, 15 Apr 2022 05:20:00 +0000 does not match our action site epoch "
                         "Sun, 13 Sep 2020 12:26:40 +0000"),
            1);
  EXPECT_EQ(Count(lines, "Mailbox gather: gather complete"), 2);
  // Without a stored epoch the second run took the parent's.
  EXPECT_EQ(store_->ActionSiteEpoch().Value(), kOtherEpoch);
  EXPECT_FALSE(store_->HasGathered(6));
  EXPECT_EQ(store_->GetVersion(5), Many({3}));
  // Only the computer that was really committed is announced, and once, although the parent gave
  // the same answer to both posts.
  EXPECT_EQ(outgoing_->Take(), std::vector<uint64_t>{5});
}

TEST_F(MailboxUpkeepTest, AnIDQueuedDuringAGatherIsGatheredInTheSameRun) {
  parent_.Answer(MailboxResponse(kEpoch));
  const std::string release = files_ / "release";
  // The parent holds its answer until the release file exists, which keeps the first gather in
  // flight for as long as the test needs.
  parent_.Script(R"({"answers": {"mailbox-request": {"until": ")" + release + R"("}}})");
  state_->QueueGather(5);
  std::thread consumer([this] {
    state_->ProcessQueue(stop_);
    DoThreadExitRoutines();
  });
  // Once the parent has seen the request, the first batch is certain to have left the queue, so 6
  // cannot slip into it.
  while (parent_.Requests().empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  state_->QueueGather(6);
  TestSupport::WriteFileBytes(release, "");
  consumer.join();
  const std::vector<Post> posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].computers, std::vector<uint64_t>{5});
  EXPECT_EQ(posts[1].computers, std::vector<uint64_t>{6});
  const std::vector<std::string> lines = Debug();
  // Two gathers from a single ProcessQueue call: the consumer looks at the queue again before it
  // returns.
  EXPECT_EQ(Count(lines, "Mailbox gather: beginning mailbox gather"), 2);
  EXPECT_EQ(Count(lines, "Mailbox gather: gather complete"), 2);
}

TEST_F(MailboxUpkeepTest, SixteenProducersAgainstTheScheduledConsumerLoseAndRepeatNothing) {
  parent_.Answer(MailboxResponse(kEpoch));
  TaskScheduler scheduler;
  state_->ScheduleTasks(scheduler);
  scheduler.Start();
  constexpr uint64_t kPerThread = 10000;
  std::vector<std::thread> producers;
  for (uint64_t t = 0; t < 16; ++t)
    producers.emplace_back([this, t] {
      // The ranges do not overlap: the first thread has 100000 to 109999, the last 250000 to
      // 259999. An ID seen twice is therefore a repeat by the consumer and not by a producer.
      QueueStrangers(100000 + t * kPerThread, 100000 + (t + 1) * kPerThread);
      DoThreadExitRoutines();
    });
  for (std::thread& p : producers)
    p.join();
  // The consumer drains what is left; the parent's log tells when every ID went up.
  std::map<uint64_t, int> seen;
  // Bounds the wait: 6000 pauses of 50 ms are 300 seconds, to which the time for reading the log
  // is added.
  for (int round = 0; round < 6000; ++round) {
    // Starts over in each round because Posts() returns the entire log; adding up rounds would
    // count every ID repeatedly.
    seen.clear();
    for (const Post& post : Posts())
      for (uint64_t id : post.computers)
        ++seen[id];
    if (seen.size() >= 16 * kPerThread)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Stopped before the assertions, which may return early, and so that the consumer is no longer
  // running while the result is judged.
  scheduler.Stop();
  ASSERT_EQ(seen.size(), 16 * kPerThread);
  EXPECT_EQ(seen.begin()->first, 100000u);
  EXPECT_EQ(seen.rbegin()->first, 100000 + 16 * kPerThread - 1);
  for (const auto& [id, times] : seen)
    ASSERT_EQ(times, 1) << id;
}

TEST_F(MailboxUpkeepTest, AnUnreferencedCorruptedItemIsRemovedAndNothingQueued) {
  // Gives the store one sound file and one certificate that are referenced, to show that only the
  // strays are removed.
  GatherFive({"one"});
  (void)Queued();
  Debug();
  const std::string stray = FilePath(base_, "stray");
  fs::create_directories(fs::path(stray).parent_path());
  TestSupport::WriteFileBytes(stray, "stray");
  const std::string strayCertificate = Str(MailboxCertificateLocation(base_, 77).PathRef());
  TestSupport::WriteFileBytes(strayCertificate, "x");

  // A missing one fails alone: the walk goes on.
  state_->PollCorruptedMailboxes({SHA1Of("absent"), SHA1Of("stray")}, {77});
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_FALSE(fs::exists(strayCertificate));
  EXPECT_TRUE(fs::exists(FilePath(base_, "one")));
  EXPECT_TRUE(store_->HasGathered(5));
  EXPECT_FALSE(UnixPlatform::WaitForSingleEvent(state_->QueueEvent(), TimeInterval::Zero()));
  EXPECT_TRUE(Queued().empty());
  const std::vector<std::string> lines = Debug();
  EXPECT_EQ(Count(lines, "File not referenced: " + stray + ", removing it"), 1);
  EXPECT_EQ(Count(lines, "Certificate not referenced: " + strayCertificate + ", removing it"), 1);
  // The removal is announced before it is tried, so the missing file has this line too and then
  // the one failure counted below.
  EXPECT_EQ(Count(lines, "File not referenced: " + FilePath(base_, "absent") + ", removing it"), 1);
  int failures = 0;
  // A search from the end limited to position 0 is a test for a prefix; each matching line adds 1.
  for (const std::string& l : lines)
    failures += l.rfind("Unable to delete file ", 0) == 0 || l.rfind("Unable to delete certificate ", 0) == 0;
  EXPECT_EQ(failures, 1);
}

TEST_F(MailboxUpkeepTest, AReferencedCorruptedItemRequeuesItsMailboxAndTheNextGatherReplacesIt) {
  GatherFive({"one", "two"});
  const std::string path = FilePath(base_, "one");
  TestSupport::WriteFileBytes(path, "damaged");
  // Forgets the requests of the first gather, so that the targets seen later belong to the repair
  // alone.
  parent_.ClearLog();

  state_->PollCorruptedMailboxes({SHA1Of("one")}, {});
  // The mailbox record is dropped together with the queueing, so the computer counts as not
  // gathered until the repair has been committed.
  EXPECT_FALSE(store_->HasGathered(5));
  EXPECT_TRUE(UnixPlatform::WaitForSingleEvent(state_->QueueEvent(), TimeInterval::Zero()));
  state_->ProcessQueue(stop_);
  // Verify-existing: the damaged file is fetched again, the sound one and the certificate kept.
  const std::string hex = SHA1Of("one").AsHexString();
  // The path uses the first two pairs of hex digits as directories: a hash beginning abcd is
  // fetched from ab/cd/ followed by the full hash. The single entry shows that neither the intact
  // file nor the certificate was requested.
  EXPECT_EQ(parent_.Targets(), std::vector<std::string>{"/mailbox/files/" + hex.substr(0, 2) + "/" +
                                                        hex.substr(2, 2) + "/" + hex});
  EXPECT_EQ(TestSupport::ReadFileBytes(path), "one");
  EXPECT_TRUE(store_->HasGathered(5));

  // A corrupted certificate does the same.
  TestSupport::WriteFileBytes(Str(MailboxCertificateLocation(base_, 9).PathRef()), "damaged");
  parent_.ClearLog();
  state_->PollCorruptedMailboxes({}, {9});
  // Mailbox 5 refers to certificate 9, so the damaged certificate queues that computer even though
  // the list of files is empty.
  EXPECT_EQ(Queued(), std::set<uint64_t>{5});
  EXPECT_FALSE(store_->HasGathered(5));
}

TEST_F(MailboxUpkeepTest, AComputerMovedAwayLosesItsMailboxAndItsUnsharedFiles) {
  MailboxResponse response(kEpoch);
  response.Files[1] = FileRecord(1, "shared");
  response.Files[2] = FileRecord(2, "own");
  // File 1 belongs to both mailboxes and file 2 to computer 6 alone, so losing 6 leaves only file
  // 2 without a reference.
  response.Computers.push_back(ComputerRecord(5, Many({1}), 9, {1}));
  response.Computers.push_back(ComputerRecord(6, Many({1}), 9, {1, 2}));
  parent_.Answer(response);
  parent_.ServeFile("shared");
  parent_.ServeFile("own");
  parent_.ServeCertificate(9, certificate_);
  state_->PollMailboxes();
  state_->ProcessQueue(stop_);
  ASSERT_TRUE(store_->HasGathered(6));
  ASSERT_TRUE(fs::exists(FilePath(base_, "own")));

  // 6 now registers below another relay, which invalidates it here.
  list_->Invalidate(6);
  // The mailbox of the lost computer has to go first, because its references are what keeps its
  // files; after that "own" has none and "shared" still has the one from 5.
  state_->GarbageCollect(stop_);
  EXPECT_FALSE(store_->HasGathered(6));
  EXPECT_TRUE(store_->HasGathered(5));
  EXPECT_FALSE(fs::exists(FilePath(base_, "own")));
  EXPECT_TRUE(fs::exists(FilePath(base_, "shared")));
}

// Neither scheduler is started, so no task runs; the test only asks which one would come up first.
TEST_F(MailboxUpkeepTest, TheThreeTasksAreRegistered) {
  TaskScheduler scheduler;
  state_->ScheduleTasks(scheduler);
  // The clean-up's hour comes after the polling's half hour.
  ASSERT_NE(scheduler.NextPeriodicTask(), nullptr);
  EXPECT_EQ(scheduler.NextPeriodicTask()->Name(), "PollAllMailboxes");
  // With one minute the clean-up now comes before the half hour of polling. The setting takes
  // effect when the tasks are scheduled, hence the second scheduler.
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"), U8("Mailbox"),
                                                  U8("CleanupIntervalMinutes"), U8("1")));
  TaskScheduler other;
  state_->ScheduleTasks(other);
  EXPECT_EQ(other.NextPeriodicTask()->Name(), "GarbageCollectMailboxes");
}

} // namespace
