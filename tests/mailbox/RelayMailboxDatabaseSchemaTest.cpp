/*
 * Runs InitializeMailboxDatabase on database files in a temporary directory and compares what it
 * leaves with a fixed list of schema statements. The fixture reaches the file by two routes: the
 * sqlite3 tool, which prepares and prints it, and OpenMailboxDatabase, through which the library's
 * own schema text and version number are read. Initialization must make a missing file, leave a
 * current one alone, upgrade version 3 in place, and replace a database of another layout, while a
 * file that is not SQLite has to survive untouched. The last test needs no database and checks
 * which URL paths count as naming it.
 */
#include "mailbox/RelayMailboxDatabaseSchema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Lines.h"
#include "platform/FileOperations.h"
#include "registration/RegistrationTestSupport.h"
#include "sqlite/SQLite.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using RegistrationTesting::LogCapture;
using TestSupport::Loc;
using TestSupport::Ref;
using Lines = std::vector<std::string>;

// The schema's statements one by one, as the sqlite3 tool prints them. The long ones are joined literals.
// NOLINTBEGIN(bugprone-suspicious-missing-comma)
const Lines kStatements = {
    "CREATE TABLE ACTIONSITE_EPOCH(    ActionSiteEpoch integer not null);",
    "CREATE TABLE COMPUTERS(    ComputerID  integer not null,    Version     blob not null,    Timestamp   "
    "integer not null,    Signature   blob,    Certificate integer not null, SignatureAlgorithm integer "
    "default 64 not null,    primary key ( ComputerID ));",
    "CREATE TABLE COMPUTER_FILES(    ComputerID integer not null,    FileID integer not null,    "
    "EncryptedData blob,    primary key ( ComputerID, FileID ));",
    "CREATE TABLE DBINFO(    Name  text,    Value integer,    primary key ( Name ));",
    "CREATE TABLE FILES(    FileID     integer not null,    SHA1       text not null,    Attributes blob not "
    "null,    primary key ( FileID ));",
    "CREATE INDEX IX_COMPUTER_FILES on COMPUTER_FILES ( FileID );",
    "CREATE INDEX IX_FILE_SHA1 on FILES ( SHA1 );",
};
// NOLINTEND(bugprone-suspicious-missing-comma)

// The previous version's COMPUTERS, without SignatureAlgorithm.
const std::string kVersion3Computers =
    "CREATE TABLE COMPUTERS(    ComputerID  integer not null,    Version     blob not null,    Timestamp   "
    "integer not null,    Signature   blob,    Certificate integer not null,    primary key ( ComputerID ));";

// Three mailboxes of the previous version: versions 1.2, 3 and empty, one file shared by two of them.
const std::string kVersion3Rows =
    "insert into COMPUTERS values (7, x'020100000002000000', 1700000000, x'5151', 12);"
    "insert into COMPUTERS values (-2, x'0103000000', 0, NULL, 0);"
    "insert into COMPUTERS values (9, x'00', 5, NULL, 3);"
    "insert into FILES values (40, '" +
    std::string(40, 'a') +
    "', x'00000000');"
    "insert into COMPUTER_FILES values (7, 40, x'01');"
    "insert into COMPUTER_FILES values (9, 40, NULL);"
    "insert into ACTIONSITE_EPOCH values (1600000000);";

// Each test gets a new directory and one database path in it. Nothing is created beforehand, so a
// test starts with no file unless it makes one.
class RelayMailboxDatabaseSchemaTest : public ::testing::Test {
public:
  // A skip in SetUp also keeps the test body from running, so no test has to check for the tool
  // itself.
  void SetUp() override {
    if (!RegistrationTesting::HaveSqliteShell())
      GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
  }

  std::string Sql(const std::string& commands) { return RegistrationTesting::Sqlite3(dir_, db_, commands); }

  // The statements of the file, as the sqlite3 tool prints them, sorted.
  Lines Schema() {
    Lines lines = SplitLines(Sql(".schema"));
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  static Lines Sorted(Lines lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Unlike Schema(), this keeps the library's own order and joins the statements without line
  // breaks, so it can be compared with the schema constant as one string.
  std::string LibrarySchema() {
    SQLite::AutoDatabase db = OpenMailboxDatabase(Loc(db_));
    return SQLite::DatabaseSchema(db);
  }

  // Keeps the lines logged as critical and cuts off the 9 characters of the prefix:
  // "critical:Upgrading mailbox database schema" becomes "Upgrading mailbox database schema".
  // Debug lines drop out, so they cannot upset the comparisons.
  static Lines Critical(const Lines& lines) {
    Lines critical;
    for (const std::string& line : lines)
      if (line.rfind("critical:", 0) == 0)
        critical.push_back(line.substr(9));
    return critical;
  }

  // The database's directory, without the file.
  void MakeDirectory() {
    // The sqlite3 tool creates a file but not its parent directories. Removing the file lets a
    // loop use the same path for each of its cases; when there is none, the failed removal does no
    // harm.
    CreateDirectoryTree(Loc(dir_ / "mailbox/deeper"));
    std::remove(db_.c_str());
  }

  TestSupport::TempDir dir_;
  // Built from dir_, so it has to be declared after it: members are initialized in the order of
  // declaration.
  const std::string db_ = dir_ / "mailbox/deeper/Mailboxes.db";
};

TEST_F(RelayMailboxDatabaseSchemaTest, AMissingFileGetsTheSchemaAndVersion4) {
  LogCapture log;
  // The two directory levels above the file are not made here, so initialization has to create
  // them as well.
  InitializeMailboxDatabase(Loc(db_));
  const Lines lines = log.Lines();
  EXPECT_EQ(lines, Lines{"debug:Initializing empty mailbox database"});
  EXPECT_EQ(Schema(), Sorted(kStatements));
  std::string joined;
  for (const std::string& statement : kStatements)
    joined += statement;
  // Ties the schema constant to the list above: a change to one needs the same change to the
  // other.
  EXPECT_EQ(joined, kMailboxDatabaseSchema);
  EXPECT_EQ(LibrarySchema(), joined);
  // typeof shows that the 4 is stored as an integer and not as text or a blob, which the printed
  // value alone would not tell.
  EXPECT_EQ(Sql("select Name, Value, typeof(Value) from DBINFO;"), "VERSION|4|integer\n");
}

TEST_F(RelayMailboxDatabaseSchemaTest, ACurrentFileWithItsVersionIsNotWrittenAtAll) {
  InitializeMailboxDatabase(Loc(db_));
  Sql("insert into COMPUTERS values (7, x'0201000000', 1700000000, x'5151', 12, 672);");
  const std::string before = TestSupport::ReadFileBytes(db_);
  InitializeMailboxDatabase(Loc(db_));
  // The header's change counter too: the file children fetch keeps every byte.
  EXPECT_EQ(TestSupport::ReadFileBytes(db_), before);
  // The same number as a blob is not the current row.
  Sql("update DBINFO set Value = x'34' where Name = 'VERSION';");
  // x'34' is the character 4 as a blob. The column's integer affinity does not convert blobs, so
  // the row prints like the right one but has another type, and initialization has to write it
  // again.
  InitializeMailboxDatabase(Loc(db_));
  EXPECT_EQ(Sql("select Value, typeof(Value) from DBINFO where Name = 'VERSION';"), "4|integer\n");
}

TEST_F(RelayMailboxDatabaseSchemaTest, ACurrentFileChangesOnlyItsVersionRow) {
  InitializeMailboxDatabase(Loc(db_));
  Sql("insert into COMPUTERS values (7, x'020100000002000000', 1700000000, x'5151', 12, 672);"
      "insert into FILES values (40, '" +
      std::string(40, 'a') +
      "', x'00000000');"
      "insert into COMPUTER_FILES values (7, 40, x'01');"
      "insert into ACTIONSITE_EPOCH values (1600000000);"
      "insert into DBINFO values ('other', 5);"
      "update DBINFO set Value = 9 where Name = 'VERSION';");
  const std::string before = Sql(".dump");
  LogCapture log;
  InitializeMailboxDatabase(Loc(db_));
  // A version above 4 in a file of the current layout is neither upgraded nor reported: the 9
  // silently becomes 4 and the rows of the other tables stay.
  EXPECT_EQ(log.Lines(), Lines{});
  std::string expected = before;
  const std::string row = "INSERT INTO DBINFO VALUES('VERSION',9);";
  // Without this row the replace below would be given npos and throw, so the test stops here and
  // prints the dump instead.
  ASSERT_NE(expected.find(row), std::string::npos) << before;
  expected.replace(expected.find(row), row.size(), "INSERT INTO DBINFO VALUES('VERSION',4);");
  // "replace" gives the row a new place: compare the rows, not their order.
  EXPECT_EQ(Sorted(SplitLines(Sql(".dump"))), Sorted(SplitLines(expected)));
}

// Without DBINFO the file counts as version 0 and gets the table with VERSION 3 first.
TEST_F(RelayMailboxDatabaseSchemaTest, AVersion3FileIsUpgradedInPlace) {
  for (const bool withInfo : {false, true}) {
    SCOPED_TRACE(withInfo ? "with DBINFO" : "without DBINFO");
    MakeDirectory();
    InitializeMailboxDatabase(Loc(db_));
    // A newly made file supplies the reference text and is then removed, so that the old layout
    // can be built at the same path.
    const std::string fresh = LibrarySchema();
    std::remove(db_.c_str());
    std::string make;
    // Rebuilds the old layout from the current list: COMPUTERS is swapped for its five-column
    // form, and the DBINFO statement is left out in the case without it.
    for (const std::string& statement : kStatements)
      if (statement.find("TABLE COMPUTERS(") != std::string::npos)
        make += kVersion3Computers;
      else if (withInfo || statement.find("DBINFO") == std::string::npos)
        make += statement;
    if (withInfo)
      make += "insert into DBINFO values ('VERSION', 3);";
    Sql(make + kVersion3Rows);

    LogCapture log;
    InitializeMailboxDatabase(Loc(db_));
    // One critical line and no more: an upgrade that failed, or that ended in deleting the file,
    // would add others.
    EXPECT_EQ(Critical(log.Lines()), Lines{"Upgrading mailbox database schema"});
    // The text has to match in its order too, although DBINFO is created after the other tables in
    // the case without it.
    EXPECT_EQ(LibrarySchema(), fresh);
    EXPECT_EQ(Schema(), Sorted(kStatements));
    EXPECT_EQ(Sql("select * from DBINFO;"), "VERSION|4\n");
    // Old rows take the added column's default of 64. The two NULL signatures print as nothing
    // between the bars, as hex of NULL is an empty string.
    EXPECT_EQ(
        Sql("select ComputerID, hex(Version), Timestamp, hex(Signature), Certificate, SignatureAlgorithm "
            "from COMPUTERS order by ComputerID;"),
        "-2|0103000000|0||0|64\n"
        "7|020100000002000000|1700000000|5151|12|64\n"
        "9|00|5||3|64\n");
    EXPECT_EQ(Sql("select count(*) from COMPUTER_FILES; select count(*) from FILES;"), "2\n1\n");
  }
}

TEST_F(RelayMailboxDatabaseSchemaTest, AForeignLayoutIsDeletedAndMadeAnew) {
  std::string current;
  for (const std::string& statement : kStatements)
    current += statement;
  // One foreign layout: the SQL that builds it, and what the log must say about it.
  struct Case {
    const char* name;
    std::string make;
    bool upgradeFails;
    // The text read after the upgrade, which the log line carries.
    std::string logged;
  };
  // SQLite keeps a statement as typed except for its opening keywords, which it stores in upper
  // case. So "create index X on" comes back as "CREATE INDEX X on". In the first case the logged
  // text includes DBINFO, which the file lacked at first: the table made before the failing step
  // is still there.
  const std::vector<Case> cases = {
      // No DBINFO: the table is made, then the added column has no COMPUTERS to go to.
      {"unrelated table", "create table T(a integer); insert into T values (1);", true,
       kStatements[3] + "CREATE TABLE T(a integer);"},
      // Version 4 already: nothing to upgrade, and the text still differs.
      {"extra index",
       current + "create index X on FILES ( Attributes ); insert into DBINFO values ('VERSION', 4);", false,
       current + "CREATE INDEX X on FILES ( Attributes );"},
      // DBINFO without a VERSION row counts as version 0, and making the table again fails.
      {"DBINFO without VERSION", kStatements[3] + "insert into DBINFO values ('other', 1);", true,
       kStatements[3]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeDirectory();
    Sql(c.make);
    LogCapture log;
    InitializeMailboxDatabase(Loc(db_));
    const Lines critical = Critical(log.Lines());
    Lines expected = {"Upgrading mailbox database schema", "Bad mailbox database schema: " + c.logged,
                      "Deleting and re-initializing mailbox database"};
    if (c.upgradeFails) {
      // Has to be an assertion, because critical[1] is read next.
      ASSERT_EQ(critical.size(), 4u);
      EXPECT_EQ(critical[1].rfind("Error upgrading mailbox database: ", 0), 0u) << critical[1];
      // Only the prefix of the error line is fixed, as the rest is an SQLite message. The line
      // itself then goes into the expected list, so that the comparison still checks the number
      // and order of all lines.
      expected.insert(expected.begin() + 1, critical[1]);
    }
    EXPECT_EQ(critical, expected);
    EXPECT_EQ(Schema(), Sorted(kStatements));
    EXPECT_EQ(Sql("select * from DBINFO;"), "VERSION|4\n");
    EXPECT_EQ(Sql("select count(*) from sqlite_master where name in ('T', 'X');"), "0\n");
  }
}

TEST_F(RelayMailboxDatabaseSchemaTest, AFileThatIsNotSQLiteFailsAndStays) {
  MakeDirectory();
  // Long enough to fill SQLite's 100-byte header. An empty file would not do, since SQLite takes
  // one for a new database.
  const std::string bytes =
      "This is not an SQLite database, though it is long enough to have a header.\n" + std::string(200, 'x');
  TestSupport::WriteFileBytes(db_, bytes);
  // A readable database of the wrong layout is deleted and made anew, but here the error goes to
  // the caller and the bytes must stay, as the file may be something else entirely.
  EXPECT_THROW(InitializeMailboxDatabase(Loc(db_)), SQLite::Error);
  EXPECT_EQ(TestSupport::ReadFileBytes(db_), bytes);
}

TEST_F(RelayMailboxDatabaseSchemaTest, AVersionBeyond32BitsCannotBeRead) {
  InitializeMailboxDatabase(Loc(db_));
  // The first values past either end of the 32-bit range: 2147483647 and -2147483648 are the last
  // that fit.
  for (const char* value : {"2147483648", "-2147483649"}) {
    Sql(std::string("update DBINFO set Value = ") + value + ";");
    SQLite::AutoDatabase db = OpenMailboxDatabase(Loc(db_));
    try {
      ReadDatabaseVersion(db);
      ADD_FAILURE() << value << " was read";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "SQLite integer value out of range");
    }
  }
  Sql("update DBINFO set Value = -2147483648;");
  SQLite::AutoDatabase db = OpenMailboxDatabase(Loc(db_));
  // The lowest value still has to be read. It is written as a difference because 2147483648 by
  // itself does not fit an int.
  EXPECT_EQ(ReadDatabaseVersion(db), -2147483647 - 1);
}

TEST(MailboxDatabaseURLPathTest, NamesTheDatabaseAndTheFilesBesideIt) {
  // The match ignores case, decodes percent escapes (%4D is M, %2e a dot) and skips empty and "."
  // segments. The second segment only has to begin with Mailboxes.db, which takes in -journal and
  // even .dbx/y, but the name one level deeper or in another directory does not count.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"/mailbox/Mailboxes.db", true},
      {"/mailbox/mailboxes.DB-journal", true},
      {"/mailbox/%4Dailboxes.db", true},
      {"/mailbox/Mailboxes.db-wal", true},
      {"/mailbox/Mailboxes.db-shm", true},
      {"/MAILBOX/MAILBOXES.DB", true},
      {"/mailbox/Mailboxes.db;type=a", true},
      {"/mailbox//Mailboxes.db", true},
      {"/./mailbox/./Mailboxes.db", true},
      {"//mailbox/Mailboxes.db", true},
      {"/%6dailbox/Mailboxes%2edb", true},
      {"/mailbox/Mailboxes.db/", true},
      {"/mailbox/Mailboxes.dbx/y", true},
      {"/mailbox/files/3f/9a/3f9a00", false},
      {"/mailbox/files/Mailboxes.db", false},
      {"/mailbox/Mailboxes.d", false},
      {"/mailbox/", false},
      {"/mailbox", false},
      {"/Mailboxes.db", false},
      {"/other/Mailboxes.db", false},
      {"/mailbox-request", false},
      {"/", false},
      {"", false},
  };
  for (const auto& [path, named] : cases)
    EXPECT_EQ(IsMailboxDatabaseURLPath(URLPath(Ref(path))), named) << path;
}

} // namespace
