/*
 * Runs InitializeRelayRegistrationDatabase over real SQLite files and compares the outcome with
 * schema texts, rows, log lines and directory contents. Most tests prepare a file with the sqlite3
 * shell, let the function work on it and read the schema back through the same shell. The starting
 * points are a file without tables, an older version that is upgraded step by step, a schema that
 * matches no version and is moved aside, and a file that is no database. A hook set through
 * SetAfterRename throws in the middle of an upgrade to show that a step is kept or undone as a
 * whole.
 */
#include "registration/RelayRegistrationList.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "registration/RegistrationTestSupport.h"
#include "sqlite/SQLite.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

namespace {

using RegistrationTesting::LogCapture;
using RegistrationTesting::Rows;
using RegistrationTesting::Sqlite3;
using TestSupport::Loc;
using Lines = std::vector<std::string>;

// The creating texts as the deployed relays wrote them (kept here apart from the code's copies).
const std::string kVersion1 =
    "CREATE TABLE COMPUTER_REGISTRATIONS(     ComputerID           INTEGER     NOT NULL,     ParentID        "
    "     INTEGER     NOT NULL,     IsRelay              INTEGER     NOT NULL,     IsViaRelay           "
    "INTEGER "
    "    NOT NULL,     IsProxyDevice        INTEGER     NOT NULL,     IsWakeOnLANForwarder INTEGER     NOT "
    "NULL,     IPAddress            VARCHAR(39) NOT NULL,     Subnet               VARCHAR(43),     "
    "MACAddress "
    "          VARCHAR(17),     RegistrationTime     INTEGER     NOT NULL,     PRIMARY KEY ( ComputerID ));";
// Against version 1, IsViaRelay is gone, the VARCHAR columns are TEXT, and ClientVersion and
// RelayVersion stand before RegistrationTime. The tests compare the stored text character by
// character, so the runs of blanks count as much as the column names.
const std::string kVersion2 = "CREATE TABLE COMPUTER_REGISTRATIONS(     ComputerID           INTEGER NOT "
                              "NULL,     ParentID             "
                              "INTEGER NOT NULL,     IsRelay              INTEGER NOT NULL,     "
                              "IsProxyDevice        INTEGER NOT NULL,  "
                              "   IsWakeOnLANForwarder INTEGER NOT NULL,     IPAddress            TEXT    "
                              "NOT NULL,     Subnet          "
                              "     TEXT,     MACAddress           TEXT,     ClientVersion        TEXT,     "
                              "RelayVersion         TEXT,   "
                              "  RegistrationTime     INTEGER NOT NULL,     PRIMARY KEY ( ComputerID ));";
// PersistentIPAddress and PersistentSubnet come in ahead of RegistrationTime, so a positional
// insert written for version 2 no longer fits: 11 values there, 13 columns here.
const std::string kVersion3 = "CREATE TABLE COMPUTER_REGISTRATIONS(     ComputerID           INTEGER NOT "
                              "NULL,     ParentID             "
                              "INTEGER NOT NULL,     IsRelay              INTEGER NOT NULL,     "
                              "IsProxyDevice        INTEGER NOT NULL,  "
                              "   IsWakeOnLANForwarder INTEGER NOT NULL,     IPAddress            TEXT    "
                              "NOT NULL,     Subnet          "
                              "     TEXT,     MACAddress           TEXT,     ClientVersion        TEXT,     "
                              "RelayVersion         TEXT,   "
                              "  PersistentIPAddress  TEXT,     PersistentSubnet     TEXT,     "
                              "RegistrationTime     INTEGER NOT NULL,   "
                              "  PRIMARY KEY ( ComputerID ));";

// Captured lines have the form log name, colon, text. They are compared letter for letter, so the
// spelling in these constants has to follow the messages exactly.
const char kInitializing[] = "debug:Initializing empty computer registration database";
const char kOneToTwo[] = "debug:Migrating computer registation database from version 1 -> 2";
const char kTwoToThree[] = "debug:Migrating computer registation database from version 2 -> 3";

// The values are positional, ten for the ten columns of version 1, and the fourth is IsViaRelay.
// Row 2 starts 2, 1, 1, 1, 0, 1 and must come out as 2|1|1|0|1, so a copy that shifted the flags
// by one would show. Computer -1 is inserted last but expected first, as the rows are compared in
// ComputerID order.
const char kVersion1Rows[] =
    "insert into COMPUTER_REGISTRATIONS values (1, 0, 0, 0, 0, 0, '10.0.0.1', NULL, NULL, 100);"
    "insert into COMPUTER_REGISTRATIONS values (2, 1, 1, 1, 0, 1, '10.0.0.2', '10.0.0.0/8', "
    "'00-11-22-33-44-55', 200);"
    "insert into COMPUTER_REGISTRATIONS values (-1, 2, 0, 0, 1, 0, 'fe80::1', NULL, NULL, 300);";
// IsViaRelay gone; the versions and persistent columns are NULL.
const Lines kVersion1RowsAt3 = {"-1|2|0|1|0|fe80::1|||||||300", "1|0|0|0|0|10.0.0.1|||||||100",
                                "2|1|1|0|1|10.0.0.2|10.0.0.0/8|00-11-22-33-44-55|||||200"};

class RelayRegistrationDatabaseTest : public ::testing::Test {
protected:
  // A skip in SetUp keeps the test body from running, but TearDown still runs.
  void SetUp() override {
    if (!RegistrationTesting::HaveSqliteShell())
      GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
  }
  // The hook is not tied to a fixture object. Left in place by a test that ended early, it would
  // cut the upgrades of the tests after it.
  void TearDown() override { RegistrationDatabaseTesting::SetAfterRename(nullptr); }

  std::string Schema(const std::string& path) { return Sqlite3(dir_, path, ".schema"); }
  Lines Initialize() {
    // The capture spans this one call, so an empty result means that this very run logged nothing.
    LogCapture log;
    InitializeRelayRegistrationDatabase(Loc(db_));
    return log.Lines();
  }

  TestSupport::TempDir dir_;
  // Built from dir_, which therefore has to be declared first.
  const std::string db_ = dir_ / "registrationlist.db";
};

TEST_F(RelayRegistrationDatabaseTest, ACurrentTableIsMadeOnceAndThenLeftAlone) {
  EXPECT_EQ(Initialize(), Lines{kInitializing});
  EXPECT_EQ(Schema(db_), kVersion3 + "\n");
  EXPECT_TRUE(Rows(dir_, db_).empty());
  Sqlite3(dir_, db_,
          "insert into COMPUTER_REGISTRATIONS (ComputerID, ParentID, IsRelay, IsProxyDevice, "
          "IsWakeOnLANForwarder, IPAddress, RegistrationTime) values (7, 0, 0, 0, 0, '10.0.0.7', 1);");
  // Read after the insert, so that equal bytes below prove the second run wrote nothing at all,
  // and not merely that the table survived.
  const std::string before = TestSupport::ReadFileBytes(db_);

  EXPECT_EQ(Initialize(), Lines{});
  EXPECT_EQ(TestSupport::ReadFileBytes(db_), before);
  // Also shows that no journal or .bad file stays beside the database.
  EXPECT_EQ(TestSupport::Entries(dir_.Path()), Lines{"registrationlist.db"});
}

TEST_F(RelayRegistrationDatabaseTest, AnEmptyFileGetsTheCurrentTable) {
  // SQLite takes a file of zero bytes for a database without tables, so it goes the same way as a
  // file that does not exist yet.
  TestSupport::WriteFileBytes(db_, "");
  EXPECT_EQ(Initialize(), Lines{kInitializing});
  EXPECT_EQ(Schema(db_), kVersion3 + "\n");
}

TEST_F(RelayRegistrationDatabaseTest, VersionOneBecomesVersionThreeInOneRunWithItsRows) {
  Sqlite3(dir_, db_, kVersion1 + kVersion1Rows);
  // Each step logs its own line, so a direct jump from 1 to 3 would fail here even if the final
  // table were right.
  EXPECT_EQ(Initialize(), (Lines{kOneToTwo, kTwoToThree}));
  EXPECT_EQ(Schema(db_), kVersion3 + "\n");
  EXPECT_EQ(Rows(dir_, db_), kVersion1RowsAt3);
  EXPECT_EQ(TestSupport::Entries(dir_.Path()), Lines{"registrationlist.db"});
}

TEST_F(RelayRegistrationDatabaseTest, VersionTwoKeepsItsVersionsAndGainsEmptyPersistentColumns) {
  // Row 5 carries both versions and row 6 has NULL for them. NULL prints as an empty field, so row
  // 6 shows seven bars in a row between the address and the time, around the six empty columns.
  Sqlite3(dir_, db_,
          kVersion2 +
              "insert into COMPUTER_REGISTRATIONS values (5, 4, 1, 0, 0, '10.0.0.5', NULL, NULL, '9.5.1.2', "
              "'9.5.0.0', 500);"
              "insert into COMPUTER_REGISTRATIONS values (6, 4, 0, 0, 0, '10.0.0.6', NULL, NULL, NULL, NULL, "
              "600);");
  EXPECT_EQ(Initialize(), Lines{kTwoToThree});
  EXPECT_EQ(Schema(db_), kVersion3 + "\n");
  EXPECT_EQ(Rows(dir_, db_),
            (Lines{"5|4|1|0|0|10.0.0.5|||9.5.1.2|9.5.0.0|||500", "6|4|0|0|0|10.0.0.6|||||||600"}));
}

TEST_F(RelayRegistrationDatabaseTest, ADatabaseOfNoVersionIsKeptAsideAndReplaced) {
  struct Case {
    const char* name;
    std::string sql;
    // What follows "Bad computer registration schema:".
    std::string schema;
  };
  std::string otherSpacing = kVersion3;
  // The 16 characters are the bracket, five blanks and ComputerID. One blank fewer is enough for
  // the text to match no version.
  otherSpacing.replace(otherSpacing.find("(     ComputerID"), 16, "(    ComputerID");
  // SQLite stores the leading CREATE keywords in capitals and the rest as typed, hence "CREATE
  // INDEX i on". In the last case the rename puts the new name in quotes, and substr(35) drops the
  // 35 characters of "CREATE TABLE COMPUTER_REGISTRATIONS" to leave the column list. The
  // statements are expected with no line break between them, and the version 2 table before the
  // renamed one although it was made later.
  const Case cases[] = {
      {"other spacing",
       otherSpacing + "insert into COMPUTER_REGISTRATIONS (ComputerID, ParentID, IsRelay, "
                      "IsProxyDevice, IsWakeOnLANForwarder, IPAddress, RegistrationTime) "
                      "values (9, 0, 0, 0, 0, '10.0.0.9', 9);",
       otherSpacing},
      {"an extra index", kVersion3 + "create index i on COMPUTER_REGISTRATIONS(ParentID);",
       kVersion3 + "CREATE INDEX i on COMPUTER_REGISTRATIONS(ParentID);"},
      {"an extra table", kVersion3 + "create table NOTES(x);", kVersion3 + "CREATE TABLE NOTES(x);"},
      {"an upgrade cut short",
       kVersion1 + kVersion1Rows +
           "alter table COMPUTER_REGISTRATIONS rename to COMPUTER_REGISTRATIONS_OLD;" + kVersion2,
       kVersion2 + "CREATE TABLE \"COMPUTER_REGISTRATIONS_OLD\"" + kVersion1.substr(35)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case, because the listing at the end has to show exactly two files.
    TestSupport::TempDir dir;
    const std::string db = dir / "registrationlist.db";
    const std::string bad = dir / "registrationlist.db.bad";
    Sqlite3(dir, db, c.sql);
    // An earlier one is replaced.
    TestSupport::WriteFileBytes(bad, "earlier");
    // The .bad file must equal these bytes: the rows, such as computer 9 in the first case, are
    // missing from the new table but remain in the file set aside.
    const std::string original = TestSupport::ReadFileBytes(db);
    Lines lines;
    {
      LogCapture log;
      InitializeRelayRegistrationDatabase(Loc(db));
      lines = log.Lines();
    }
    EXPECT_EQ(lines, (Lines{"critical:Bad computer registration schema:" + c.schema,
                            "critical:Deleting and re-initializing computer registration database"}));
    EXPECT_EQ(Sqlite3(dir, db, ".schema"), kVersion3 + "\n");
    EXPECT_TRUE(Rows(dir, db).empty());
    EXPECT_EQ(TestSupport::ReadFileBytes(bad), original);
    EXPECT_EQ(TestSupport::Entries(dir.Path()), (Lines{"registrationlist.db", "registrationlist.db.bad"}));
  }
}

// The hook is given the version that is being left. This one interrupts the step 1 -> 2 and lets 2
// -> 3 pass; its twin below does the reverse.
void FailAfterRenameOf1(uint32_t fromVersion) {
  if (fromVersion == 1)
    throw std::runtime_error("cut after the rename");
}
void FailAfterRenameOf2(uint32_t fromVersion) {
  if (fromVersion == 2)
    throw std::runtime_error("cut after the rename");
}

TEST_F(RelayRegistrationDatabaseTest, AnUpgradeCutAfterTheRenameLeavesTheOlderVersionWhole) {
  Sqlite3(dir_, db_, kVersion1 + kVersion1Rows);
  const Lines v1Rows = Rows(dir_, db_);
  RegistrationDatabaseTesting::SetAfterRename(FailAfterRenameOf1);
  EXPECT_THROW(InitializeRelayRegistrationDatabase(Loc(db_)), std::runtime_error);
  // The exception undoes the rename too: the table has its old name and text again, and no renamed
  // table is left in the schema.
  EXPECT_EQ(Schema(db_), kVersion1 + "\n");
  EXPECT_EQ(Rows(dir_, db_), v1Rows);

  // The first step is kept when the second is cut.
  RegistrationDatabaseTesting::SetAfterRename(FailAfterRenameOf2);
  // This run completes 1 -> 2, where the hook does nothing, and throws in 2 -> 3. The steps are
  // thus kept separately, and the next run has only the second one left to log.
  EXPECT_THROW(InitializeRelayRegistrationDatabase(Loc(db_)), std::runtime_error);
  EXPECT_EQ(Schema(db_), kVersion2 + "\n");

  RegistrationDatabaseTesting::SetAfterRename(nullptr);
  EXPECT_EQ(Initialize(), Lines{kTwoToThree});
  EXPECT_EQ(Schema(db_), kVersion3 + "\n");
  EXPECT_EQ(Rows(dir_, db_), kVersion1RowsAt3);
  EXPECT_EQ(TestSupport::Entries(dir_.Path()), Lines{"registrationlist.db"});
}

TEST_F(RelayRegistrationDatabaseTest, AFileThatIsNoDatabaseFailsAndStays) {
  // These bytes lack the header of an SQLite file. Moving aside is for databases that can be read
  // but have a foreign schema; here the error passes out and the content stays under its own name.
  TestSupport::WriteFileBytes(db_, std::string(4096, 'x'));
  EXPECT_THROW(InitializeRelayRegistrationDatabase(Loc(db_)), SQLite::Error);
  EXPECT_EQ(TestSupport::ReadFileBytes(db_), std::string(4096, 'x'));
}

TEST(RelayRegistrationDatabase, TheBadNameIsTheWholeNameWithBad) {
  EXPECT_EQ(BadRegistrationDatabaseLocation(Loc("/a/registrationlist.db")),
            Loc("/a/registrationlist.db.bad"));
  EXPECT_EQ(BadRegistrationDatabaseLocation(Loc("/a/x")), Loc("/a/x.bad"));
}

} // namespace
