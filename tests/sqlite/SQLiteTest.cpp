#include "sqlite/SQLite.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using SQLite::AutoStmt;
using SQLite::Stepper;
using SQLite::Transaction;
using TestSupport::Str;

FileLocation Loc(const std::string& path) {
  return FileLocation(EncodingCast<UStringRef<UTF8>>(path));
}

// The sqlite3 command-line tool as a second process on the same file, fed through a pipe so that it holds
// its locks while the test goes on.
class SQLiteShell {
public:
  explicit SQLiteShell(const std::string& path) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execlp("sqlite3", "sqlite3", "-batch", path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~SQLiteShell() {
    Send(".quit");
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Runs the commands and returns once the shell has run them all.
  void Run(const std::string& commands) {
    Send(commands + "\n.print ready");
    char line[256];
    while (std::fgets(line, sizeof line, from_) != nullptr)
      if (std::string(line) == "ready\n")
        return;
    throw std::runtime_error("sqlite3 ended early");
  }

private:
  void Send(const std::string& text) {
    std::fputs((text + "\n").c_str(), to_);
    std::fflush(to_);
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// The daemon runs with a UTF-8 LC_CTYPE; local text is converted under it.
const ::testing::Environment* const gLocale =
    ::testing::AddGlobalTestEnvironment(new TestSupport::Utf8Locale);

bool HaveShell() {
  return std::system("command -v sqlite3 >/dev/null 2>&1") == 0;
}

class SQLiteTest : public ::testing::Test {
protected:
  SQLite::AutoDatabase Open(const std::string& name = "db", TimeInterval busy = TimeInterval::Zero()) {
    return OpenSQLiteDatabase(Loc(dir_ / name), busy, ConnectionReadWrite);
  }

  TestSupport::TempDir dir_;
};

int BusyTimeoutOf(sqlite3* db) {
  AutoStmt stmt = SQLite::prepare(db, "pragma busy_timeout");
  Stepper rows(stmt.get());
  rows.step();
  return SQLite::column_int(stmt.get(), 0);
}

TEST_F(SQLiteTest, OpeningAMissingFileCreatesItReadWriteAndFailsReadOnly) {
  {
    SQLite::AutoDatabase db = Open("new.db");
    EXPECT_NE(db.Get(), nullptr);
  }
  EXPECT_TRUE(TestSupport::Exists(dir_ / "new.db"));
  try {
    OpenSQLiteDatabase(Loc(dir_ / "missing.db"), TimeInterval::Zero(), ConnectionReadOnly);
    FAIL() << "opened a missing file read-only";
  } catch (const SQLite::Error& e) {
    EXPECT_NE(std::string(e.what()).find("(SQLite error 0-14)"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(TestSupport::Exists(dir_ / "missing.db"));
}

TEST_F(SQLiteTest, BusyTimeOutsAreWholeMillisecondsAndNoLimitIsTheLargest32BitValue) {
  struct Case {
    TimeInterval timeout;
    int expected;
  } cases[] = {
      {TimeInterval(2500), 2},
      {TimeInterval(999), 0},
      {TimeInterval(3000000), 3000},
      {TimeInterval::NoLimit(), 2147483647},
  };
  for (const Case& c : cases) {
    SQLite::AutoDatabase db = Open("db", c.timeout);
    EXPECT_EQ(BusyTimeoutOf(db), c.expected) << c.timeout.Microseconds();
  }
}

TEST_F(SQLiteTest, ErrorsCarrySQLiteTextAndBothPartsOfTheCode) {
  SQLite::AutoDatabase db = Open();
  try {
    SQLite::prepare(db, "selec 1");
    FAIL();
  } catch (const SQLite::Error& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("syntax error"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 18), "(SQLite error 0-1)") << text;
  }
  SQLite::exec(db, "create table t(a integer primary key)");
  SQLite::exec(db, "insert into t values (1)");
  try {
    SQLite::exec(db, "insert into t values (1)");
    FAIL();
  } catch (const SQLite::Error& e) {
    // SQLITE_CONSTRAINT_PRIMARYKEY is 1555: extended part 6, primary 19.
    EXPECT_NE(std::string(e.what()).find("(SQLite error 6-19)"), std::string::npos) << e.what();
  }
}

TEST_F(SQLiteTest, AnotherProcessHoldingTheDatabaseGivesBusy) {
  if (!HaveShell())
    GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
  {
    SQLite::AutoDatabase db = Open();
    SQLite::exec(db, "create table t(a)");
  }
  SQLiteShell shell(dir_ / "db");
  shell.Run("begin exclusive; insert into t values (1);");
  SQLite::AutoDatabase db = Open();
  try {
    SQLite::exec(db, "select * from t");
    FAIL() << "read through an exclusive lock";
  } catch (const SQLite::Error& e) {
    const std::string text = e.what();
    EXPECT_EQ(text, "database is locked (SQLite error 0-5)");
  }
  shell.Run("rollback;");
}

TEST_F(SQLiteTest, TypedValuesRoundTrip) {
  SQLite::AutoDatabase db = Open();
  SQLite::exec(db, "create table v(x)");
  AutoStmt insert = SQLite::prepare(db, "insert into v values (?)");
  AutoStmt select = SQLite::prepare(db, "select x, typeof(x) from v where rowid = ?");
  auto put = [&](auto value) {
    SQLite::bind(insert.get(), 1, value);
    Stepper(insert.get()).step();
    return SQLite::last_insert_rowid(db);
  };
  auto get = [&](sqlite3_int64 row) {
    SQLite::bind(select.get(), 1, static_cast<long long>(row));
    auto stepper = std::make_unique<Stepper>(select.get());
    EXPECT_EQ(stepper->step(), SQLITE_ROW);
    return stepper;
  };
  auto type = [&] {
    return std::string(reinterpret_cast<const char*>(SQLite::column_text(select.get(), 1)));
  };

  {
    const auto row = put(Instant(1900000));
    auto s = get(row);
    EXPECT_EQ(SQLite::column<long long>(select.get(), 0), 1);
    EXPECT_EQ(SQLite::column<Instant>(select.get(), 0).Microseconds(), 1000000);
  }
  {
    const auto row = put(4294967296LL);
    auto s = get(row);
    EXPECT_EQ(SQLite::column<unsigned long long>(select.get(), 0), 4294967296ULL);
    try {
      SQLite::column<uint32_t>(select.get(), 0);
      FAIL();
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "SQLite integer value out of range");
    }
    EXPECT_THROW(SQLite::column<int32_t>(select.get(), 0), std::out_of_range);
  }
  {
    struct Range {
      long long stored;
      bool asInt32, asUint32;
    } ranges[] = {{-2147483648LL, true, false}, {-2147483649LL, false, false}, {2147483647LL, true, true},
                  {2147483648LL, false, true},  {4294967295LL, false, true},   {-1, true, false}};
    for (const Range& r : ranges) {
      const auto row = put(r.stored);
      auto s = get(row);
      if (r.asInt32)
        EXPECT_EQ(SQLite::column<int32_t>(select.get(), 0), r.stored);
      else
        EXPECT_THROW(SQLite::column<int32_t>(select.get(), 0), std::out_of_range) << r.stored;
      if (r.asUint32)
        EXPECT_EQ(SQLite::column<uint32_t>(select.get(), 0), static_cast<uint32_t>(r.stored));
      else
        EXPECT_THROW(SQLite::column<uint32_t>(select.get(), 0), std::out_of_range) << r.stored;
    }
  }
  {
    const auto row = put(UStringRef<UTF8>());
    auto s = get(row);
    EXPECT_EQ(type(), "text"); // the empty text, not NULL
  }
  {
    const auto row = put(ConstData());
    auto s = get(row);
    EXPECT_EQ(type(), "text");
  }
  {
    const auto row = put(std::string("caf\xC3\xA9"));
    auto s = get(row);
    EXPECT_EQ(Str(SQLite::column<UStringRef<UTF8>>(select.get(), 0)), "caf\xC3\xA9");
  }
  {
    const std::vector<unsigned char> bytes = {0, 1, 0xFF, 0};
    const auto row = put(bytes);
    auto s = get(row);
    EXPECT_EQ(type(), "blob");
    EXPECT_EQ(SQLite::column<std::vector<unsigned char>>(select.get(), 0), bytes);
  }
  {
    const auto row = put(std::vector<unsigned char>());
    auto s = get(row);
    EXPECT_EQ(type(), "blob");
    EXPECT_TRUE(SQLite::column<std::vector<unsigned char>>(select.get(), 0).empty());
  }
  {
    const auto row = put(true);
    auto s = get(row);
    EXPECT_TRUE(SQLite::column<bool>(select.get(), 0));
  }
}

TEST_F(SQLiteTest, AReusedInsertWithAnAbsentValueStoresNull) {
  SQLite::AutoDatabase db = Open();
  SQLite::exec(db, "create table v(x)");
  AutoStmt insert = SQLite::prepare(db, "insert into v values (?)");
  for (const NullOr<unsigned long long>& value :
       {NullOr<unsigned long long>(5ULL), NullOr<unsigned long long>()}) {
    SQLite::bind(insert.get(), 1, value);
    Stepper(insert.get()).step();
  }
  AutoStmt select = SQLite::prepare(db, "select x from v order by rowid");
  Stepper rows(select.get());
  ASSERT_EQ(rows.step(), SQLITE_ROW);
  EXPECT_EQ(SQLite::column<NullOr<unsigned long long>>(select.get(), 0).Value(), 5u);
  ASSERT_EQ(rows.step(), SQLITE_ROW);
  EXPECT_TRUE(SQLite::column<NullOr<unsigned long long>>(select.get(), 0).IsNull());
  EXPECT_EQ(rows.step(), SQLITE_DONE);
}

TEST_F(SQLiteTest, StepperResetStandsOnTheFirstRowAgain) {
  SQLite::AutoDatabase db = Open();
  SQLite::exec(db, "create table v(x); insert into v values (1), (2), (3)");
  AutoStmt select = SQLite::prepare(db, "select x from v order by x");
  Stepper rows(select.get());
  rows.step();
  rows.step();
  EXPECT_EQ(SQLite::column<long long>(select.get(), 0), 2);
  rows.reset();
  EXPECT_EQ(rows.result(), SQLITE_ROW);
  EXPECT_EQ(SQLite::column<long long>(select.get(), 0), 1);
}

long long CountRows(sqlite3* db) {
  AutoStmt stmt = SQLite::prepare(db, "select count(*) from t");
  Stepper rows(stmt.get());
  rows.step();
  return SQLite::column<long long>(stmt.get(), 0);
}

TEST_F(SQLiteTest, ATransactionRollsBackUnlessCommitted) {
  SQLite::AutoDatabase db = Open();
  SQLite::exec(db, "create table t(a)");
  {
    Transaction t(db, Transaction::Immediate);
    SQLite::exec(db, "insert into t values (1)");
  }
  EXPECT_EQ(CountRows(db), 0);
  {
    Transaction t(db, Transaction::Exclusive);
    SQLite::exec(db, "insert into t values (1)");
    t.Commit();
    EXPECT_FALSE(t.IsActive());
  }
  EXPECT_EQ(CountRows(db), 1);
  Transaction t(db);
  EXPECT_THROW(Transaction nested(db), SQLite::Error); // no nested begin
}

std::vector<uint32_t> gPauses;
void RecordPause(uint32_t ms) {
  gPauses.push_back(ms);
}

TEST_F(SQLiteTest, ACommitThatKeepsFailingIsTriedNineTimesThenRolledBack) {
  if (!HaveShell())
    GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
  SQLite::AutoDatabase db = Open();
  SQLite::exec(db, "create table t(a)");
  SQLiteShell shell(dir_ / "db");
  // A reader in a transaction keeps its shared lock, so a writer's commit cannot take the file.
  shell.Run("begin; select count(*) from t;");
  gPauses.clear();
  Transaction::SetRetrySleepForTesting(&RecordPause);
  {
    Transaction t(db);
    SQLite::exec(db, "insert into t values (1)");
    EXPECT_THROW(t.CommitWithRetry(), SQLite::Error);
    EXPECT_TRUE(t.IsActive());
  }
  Transaction::SetRetrySleepForTesting(nullptr);
  EXPECT_EQ(gPauses, (std::vector<uint32_t>{40, 80, 160, 320, 640, 1280, 2560, 5120}));
  shell.Run("rollback;");
  EXPECT_EQ(CountRows(db), 0);

  // Once the reader is gone the first commit goes through.
  gPauses.clear();
  Transaction::SetRetrySleepForTesting(&RecordPause);
  {
    Transaction t(db);
    SQLite::exec(db, "insert into t values (1)");
    t.CommitWithRetry();
  }
  Transaction::SetRetrySleepForTesting(nullptr);
  EXPECT_TRUE(gPauses.empty());
  EXPECT_EQ(CountRows(db), 1);
}

TEST_F(SQLiteTest, SchemaListsTablesThenIndexesByName) {
  SQLite::AutoDatabase db = Open();
  SQLite::exec(db, "create table B(y text); create table A(x integer); create index I on B(y)");
  EXPECT_EQ(SQLite::DatabaseSchema(db),
            "CREATE TABLE A(x integer);CREATE TABLE B(y text);CREATE INDEX I on B(y);");
}

TEST_F(SQLiteTest, CloseReportsAStatementLeftOpen) {
  SQLite::AutoDatabase db = Open();
  AutoStmt stmt = SQLite::prepare(db, "select 1");
  EXPECT_THROW(db.Close(), SQLite::Error);
  stmt.reset();
  db.Close();
  EXPECT_EQ(db.Get(), nullptr);
}

} // namespace
