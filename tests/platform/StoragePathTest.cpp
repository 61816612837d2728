/*
 * Covers the process-wide storage, library and executable locations, the paths derived from them,
 * and the rules for reserved, dated and staged file names. Base locations can be replaced at any
 * time, while a derived location is worked out at its first use and then kept. Checks that need
 * unset state therefore run in a fresh process, which hands its result back as an exit status
 * where zero means success. Tests of pure name rules run in place from tables.
 */
#include "platform/StoragePath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Time.h"
#include "platform/FileLocation.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

// The locations are process state, set once and derived at first use. A check of that state runs in a fresh
// process of this program (the "threadsafe" style runs only its test there): a fork of this one would
// inherit what the other tests set.
void ExpectZeroInAFreshProcess(int (*checks)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The function's return value becomes the exit status, so a failing run shows which step or how
  // many checks failed.
  EXPECT_EXIT(std::exit(checks()), ::testing::ExitedWithCode(0), "");
}

// Has to run before anything sets a location in the process. Each step returns its own number, 1
// to 4, to name the one that failed.
int UnsetLocationsThrow() {
  try {
    StoragePath::GetStorageLocation();
    return 1;
  } catch (const UnsetStorageLocation&) {
  }
  try {
    StoragePath::GetLibLocation();
    return 2;
  } catch (const UnsetLibLocation&) {
  }
  // Unlike the storage and library getters, this one reports an unset location as null instead of
  // throwing.
  if (StoragePath::GetExecutableLocation() != nullptr)
    return 3;
  StoragePath::SetStorageLocation(FileLocation(U8("/srv/relay")));
  return Str(StoragePath::GetStorageLocation().PathRef()) == "/srv/relay" ? 0 : 4;
}

TEST(StoragePathTest, UnsetBaseLocationsThrowUntilSet) {
  ExpectZeroInAFreshProcess(&UnsetLocationsThrow);
}

TEST(StoragePathTest, SetReplacesTheStoredCopy) {
  TestSupport::TempDir root;
  FileLocation first(Ref(root / "a"));
  StoragePath::SetStorageLocation(first);
  // Changing the caller's object afterwards must not reach the stored location, which is a copy.
  first = FileLocation(U8("/elsewhere"));
  EXPECT_EQ(Str(StoragePath::GetStorageLocation().PathRef()), root / "a");
  StoragePath::SetStorageLocation(FileLocation(Ref(root / "b")));
  EXPECT_EQ(Str(StoragePath::GetStorageLocation().PathRef()), root / "b");

  StoragePath::SetLibLocation(FileLocation(Ref(root / "lib")));
  EXPECT_EQ(Str(StoragePath::GetLibLocation().PathRef()), root / "lib");
  StoragePath::SetExecutableLocation(FileLocation(Ref(root / "bin")));
  // Asserted, because the next line dereferences the pointer.
  ASSERT_NE(StoragePath::GetExecutableLocation(), nullptr);
  EXPECT_EQ(Str(StoragePath::GetExecutableLocation()->PathRef()), root / "bin");
}

TEST(StoragePathTest, ReservedNames) {
  // Two leading underscores make a name reserved unless "ok" follows in either case: "__report" is
  // reserved, "__okay.txt" and "__Okx" are not. One underscore, or two at the end of a name, do
  // not count, but a name that is just "__" does.
  const struct {
    const char* path;
    bool reserved;
  } cases[] = {
      {"/d/__Global", true}, {"/d/__QRNData", true}, {"/d/__report", true},    {"/d/Options", false},
      {"/d/__ok", false},    {"/d/__OK", false},     {"/d/__okay.txt", false}, {"/d/__Okx", false},
      {"/d/_x", false},      {"/d/x__", false},      {"/d/__", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StoragePath::IsReservedFileLocation(FileLocation(Ref(c.path))), c.reserved) << c.path;
}

TEST(StoragePathTest, TemporaryNamesAreReserved) {
  // The "__" put before the given name is what makes the result reserved.
  const FileLocation temp = StoragePath::MakeTempFileLocation(FileLocation(U8("/d")), U8("abc"));
  EXPECT_EQ(Str(temp.PathRef()), "/d/__abc");
  EXPECT_TRUE(StoragePath::IsReservedFileLocation(temp));
}

// Failures of the checks made in a child, counted and described on standard error.
int failures = 0;
// Goes on after a failure, so one run reports all broken checks; the count is what the child
// returns.
void Check(bool condition, const std::string& what) {
  if (!condition) {
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    ++failures;
  }
}

std::string Path(const FileLocation& location) {
  return Str(location.PathRef());
}

// The derived table over a storage, library and executable location, each derived slot asked for twice
// around a second set of its base: the first value stays.
int DerivedLocationsKeepTheirFirstValue() {
  // The three getters below are asked while their bases are still unset. The failed calls must not
  // leave a value behind either, since the table later expects paths from the bases set
  // afterwards.
  bool threw = false;
  try {
    StoragePath::GetDataLocation();
  } catch (const UnsetStorageLocation&) {
    threw = true;
  }
  Check(threw, "GetDataLocation before SetStorageLocation throws UnsetStorageLocation");
  threw = false;
  try {
    StoragePath::GetUIAppLocation();
  } catch (const UnsetExecutableLocation&) {
    threw = true;
  }
  Check(threw, "GetUIAppLocation without an executable location throws");
  threw = false;
  try {
    StoragePath::GetUIReferenceLocation();
  } catch (const UnsetLibLocation&) {
    threw = true;
  }
  Check(threw, "GetUIReferenceLocation without a library location throws UnsetLibLocation");

  StoragePath::SetStorageLocation(FileLocation(U8("/var/opt/QRNRelay")));
  StoragePath::SetLibLocation(FileLocation(U8("/opt/lib")));
  // This names a program file, and the user-interface programs are looked for beside it:
  // "/opt/bin/QRNRelay" leads to "/opt/bin/XQRNClientUI".
  StoragePath::SetExecutableLocation(FileLocation(U8("/opt/bin/QRNRelay")));
  const std::string g = "/var/opt/QRNRelay/__QRNData/__Global";
  // Getters are kept as function pointers so that the same rows can be asked again after the bases
  // change. The data and temporary locations are expected to be the same path.
  const struct {
    const FileLocation& (*get)();
    std::string expected;
  } table[] = {
      {&StoragePath::GetDataLocation, "/var/opt/QRNRelay/__QRNData"},
      {&StoragePath::GetTemporaryLocation, "/var/opt/QRNRelay/__QRNData"},
      {&StoragePath::GetGlobalLocation, g},
      {&StoragePath::GetUISupportLocation, "/var/opt/QRNRelay/__QRNData/__UISupport"},
      {&StoragePath::GetUICacheLocation, "/var/opt/QRNRelay/__QRNData/__UICache"},
      {&StoragePath::DeprecatedGetUISessionLocation, "/var/opt/QRNRelay/__QRNData/__UISession"},
      {&StoragePath::GetGlobalOptionsFileLocation, g + "/Options"},
      {&StoragePath::GetTemporaryBitmapFileLocation, g + "/addsite.bmp"},
      {&StoragePath::GetLogLocation, g + "/Logs"},
      {&StoragePath::GetActionHistoryLocation, g + "/ActionHistory.db"},
      {&StoragePath::GetPowerHistoryLocation, g + "/PowerHistory.db"},
      {&StoragePath::GetUserSettingsLocation, g + "/UserSettings.db"},
      {&StoragePath::GetRelayChainLocation, g + "/RelayChain"},
      {&StoragePath::GetUIReferenceLocation, "/opt/lib/Reference"},
      {&StoragePath::GetUIAppLocation, "/opt/bin/XQRNClientUI"},
      {&StoragePath::GetUITriggerAppLocation, "/opt/bin/TriggerClientUI"},
  };
  // This first pass also fixes the values: each slot is filled from the bases set above.
  for (const auto& row : table)
    Check(Path(row.get()) == row.expected, row.expected + " (got " + Path(row.get()) + ")");
  // Month and day are padded to two digits, so 7 March 2026 gives "20260307".
  Check(Path(StoragePath::GetLogFileLocation(DateRecord(7, Month::March, 2026))) == g + "/Logs/20260307.log",
        "dated log file");
  Check(Path(StoragePath::GetBackupLogFileLocation(DateRecord(7, Month::March, 2026))) ==
            g + "/Logs/20260307.bkg",
        "dated backup log file");
  Check(Path(StoragePath::GetUIImageLocation(U8("site"))) == "/var/opt/QRNRelay/__QRNData/site/_clientui.ico",
        "user-interface image");

  // Taken before the bases change, to show below that a reference a caller keeps still denotes the
  // slot that is handed out.
  const FileLocation& held = StoragePath::GetDataLocation();
  StoragePath::SetStorageLocation(FileLocation(U8("/elsewhere")));
  StoragePath::SetLibLocation(FileLocation(U8("/other/lib")));
  StoragePath::SetExecutableLocation(FileLocation(U8("/other/bin/x")));
  Check(Path(StoragePath::GetStorageLocation()) == "/elsewhere", "the base itself is replaced");
  // The bases are different now, yet the rows have to give the old paths.
  for (const auto& row : table)
    Check(Path(row.get()) == row.expected, "after the second set: " + row.expected);
  Check(&held == &StoragePath::GetDataLocation(), "the same slot is handed out");
  // A location first asked for now derives from the new base.
  Check(Path(StoragePath::GetLogFileLocation(DateRecord(1, Month::January, 2000))) ==
            g + "/Logs/20000101.log",
        "names formed later use the cached log location");
  return failures;
}

TEST(StoragePathTest, DerivedLocationsAreFixedAtFirstUse) {
  ExpectZeroInAFreshProcess(&DerivedLocationsKeepTheirFirstValue);
}

// Create() makes the four folders; a file standing at the global location stays a file.
int CreatesFoldersAndLeavesWhatIsThere() {
  // Made and removed here, in the process that uses it.
  const TestSupport::TempDir directory;
  const std::string root = directory.Path();
  // No storage location: Create reports false instead of throwing.
  Check(!StoragePath::Create(), "Create without a storage location is false");
  StoragePath::SetStorageLocation(TestSupport::Loc(root));
  const std::string data = root + "/__QRNData";
  Check(::mkdir(data.c_str(), 0755) == 0, "mkdir data");
  // A plain file takes the name of the global folder, so that folders below it cannot be made.
  TestSupport::WriteFileBytes(data + "/__Global", "a file");
  // Something already standing at the location is accepted as it is, and the call does not throw.
  const FileLocation& global = StoragePath::CreateGlobalLocation();
  Check(Path(global) == data + "/__Global", "CreateGlobalLocation returns the location");
  Check(TestSupport::ReadFileBytes(data + "/__Global") == "a file", "the file is unchanged");
  // The log folder below that file cannot be made: Create turns the error into false.
  Check(!StoragePath::Create(), "Create over a file in the way is false");
  Check(!TestSupport::Exists(data + "/__Global/Logs"), "nothing made below the file");
  ::unlink((data + "/__Global").c_str());
  // The file was unlinked just before, and the data folder made by hand is still there, so Create
  // has to cope with a folder that already exists.
  Check(StoragePath::Create(), "Create with nothing in the way");
  for (const char* d : {"/__Global", "/__Global/Logs", "/__Global/RelayChain"}) {
    // Checking the type matters: stat also succeeds for a plain file such as the one that stood
    // here before.
    struct stat status {};
    Check(::stat((data + d).c_str(), &status) == 0 && S_ISDIR(status.st_mode), std::string("made ") + d);
  }
  // Deleting: only the data location or below it.
  TestSupport::WriteFileBytes(root + "/outside", "x");
  // Refused silently: the file lies in the storage directory but not in the data location.
  StoragePath::DeleteIfEqualToOrBelowDataLocation(TestSupport::Loc(root + "/outside"));
  Check(TestSupport::Exists(root + "/outside"), "a file beside the data location stays");
  // A parent of the data location is neither equal to it nor below it, so nothing is deleted.
  StoragePath::DeleteIfEqualToOrBelowDataLocation(TestSupport::Loc(root));
  Check(TestSupport::Exists(data), "the storage directory above the data location stays");
  // The folder holds Logs and RelayChain at this point, so the deletion has to take the contents
  // as well.
  StoragePath::DeleteIfEqualToOrBelowDataLocation(TestSupport::Loc(data + "/__Global"));
  Check(!TestSupport::Exists(data + "/__Global") && TestSupport::Exists(data), "below: removed");
  StoragePath::DeleteIfEqualToOrBelowDataLocation(TestSupport::Loc(data + "/__Global")); // already gone
  StoragePath::DeleteIfEqualToOrBelowDataLocation(TestSupport::Loc(data));
  Check(!TestSupport::Exists(data), "the data location itself is removed");
  bool threw = false;
  try {
    // A default-constructed location raises an exception, whereas a path outside the data location
    // is just left alone.
    StoragePath::DeleteIfEqualToOrBelowDataLocation(FileLocation());
  } catch (const std::exception&) {
    threw = true;
  }
  Check(threw, "the empty location is refused");
  return failures;
}

TEST(StoragePathTest, CreatingAndDeletingFolders) {
  ExpectZeroInAFreshProcess(&CreatesFoldersAndLeavesWhatIsThere);
}

TEST(StoragePathTest, LogFileBaseNames) {
  // Years are padded to at least four digits and may be longer: 987 gives "0987", while 12345
  // keeps its five digits and gives "123451231".
  const struct {
    DateRecord date;
    const char* expected;
  } cases[] = {
      {DateRecord(1, Month::January, 987), "09870101"},
      {DateRecord(7, Month::March, 2026), "20260307"},
      {DateRecord(31, Month::December, 12345), "123451231"},
      {DateRecord(9, Month::September, 0), "00000909"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Str(StoragePath::GetLogFileBaseName(c.date).Ref()), c.expected);
    // What is written reads back.
    uint32_t y = 0, m = 0, d = 0;
    const std::string name = std::string("/l/") + c.expected + ".log";
    // Reading has to split from the right to undo this: in "123451231" the day is 31, the month
    // 12, and the remaining 12345 is the year.
    ASSERT_TRUE(StoragePath::GetDateFromNameInFileLocation(TestSupport::Loc(name), y, m, d)) << name;
    EXPECT_EQ(y, c.date.year);
    EXPECT_EQ(m, static_cast<uint32_t>(c.date.month));
    EXPECT_EQ(d, c.date.day);
  }
}

TEST(StoragePathTest, DatesReadFromNames) {
  // The name is cut at its last dot and the rest has to be digits alone. Day and month are the
  // last two pairs, so "215" reads as year 0, month 2, day 15. Signs, spaces and an empty stem are
  // refused, and so is 18446744073709551616, which is 2 to the power 64 and one more than 64 bits
  // hold.
  const struct {
    const char* path;
    bool read;
    uint32_t year, month, day;
  } cases[] = {
      {"/l/20260307.log", true, 2026, 3, 7},
      {"/l/20260307.bkg", true, 2026, 3, 7},
      {"/l/20260307", true, 2026, 3, 7},
      {"/l/20261307.log", true, 2026, 13, 7}, // no calendar check
      {"/l/215", true, 0, 2, 15},
      {"/l/0", true, 0, 0, 0},
      {"/l/a.b/20260307.x.log", false, 0, 0, 0}, // cut at the last ".": "20260307.x" is no numeral
      {"/l/99991231.d.log", false, 0, 0, 0},
      {"/l/2026.03.07", false, 0, 0, 0},
      {"/l/abc.log", false, 0, 0, 0},
      {"/l/.log", false, 0, 0, 0},
      {"/l/-1.log", false, 0, 0, 0},
      {"/l/+12.log", false, 0, 0, 0},
      {"/l/ 12.log", false, 0, 0, 0},
      {"/l/18446744073709551616.log", false, 0, 0, 0}, // above 64 bits
  };
  for (const auto& c : cases) {
    // The marker 77 differs from the values a successful read gives here, so untouched outputs can
    // be recognised.
    uint32_t y = 77, m = 77, d = 77;
    const bool read = StoragePath::GetDateFromNameInFileLocation(TestSupport::Loc(c.path), y, m, d);
    EXPECT_EQ(read, c.read) << c.path;
    if (read) {
      EXPECT_EQ(y, c.year) << c.path;
      EXPECT_EQ(m, c.month) << c.path;
      EXPECT_EQ(d, c.day) << c.path;
    } else {
      // 3 times 77 is 231; an output that was cleared or partly filled before the refusal would
      // change the sum.
      EXPECT_EQ(y + m + d, 3u * 77) << "outputs unchanged: " << c.path;
    }
  }
}

TEST(StoragePathTest, NotationAndStageNames) {
  const FileLocation d(U8("/d"));
  // Only the last extension is replaced, so "a.b.c" becomes "a.b.tmp", and a name without one gets
  // it appended. The directory comes from the first argument, never from the file's own path.
  const struct {
    const char* file;
    const char* temp;
    const char* notation;
  } cases[] = {
      {"/x/site.vdf", "/d/site.tmp", "/d/site.dat"},
      {"/x/site", "/d/site.tmp", "/d/site.dat"},
      {"/x/a.b.c", "/d/a.b.tmp", "/d/a.b.dat"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Path(StoragePath::GetTempNotationFileLocation(d, TestSupport::Loc(c.file))), c.temp);
    EXPECT_EQ(Path(StoragePath::GetNotationFileLocation(d, TestSupport::Loc(c.file))), c.notation);
  }
  EXPECT_EQ(Path(StoragePath::TempProfileFileLocation(d)), "/d/__ofile.htm");
  EXPECT_EQ(Path(StoragePath::StageLocation(d, FileName(U8("n.txt")))), "/d/n.txt");
}

TEST(StoragePathTest, ConditionedNameComponents) {
  // Everything up to the first separator of either kind is dropped: "a/b/c" gives "b/c", not "c".
  // At most one trailing NUL is dropped too. The std::string constructor with a length keeps NULs
  // that a plain literal would lose.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"name", "name"},
      {"dir\\name", "name"},
      {"a/b/c", "b/c"},
      {"a\\b/c", "b/c"},
      {std::string("name\0", 5), "name"},
      {std::string("a/b\0", 4), "b"},
      {std::string("\0\0", 2), std::string("\0", 1)}, // only one NUL goes
      {"/lead", "lead"},
      {"trail/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // A view of the case's string, which stays alive for the whole pass, so the result can be
    // compared with it by address.
    const UStringRef<UTF8> text = Ref(c.text);
    const UStringRef<UTF8> result = StoragePath::ConditionNameComponent(text);
    EXPECT_EQ(Str(result), c.expected) << c.text;
    // A view into the argument, never a copy.
    if (!c.text.empty()) {
      EXPECT_GE(result.begin(), text.begin());
      // The ends are compared too, so a view that starts inside the argument but runs past it
      // would fail.
      EXPECT_LE(result.begin() + result.SizeInUnits(), text.begin() + text.SizeInUnits());
    }
  }
}

} // namespace
