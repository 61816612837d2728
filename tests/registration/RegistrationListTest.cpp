#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "core/Lines.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "log/RequirementFailure.h"
#include "registration/RegistrationTestSupport.h"
#include "registration/RelayRegistrationList.h"
#include "relay/ReplicationServerList.h"
#include "sqlite/SQLite.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "tasks/TaskScheduler.h"

namespace {

using RegistrationTesting::LogCapture;
using RegistrationTesting::Rows;
using RegistrationTesting::Sqlite3;
using TestSupport::Loc;
using TestSupport::Ref;
using Lines = std::vector<std::string>;

constexpr uint64_t kLocal = 100;

class RegistrationListTest : public ::testing::Test {
public:
  void SetUp() override {
    if (!RegistrationTesting::HaveSqliteShell())
      GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
    InitializeRelayRegistrationDatabase(Loc(db_));
  }

  std::unique_ptr<RelayRegistrationList> Make(TimeInterval expiration = TimeInterval(3600 * 1000000LL)) {
    auto list = std::make_unique<RelayRegistrationList>(Loc(db_), expiration);
    list->OverrideLocalComputerID(kLocal);
    return list;
  }

  static void Add(RelayRegistrationList& list, uint64_t id, uint64_t parent, const std::string& extra = "") {
    RegisterMeRequest request(
        URL(Ref("/x?Body=" + std::to_string(id) + "&ParentID=" + std::to_string(parent) + extra)),
        HTTPHeaders());
    list.Register(request, UTextToIPAddress(Ref("10.0.0." + std::to_string(id % 250 + 1))));
  }

  void Set(const char* name, uint32_t value) {
    ASSERT_TRUE(RegistryImplementation::WriteInteger(ConfigurationTypeClient, Ref("Razedaredu Riraro"),
                                                     Ref("ClientRegister"), Ref(name), value));
  }

  std::string Sql(const std::string& commands) { return Sqlite3(dir_, db_, commands); }

  TestSupport::SettingsRoot settings_;
  TestSupport::TempDir dir_;
  const std::string db_ = dir_ / "registrationlist.db";
};

// The fixture tree: 1 direct agent, 2 direct relay with agent 3 below it and relay 4 with agent 5 below that,
// 6 and 7 direct proxy devices, 8 and 9 naming each other, 10 below the missing 11, 12 naming this relay.
void Tree(RelayRegistrationList& list) {
  RegistrationListTest::Add(list, 1, 0);
  RegistrationListTest::Add(list, 2, kLocal, "&IsRelay=1");
  RegistrationListTest::Add(list, 3, 2);
  RegistrationListTest::Add(list, 4, 2, "&IsRelay=1");
  RegistrationListTest::Add(list, 5, 4);
  RegistrationListTest::Add(list, 6, 0, "&RequiresProxy=1");
  RegistrationListTest::Add(list, 7, kLocal, "&RequiresProxy=1");
  RegistrationListTest::Add(list, 8, 9);
  RegistrationListTest::Add(list, 9, 8);
  RegistrationListTest::Add(list, 10, 11);
  RegistrationListTest::Add(list, 12, kLocal);
}

TEST_F(RegistrationListTest, FirstHops) {
  auto list = Make();
  Tree(*list);
  struct {
    uint64_t target;
    ClientRoute route;
  } cases[] = {
      {1, {ClientRoute::Direct, 1}},           {2, {ClientRoute::ViaRelay, 2}},
      {3, {ClientRoute::ViaRelay, 2}},         {5, {ClientRoute::ViaRelay, 2}},
      {6, {ClientRoute::ViaProxy, 0}},         {7, {ClientRoute::ViaProxy, 0}},
      {8, {ClientRoute::NoRoute, 0}},          {10, {ClientRoute::NoRoute, 0}},
      {11, {ClientRoute::NoRoute, 0}},         {12, {ClientRoute::Direct, 12}},
      {kLocal, {ClientRoute::Direct, kLocal}},
  };
  for (const auto& c : cases) {
    const ClientRoute r = list->FirstHopTo(c.target);
    EXPECT_EQ(r.Type, c.route.Type) << c.target;
    EXPECT_EQ(r.ComputerID, c.route.ComputerID) << c.target;
  }
  const ClientRoutes children = list->DirectChildren();
  EXPECT_EQ(children.Clients, (std::vector<uint64_t>{1, 12}));
  ASSERT_EQ(children.Routes.size(), 2u);
  EXPECT_TRUE((children.Routes[0] == ClientRoute{ClientRoute::ViaRelay, 2}));
  EXPECT_TRUE((children.Routes[1] == ClientRoute{ClientRoute::ViaProxy, 0}));

  MailboxVersion v3, v5, v1;
  v3.ComputerID = 3;
  v5.ComputerID = 5;
  v1.ComputerID = 1;
  const MailboxRoutes mail = list->RouteMailboxes({v3, v1, v5});
  ASSERT_EQ(mail.ByRoute.size(), 1u);
  const auto& behind2 = mail.ByRoute.at({ClientRoute::ViaRelay, 2});
  ASSERT_EQ(behind2.size(), 2u);
  EXPECT_EQ(behind2[0].ComputerID, 3u);
  EXPECT_EQ(behind2[1].ComputerID, 5u);
  EXPECT_EQ(mail.Clients.size(), 1u);
  EXPECT_EQ(list->SelectNonDescendants({1, 42, 42}), (std::vector<uint64_t>{42, 42}));
  EXPECT_FALSE(list->IsDirectChildOf(42, 0));
  EXPECT_TRUE(list->IsDirectChildOf(3, 2));
}

TEST_F(RegistrationListTest, ExpiredRegistrationsAreSeenOnlyByThoseThatLookForThem) {
  ASSERT_NO_FATAL_FAILURE(
      Sql("insert into COMPUTER_REGISTRATIONS (ComputerID, ParentID, IsRelay, IsProxyDevice, "
          "IsWakeOnLANForwarder, IPAddress, RegistrationTime) values (50, 0, 0, 0, 0, "
          "'10.0.0.50', 1000), (51, 50, 0, 0, 0, '10.0.0.51', 1000);"));
  auto list = Make();
  EXPECT_TRUE(list->Exists(50));
  ClientRegistration r;
  EXPECT_TRUE(list->TryRegistration(50, r));
  EXPECT_TRUE((list->FirstHopTo(51) == ClientRoute{ClientRoute::ViaRelay, 50}));
  EXPECT_FALSE(list->IsDescendant(50));
  IPAddressUnified a;
  EXPECT_FALSE(list->TryIPAddress(50, a));
  EXPECT_TRUE(list->AllDescendants().empty());
  EXPECT_TRUE(list->AllRegistrations().empty());
  EXPECT_TRUE(list->DirectChildren().Clients.empty());
  EXPECT_TRUE(list->SelectNonDescendants({50}).empty());
}

TEST_F(RegistrationListTest, AVeryDeepChainRoutes) {
  auto list = Make();
  Add(*list, 1000, 0, "&IsRelay=1");
  for (uint64_t id = 1001; id < 101000; ++id)
    Add(*list, id, id - 1, "&IsRelay=1");
  EXPECT_TRUE((list->FirstHopTo(100999) == ClientRoute{ClientRoute::ViaRelay, 1000}));
}

TEST_F(RegistrationListTest, UnsupportedQuestionsAreRequirementFailures) {
  auto list = Make();
  try {
    list->ChildCount(1);
    FAIL();
  } catch (const RequirementFailure& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("Requirement failure at RelayRegistrationList: ", 0), 0u) << message;
    EXPECT_NE(message.find(" (false)"), std::string::npos) << message;
  }
  ReplicationServerList servers;
  EXPECT_THROW(list->GetReplicationServerList(servers), RequirementFailure);
  URL url;
  EXPECT_FALSE(list->TryServerURL(1, url));
}

TEST_F(RegistrationListTest, RowsMadeOutsideLoadWithTextOrBlobColumns) {
  ASSERT_NO_FATAL_FAILURE(
      Sql("insert into COMPUTER_REGISTRATIONS values (-1, 7, 1, 0, 1, '10.1.1.1', '10.0.0.0/8', "
          "'00-11-22-33-44-55', "
          "cast('9.1.2.3' as blob), NULL, x'31302e302e302e39', '10.1.0.0/16', strftime('%s','now'));"
          "insert into COMPUTER_REGISTRATIONS values (5, 0, 0, 0, 0, 'not an address', NULL, NULL, NULL, "
          "NULL, NULL, "
          "NULL, 0);"));
  LogCapture log;
  auto list = Make();
  const Lines lines = log.Lines();
  ClientRegistration r;
  ASSERT_TRUE(list->TryRegistration(~0ull, r));
  EXPECT_EQ(r.ParentID, 7u);
  EXPECT_TRUE(r.IsRelay && r.IsWakeOnLANForwarder && !r.IsProxyDevice);
  EXPECT_EQ(r.ClientVersion.AsString(), "9.1.2.3");
  EXPECT_TRUE(r.RelayVersion == WinVersion());
  EXPECT_TRUE(r.PersistentIPAddress.Value() == UTextToIPAddress(Ref("10.0.0.9")));
  EXPECT_FALSE(list->Exists(5));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("critical:Skipping unreadable registration of computer 5: ", 0), 0u) << lines[0];
}

TEST_F(RegistrationListTest, WritesAndReadsBack) {
  {
    auto list = Make();
    Add(*list, ~0ull, 0, "&ClientVersion=10.0.1.2&AdapterInfo=00-11-22-33-44-55_10.0.0.0/8_10.1.2.3_1");
    Add(*list, 2, 0);
    list->CommitUpdatedRegistrations();
    EXPECT_EQ(Sql("select ComputerID, typeof(ClientVersion), typeof(RelayVersion), Subnet from "
                  "COMPUTER_REGISTRATIONS order by ComputerID;"),
              "-1|blob|null|10.0.0.0/8\n2|null|null|\n");
    Add(*list, 3, 0);
  } // the destructor writes 3
  auto again = Make();
  ClientRegistration r;
  ASSERT_TRUE(again->TryRegistration(~0ull, r));
  EXPECT_EQ(r.ClientVersion.AsString(), "10.0.1.2");
  EXPECT_TRUE(r.RelayVersion == WinVersion());
  EXPECT_TRUE(again->Exists(3));
  ASSERT_TRUE(again->TryRegistration(2, r));
  EXPECT_TRUE(r.ClientVersion == WinVersion() && r.Subnet.IsNull());
}

TEST_F(RegistrationListTest, AFailedWriteKeepsItsBatch) {
  auto list = Make();
  Add(*list, 1, 0);
  Add(*list, 2, 0);
  // The file refuses every change while the triggers are there.
  ASSERT_NO_FATAL_FAILURE(Sql("create trigger NoInsert before insert on COMPUTER_REGISTRATIONS begin select "
                              "raise(abort, 'refused'); end; create trigger NoDelete before delete on "
                              "COMPUTER_REGISTRATIONS begin select raise(abort, 'refused'); end;"));
  EXPECT_ANY_THROW(list->CommitUpdatedRegistrations());
  ASSERT_NO_FATAL_FAILURE(Sql("drop trigger NoInsert; drop trigger NoDelete;"));
  list->CommitUpdatedRegistrations();
  EXPECT_EQ(Sql("select ComputerID from COMPUTER_REGISTRATIONS order by ComputerID;"), "1\n2\n");
}

// A write runs each row's statement once (a second run would write the row again).
TEST_F(RegistrationListTest, AWriteInsertsEachRowOnce) {
  auto list = Make();
  ASSERT_NO_FATAL_FAILURE(Sql("create table Inserted (ComputerID integer); create trigger CountInsert after "
                              "insert on COMPUTER_REGISTRATIONS begin insert into Inserted values "
                              "(new.ComputerID); end;"));
  for (uint64_t id : {1, 2, 3})
    Add(*list, id, 0);
  list->CommitUpdatedRegistrations();
  EXPECT_EQ(Sql("select ComputerID from Inserted order by ComputerID;"), "1\n2\n3\n");
  Add(*list, 2, 0);
  list->CommitUpdatedRegistrations();
  EXPECT_EQ(Sql("select count(*) from Inserted;"), "4\n");
}

TEST_F(RegistrationListTest, InvalidateBeforeTheWriteLeavesNoRow) {
  auto list = Make();
  Add(*list, 1, 0);
  Add(*list, 2, 0);
  list->Invalidate(1);
  EXPECT_FALSE(list->Exists(1));
  list->CommitUpdatedRegistrations();
  EXPECT_EQ(Sql("select ComputerID from COMPUTER_REGISTRATIONS;"), "2\n");
}

// The look-up starts from the entry it found last: every order of asking, with entries gone in between,
// still finds exactly the live ones, each with its own address.
TEST_F(RegistrationListTest, LookUpsInAnyOrderFindTheirOwnEntries) {
  auto list = Make();
  for (uint64_t id : {2, 3, 4, 6, 7})
    Add(*list, id, 0);
  const auto look = [&](uint64_t id) {
    IPAddressUnified a;
    return list->TryIPAddress(id, a) ? MakeString(IPAddressToText(a).AsConstData()) : std::string("-");
  };
  const struct {
    std::vector<uint64_t> ids;
    std::string expected;
  } cases[] = {
      {{2, 3, 4, 6, 7}, "10.0.0.3 10.0.0.4 10.0.0.5 10.0.0.7 10.0.0.8"},
      {{7, 6, 4, 3, 2}, "10.0.0.8 10.0.0.7 10.0.0.5 10.0.0.4 10.0.0.3"},
      {{1, 2, 5, 6, 8, 7, 7}, "- 10.0.0.3 - 10.0.0.7 - 10.0.0.8 10.0.0.8"},
      {{3, 3, 4, 2, 3}, "10.0.0.4 10.0.0.4 10.0.0.5 10.0.0.3 10.0.0.4"},
  };
  for (const auto& c : cases) {
    std::string got;
    for (uint64_t id : c.ids)
      got += (got.empty() ? "" : " ") + look(id);
    EXPECT_EQ(got, c.expected);
  }
  // The entry found last goes, then its neighbours are asked for.
  EXPECT_EQ(look(3), "10.0.0.4");
  list->Invalidate(3);
  EXPECT_EQ(look(4), "10.0.0.5");
  EXPECT_EQ(look(3), "-");
  EXPECT_EQ(look(2), "10.0.0.3");
  list->Invalidate(2);
  EXPECT_EQ(look(2), "-");
  EXPECT_EQ(look(4), "10.0.0.5");
  Add(*list, 5, 0);
  EXPECT_EQ(look(5), "10.0.0.6");
  EXPECT_EQ(look(6), "10.0.0.7");
}

TEST_F(RegistrationListTest, PermanentExpiration) {
  Set("PermanentExpirationPeriodDays", 30);
  ASSERT_NO_FATAL_FAILURE(
      Sql("insert into COMPUTER_REGISTRATIONS (ComputerID, ParentID, IsRelay, IsProxyDevice, "
          "IsWakeOnLANForwarder, IPAddress, RegistrationTime) values (1, 0, 0, 0, 0, "
          "'10.0.0.1', strftime('%s','now') - 31 * 86400), (2, 0, 0, 0, 0, '10.0.0.2', "
          "strftime('%s','now') - 29 * 86400);"));
  auto list = Make();
  EXPECT_FALSE(list->Exists(1));
  EXPECT_TRUE(list->Exists(2));
  EXPECT_EQ(Sql("select ComputerID from COMPUTER_REGISTRATIONS;"), "2\n");
  TaskScheduler scheduler;
  list->ScheduleTasks(scheduler);
  ASSERT_NE(scheduler.NextPeriodicTask(), nullptr);
}

TEST_F(RegistrationListTest, AnIdleWriteDoesNotOpenTheDatabase) {
  auto list = Make();
  Add(*list, 1, 0);
  list->CommitUpdatedRegistrations();
  ASSERT_EQ(std::remove(db_.c_str()), 0);
  list->CommitUpdatedRegistrations();
  EXPECT_NE(::access(db_.c_str(), F_OK), 0);
}

TEST_F(RegistrationListTest, NoCleanUpTaskWithoutAPermanentPeriod) {
  auto list = Make();
  EXPECT_EQ(list->PermanentExpirationPeriodDays(), 0u);
}

TEST_F(RegistrationListTest, AForeignLockStallsNeitherRegistrationNorQuestions) {
  auto list = Make();
  Add(*list, 1, 0);
  // A second connection holds the file exclusively while the write waits for it.
  SQLite::AutoDatabase other = OpenSQLiteDatabase(Loc(db_), TimeInterval::Zero(), ConnectionReadWrite);
  SQLite::exec(other, "begin exclusive");
  std::thread writer([&] { list->CommitUpdatedRegistrations(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  Add(*list, 2, 0);
  EXPECT_TRUE(list->IsDescendant(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  SQLite::exec(other, "rollback");
  writer.join();
  list->CommitUpdatedRegistrations();
  EXPECT_EQ(Sql("select ComputerID from COMPUTER_REGISTRATIONS order by ComputerID;"), "1\n2\n");
}

} // namespace

namespace {

// A writer killed at any moment leaves a sound file holding whole batches only.
TEST_F(RegistrationListTest, AKilledWriterLeavesWholeBatches) {
  std::srand(7);
  long rows = 0;
  const auto count = [&] { return std::stol(Sql("select count(*) from COMPUTER_REGISTRATIONS;")); };
  // One writer's life; `untilWritten` keeps it alive until a batch is in the file, since on a loaded machine
  // every random moment may come before the first commit.
  const auto round = [&](int number, bool untilWritten) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RelayRegistrationList list(Loc(db_), TimeInterval(3600 * 1000000LL));
      for (uint64_t batch = 0;; ++batch) {
        for (uint64_t i = 1; i <= 10000; ++i)
          Add(list, batch * 10000 + i + 1000000 * number, 0);
        list.CommitUpdatedRegistrations();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + std::rand() % 400));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto written = [&] {
      try { // the writer may hold the file, or not have made the table yet
        return std::stol(Sql(".timeout 2000\nselect count(*) from COMPUTER_REGISTRATIONS;")) != rows;
      } catch (const std::exception&) {
        return false;
      }
    };
    while (untilWritten && !written() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(Sql("pragma integrity_check;"), "ok\n");
    rows = count();
    EXPECT_EQ(rows % 10000, 0) << rows;
  };
  for (int number = 0; number < 20; ++number)
    round(number, false);
  if (rows == 0)
    round(20, true);
  EXPECT_GT(rows, 0); // some batches were written before their writer died
}

} // namespace

namespace {

using TestSupport::TrimmedCommandOutput;

bool Traced() {
  const std::string status = TestSupport::ReadFileBytes("/proc/self/status");
  const std::size_t at = status.find("TracerPid:");
  return at != std::string::npos && std::atoi(status.c_str() + at + 10) != 0;
}

// The seconds of a "seconds.micros" stamp of strace -ttt (since the epoch: a run across midnight keeps its
// order, as a time of day would not).
double StampSeconds(const std::string& stamp) {
  double s = 0;
  return std::sscanf(stamp.c_str(), "%lf", &s) == 1 ? s : -1;
}

// The write task with a period of one second, under strace: a busy second costs one transaction (one
// opening of the file and of its journal) however many computers registered in it, never two in a period,
// and an idle period opens nothing. The list loads on the child's main thread, the task runs on its own.
TEST_F(RegistrationListTest, OneTransactionAPeriodAndNothingOpenedWhenIdle) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace is not installed";
  Set("RegistrationListWritePeriod", 1);
  const std::string idleMark = dir_ / "idle-begins";
  constexpr int kRegistrations = 40; // one each 100 ms
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 3000 && !Traced(); ++i)
      ::usleep(10000);
    if (!Traced())
      ::_exit(3);
    {
      auto list = Make();
      TaskScheduler scheduler;
      list->ScheduleTasks(scheduler);
      scheduler.Start();
      for (int i = 1; i <= kRegistrations; ++i) {
        Add(*list, static_cast<uint64_t>(i), 0);
        ::usleep(100000);
      }
      (void)::access(idleMark.c_str(), F_OK);
      ::sleep(4);
      scheduler.Stop();
    } // the list's last write has nothing to do either
    ::_exit(0);
  }
  const std::string trace = dir_ / "trace.txt";
  const std::string command = "strace -f -ttt -e trace=openat,access,faccessat,faccessat2 -o '" + trace +
                              "' -p " + std::to_string(child) + " 2>/dev/null &";
  ASSERT_EQ(std::system(command.c_str()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 3)
    GTEST_SKIP() << "strace could not attach to a child process (needs ptrace rights)";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // strace ends with the traced process; give it a moment to close its file.
  std::string all;
  for (int i = 0; i < 100; ++i) {
    all = TestSupport::ReadFileBytes(trace);
    if (all.find("+++ exited with 0 +++") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<double> busy, idle;
  std::size_t journals = 0;
  bool afterMark = false;
  for (const std::string& line : SplitLines(all)) {
    if (line.find(idleMark) != std::string::npos) {
      afterMark = true;
      continue;
    }
    // "pid seconds.micros openat(AT_FDCWD, "path", ...) = fd"; a failed open is no transaction.
    if (line.find("openat(") == std::string::npos || line.find(") = -1") != std::string::npos)
      continue;
    // The load, on the child's main thread, is no write.
    if (std::atoi(line.c_str()) == child)
      continue;
    // strace pads the pid to five columns: short pids leave more than one space before the time.
    const std::size_t stampAt = line.find_first_not_of(' ', line.find(' '));
    const double at = StampSeconds(line.substr(stampAt, line.find(' ', stampAt) - stampAt));
    if (line.find(db_ + "\"") != std::string::npos)
      (afterMark ? idle : busy).push_back(at);
    else if (line.find(db_ + "-journal\"") != std::string::npos)
      ++journals;
  }
  // The last busy period's batch may be written once the idle time has begun; nothing after it.
  EXPECT_LE(idle.size(), 1u) << all;
  const std::size_t opens = busy.size() + idle.size();
  EXPECT_GE(busy.size(), 2u) << all;
  EXPECT_LT(opens, static_cast<std::size_t>(kRegistrations) / 2) << all;
  EXPECT_EQ(journals, opens) << all;
  std::vector<double> times = busy;
  times.insert(times.end(), idle.begin(), idle.end());
  for (std::size_t i = 1; i < times.size(); ++i)
    EXPECT_GE(times[i] - times[i - 1], 0.9) << "openings " << i - 1 << " and " << i << "\n" << all;
  EXPECT_EQ(Sql("select count(*) from COMPUTER_REGISTRATIONS;"), std::to_string(kRegistrations) + "\n");
}

// A database that cannot be written (its folder mounted read-only, in a mount namespace of a child process):
// each failed run of the write task is logged, the batch stays and arrives once the file is writable again;
// the last write, when the list goes, is logged when it fails.
TEST_F(RegistrationListTest, FailedWritesAreLoggedAndTheBatchArrivesLater) {
  Set("RegistrationListWritePeriod", 1);
  const std::string dir = dir_.Path();
  const std::string linesFile = dir_ / "lines.txt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(77);
    const auto readOnly = [&](bool on) {
      return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | (on ? MS_RDONLY : 0), nullptr) ==
             0;
    };
    TestSupport::RecordingLogWriter writer({"critical"});
    LogManager::The().AddWriter(&writer);
    std::optional<LogWriterThread> logThread;
    logThread.emplace();
    const auto waitUntil = [](const std::function<bool()>& done) {
      for (int i = 0; i < 600; ++i) {
        if (done())
          return true;
        ::usleep(100000);
      }
      return false;
    };
    const auto rows = [&] {
      return TrimmedCommandOutput("sqlite3 -batch '" + db_ +
                                  "' 'select ComputerID from COMPUTER_REGISTRATIONS;'");
    };
    int failed = 0;
    {
      auto list = Make();
      TaskScheduler scheduler;
      list->ScheduleTasks(scheduler);
      Add(*list, 1, 0);
      if (!readOnly(true))
        ::_exit(4);
      scheduler.Start();
      if (!waitUntil([&] {
            for (const auto& line : writer.Lines())
              if (line.rfind("critical:Error running task CommitUpdatedRegistrations: ", 0) == 0)
                return true;
            return false;
          }))
        failed = 5;
      if (!readOnly(false))
        ::_exit(6);
      if (failed == 0 && !waitUntil([&] { return rows() == "1"; }))
        failed = 7;
      scheduler.Stop();
      Add(*list, 2, 0);
      if (!readOnly(true))
        ::_exit(8);
    } // the last write fails
    logThread.reset();
    LogManager::The().RemoveWriter(&writer);
    if (!readOnly(false))
      ::_exit(9);
    std::string text;
    for (const auto& line : writer.Lines())
      text += line + "\n";
    TestSupport::WriteFileBytes(linesFile, text);
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "needs a private mount namespace (unshare, as root) to make the database read-only";
  const std::string text = TestSupport::Exists(linesFile) ? TestSupport::ReadFileBytes(linesFile) : "";
  ASSERT_EQ(WEXITSTATUS(status), 0) << text;
  std::vector<std::string> errors, finals;
  for (const std::string& line : SplitLines(text)) {
    if (line.rfind("critical:Error running task CommitUpdatedRegistrations: ", 0) == 0)
      errors.push_back(line);
    else if (line.rfind("critical:Failed to commit pending registrations: ", 0) == 0)
      finals.push_back(line);
    else
      ADD_FAILURE() << line;
  }
  ASSERT_GE(errors.size(), 1u) << text;
  for (const auto& line : errors)
    EXPECT_NE(line.find("readonly"), std::string::npos) << line;
  ASSERT_EQ(finals.size(), 1u) << text;
  EXPECT_NE(finals[0].find("readonly"), std::string::npos) << finals[0];
  EXPECT_EQ(Sql("select ComputerID from COMPUTER_REGISTRATIONS;"), "1\n");
}

} // namespace
