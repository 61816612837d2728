/*
 * Checks how tab-separated registration lines are parsed and how the start-up step moves them from
 * a text file into a SQLite database. The parser tests turn a line into a record and back into
 * text, so that one string comparison covers the whole record. The migration tests write a list
 * into a temporary directory, run the step, and compare the captured log, the stored rows and
 * whether the list is still there. The step makes the database first, then reads the list, stores
 * the rows and removes the list; a failed read throws, stores nothing and leaves the list in
 * place.
 */
#include "registration/LegacyRegistrationList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/Numerals.h"
#include "platform/FileErrors.h"
#include "registration/RegistrationTestSupport.h"
#include "registration/RelayRegistrationList.h"
#include "relay/ClientRegisterConfiguration.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

namespace {

using RegistrationTesting::LogCapture;
using RegistrationTesting::Rows;
using RegistrationTesting::Sqlite3;
using TestSupport::Loc;
using Lines = std::vector<std::string>;

// The length comes from the data itself, so no terminating zero is needed.
std::string Text(ConstData data) {
  return std::string(reinterpret_cast<const char*>(data.Start()), data.Length());
}

// Every field of a record, as the line would write it ("-" for an absent subnet or MAC address).
std::string Describe(const LegacyClientRegistration& r) {
  // The seventeen values come out in the order of the line's fields. The relay mark, which is part
  // of the second field, is written back as the "Relay:" prefix in front of the address.
  std::string out =
      std::to_string(r.ComputerID) + (r.RelayMark ? " Relay:" : " ") + Text(IPAddressToText(r.IPAddress));
  // Widening to one type lets flags, 32-bit and 64-bit numbers share the loop; a flag prints as 0
  // or 1.
  const unsigned long long numbers[] = {r.Field3,  r.RegistrationTime, r.Field5,   r.Field6,
                                        r.Field7,  r.IsRelay,          r.ParentID, r.Field10,
                                        r.Field11, r.Field12,          r.Field13};
  for (unsigned long long n : numbers)
    out += " " + std::to_string(n);
  out += " " + (r.Subnet.IsNull() ? std::string("-") : Text(IPSubnetToText(*r.Subnet)));
  out += " " + (r.MACAddress.IsNull() ? std::string("-") : Text(MACAddressToText(*r.MACAddress)));
  out += std::string(" ") + (r.IsWakeOnLANForwarder ? "1" : "0") + " " + (r.IsProxyDevice ? "1" : "0");
  return out;
}

// A record's text starts with its number, so it can never be mistaken for "invalid", and one table
// can hold both outcomes.
std::string Parsed(const std::string& line) {
  const NullOr<LegacyClientRegistration> r =
      ParseRegistrationListLine(ConstData(line.data(), static_cast<uint32_t>(line.size())));
  return r.IsNull() ? "invalid" : Describe(*r);
}

// The first four fields are required, the rest optional. In the row that fills all seventeen,
// nearly every field holds its own position less one, so a swapped pair would show. The flags
// stand out there: 5, 7, 11, 16 and 17 in fields 6, 8, 12, 16 and 17 all come back as 1.
TEST(LegacyRegistrationListLine, FieldsInTheirOrderAndWidths) {
  struct Case {
    std::string line;
    std::string record;
  };
  // 4294967296 is 2^32 and fails in the fourth field, but also in the sixth, so a flag is bound to
  // 32 bits although any non-zero number sets it. 18446744073709551616 is 2^64, one past what the
  // first, ninth and eleventh fields hold. Leading zeros are accepted, signs and blanks are not,
  // and the "Relay:" prefix is case-sensitive.
  const Case cases[] = {
      {"4711\t10.1.2.3\t52311\t86400", "4711 10.1.2.3 52311 86400 0 0 0 0 0 0 0 0 0 - - 0 0"},
      {"4711\tRelay:10.1.2.3\t52311\t86400", "4711 Relay:10.1.2.3 52311 86400 0 0 0 0 0 0 0 0 0 - - 0 0"},
      {"1\t::1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t10.1.0.0/16\t00-11-22-33-44-55\t16\t17",
       "1 ::1 2 3 4 1 6 1 8 9 10 1 12 10.1.0.0/16 00-11-22-33-44-55 1 1"},
      // Empty optional fields keep their defaults; fields after the 17th are ignored, whatever they hold.
      {"1\t10.0.0.1\t2\t3\t\t\t\t1\t\t\t\t\t\t\t\t\t1\tjunk\tmore",
       "1 10.0.0.1 2 3 0 0 0 1 0 0 0 0 0 - - 0 1"},
      {"1\t10.0.0.1\t2\t3\t\t0", "1 10.0.0.1 2 3 0 0 0 0 0 0 0 0 0 - - 0 0"},
      // The widths' limits.
      {"18446744073709551615\t10.0.0.1\t4294967295\t4294967295\t\t\t\t\t18446744073709551615\t\t"
       "18446744073709551615",
       "18446744073709551615 10.0.0.1 4294967295 4294967295 0 0 0 0 18446744073709551615 0 "
       "18446744073709551615 0 0 - - 0 0"},
      {"0012\tfe80:0:0:0:0:0:0:1\t0\t0", "12 fe80::1 0 0 0 0 0 0 0 0 0 0 0 - - 0 0"},
      // Invalid: a required field missing or empty, a number with anything but digits or beyond its width,
      // an address, subnet or MAC address that does not read.
      {"4711\t10.1.2.3\t52311", "invalid"},
      {"", "invalid"},
      {"4711\t10.1.2.3\t52311\t", "invalid"},
      {"\t10.1.2.3\t52311\t86400", "invalid"},
      {"4711\t\t52311\t86400", "invalid"},
      {"4711\tRelay:\t52311\t86400", "invalid"},
      {"4711\trelay:10.1.2.3\t52311\t86400", "invalid"},
      {"4711\tRelay: 10.1.2.3\t52311\t86400", "invalid"},
      {"4711\t10.1.2.300\t52311\t86400", "invalid"},
      {"4711\t10.1.2.3\t52311\t4294967296", "invalid"},
      {"18446744073709551616\t10.1.2.3\t52311\t86400", "invalid"},
      {"+4711\t10.1.2.3\t52311\t86400", "invalid"},
      {" 4711\t10.1.2.3\t52311\t86400", "invalid"},
      {"4711 \t10.1.2.3\t52311\t86400", "invalid"},
      {"-1\t10.1.2.3\t52311\t86400", "invalid"},
      {"4711\t10.1.2.3\t52311\t86400\t\t\t\t\t12a", "invalid"},
      {"4711\t10.1.2.3\t52311\t86400\t\t4294967296", "invalid"},
      {"4711\t10.1.2.3\t52311\t86400\t\t\t\tyes", "invalid"},
      {"4711\t10.1.2.3\t52311\t86400\t\t\t\t\t\t\t18446744073709551616", "invalid"},
      {"4711\t10.1.2.3\t52311\t86400\t\t\t\t\t\t\t\t\t\t10.1.0.0", "invalid"},
      {"4711\t10.1.2.3\t52311\t86400\t\t\t\t\t\t\t\t\t\t10.1.0.0/33", "invalid"},
      {"4711\t10.1.2.3\t52311\t86400\t\t\t\t\t\t\t\t\t\t\t00-11-22-33-44", "invalid"},
      {"4711\t10.1.2.3\t52311\t86400\t\t\t\t\t\t\t\t\t\t\t00-11-22-33-44-5g", "invalid"},
  };
  // PrintToString escapes the tabs, so a failure shows how many fields the line has.
  for (const Case& c : cases)
    EXPECT_EQ(Parsed(c.line), c.record) << ::testing::PrintToString(c.line);
}

// This holds for the line parser on its own. In a file the same characters end the line, so they
// do not reach the parser inside one.
TEST(LegacyRegistrationListLine, ACarriageReturnOrLineFeedInsideEndsAFieldAsATabDoes) {
  EXPECT_EQ(Parsed("4711\r10.1.2.3\n52311\t86400"), Parsed("4711\t10.1.2.3\t52311\t86400"));
}

// GoogleTest builds a new fixture object for every test, so each one starts with an empty
// directory of its own.
class LegacyRegistrationListTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a machine without the tool reports
    // skips instead of failures.
    if (!RegistrationTesting::HaveSqliteShell())
      GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
  }

  // The start-up step with the list and the database in the test's directory; the lines it logged.
  Lines Migrate() {
    ClientRegisterConfiguration::Overrides overrides;
    overrides.RegistrationListLocation = Loc(list_);
    overrides.RegistrationListDatabase = Loc(db_);
    // The capture has to exist before the step runs and is read while it is still alive. If the
    // step throws, the captured lines are lost with it, so tests that need the log of a failed
    // start do not go through here.
    LogCapture log;
    MigrateRelayRegistrationList(ClientRegisterConfiguration(overrides));
    return log.Lines();
  }
  Lines Read() {
    Lines records;
    for (const auto& [id, record] : ReadRegistrationList(Loc(list_))) {
      // The key a record is filed under must be its own computer ID. A mismatch is noted without
      // leaving the loop, so the remaining records are still returned.
      EXPECT_EQ(id, record.ComputerID);
      records.push_back(Describe(record));
    }
    return records;
  }

  // Declared ahead of the two paths because members are initialised in declaration order and both
  // paths are built from it.
  TestSupport::TempDir dir_;
  const std::string list_ = dir_ / "registrationlist.txt";
  const std::string db_ = dir_ / "registrationlist.db";
};

// The pair frames an import in the log. The first line appears even when the list then cannot be
// read; the second is missing in that case.
const char kMigrating[] = "critical:Migrating registration list";
const char kComplete[] = "critical:Registration list migration complete";

TEST_F(LegacyRegistrationListTest, EachLineBecomesItsRow) {
  struct Case {
    std::string line;
    std::string row;
  };
  // Columns do not follow the order of the fields: the parent from field 9 is second, and field 17
  // lands in the fourth column, ahead of field 16 in the fifth, which the row with a lone 7 at the
  // end shows. The third field and the "Relay:" mark have no column. SQLite integers are signed
  // 64-bit, so 18446744073709551615 is stored as -1 and 18446744073709551614 as -2. Addresses are
  // stored in their short form and MAC addresses in lower case.
  const Case cases[] = {
      {"4711\t10.1.2.3\t52311\t86400", "4711|0|0|0|0|10.1.2.3|||||||86400"},
      {"4711\tRelay:10.1.2.3\t52311\t86400", "4711|0|0|0|0|10.1.2.3|||||||86400"},
      {"4711\t10.1.2.3\t52311\t86400\t\t\t\t1", "4711|0|1|0|0|10.1.2.3|||||||86400"},
      {"4711\t10.1.2.3\t52311\t86400\t\t\t\t\t4712", "4711|4712|0|0|0|10.1.2.3|||||||86400"},
      {"4711\t10.1.2.3\t52311\t86400\t\t\t\t\t\t\t\t\t\t\t\t1\t1", "4711|0|0|1|1|10.1.2.3|||||||86400"},
      {"4711\t10.1.2.3\t52311\t86400\t\t\t\t\t\t\t\t\t\t\t\t\t7", "4711|0|0|1|0|10.1.2.3|||||||86400"},
      {"4711\t10.1.2.3\t52311\t86400\t\t\t\t\t\t\t\t\t\t10.1.0.0/16\t00-11-22-33-44-55",
       "4711|0|0|0|0|10.1.2.3|10.1.0.0/16|00-11-22-33-44-55|||||86400"},
      {"4711\tfe80:0:0:0:0:0:0:1\t52311\t86400\t\t\t\t\t\t\t\t\t\tfe80:0::/64\t00-AA-bb-CC-dd-EE",
       "4711|0|0|0|0|fe80::1|fe80::/64|00-aa-bb-cc-dd-ee|||||86400"},
      {"18446744073709551615\t10.1.2.3\t52311\t86400\t\t\t\t\t18446744073709551614",
       "-1|-2|0|0|0|10.1.2.3|||||||86400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TestSupport::WriteFileBytes(list_, c.line + "\n");
    ASSERT_EQ(Migrate(),
              (Lines{"debug:Initializing empty computer registration database", kMigrating, kComplete}));
    EXPECT_EQ(Rows(dir_, db_), Lines{c.row});
    EXPECT_FALSE(TestSupport::Exists(list_));
    // The next case expects the "Initializing" line again, which is logged only when there is no
    // database yet.
    std::remove(db_.c_str());
  }
}

TEST_F(LegacyRegistrationListTest, InvalidLinesAreLoggedAndTheOthersImported) {
  TestSupport::WriteFileBytes(list_, "1\t10.0.0.1\t1\t1\n"
                                     "4711\t10.1.2.3\t52311\n"
                                     "\n"
                                     "2\t10.0.0.2\t1\t2\t\t\t\t\t12a\n"
                                     "3\t10.0.0.3\t1\t4294967296\n"
                                     "4\t10.0.0.4\t1\t4\n");
  const Lines lines = Migrate();
  // The offending line follows the prefix unchanged. An empty line is invalid too, so it is logged
  // as the bare prefix.
  const std::string prefix = "critical:Invalid line in registration list file " + list_ + ": ";
  // The complaints come in the order of the file and before the closing line; none of them stops
  // the lines that follow.
  EXPECT_EQ(lines, (Lines{"debug:Initializing empty computer registration database", kMigrating,
                          prefix + "4711\t10.1.2.3\t52311", prefix, prefix + "2\t10.0.0.2\t1\t2\t\t\t\t\t12a",
                          prefix + "3\t10.0.0.3\t1\t4294967296", kComplete}));
  EXPECT_EQ(Rows(dir_, db_), (Lines{"1|0|0|0|0|10.0.0.1|||||||1", "4|0|0|0|0|10.0.0.4|||||||4"}));
}

TEST_F(LegacyRegistrationListTest, TheLaterLineOfAComputerWinsAndReplacesItsStoredRow) {
  // Made beforehand so that there are rows to replace; that is also why the expected log has no
  // "Initializing" line.
  InitializeRelayRegistrationDatabase(Loc(db_));
  Sqlite3(dir_, db_,
          "insert into COMPUTER_REGISTRATIONS values (4711, 9, 1, 1, 1, '10.9.9.9', '10.9.0.0/16', "
          "'00-00-00-00-00-09', '9.0.0.1', '9.0.0.2', '10.8.8.8', '10.8.0.0/16', 99);"
          "insert into COMPUTER_REGISTRATIONS values (5, 0, 0, 0, 0, '10.0.0.5', NULL, NULL, '9.1.0.0', "
          "NULL, NULL, NULL, 5);");
  // The first line marks the computer as a relay and the second does not. The stored row has 0
  // there, so the later line replaces the earlier one whole instead of being merged with it.
  TestSupport::WriteFileBytes(list_, "4711\t10.1.2.3\t52311\t86400\t\t\t\t1\n"
                                     "4711\t10.1.2.4\t52311\t86401\n");
  EXPECT_EQ(Migrate(), (Lines{kMigrating, kComplete}));
  // The columns the older list has no field for are NULL; the row of another computer is untouched.
  EXPECT_EQ(Rows(dir_, db_),
            (Lines{"5|0|0|0|0|10.0.0.5|||9.1.0.0||||5", "4711|0|0|0|0|10.1.2.4|||||||86401"}));
}

TEST_F(LegacyRegistrationListTest, EveryLineEndingAndALongLineAreRead) {
  const std::string longField(100 * 1024, 'z');
  // The endings differ on purpose: CR LF, a lone CR, a lone LF, and none at all after the last
  // line.
  TestSupport::WriteFileBytes(list_, "1\t10.0.0.1\t1\t1\r\n"
                                     "2\t10.0.0.2\t1\t2\r"
                                     "3\t10.0.0.3\t1\t3\n"
                                     "4\t10.0.0.4\t1\t4\t\t\t\t\t\t\t\t\t\t\t\t\t1\t" +
                                         longField +
                                         "\n"
                                         "5\t10.0.0.5\t1\t5");
  EXPECT_EQ(Read(),
            (Lines{"1 10.0.0.1 1 1 0 0 0 0 0 0 0 0 0 - - 0 0", "2 10.0.0.2 1 2 0 0 0 0 0 0 0 0 0 - - 0 0",
                   "3 10.0.0.3 1 3 0 0 0 0 0 0 0 0 0 - - 0 0", "4 10.0.0.4 1 4 0 0 0 0 0 0 0 0 0 - - 0 1",
                   "5 10.0.0.5 1 5 0 0 0 0 0 0 0 0 0 - - 0 0"}));
  // A long line that does not read is logged whole.
  TestSupport::WriteFileBytes(list_, "6\t10.0.0.6\t1\t" + longField + "\n7\t10.0.0.7\t1\t7");
  Lines lines;
  {
    LogCapture log;
    EXPECT_EQ(Read(), (Lines{"7 10.0.0.7 1 7 0 0 0 0 0 0 0 0 0 - - 0 0"}));
    lines = log.Lines();
  }
  EXPECT_EQ(lines, Lines{"critical:Invalid line in registration list file " + list_ + ": 6\t10.0.0.6\t1\t" +
                         longField});
}

TEST_F(LegacyRegistrationListTest, AByteOrderMarkIsSkippedAndInvalidUTF8FailsTheRead) {
  // The literal is split because a hex escape takes in every hex digit after it: written together,
  // \xBF1 would swallow the computer ID.
  TestSupport::WriteFileBytes(list_, "\xEF\xBB\xBF"
                                     "1\t10.0.0.1\t1\t1\n");
  EXPECT_EQ(Read(), Lines{"1 10.0.0.1 1 1 0 0 0 0 0 0 0 0 0 - - 0 0"});
  // The byte C3 opens a two-byte UTF-8 sequence, but a line feed follows. Malformed text ends the
  // whole read with an exception, whereas a line with a bad field is logged and passed over.
  TestSupport::WriteFileBytes(list_, "1\t10.0.0.1\t1\t1\t\t\t\t\t\t\t\t\t\t\t\t\t\t\xC3\n");
  EXPECT_ANY_THROW(Read());
}

TEST_F(LegacyRegistrationListTest, WithoutAnOlderListOnlyTheDatabaseIsMade) {
  EXPECT_EQ(Migrate(), Lines{"debug:Initializing empty computer registration database"});
  EXPECT_EQ(Sqlite3(dir_, db_, ".tables"), "COMPUTER_REGISTRATIONS\n");
  EXPECT_EQ(TestSupport::Entries(dir_.Path()), Lines{"registrationlist.db"});
  // The second start finds a database and no list, so there is nothing to do and nothing to log.
  EXPECT_EQ(Migrate(), Lines{});
}

TEST_F(LegacyRegistrationListTest, AnUnreadableListFailsTheStartAndStaysWithNothingImported) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
  };
  // Both things occupy the list's name without being readable as a file. The dangling link matters
  // most: opening it fails as if nothing were there, yet it must not pass for a missing list,
  // which would let the start go on quietly.
  const Case cases[] = {
      {"a directory", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }},
      {"a dangling link", [](const std::string& path) { ASSERT_EQ(::symlink("nowhere", path.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case, so that what one leaves under the list's name cannot get in the
    // way of the next.
    TestSupport::TempDir dir;
    const std::string list = dir / "registrationlist.txt";
    const std::string db = dir / "registrationlist.db";
    c.make(list);
    ClientRegisterConfiguration::Overrides overrides;
    overrides.RegistrationListLocation = Loc(list);
    overrides.RegistrationListDatabase = Loc(db);
    Lines lines;
    {
      // Captured here rather than through Migrate(), which would lose its lines when the exception
      // leaves it.
      LogCapture log;
      EXPECT_THROW(MigrateRelayRegistrationList(ClientRegisterConfiguration(overrides)), FileIOError);
      lines = log.Lines();
    }
    EXPECT_EQ(lines, (Lines{"debug:Initializing empty computer registration database", kMigrating}));
    EXPECT_TRUE(TestSupport::Exists(list));
    EXPECT_TRUE(Rows(dir, db).empty());
  }
}

TEST_F(LegacyRegistrationListTest, AReadFailureAfterSomeLinesImportsNothing) {
  InitializeRelayRegistrationDatabase(Loc(db_));
  // The first line is good and the second holds FF, a byte that never occurs in UTF-8. No row may
  // remain from the good line, and the list has to stay byte for byte as it was.
  const std::string content = "1\t10.0.0.1\t1\t1\n2\t10.0.0.2\t1\t2\t\t\t\t\t\t\t\t\t\t\t\t\t\t\xFF\n";
  TestSupport::WriteFileBytes(list_, content);
  EXPECT_ANY_THROW(Migrate());
  EXPECT_TRUE(Rows(dir_, db_).empty());
  EXPECT_EQ(TestSupport::ReadFileBytes(list_), content);
}

TEST_F(LegacyRegistrationListTest, ARecordTheDatabaseRefusesIsLoggedAndTheRestCommitted) {
  InitializeRelayRegistrationDatabase(Loc(db_));
  // A trigger is no part of the schema text, so the database stays current while it refuses one computer.
  Sqlite3(dir_, db_,
          "create trigger refuse before insert on COMPUTER_REGISTRATIONS when new.ComputerID = 13 "
          "begin select raise(abort, 'refused here'); end;");
  TestSupport::WriteFileBytes(list_, "12\t10.0.0.12\t1\t12\n13\t10.0.0.13\t1\t13\n14\t10.0.0.14\t1\t14\n");
  const Lines lines = Migrate();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kMigrating);
  // rfind with position 0 tests for a prefix, so whatever the message adds after the trigger's
  // text is left open.
  EXPECT_EQ(lines[1].rfind("critical:Unable to migrate registration for computer: 13: refused here", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2], kComplete);
  EXPECT_EQ(Rows(dir_, db_), (Lines{"12|0|0|0|0|10.0.0.12|||||||12", "14|0|0|0|0|10.0.0.14|||||||14"}));
  // The list goes even though computer 13 was refused; a refused record does not fail the step as
  // an unreadable list does.
  EXPECT_FALSE(TestSupport::Exists(list_));
}

} // namespace
