/*
 * Drives RelayMailboxDatabase on a real file: helpers build responses, Commit stores them, and the
 * results are checked both through the store's own reads and through the raw rows that the sqlite3
 * tool prints. The fixture opens one store before each test, and tests that play a restart replace
 * it. The last two tests check that a commit is seen whole or not at all, once with a child
 * process killed while it writes and once with reader threads beside a writer. Both use batches
 * whose epoch, versions and file IDs carry the same number, so that a mixture of two commits
 * shows.
 */
#include "mailbox/RelayMailboxDatabase.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Lines.h"
#include "core/TextView.h"
#include "mailbox/MailboxLocations.h"
#include "registration/RegistrationTestSupport.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using RegistrationTesting::LogCapture;
using TestSupport::Loc;
using TestSupport::Ref;
using Lines = std::vector<std::string>;
using Version = ManyVersionOfSize<128u>;

// Fills the parts from index 0 and leaves the rest as a new Version has them. V({}) is thus the
// empty version, which GetVersion also returns for an ID without a mailbox.
Version V(std::initializer_list<uint32_t> parts) {
  Version v;
  uint32_t i = 0;
  for (const uint32_t p : parts)
    v[i++] = p;
  return v;
}

std::vector<unsigned char> Bytes(const std::string& s) {
  return std::vector<unsigned char>(s.begin(), s.end());
}

// A SHA-1 value whose 20 bytes all are b.
OpenSSLHashValue SHA1Of(unsigned char b) {
  const std::vector<unsigned char> bytes(20, b);
  return OpenSSLHashValue(ConstData(bytes.data(), bytes.data() + bytes.size()), 64L);
}

// The name follows from the ID, so file 11 is called f11. The empty Size value makes each stored
// file cover an attribute without content.
MailboxFile File(uint64_t id, unsigned char b) {
  return MailboxFile(id, SHA1Of(b),
                     {MailboxFileAttribute(U8("Name"), Ref("f" + std::to_string(id))),
                      MailboxFileAttribute(U8("Size"), U8(""))});
}

// Derives the other fields from the ID so that expected rows can be worked out: ID 2 gets the time
// 1700000002 and certificate 2. The remainders keep both in range for large IDs.
MailboxComputer Computer(uint64_t id, const Version& version, int32_t algorithm,
                         std::vector<MailboxFileReference> references,
                         std::vector<unsigned char> signature = Bytes("sig")) {
  return MailboxComputer(id, version, Instant::FromSeconds(1700000000 + static_cast<int64_t>(id % 1000)),
                         std::move(signature), algorithm, static_cast<uint32_t>(id % 100000),
                         std::move(references));
}

// An empty string gives a reference without data, which the store keeps as NULL.
MailboxFileReference Reference(uint64_t fileID, const std::string& data) {
  const std::vector<unsigned char> bytes = Bytes(data);
  return MailboxFileReference(fileID, ConstData(bytes.data(), bytes.data() + bytes.size()));
}

// Times can be compared to the microsecond although the store keeps whole seconds, because
// Computer() makes no fractions.
void ExpectSameComputer(const MailboxComputer& a, const MailboxComputer& b) {
  EXPECT_EQ(a.ComputerID, b.ComputerID);
  EXPECT_TRUE(a.Version == b.Version);
  EXPECT_EQ(a.Timestamp.Microseconds(), b.Timestamp.Microseconds());
  EXPECT_EQ(a.Signature, b.Signature);
  EXPECT_EQ(a.SignatureAlgorithm, b.SignatureAlgorithm);
  EXPECT_EQ(a.CertificateID, b.CertificateID);
  EXPECT_EQ(a.References, b.References);
}

class RelayMailboxDatabaseTest : public ::testing::Test {
public:
  void SetUp() override {
    if (!RegistrationTesting::HaveSqliteShell())
      GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
    // Opening the store also initializes the database file, so the tests can run SQL on it
    // straight away.
    store_ = std::make_unique<RelayMailboxDatabase>(Loc(base_));
  }

  std::string Sql(const std::string& commands) { return RegistrationTesting::Sqlite3(dir_, db_, commands); }

  // Two mailboxes sharing file 10; file 11 only in computer 1's, file 12 only in computer 2's.
  static MailboxResponse TwoMailboxes() {
    MailboxResponse response(Instant::FromSeconds(1600000000));
    for (const auto& [id, b] : {std::pair<uint64_t, unsigned char>{10, 0xA0}, {11, 0xB1}, {12, 0xC2}})
      response.Files.emplace(id, File(id, b));
    // The two computers differ in what matters to the tests: 1 has algorithm 64 and an empty
    // reference, 2 has algorithm 672. An answer with both therefore gets format 2, one with
    // computer 1 alone format 1.
    response.Computers.push_back(Computer(1, V({1, 2}), 64, {Reference(10, "e1"), Reference(11, "")}));
    response.Computers.push_back(Computer(2, V({7}), 672, {Reference(10, "e2"), Reference(12, "x")}));
    return response;
  }

  // The paths are built from dir_, so it comes first. Members are destroyed in reverse order, so
  // the store goes before the directory it works in.
  TestSupport::TempDir dir_;
  const std::string base_ = dir_ / "mailbox";
  const std::string db_ = dir_ / "mailbox/Mailboxes.db";
  std::unique_ptr<RelayMailboxDatabase> store_;
};

TEST_F(RelayMailboxDatabaseTest, TheStoreLivesInMailboxesDbOfTheBaseDirectory) {
  EXPECT_EQ(store_->Location().LibPath().CString(), db_);
  EXPECT_EQ(Sql("select * from DBINFO;"), "VERSION|4\n");
}

TEST_F(RelayMailboxDatabaseTest, GetMailboxesChoosesTheFormatByTheSignatureAlgorithms) {
  store_->Commit(MailboxResponse(Instant::FromSeconds(1600000000)));
  // This response has no epoch, and the one committed just before has to stay, as the loop below
  // checks for each answer.
  store_->Commit([] {
    MailboxResponse r;
    r.Computers = {Computer(1, V({1}), 64, {}), Computer(2, V({2}), 64, {}), Computer(3, V({3}), 672, {})};
    return r;
  }());
  // A placeholder is stored with algorithm 0, which is not 64 and so calls for format 2.
  store_->CreateMailboxesIfNotExist({4});
  // Format 1 needs algorithm 64 in every mailbox found, and an answer without mailboxes has format
  // 1 too. For {99, 2, 4}, 99 has no mailbox, 2 has 64 and the placeholder 4 has 0, which makes
  // two computers in format 2.
  const struct {
    std::vector<uint64_t> ids;
    unsigned char format;
    std::size_t count;
  } cases[] = {
      {{}, 1, 0},  {{77, 78}, 1, 0}, {{1, 2}, 1, 2},     {{1, 3}, 2, 2},
      {{3}, 2, 1}, {{4}, 2, 1},      {{99, 2, 4}, 2, 2},
  };
  for (const auto& c : cases) {
    const MailboxResponse r = store_->GetMailboxes(c.ids);
    EXPECT_EQ(r.Version, c.format) << ::testing::PrintToString(c.ids);
    ASSERT_FALSE(r.ActionSiteEpoch.IsNull());
    EXPECT_EQ(r.ActionSiteEpoch->Microseconds(), 1600000000000000LL);
    EXPECT_EQ(r.Computers.size(), c.count);
    EXPECT_TRUE(r.Files.empty());
  }
}

TEST_F(RelayMailboxDatabaseTest, ACommittedResponseReadsBackWhole) {
  const MailboxResponse committed = TwoMailboxes();
  store_->Commit(committed);
  // ID 5 has no mailbox and is left out without an error. The others come back in the order asked
  // for, not in that of the commit, hence the crossed indexes below.
  const MailboxResponse read = store_->GetMailboxes({2, 5, 1});
  EXPECT_EQ(read.Version, 2);
  ASSERT_EQ(read.Computers.size(), 2u);
  ExpectSameComputer(read.Computers[0], committed.Computers[1]);
  ExpectSameComputer(read.Computers[1], committed.Computers[0]);
  // File 10 is referenced by both computers but appears once: three files for four references.
  ASSERT_EQ(read.Files.size(), 3u);
  for (const auto& [id, file] : committed.Files) {
    EXPECT_EQ(read.Files.at(id).FileID, id);
    EXPECT_TRUE(read.Files.at(id).SHA1 == file.SHA1);
    EXPECT_EQ(read.Files.at(id).Attributes, file.Attributes);
  }
  // Only the files of the computers asked for.
  EXPECT_EQ(store_->GetMailboxes({1}).Files.size(), 2u);
  // The stored form: the version's significant parts, whole seconds, lower-case hex, NULL for empty bytes.
  EXPECT_EQ(Sql("select ComputerID, hex(Version), Timestamp, Signature, Certificate, SignatureAlgorithm from "
                "COMPUTERS order by ComputerID;"),
            "1|020100000002000000|1700000001|sig|1|64\n2|0107000000|1700000002|sig|2|672\n");
  EXPECT_EQ(
      Sql("select ComputerID, FileID, typeof(EncryptedData), EncryptedData from COMPUTER_FILES order by "
          "ComputerID, FileID;"),
      "1|10|blob|e1\n1|11|null|\n2|10|blob|e2\n2|12|blob|x\n");
  // Fixes the form in which files are stored, the hash as hex text and the attributes as a blob.
  // Rows already in a database have this form, so a change to it would no longer match them.
  EXPECT_EQ(Sql("select SHA1, hex(Attributes) from FILES where FileID = 11;"),
            "b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1|"
            "02000000040000004E616D65030000006631310400000053697A6500000000\n");
}

TEST_F(RelayMailboxDatabaseTest, EmptySignaturesAreStoredAsNullAndReadBackEmpty) {
  MailboxResponse r;
  // The signature is passed as empty on purpose, since the helper would otherwise fill in "sig".
  r.Computers.push_back(Computer(5, V({}), 64, {Reference(1, "")}, {}));
  store_->Commit(r);
  EXPECT_EQ(Sql("select typeof(Signature), hex(Version) from COMPUTERS;"), "null|00\n");
  const MailboxResponse read = store_->GetMailboxes({5});
  ASSERT_EQ(read.Computers.size(), 1u);
  EXPECT_TRUE(read.Computers[0].Signature.empty());
  EXPECT_TRUE(read.Computers[0].References.at(0).EncryptedData.empty());
  // The reference names a file without a row: the answer lacks it.
  EXPECT_TRUE(read.Files.empty());
}

TEST_F(RelayMailboxDatabaseTest, InstantsAreWholeSecondsTowardZero) {
  // The negative values tell truncation from rounding down: -1500000 microseconds become -1 second
  // and not -2, and -999999 become 0.
  for (const auto& [micros, seconds] :
       {std::pair<int64_t, int64_t>{1700000000999999LL, 1700000000}, {-1500000, -1}, {-999999, 0}, {0, 0}}) {
    // Each commit replaces the epoch of the one before: the query that follows expects a single
    // row.
    store_->Commit(MailboxResponse(Instant(micros)));
    EXPECT_EQ(Sql("select ActionSiteEpoch from ACTIONSITE_EPOCH;"), std::to_string(seconds) + "\n");
    const NullOr<TimeObject> epoch = store_->ActionSiteEpoch();
    ASSERT_FALSE(epoch.IsNull());
    // The lost fraction does not come back: 1700000000999999 is read as 1700000000000000.
    EXPECT_EQ(Instant(*epoch).Microseconds(), seconds * 1000000);
    EXPECT_TRUE(epoch->zone == TimeZone(0));
  }
}

TEST_F(RelayMailboxDatabaseTest, MakeRequestListsEveryIDAscending) {
  store_->Commit(TwoMailboxes());
  // Out of order on purpose: the client versions keep the caller's order, while the mailbox
  // versions are sorted by ID.
  std::vector<MailboxVersion> agents = {{9, V({3, 4})}, {1, V({5})}};
  const MailboxRequest request = store_->MakeRequest({9, 2, 1}, agents);
  // The request takes over the caller's list and leaves it empty, so a caller cannot use it again
  // afterwards.
  EXPECT_TRUE(agents.empty());
  ASSERT_EQ(request.ClientVersions.size(), 2u);
  EXPECT_EQ(request.ClientVersions[0].ComputerID, 9u);
  EXPECT_TRUE(request.ClientVersions[1].Version == V({5}));
  ASSERT_EQ(request.MailboxVersions.size(), 3u);
  // ID 9 has no mailbox but is still listed, with the empty version.
  const std::vector<std::pair<uint64_t, Version>> expected = {{1, V({1, 2})}, {2, V({7})}, {9, V({})}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(request.MailboxVersions[i].ComputerID, expected[i].first);
    EXPECT_TRUE(request.MailboxVersions[i].Version == expected[i].second) << i;
  }
  ASSERT_FALSE(request.ActionSiteEpoch.IsNull());
  EXPECT_EQ(request.ActionSiteEpoch->Microseconds(), 1600000000000000LL);
  // Reset removes the stored epoch as well, so the next request carries none.
  store_->Reset();
  std::vector<MailboxVersion> none;
  EXPECT_TRUE(store_->MakeRequest({1}, none).ActionSiteEpoch.IsNull());
}

TEST_F(RelayMailboxDatabaseTest, GetVersionsLeavesOutIDsWithoutAMailbox) {
  store_->Commit(TwoMailboxes());
  // The result keeps the order asked for and is shorter than the list of IDs when some have no
  // mailbox, so it has to be matched by ComputerID and not by position.
  const std::vector<MailboxVersion> versions = store_->GetVersions({2, 3, 1});
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].ComputerID, 2u);
  EXPECT_EQ(versions[1].ComputerID, 1u);
  EXPECT_TRUE(store_->GetVersion(1) == V({1, 2}));
  // The empty version can also belong to a stored placeholder. Whether a mailbox exists at all is
  // what HasGathered answers.
  EXPECT_TRUE(store_->GetVersion(3) == V({}));
}

TEST_F(RelayMailboxDatabaseTest, APlaceholderIsMadeOnce) {
  store_->Commit(TwoMailboxes());
  EXPECT_FALSE(store_->HasGathered(3));
  // ID 1 already has a mailbox, and its row must come through unchanged. The call after this one
  // repeats ID 3, which must not fail on the primary key.
  store_->CreateMailboxesIfNotExist({3, 1});
  store_->CreateMailboxIfNotExists(3);
  EXPECT_TRUE(store_->HasGathered(3));
  EXPECT_EQ(
      Sql("select ComputerID, hex(Version), Timestamp, typeof(Signature), Certificate, SignatureAlgorithm "
          "from COMPUTERS order by ComputerID;"),
      "1|020100000002000000|1700000001|blob|1|64\n2|0107000000|1700000002|blob|2|672\n3|00|0|null|0|0\n");
  EXPECT_EQ(Sql("select count(*) from COMPUTER_FILES where ComputerID = 3;"), "0\n");
  const MailboxResponse r = store_->GetMailbox(3);
  ASSERT_EQ(r.Computers.size(), 1u);
  // The placeholder's algorithm 0 is enough to give the answer format 2.
  EXPECT_EQ(r.Version, 2);
}

TEST_F(RelayMailboxDatabaseTest, CommittingAgainReplacesTheMailboxes) {
  const std::string counts =
      "select count(*) from COMPUTERS; select count(*) from FILES; select count(*) from COMPUTER_FILES; "
      "select count(*) from ACTIONSITE_EPOCH;";
  store_->Commit(TwoMailboxes());
  store_->Commit(TwoMailboxes());
  // Two computers, three files, four references and one epoch, the same as after a single commit:
  // the second one replaces rows and adds none.
  EXPECT_EQ(Sql(counts), "2\n3\n4\n1\n");
  // Fewer references: the others go; files stay until Delete; no epoch keeps the stored one.
  MailboxResponse fewer;
  // Computer 1 goes from files 10 and 11 to 11 alone, with new data. The references drop from four
  // to three, and those of computer 2, which this response does not name, stay as they are.
  fewer.Computers.push_back(Computer(1, V({1, 3}), 64, {Reference(11, "n")}));
  store_->Commit(fewer);
  EXPECT_EQ(Sql("select ComputerID, FileID, EncryptedData from COMPUTER_FILES order by ComputerID, FileID;"),
            "1|11|n\n2|10|e2\n2|12|x\n");
  EXPECT_EQ(Sql(counts), "2\n3\n3\n1\n");
  EXPECT_EQ(Sql("select ActionSiteEpoch from ACTIONSITE_EPOCH;"), "1600000000\n");
  EXPECT_TRUE(store_->GetVersion(1) == V({1, 3}));
}

TEST_F(RelayMailboxDatabaseTest, ACommitThatFailsChangesNothing) {
  store_->Commit(TwoMailboxes());
  const std::string before = Sql(".dump");
  MailboxResponse twice(Instant::FromSeconds(5));
  twice.Files.emplace(20, File(20, 0x20));
  twice.Computers.push_back(Computer(3, V({1}), 64, {}));
  // Naming file 20 twice breaks the primary key of COMPUTER_FILES. The failure comes from the last
  // computer, so the epoch, file 20 and computer 3 would show in the dump if the commit were not
  // one transaction.
  twice.Computers.push_back(Computer(4, V({1}), 64, {Reference(20, "a"), Reference(20, "b")}));
  EXPECT_THROW(store_->Commit(twice), SQLite::Error);
  EXPECT_EQ(Sql(".dump"), before);
}

TEST_F(RelayMailboxDatabaseTest, DeleteKeepsTheFilesOthersReference) {
  store_->Commit(TwoMailboxes());
  // ID 77 has no mailbox and is passed over. File 11 was used by computer 1 alone and goes with
  // it, while file 10 stays for computer 2.
  store_->Delete({1, 77});
  EXPECT_FALSE(store_->HasGathered(1));
  EXPECT_EQ(Sql("select FileID from FILES order by FileID;"), "10\n12\n");
  EXPECT_EQ(Sql("select ComputerID, FileID from COMPUTER_FILES order by FileID;"), "2|10\n2|12\n");
  EXPECT_EQ(store_->AllComputerIDs(), std::vector<uint64_t>{2});
}

TEST_F(RelayMailboxDatabaseTest, LookUpsByFileAndCertificate) {
  store_->Commit(TwoMailboxes());
  // Byte 0xC2 belongs to file 12, which only computer 2 references, so there is just one right
  // answer.
  const NullOr<uint64_t> byFile = store_->GetComputerIDByFileReferenced(SHA1Of(0xC2));
  ASSERT_FALSE(byFile.IsNull());
  EXPECT_EQ(*byFile, 2u);
  EXPECT_TRUE(store_->GetComputerIDByFileReferenced(SHA1Of(0x01)).IsNull());
  const NullOr<uint64_t> byCertificate = store_->GetComputerIDByCertificate(1);
  ASSERT_FALSE(byCertificate.IsNull());
  EXPECT_EQ(*byCertificate, 1u);
  EXPECT_TRUE(store_->GetComputerIDByCertificate(3).IsNull());

  EXPECT_TRUE(store_->IsFileReferenced(SHA1Of(0xB1)));
  EXPECT_FALSE(store_->IsFileReferenced(SHA1Of(0x01)));
  // The same bytes under SHA-256 are not looked up at all.
  const std::vector<unsigned char> bytes(20, 0xB1);
  // The algorithm is part of the question: these 20 bytes match file 11, but only a value marked
  // 64 finds it.
  EXPECT_FALSE(store_->IsFileReferenced(OpenSSLHashValue(ConstData(bytes.data(), bytes.data() + 20), 672L)));
  // File 11 keeps its row after its last reference went.
  MailboxResponse replaced;
  replaced.Computers.push_back(Computer(1, V({2}), 64, {}));
  store_->Commit(replaced);
  EXPECT_TRUE(store_->GetComputerIDByFileReferenced(SHA1Of(0xB1)).IsNull());
  // The two look-ups differ here. IsFileReferenced is content with a row in FILES, while
  // GetComputerIDByFileReferenced needs a reference from a computer. They agree again once Delete
  // has removed files that nothing references.
  EXPECT_TRUE(store_->IsFileReferenced(SHA1Of(0xB1)));
}

TEST_F(RelayMailboxDatabaseTest, ResetEmptiesEveryTableAndTheNextStartStoresVersion4) {
  store_->Commit(TwoMailboxes());
  store_->Reset();
  EXPECT_TRUE(store_->ActionSiteEpoch().IsNull());
  EXPECT_TRUE(store_->AllComputerIDs().empty());
  // DBINFO is emptied too, so the file has no version number until a store is opened on it again.
  EXPECT_EQ(
      Sql("select count(*) from DBINFO; select count(*) from FILES; select count(*) from COMPUTER_FILES;"),
      "0\n0\n0\n");
  LogCapture log;
  store_ = std::make_unique<RelayMailboxDatabase>(Loc(base_));
  // The layout is still the current one, so the lost version row is put back without an upgrade or
  // a log line.
  EXPECT_EQ(log.Lines(), Lines{});
  EXPECT_EQ(Sql("select * from DBINFO;"), "VERSION|4\n");
}

TEST_F(RelayMailboxDatabaseTest, AllComputerIDsAreAscendingByTheStoredBits) {
  // SQLite integers are signed, so an ID keeps its 64 bits but not its value: 0xFFFFFFFFFFFFFFFF
  // is stored as -1 and 0x8000000000000000 as the lowest integer. Comparisons made in SQL see
  // these signed values.
  store_->CreateMailboxesIfNotExist({5, 0xFFFFFFFFFFFFFFFFull, 3, 0x8000000000000000ull});
  EXPECT_EQ(Sql("select ComputerID from COMPUTERS where ComputerID < 0 order by ComputerID;"),
            "-9223372036854775808\n-1\n");
  // The stored value orders them: the IDs above 2^63 are negative there.
  EXPECT_EQ(store_->AllComputerIDs(),
            (std::vector<uint64_t>{0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull, 3, 5}));
  // The conversion has to work both ways: an ID above 2^63 is still found by its unsigned value.
  EXPECT_TRUE(store_->HasGathered(0xFFFFFFFFFFFFFFFFull));
}

TEST_F(RelayMailboxDatabaseTest, StoredValuesOutOfRangeCannotBeRead) {
  store_->Commit(TwoMailboxes());
  // Just outside what the fields hold: the certificate is an unsigned 32-bit number, the algorithm
  // a signed one. Each is to be refused and not cut down to 32 bits.
  for (const char* change : {"update COMPUTERS set Certificate = -1 where ComputerID = 1;",
                             "update COMPUTERS set Certificate = 4294967296 where ComputerID = 1;",
                             "update COMPUTERS set SignatureAlgorithm = 2147483648 where ComputerID = 1;",
                             "update COMPUTERS set SignatureAlgorithm = -2147483649 where ComputerID = 1;"}) {
    // Restores the row that the previous pass spoiled, so that each change is tested by itself.
    store_->Commit(TwoMailboxes());
    Sql(change);
    try {
      // The good mailbox comes first in the list, yet the call throws and gives no partial answer.
      store_->GetMailboxes({2, 1});
      ADD_FAILURE() << change;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "SQLite integer value out of range") << change;
    }
    // The exception must not leave the store unusable: a mailbox with proper values can still be
    // read through the same object.
    EXPECT_EQ(store_->GetMailboxes({2}).Computers.size(), 1u);
  }
}

TEST_F(RelayMailboxDatabaseTest, AnUpgradedVersion3FileKeepsItsMailboxes) {
  // The store is closed before its file is removed, so that no open connection refers to the old
  // database.
  store_.reset();
  std::remove(db_.c_str());
  // The tables of version 3 without DBINFO: the file counts as version 0, and COMPUTERS has no
  // SignatureAlgorithm yet.
  Sql("CREATE TABLE ACTIONSITE_EPOCH(    ActionSiteEpoch integer not null);"
      "CREATE TABLE COMPUTERS(    ComputerID  integer not null,    Version     blob not null,    Timestamp   "
      "integer not null,    Signature   blob,    Certificate integer not null,    primary key ( ComputerID "
      "));"
      "CREATE TABLE COMPUTER_FILES(    ComputerID integer not null,    FileID integer not null,    "
      "EncryptedData blob,    primary key ( ComputerID, FileID ));"
      "CREATE TABLE FILES(    FileID     integer not null,    SHA1       text not null,    Attributes blob "
      "not "
      "null,    primary key ( FileID ));"
      "CREATE INDEX IX_COMPUTER_FILES on COMPUTER_FILES ( FileID );"
      "CREATE INDEX IX_FILE_SHA1 on FILES ( SHA1 );"
      "insert into COMPUTERS values (7, x'020100000002000000', 1700000000, x'5151', 12);"
      "insert into COMPUTERS values (8, x'0103000000', 0, NULL, 0);"
      "insert into COMPUTERS values (9, x'00', 5, NULL, 3);"
      "insert into FILES values (40, '" +
      std::string(40, 'a') +
      "', x'00000000');"
      "insert into COMPUTER_FILES values (7, 40, x'01');");
  store_ = std::make_unique<RelayMailboxDatabase>(Loc(base_));
  const MailboxResponse r = store_->GetMailboxes({7, 8, 9});
  ASSERT_EQ(r.Computers.size(), 3u);
  for (const MailboxComputer& c : r.Computers)
    EXPECT_EQ(c.SignatureAlgorithm, 64);
  // The upgrade gives the old rows algorithm 64, so the answer can use format 1.
  EXPECT_EQ(r.Version, 1);
  EXPECT_TRUE(r.Computers[0].Version == V({1, 2}));
  EXPECT_EQ(r.Computers[0].Signature, Bytes("QQ"));
  EXPECT_EQ(r.Computers[2].CertificateID, 3u);
  ASSERT_EQ(r.Files.size(), 1u);
  // The hash is stored as 40 letters a, which are 20 bytes of 0xAA.
  EXPECT_TRUE(r.Files.at(40).SHA1 == SHA1Of(0xAA));
}

// 1,000 computers with version {batch} and one file of their own each, under epoch {batch} seconds.
MailboxResponse Batch(uint32_t batch, uint64_t count = 1000) {
  MailboxResponse r(Instant::FromSeconds(batch));
  for (uint64_t id = 1; id <= count; ++id) {
    // The ID tells both the computer and the batch: computer 7 in batch 3 has file 700003. Batches
    // below 100000 never share a file ID, so a file of an older batch cannot pass for a new one.
    const uint64_t file = id * 100000 + batch;
    // The byte wraps around, so computers 1 and 257 have files of the same hash. Only the file IDs
    // are unique.
    r.Files.emplace(file, File(file, static_cast<unsigned char>(id)));
    r.Computers.push_back(Computer(id, V({batch}), 64, {Reference(file, "d")}));
  }
  return r;
}

// An empty string when the answer is one committed batch (or the empty store), else what is wrong.
std::string OneState(const MailboxResponse& r, std::size_t count) {
  // An empty store is a proper state as well, since a reader may come before the first commit, but
  // then nothing else may be there either.
  if (r.Computers.empty())
    return r.ActionSiteEpoch.IsNull() && r.Files.empty() ? "" : "an epoch or files without computers";
  if (r.ActionSiteEpoch.IsNull())
    return "no epoch";
  // The epoch is the batch number in seconds, and everything else in the answer is measured
  // against it.
  const int64_t batch = r.ActionSiteEpoch->Microseconds() / 1000000;
  if (r.Computers.size() != count || r.Files.size() != count)
    return "a partial batch";
  for (const MailboxComputer& c : r.Computers) {
    // Version, reference and file must all name the epoch's batch. With epoch 3, a computer 7 that
    // still points to file 700002 shows that two commits were mixed.
    if (static_cast<int64_t>(c.Version[0]) != batch || c.References.size() != 1 ||
        c.References[0].FileID != c.ComputerID * 100000 + static_cast<uint64_t>(batch) ||
        r.Files.count(c.References[0].FileID) != 1)
      return "computer " + std::to_string(c.ComputerID) + " of another batch than " + std::to_string(batch);
  }
  return "";
}

TEST_F(RelayMailboxDatabaseTest, AKilledCommitLeavesTheWholeEarlierState) {
  std::vector<uint64_t> ids;
  for (uint64_t id = 1; id <= 1000; ++id)
    ids.push_back(id);
  // Gives the first round an earlier state to fall back to.
  store_->Commit(Batch(1));
  for (uint32_t round = 2; round <= 6; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Built before the fork, so that the child has nothing to do but commit.
    const MailboxResponse next = Batch(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // The child opens its own store, because an SQLite connection must not be carried across a
      // fork.
      RelayMailboxDatabase writer(Loc(base_));
      const char go = 'g';
      // Tells the parent that the store is open, so that the kill cannot come during its opening.
      // If that fails, _exit ends the child without running the fixture's destructors, which
      // belong to the parent.
      if (::write(ready[1], &go, 1) != 1)
        ::_exit(2);
      // Each commit of the same batch rewrites every row; the kill lands in one of them.
      for (;;)
        writer.Commit(next);
    }
    ::close(ready[1]);
    char go = 0;
    // Waits for the child's byte. As the parent has closed its own writing end, a child that dies
    // early makes this return 0 and fail the assertion, where it would otherwise wait forever.
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    // The journal appears with the transaction's first changed page: from then on the commit is midway.
    const std::string journal = db_ + "-journal";
    // Bounds the wait: if no journal is ever seen, the child is killed all the same and the round
    // goes on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::access(journal.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(child, SIGKILL);
    int status = 0;
    // The child must be gone before the file is examined, as its locks are released only when it
    // ends.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Makes sure that the kill ended the child and not its own _exit(2).
    ASSERT_TRUE(WIFSIGNALED(status));
    // Has to be looked up before the read below, since that read rolls the journal back and so
    // removes it.
    const bool hot = ::access(journal.c_str(), F_OK) == 0;
    const MailboxResponse r = store_->GetMailboxes(ids);
    EXPECT_EQ(OneState(r, 1000), "") << "round " << round;
    const int64_t batch = r.ActionSiteEpoch->Microseconds() / 1000000;
    // The batch is this round's if the child finished at least one commit, and the earlier one if
    // it finished none.
    EXPECT_TRUE(batch == round || batch == round - 1) << batch;
    // A journal left behind is the killed transaction's: the reader rolled it back.
    if (hot) {
      EXPECT_EQ(batch, round - 1);
    }
    RecordProperty("round" + std::to_string(round), hot ? "midway" : "between commits");
    EXPECT_EQ(Sql("pragma integrity_check;"), "ok\n");
    // The next round starts from this batch's files only.
    store_->Delete({});
    // Whichever state the kill left, this makes the round's batch the stored one, which the next
    // round takes as its earlier state.
    store_->Commit(Batch(round));
  }
}

TEST_F(RelayMailboxDatabaseTest, ReadersSeeOneCommittedStateWhileAWriterCommits) {
  std::vector<uint64_t> ids;
  for (uint64_t id = 1; id <= 1000; ++id)
    ids.push_back(id);
  std::atomic<bool> done{false};
  std::atomic<long> answers{0};
  std::atomic<int> faulty{0};
  // Each written by its reader only, read after the join.
  std::vector<std::string> faults(16);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < faults.size(); ++i)
    readers.emplace_back([&, i] {
      // An exception that leaves a thread ends the whole process, so it is kept as the reader's
      // fault and reported after the join.
      try {
        // Every reader has a store of its own, so what is tested is how separate stores share one
        // file, not how threads share one object.
        RelayMailboxDatabase reader(Loc(base_));
        // A reader stops at its first fault, so the first message is not overwritten by a later
        // good answer.
        while (!done.load() && faults[i].empty()) {
          faults[i] = OneState(reader.GetMailboxes(ids), 1000);
          ++answers;
        }
      } catch (const std::exception& e) {
        faults[i] = e.what();
      }
      if (!faults[i].empty())
        ++faulty;
    });
  std::string writerFault;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint32_t batch = 1;
  // The writer must not throw past the readers: destroying a thread that has not been joined ends
  // the process. Its error is kept and checked at the end.
  try {
    // At least a few batches, however slow the machine.
    for (; batch <= 3 || std::chrono::steady_clock::now() < end; ++batch) {
      store_->Commit(Batch(batch));
      // The old batch's files go with the old references.
      store_->Delete({});
    }
  } catch (const std::exception& e) {
    writerFault = e.what();
  }
  // Until every reader has had the time of one more answer after the last commit.
  const long seen = answers.load();
  // Counts the answers of all readers together. One that has met a fault gives no more of them, so
  // the wait has to end on a fault too or it might never finish.
  while (answers.load() < seen + static_cast<long>(readers.size()) && faulty.load() == 0)
    std::this_thread::yield();
  done = true;
  // After the join no reader writes any more, so the faults can be read without a lock.
  for (std::thread& t : readers)
    t.join();
  EXPECT_EQ(writerFault, "");
  for (std::size_t i = 0; i < faults.size(); ++i)
    EXPECT_EQ(faults[i], "") << "reader " << i;
  EXPECT_GT(answers.load(), 0);
  // The loop leaves batch one past the last that was committed, hence the subtraction.
  RecordProperty("batches", static_cast<int>(batch - 1));
  RecordProperty("answers", static_cast<int>(answers.load()));
  // The store that did the writing must also end with one whole batch.
  EXPECT_EQ(OneState(store_->GetMailboxes(ids), 1000), "");
}

} // namespace
