// The mailbox service's decisions against a real store and a real registration list: which computers a
// child's request is answered for and which are queued, agents' requests and versions, the parent's
// notifications and the parent URL.

#include "mailbox/MailboxState.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "mailbox/MailboxDirList.h"
#include "mailbox/MailboxServiceTestSupport.h"
#include "mailbox/MailboxSignature.h"
#include "registration/ClientRegisterPlugIn.h"
#include "text/NamedEncoding.h"

namespace {

using namespace MailboxServiceTesting;

// The fixture's Store is called here without an epoch and the tests expect this one back, so the
// two must agree. It also appears as text, Sun, 13 Sep 2020 12:26:40, in an expected log line.
const Instant kEpoch = Instant::FromSeconds(1600000000);

// Keeps the order of the response, so comparisons against it check the order of the answers too.
std::vector<uint64_t> Answered(const MailboxResponse& response) {
  std::vector<uint64_t> ids;
  for (const MailboxComputer& c : response.Computers)
    ids.push_back(c.ComputerID);
  return ids;
}

// Renders each version as computer=parts, for example "5=3,2", in the order given and with
// duplicates kept.
std::vector<std::string> Pending(const std::vector<MailboxVersion>& versions) {
  std::vector<std::string> out;
  for (const MailboxVersion& v : versions)
    out.push_back(std::to_string(v.ComputerID) + "=" + Str(Ref(ManyVersionToText(v.Version).AsConstData())));
  return out;
}

// Matches whole lines, so a line that merely contains the expected text does not count.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class MailboxStateTest : public MailboxServiceTest {
protected:
  void SetUp() override {
    MailboxServiceTest::SetUp();
    // 5 holds 3.1 and 7 holds 2; 6 is a descendant the store does not know.
    Store(5, Many({3, 1}));
    Store(7, Many({2}));
    // Drops what the two stores logged, so that a test's first look at the log shows only its own
    // lines.
    log_.Take();
  }
};

// The first version list is what the child relay holds, the second what agents below it reported.
// The answered IDs are compared in order, the queued ones as a set.
struct RequestCase {
  const char* what;
  std::vector<MailboxVersion> mailboxes;
  std::vector<MailboxVersion> clients;
  std::vector<uint64_t> answered;
  std::set<uint64_t> queued;
  std::vector<std::string> pending;
  // Empty means that the case makes no claim about the log, not that nothing was logged.
  std::string line;
};

// The cases share one state and run in order. The second case creates the placeholder row for
// computer 6 that the case with several computers relies on, so moving or removing it changes the
// later outcome.
TEST_F(MailboxStateTest, ARequestIsAnsweredAndQueuedByTheVersionsItCarries) {
  // Two independent questions are asked for each computer. It is answered when the relay has
  // something the child lacks, and queued when a reported version has something the relay lacks.
  // Against the stored 3,1 a child at 3 is only answered and a child at 3,2 is only queued. A
  // child at 4 is ahead in the first part and behind in the second, so it is answered and not
  // queued. With an agent at 4,1 and a child at 3, both happen.
  const std::vector<RequestCase> cases = {
      {"a computer not below this relay",
       {{99, Many({1})}},
       {},
       {},
       {},
       {},
       "Ignoring mailbox request for computer 99: the client is not a descendant"},
      {"a descendant the store does not know",
       {{6, Many({1})}},
       {},
       {},
       {6},
       {},
       "Queueing gather of computer 6 mailbox in response to a request from a child relay"},
      {"a child equal to the relay", {{5, Many({3, 1})}}, {}, {}, {}, {}, ""},
      {"a child ahead of the relay in every part", {{5, Many({3, 2})}}, {}, {}, {5}, {"5=3,2"}, ""},
      {"a child behind the relay", {{5, Many({3})}}, {}, {5}, {}, {}, ""},
      {"a child in conflict with the relay", {{5, Many({4})}}, {}, {5}, {}, {}, ""},
      {"an agent newer than the child and the relay",
       {{5, Many({3})}},
       {{5, Many({4, 1})}},
       {5},
       {5},
       {"5=4,1"},
       ""},
      {"an agent newer than the child, equal to the relay",
       {{5, Many({3})}},
       {{5, Many({3, 1})}},
       {5},
       {},
       {},
       ""},
      {"an agent older than the child: the child decides",
       {{5, Many({3, 2})}},
       {{5, Many({3})}},
       {},
       {5},
       {"5=3,2"},
       ""},
      {"the first of two agent versions counts",
       {{5, Many({3})}},
       {{5, Many({9, 9})}, {5, Many({1})}},
       {5},
       {5},
       {"5=9,9"},
       ""},
      {"an agent version of a computer not asked for", {{7, Many({2})}}, {{5, Many({9})}}, {}, {}, {}, ""},
      // 6 holds the placeholder made above, the empty version: a child's newer one is gathered.
      {"several computers in one walk",
       {{7, Many({1})}, {99, Many({1})}, {6, Many({1})}, {5, Many({3, 1})}},
       {},
       {7},
       {6},
       {"6=1"},
       "Ignoring mailbox request for computer 99: the client is not a descendant"},
      {"an empty request", {}, {}, {}, {}, {}, ""},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.what);
    MailboxRequest request;
    request.MailboxVersions = c.mailboxes;
    request.ClientVersions = c.clients;
    const MailboxResponse response = state_->ProcessRequest(request);
    EXPECT_EQ(Answered(response), c.answered);
    // Stops the test before Value() is called on a null epoch.
    ASSERT_FALSE(response.ActionSiteEpoch.IsNull());
    EXPECT_EQ(response.ActionSiteEpoch.Value(), kEpoch);
    // The event has to be looked at before TakeQueue, because taking the queue also resets it.
    EXPECT_EQ(state_->QueueEvent().IsSet(), !c.queued.empty());
    const MailboxState::Taken taken = state_->TakeQueue();
    EXPECT_EQ(taken.computerIDs, c.queued);
    EXPECT_EQ(Pending(taken.pendingVersions), c.pending);
    // Read in every round, even when no line is expected, since reading empties the log and a
    // leftover line could satisfy a later case.
    const std::vector<std::string> lines = Debug();
    if (!c.line.empty()) {
      EXPECT_TRUE(Contains(lines, c.line)) << testing::PrintToString(lines);
    }
  }
  // The unknown descendant got its placeholder; the stranger got none.
  EXPECT_TRUE(store_->HasGathered(6));
  EXPECT_FALSE(store_->HasGathered(99));
}

// Both mailboxes hold version 4. The child has 1 of computer 5 and 4 of computer 7, so only the
// first is answered and only its file may travel along.
TEST_F(MailboxStateTest, AnAnswerCarriesTheFilesOfTheAnsweredMailboxesOnly) {
  MailboxResponse stored(kEpoch);
  stored.Files[1] = FileRecord(1, "one");
  stored.Files[2] = FileRecord(2, "two");
  stored.Computers.push_back(ComputerRecord(5, Many({4}), 1, {1}));
  stored.Computers.push_back(ComputerRecord(7, Many({4}), 1, {2}));
  store_->Commit(stored);
  MailboxRequest request;
  request.MailboxVersions = {{5, Many({1})}, {7, Many({4})}};
  const MailboxResponse response = state_->ProcessRequest(request);
  EXPECT_EQ(Answered(response), std::vector<uint64_t>{5});
  ASSERT_EQ(response.Files.size(), 1u);
  // Identifies the file by its hash and not by its key in the map, so the test does not depend on
  // how the answer numbers its files.
  EXPECT_EQ(response.Files.begin()->second.SHA1, SHA1Of("one"));
}

// The parts build on each other: the refused request must leave no row for 6, the accepted ones
// then queue it, and the reset at the end removes the stored epoch.
TEST_F(MailboxStateTest, TheEpochDecidesWhetherARequestIsProcessed) {
  MailboxRequest request;
  request.MailboxVersions = {{6, Many({1})}};

  // Another epoch: only the relay's epoch comes back, nothing is queued or created.
  request.ActionSiteEpoch = Instant::FromSeconds(1500000000);
  MailboxResponse response = state_->ProcessRequest(request);
  EXPECT_TRUE(response.Computers.empty());
  EXPECT_TRUE(response.Files.empty());
  EXPECT_EQ(response.ActionSiteEpoch.Value(), kEpoch);
  EXPECT_FALSE(state_->QueueEvent().IsSet());
  EXPECT_FALSE(store_->HasGathered(6));
  EXPECT_EQ(Debug(), std::vector<std::string>{"Ignoring mailbox request: the actionsite epoch in the request "
                                              "Fri, 14 Jul 2017 02:40:00 +0000 does not match our actionsite "
                                              "epoch Sun, 13 Sep 2020 12:26:40 +0000"});

  // The same epoch, and no epoch at all, are processed.
  for (const bool withEpoch : {true, false}) {
    SCOPED_TRACE(withEpoch);
    // Cleared in each round, otherwise the second round would still carry the epoch set by the
    // first.
    request.ActionSiteEpoch = NullOr<Instant>();
    if (withEpoch)
      request.ActionSiteEpoch = kEpoch;
    state_->ProcessRequest(request);
    // The first round queues 6 because it has no row. In the second it has an empty placeholder,
    // and the child's version 1 is newer than that.
    EXPECT_EQ(Queued(), std::set<uint64_t>{6});
  }

  // No stored epoch: any request is processed.
  state_->Reset();
  EXPECT_TRUE(store_->ActionSiteEpoch().IsNull());
  request.ActionSiteEpoch = Instant::FromSeconds(1500000000);
  request.MailboxVersions = {{5, Many({1})}};
  response = state_->ProcessRequest(request);
  EXPECT_TRUE(response.ActionSiteEpoch.IsNull());
  // The reset took the row of 5 as well, so 5 is now a descendant without a mailbox and is queued
  // like any other unknown one.
  EXPECT_EQ(Queued(), std::set<uint64_t>{5});
}

// An agent's request gathers a mailbox once. A computer that already has a row waits for polling,
// and one that is not a descendant is turned away without getting a row.
TEST_F(MailboxStateTest, AnAgentsRequestQueuesOnlyADescendantNeverGathered) {
  state_->QueueGather(5);
  state_->QueueGather(99);
  EXPECT_FALSE(state_->QueueEvent().IsSet());
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(Debug(), (std::vector<std::string>{
                         "Ignoring mailbox request for computer 5: the mailbox will be gathered at the next "
                         "polling interval",
                         "Ignoring mailbox request for computer 99: the client is not a descendant"}));
  EXPECT_FALSE(store_->HasGathered(99));

  // Creates the placeholder row as well as the queue entry; that row is what holds back the
  // repeated request further down.
  state_->QueueGather(6);
  EXPECT_TRUE(store_->HasGathered(6));
  EXPECT_EQ(Queued(), std::set<uint64_t>{6});
  EXPECT_EQ(Debug(),
            std::vector<std::string>{
                "Queueing gather of computer 6 mailbox in response to a request from a child agent"});
  // Now known: the next request waits for polling.
  state_->QueueGather(6);
  EXPECT_TRUE(Queued().empty());
}

// This path does not ask whether the computer is a descendant: 99 is queued with its version, yet
// gets no row in the store.
TEST_F(MailboxStateTest, AnAgentsNewerVersionIsQueuedWhoeverItIs) {
  state_->SetClientVersion(Many({8}), Many({2}), 99);
  state_->SetClientVersion(Many({4, 4}), Many({3, 1}), 5);
  EXPECT_TRUE(state_->QueueEvent().IsSet());
  // IDs and pending versions come out of a single take, as a second one would find them gone. The
  // versions keep the order of the calls, 99 before 5, while the IDs form a sorted set.
  const MailboxState::Taken taken = state_->TakeQueue();
  EXPECT_EQ(taken.computerIDs, (std::set<uint64_t>{5, 99}));
  EXPECT_EQ(Pending(taken.pendingVersions), (std::vector<std::string>{"99=8", "5=4,4"}));
  EXPECT_FALSE(state_->QueueEvent().IsSet());
  EXPECT_FALSE(store_->HasGathered(99));
}

// A descendant without a mailbox and a stranger both give the empty version instead of an error.
TEST_F(MailboxStateTest, TheLocalVersionIsTheStoredOne) {
  EXPECT_EQ(state_->LocalVersion(5), Many({3, 1}));
  EXPECT_EQ(state_->LocalVersion(6), Many({}));
  EXPECT_EQ(state_->LocalVersion(99), Many({}));
}

TEST_F(MailboxStateTest, NotificationsQueueWhatTheRelayDoesNotDominate) {
  Store(6, Many({2, 5}));
  log_.Take();
  // The stored 3,1 does not dominate 3,0,9 because of the third part, and 2,5 does not dominate
  // 3,1 because of the first, so 5 and 6 are queued. The equal version of 7 counts as dominated.
  state_->ProcessNotification({{5, Many({3, 0, 9})}, {99, Many({1})}, {6, Many({3, 1})}, {7, Many({2})}});
  EXPECT_EQ(Queued(), (std::set<uint64_t>{5, 6}));
  // The whole list is compared, which fixes the order too: the line for the stranger 99 comes
  // first although 5 precedes it in the notification.
  EXPECT_EQ(Debug(),
            (std::vector<std::string>{
                "Ignoring mailbox notification for computer 99: the client is not a descendant",
                "Queueing gather of computer 5 mailbox in response to notification",
                "Queueing gather of computer 6 mailbox in response to notification",
                "Ignoring mailbox notification for computer 7: the local mailbox version 2 dominates "
                "the version in the notification 2"}));

  state_->ProcessNotification({{5, Many({3})}});
  EXPECT_FALSE(state_->QueueEvent().IsSet());
  EXPECT_EQ(Debug(),
            std::vector<std::string>{"Ignoring mailbox notification for computer 5: the local mailbox "
                                     "version 3,1 dominates the version in the notification 3"});
}

TEST_F(MailboxStateTest, NotifiedComputersWithoutAMailboxAreQueuedInNotificationOrderWithoutARow) {
  state_->Reset();
  log_.Take();
  state_->ProcessNotification({{7, Many({1})}, {5, Many({1})}, {6, Many({1})}});
  // A set cannot show the order of queueing, so the notification order 7, 5, 6 is checked through
  // the log lines that follow.
  EXPECT_EQ(Queued(), (std::set<uint64_t>{5, 6, 7}));
  EXPECT_EQ(Debug(),
            (std::vector<std::string>{"Queueing gather of computer 7 mailbox in response to notification",
                                      "Queueing gather of computer 5 mailbox in response to notification",
                                      "Queueing gather of computer 6 mailbox in response to notification"}));
  // A notification creates no placeholder, unlike a request from a child relay or an agent.
  EXPECT_FALSE(store_->HasGathered(5));
}

// Each Make builds a new state. With false, all descendants are queued from the start; with true,
// the event stays unset.
TEST_F(MailboxStateTest, ARelayBelowARootQueuesEveryDescendantWhenBuilt) {
  Make(false);
  const std::vector<uint64_t> all = list_->AllDescendants();
  EXPECT_EQ(Queued(), std::set<uint64_t>(all.begin(), all.end()));
  EXPECT_TRUE(std::set<uint64_t>(all.begin(), all.end()).count(6) == 1);
  Make(true);
  EXPECT_FALSE(state_->QueueEvent().IsSet());
}

// The setting changes several times under the same state object, so an implementation that kept
// the first URL would fail here.
TEST_F(MailboxStateTest, TheParentURLIsReadAtEveryCall) {
  EXPECT_EQ(Str(state_->ParentURL().UTextWithFragment()), parent_.Url());
  SetParentURL("");
  // Written out instead of using EXPECT_THROW because the message is checked as well.
  try {
    state_->ParentURL();
    ADD_FAILURE() << "an empty setting was taken";
  } catch (const ExceptionPL& e) {
    EXPECT_STREQ(e.what(), "parent relay URL is not set");
  }
  // The relay has to recognize itself by loopback address and by host name, and with either scheme
  // or path.
  for (const char* own : {"http://127.0.0.1:52311/", "https://localhost:52311/x"}) {
    SCOPED_TRACE(own);
    SetParentURL(own);
    EXPECT_THROW(state_->ParentURL(), ParentIsThisRelay);
  }
  SetParentURL("http://parent.example:52311/");
  EXPECT_EQ(Str(state_->ParentURL().UTextWithFragment()), "http://parent.example:52311/");
}

TEST_F(MailboxStateTest, ASignedListNeedsAMailbox) {
  const IANANamedTextEncoding encoding(ConstData("UTF-8"));
  std::string out;
  StringReceiver receiver(out);
  EXPECT_THROW(state_->WriteSignedDirList(receiver, 6, encoding), NoSuchMailbox);
  EXPECT_THROW(state_->WriteSignedDirList(receiver, 99, encoding), NoSuchMailbox);
  // The refusal comes before the first byte is written, so a caller still has an untouched
  // receiver for an error reply.
  EXPECT_TRUE(out.empty());
}

TEST_F(MailboxStateTest, TheSignedListIsRebuiltFromTheStoredRecordAndVerifies) {
  TestSupport::TempDir keys;
  // The helper returns the output and not the exit status, so the trailing echo is the sign of
  // success.
  const std::string made = TestSupport::CommandOutput(
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=signer -days 2 -keyout " + (keys / "key.pem") +
      " -out " + (keys / "cert.pem") + " >/dev/null 2>&1 && echo made");
  ASSERT_EQ(made, "made\n");
  BIO* keyFile = BIO_new_file((keys / "key.pem").c_str(), "r");
  ASSERT_NE(keyFile, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyFile, nullptr, nullptr, nullptr);
  BIO_free(keyFile);
  ASSERT_NE(key, nullptr);
  // The number 9 is the certificate ID that the record below carries, so the file must lie where
  // the store's layout puts that ID.
  const std::string certificate = Str(MailboxCertificateLocation(base_, 9).PathRef());
  fs::create_directories(fs::path(certificate).parent_path());
  fs::copy_file(keys / "cert.pem", certificate);

  // Upstream signed the list of this record; the relay keeps the signature bytes only.
  MailboxResponse stored(kEpoch);
  stored.Files[1] = FileRecord(1, "one");
  MailboxComputer record = ComputerRecord(6, Many({4, 2}), 9, {1});
  stored.Computers.push_back(record);
  store_->Commit(stored);
  // The record is committed once without a signature so that the files can be read back as the
  // store returns them; the hash is taken over those, and the signed record is then committed
  // again.
  const MailboxResponse kept = store_->GetMailbox(6);
  OpenSSLHashReceiver hasher;
  // The digest is SHA-1 here, and WriteSignedDirList is not told so. The message verifies only if
  // the service chooses the same one for itself.
  HashMailboxDirList(hasher, 64, kEpoch, record.Timestamp, record.Version, record.References, kept.Files);
  record.Signature = SignMailbox(6, hasher.Value(), record.Timestamp, key);
  // The key is needed for signing only, and freeing it before the next ASSERT means that an early
  // return does not leak it.
  EVP_PKEY_free(key);
  ASSERT_FALSE(record.Signature.empty());
  stored.Computers = {record};
  store_->Commit(stored);

  std::string message;
  StringReceiver receiver(message);
  state_->WriteSignedDirList(receiver, 6, IANANamedTextEncoding(ConstData("UTF-8")));
  TestSupport::WriteFileBytes(keys / "message.txt", message);
  std::string document;
  StringReceiver documentReceiver(document);
  WriteMailboxDirList(documentReceiver, kEpoch, record.Timestamp, record.Version, record.References,
                      kept.Files);
  // The command-line tool as the verifier, over the signer's own certificate.
  const std::string verified = TestSupport::CommandOutput("openssl smime -verify -noverify -in " +
                                                          (keys / "message.txt") + " 2>/dev/null");
  // Without an output option the tool prints the signed content, so this compares the document
  // inside the message with one written straight from the records.
  EXPECT_EQ(verified, document);
}

} // namespace
