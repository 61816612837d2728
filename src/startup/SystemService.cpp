#include "startup/SystemService.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "log/NamedLog.h"
#include "startup/internal/ServiceSignals.h"

UnixPlatform::Event stopEvent;

namespace {

std::atomic<int> exitStatus{0};
std::atomic<void (*)()> installedStop{nullptr};

// [0] read by the stop thread, [1] written by the handler. Both close on exec, so no child keeps them.
int stopPipe[2] = {-1, -1};
std::thread stopThread;

constexpr char kStopByte = 1;
constexpr char kEndByte = 0;

void OnStopSignal(int) {
  const int saved = errno;
  const char byte = kStopByte;
  // A full pipe already holds a stop request; dropping this one loses nothing.
  [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &byte, 1);
  errno = saved;
}

void OnIgnoredSignal(int) {}

void OnChildSignal(int) {
  const int saved = errno;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

void Disposition(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Restarted, not failed: a stop request or an ended child must not make a read of the settings or a
  // write of a file elsewhere in the process fail with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

void StopLoop(void (*stop)()) {
  // It lives as long as the process, past every component: named, it is told apart from a thread left behind.
  // The kernel's name only: a name kept by the thread would be memory never freed.
  static_cast<void>(::pthread_setname_np(::pthread_self(), "ServiceStop"));
  for (;;) {
    char bytes[64];
    const ssize_t n = ::read(stopPipe[0], bytes, sizeof bytes);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    for (ssize_t i = 0; i < n; ++i) {
      if (bytes[i] == kEndByte)
        return;
      stop();
    }
  }
}

// The detached service must not keep any descriptor of the launcher (a terminal, a pipe someone waits on).
void CloseEveryDescriptor() {
  const long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit <= 0)
    return;
  if (::close_range(0, static_cast<unsigned int>(limit - 1), 0) == 0)
    return;
  for (long fd = 0; fd < limit; ++fd)
    ::close(static_cast<int>(fd));
}

// 0 in the process that goes on; 1 after a failed fork; -1 in a parent that is to end at once.
int ForkStage() {
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  return pid == 0 ? 0 : -1;
}

} // namespace

namespace ServiceSignals {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

} // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Install() {
  if (stopPipe[0] == -1) {
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
      std::perror("pipe");
    } else {
      // The handler must never block on a full pipe.
      ::fcntl(stopPipe[1], F_SETFL, ::fcntl(stopPipe[1], F_GETFL) | O_NONBLOCK);
    }
  }
  Disposition(SIGTERM, &OnStopSignal);
  Disposition(SIGINT, &OnStopSignal);
  Disposition(SIGPIPE, &OnIgnoredSignal);
  Disposition(SIGALRM, &OnIgnoredSignal);
  Disposition(SIGCHLD, &OnChildSignal);
  // Threads made before this keep the block: the signals come to this thread or to one made after it.
  const sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void StartStopThread(void (*stop)()) {
  if (stopPipe[0] == -1 || stop == nullptr || stopThread.joinable())
    return;
  stopThread = std::thread(&StopLoop, stop);
}

void EndStopThread() {
  if (!stopThread.joinable())
    return;
  const char byte = kEndByte;
  // The read end never closes while the thread runs, and one byte always fits once it drains.
  while (::write(stopPipe[1], &byte, 1) != 1 && (errno == EINTR || errno == EAGAIN))
    std::this_thread::yield();
  stopThread.join();
}

} // namespace ServiceSignals

SystemService::SystemService(const UStringRef<UTF8>& name, const UStringRef<UTF8>& displayName, void (*run)(),
                             void (*stop)())
    : name_(name), displayName_(displayName), run_(run), stop_(stop) {}

SystemService::~SystemService() = default;

void SystemService::DeliverStopRequests() {
  ServiceSignals::StartStopThread(installedStop.load());
}

void SystemService::SetExitStatus(int status) {
  exitStatus.store(status, std::memory_order_relaxed);
}

int SystemService::RegisterService(int argc, char** argv) {
  bool foreground = false;
  for (int i = 0; i < argc; ++i)
    if (argv[i] != nullptr && std::strcmp(argv[i], "-noservice") == 0)
      foreground = true;
  if (!foreground) {
    int stage = ForkStage();
    if (stage != 0)
      return stage < 0 ? 0 : 1;
    ::setsid();
    stage = ForkStage();
    if (stage != 0)
      return stage < 0 ? 0 : 1;
    // A session of its own as well, so that the service is found as the leader of its session; it has no
    // terminal and opens none.
    ::setsid();
    [[maybe_unused]] const int changed = ::chdir("/");
    CloseEveryDescriptor();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      [[maybe_unused]] const int out = ::dup(null);
      [[maybe_unused]] const int err = ::dup(null);
    }
  }
  ServiceSignals::Install();
  installedStop.store(stop_);
  if (run_ != nullptr)
    run_();
  ServiceSignals::EndStopThread();
  return exitStatus.load(std::memory_order_relaxed);
}

void Stop() {
  if (IsLogging(U8("critical")))
    LogStreamHandler(U8("critical"), U8("")) << "QRN Relay received stop request";
  UnixPlatform::SetEvent(stopEvent);
}
