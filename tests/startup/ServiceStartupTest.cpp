// The pieces of the relay's start-up that can be driven inside a test process: the signal side of the
// service wrapper, the instance lock, the header limit, the open-file limit and the platform text. The
// process-wide state they change is set in forked children.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "config/ConfigurationString.h"
#include "config/SettingsTestSupport.h"
#include "net/HTTPHeaders.h"
#include "platform/StoragePath.h"
#include "startup/InstanceLock.h"
#include "startup/RelayRun.h"
#include "startup/RunRelayService.h"
#include "startup/internal/ServiceSignals.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/ThreadTestSupport.h"

namespace {

using TestSupport::Eventually;

int failures = 0;
void Check(bool condition, const std::string& what) {
  if (!condition) {
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    ++failures;
  }
}

// Reads with read(2), retrying on EINTR: the child's end interrupts the read through SIGCHLD.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    for (;;) {
      const ssize_t n = ::read(::fileno(pipe), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    ::pclose(pipe);
  }
  return out;
}

// A hexadecimal mask line of /proc/<pid>/status, such as "SigIgn".
unsigned long long Mask(const std::string& status, const std::string& name) {
  const std::size_t at = status.find(name + ":\t");
  return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + name.size() + 2), nullptr, 16);
}

std::atomic<int> stops{0};
void CountStop() {
  stops.fetch_add(1);
}

int SignalDispositions(void*) {
  ServiceSignals::Install();
  // Before the stop thread runs: the request waits in the pipe.
  ::raise(SIGTERM);
  Check(stops.load() == 0, "no stop before the thread runs");
  ServiceSignals::StartStopThread(&CountStop);
  Check(Eventually([] { return stops.load() == 1; }), "the early SIGTERM is delivered once");
  ::raise(SIGINT);
  Check(Eventually([] { return stops.load() == 2; }), "SIGINT is one more stop");
  ::raise(SIGPIPE);
  ::raise(SIGALRM);
  // A write to a pipe without a reader raises SIGPIPE and fails with EPIPE instead of ending the process.
  int ends[2];
  Check(::pipe(ends) == 0, "pipe");
  ::close(ends[0]);
  errno = 0;
  Check(::write(ends[1], "x", 1) == -1 && errno == EPIPE, "write to a closed pipe gives EPIPE");
  ::close(ends[1]);

  // An ended child is reaped without anyone waiting for it.
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(3);
  Check(Eventually([child] {
          errno = 0;
          return ::waitpid(child, nullptr, WNOHANG) == -1 && errno == ECHILD;
        }),
        "the ended child was reaped by the handler");

  // A child started now has no blocked and no ignored signal, and the caught ones are back at their
  // defaults after exec.
  const std::string status = Output("cat /proc/self/status");
  Check(Mask(status, "SigBlk") == 0, "a child blocks no signal");
  const unsigned long long caught = (1ull << (SIGPIPE - 1)) | (1ull << (SIGALRM - 1)) |
                                    (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1)) |
                                    (1ull << (SIGCHLD - 1));
  Check((Mask(status, "SigIgn") & caught) == 0, "a child ignores none of the caught signals");
  Check((Mask(Output("cat /proc/" + std::to_string(::getpid()) + "/status"), "SigCgt") & caught) == caught,
        "this process catches all five");

  ServiceSignals::EndStopThread();
  // After the thread ended a stop signal only waits in the pipe.
  ::raise(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Check(stops.load() == 2, "no stop after the thread ended");
  return failures;
}

TEST(ServiceSignals, StopSignalsReachTheStopFunctionAndOthersDoNotEndTheProcess) {
  EXPECT_EQ(TestSupport::RunInChild({}, &SignalDispositions, nullptr), 0);
}

// Redirects standard error into a file for the rest of the child's life.
void CaptureStandardError(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

struct LockCase {
  std::string storage;
  std::string errors;
  int ready[2];
  int release[2];
};

// Takes the lock, reports through ready and holds it until release is closed; copies are made and dropped
// on the way, and the lock must stay held until the last one goes.
int HoldTheLock(void* argument) {
  auto* c = static_cast<LockCase*>(argument);
  ::close(c->ready[0]);
  ::close(c->release[1]);
  PlatformInitialize(TestSupport::Loc(c->storage));
  try {
    OnlyInstanceLock first = GetInstanceLock();
    { OnlyInstanceLock copy = first; }
    char byte = 'r';
    [[maybe_unused]] const ssize_t w = ::write(c->ready[1], &byte, 1);
    [[maybe_unused]] const ssize_t r = ::read(c->release[0], &byte, 1);
  } catch (...) {
    return 1;
  }
  return 0;
}

// 0: taken; 2: refused.
int TryTheLock(void* argument) {
  auto* c = static_cast<LockCase*>(argument);
  CaptureStandardError(c->errors);
  PlatformInitialize(TestSupport::Loc(c->storage));
  try {
    OnlyInstanceLock lock = GetInstanceLock();
    return 0;
  } catch (const ServiceAlreadyRunning&) {
    return 2;
  }
}

TEST(InstanceLock, OneHolderPerStorageDirectoryAndAKilledHolderBlocksNothing) {
  TestSupport::TempDir dir;
  LockCase c{dir.Path(), dir / "errors", {-1, -1}, {-1, -1}};
  ASSERT_EQ(::pipe(c.ready), 0);
  ASSERT_EQ(::pipe(c.release), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0)
    ::_exit(HoldTheLock(&c));
  ::close(c.ready[1]);
  ::close(c.release[0]);
  char byte = 0;
  ASSERT_EQ(::read(c.ready[0], &byte, 1), 1);

  EXPECT_EQ(TestSupport::RunInChild({}, &TryTheLock, &c), 2);
  EXPECT_EQ(TestSupport::ReadFileBytes(c.errors), "QRNService is already running.\n");
  EXPECT_TRUE(TestSupport::Exists(dir / ".QRNServiceRunning.write"));
  // Another storage directory is another lock.
  TestSupport::TempDir other;
  LockCase elsewhere{other.Path(), other / "errors", {-1, -1}, {-1, -1}};
  EXPECT_EQ(TestSupport::RunInChild({}, &TryTheLock, &elsewhere), 0);

  ::kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(TestSupport::RunInChild({}, &TryTheLock, &c), 0);
  EXPECT_EQ(TestSupport::ReadFileBytes(c.errors), "");
  ::close(c.ready[0]);
  ::close(c.release[1]);
}

TEST(InstanceLock, MarkersThatCannotBeMadeRefuseTheStart) {
  TestSupport::TempDir dir;
  LockCase c{dir / "missing/storage", dir / "errors", {-1, -1}, {-1, -1}};
  EXPECT_EQ(TestSupport::RunInChild({}, &TryTheLock, &c), 2);
  // After the file layer's own report of the failed open.
  EXPECT_TRUE(
      TestSupport::ReadFileBytes(c.errors).ends_with("\nUnable to acquire QRNServiceRunningLock lock.\n"))
      << TestSupport::ReadFileBytes(c.errors);
}

TEST(InstanceLock, LocationFollowsTheStorageLocation) {
  const int code = TestSupport::RunInChild(
      {},
      [](void*) {
        PlatformInitialize(FileLocation(U8("/srv/relay/store")));
        return MakeQRNServiceRunningLocation().PathRef() == U8("/srv/relay/store/.QRNServiceRunning") ? 0 : 1;
      },
      nullptr);
  EXPECT_EQ(code, 0);
}

TEST(HeadersSizeLimit, KilobytesFromTheSettings) {
  const struct {
    const char* value; // null: no setting
    uint32_t bytes;
  } cases[] = {
      {nullptr, 819200},
      {"1", 1024},
      {"0", 0},
      {"4194303", 4294966272u},
      {"4194304", 0xFFFFFFFFu},
      {"4294967295", 0xFFFFFFFFu},
      {"12k", 819200},
  };
  const uint32_t saved = HTTPHeaders::m_headersTotalSizeLimit;
  for (const auto& c : cases) {
    TestSupport::SettingsRoot root;
    if (c.value != nullptr)
      ConfigurationString(ConfigurationTypeClient, U8("QRNRelay"), U8("HTTPServer"), U8("HeadersSizeLimit"),
                          U8(""))
          .Set(EncodingCast<UStringRef<UTF8>>(std::string(c.value)));
    HTTPHeaders::m_headersTotalSizeLimit = 7;
    SetHeadersSizeLimitFromSettings();
    EXPECT_EQ(HTTPHeaders::m_headersTotalSizeLimit, c.bytes) << (c.value ? c.value : "<none>");
  }
  HTTPHeaders::m_headersTotalSizeLimit = saved;
}

int RaisesTheSoftLimit(void*) {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t hard = limit.rlim_max;
  limit.rlim_cur = 64;
  Check(::setrlimit(RLIMIT_NOFILE, &limit) == 0, "lower the soft limit");
  uint64_t soft = 0;
  Check(RaiseOpenFileLimit(soft), "limit read");
  ::getrlimit(RLIMIT_NOFILE, &limit);
  Check(limit.rlim_cur == hard && soft == hard, "soft limit " + std::to_string(soft) + " is the hard limit");
  return failures;
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
  EXPECT_EQ(TestSupport::RunInChild({}, &RaisesTheSoftLimit, nullptr), 0);
}

TEST(PlatformText, NamesOfTheRunningSystem) {
  const std::string expected =
      Output("python3 -c \"import os; u = os.uname(); print(f'sysname:{u.sysname} release:{u.release} "
             "arch:{u.machine}', end='')\"");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(PlatformText(), expected);
}

int LocaleAfterFix(void* expected) {
  FixProcessLocale();
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  return current != nullptr && std::strcmp(current, static_cast<const char*>(expected)) == 0 ? 0 : 1;
}

TEST(ProcessLocale, CharacterTypeCOrPosixBecomesUtf8) {
  char utf8[] = "C.UTF-8";
  EXPECT_EQ(TestSupport::RunInChild({"LC_ALL=", "LANG=", "LC_CTYPE="}, &LocaleAfterFix, utf8), 0);
  EXPECT_EQ(TestSupport::RunInChild({"LC_ALL=", "LANG=C", "LC_CTYPE="}, &LocaleAfterFix, utf8), 0);
  EXPECT_EQ(TestSupport::RunInChild({"LC_ALL=POSIX", "LANG=", "LC_CTYPE="}, &LocaleAfterFix, utf8), 0);
  EXPECT_EQ(TestSupport::RunInChild({"LC_ALL=", "LANG=C.UTF-8", "LC_CTYPE="}, &LocaleAfterFix, utf8), 0);
}

} // namespace
