#include "platform/ChildProcess.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <utility>

extern char** environ; // NOLINT: the process's own environment, as execv passes it

namespace UnixPlatform {

namespace {

void CloseQuietly(int fd) noexcept {
  if (fd >= 0)
    ::close(fd); // no retry after EINTR: the descriptor is gone either way
}

constexpr std::size_t kChildStack = 64 * 1024;

// What the child needs, and where it leaves the exec's errno: the child shares the parent's memory until its
// exec, and the parent waits for that exec (CLONE_VFORK), so nothing else reads or writes this meanwhile.
struct ChildStart {
  const char* path;
  char* const* argv;
  int standardInput;
  volatile int error;
};

// The child's side, on a stack of its own in the parent's memory. Bare system calls only, and no
// instrumentation: the sanitizers' state, like the allocator's locks, belongs to the parent's threads.
__attribute__((no_sanitize_address)) int RunChild(void* raw) noexcept {
  auto* start = static_cast<ChildStart*>(raw);
  // A handler of the parent's run here would work on the parent's memory: back to the defaults before any
  // signal is let in. (Ignored signals stay ignored, as an exec keeps them.)
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN &&
        action.sa_handler != SIG_DFL) {
      action = {};
      action.sa_handler = SIG_DFL;
      ::sigaction(signal, &action, nullptr);
    }
  }
  int error = 0;
  if (start->standardInput > 0 && ::syscall(SYS_dup2, start->standardInput, 0) < 0)
    error = errno;
  if (error == 0) {
    // Everything but 0 to 2: a plug-in that outlives the relay must not keep its sockets or files.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    // The relay's threads block the stop signals; a plug-in must die of SIGTERM.
    const uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    ::syscall(SYS_execve, start->path, start->argv, environ);
    error = errno;
  }
  start->error = error;
  ::_exit(1);
}

} // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pidfd_(std::exchange(other.pidfd_, -1)), pid_(std::exchange(other.pid_, 0)),
      execError_(std::exchange(other.execError_, 0)), ended_(std::exchange(other.ended_, false)),
      exitStatus_(std::exchange(other.exitStatus_, NullOr<int>())) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    CloseQuietly(pidfd_);
    pidfd_ = std::exchange(other.pidfd_, -1);
    pid_ = std::exchange(other.pid_, 0);
    execError_ = std::exchange(other.execError_, 0);
    ended_ = std::exchange(other.ended_, false);
    exitStatus_ = std::exchange(other.exitStatus_, NullOr<int>());
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  CloseQuietly(pidfd_);
}

ChildProcess ChildProcess::Launch(const char* path, char* const* argv, int standardInput) {
  void* stack =
      ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) // NOLINT: the system's own constant
    throw ChildProcessError("mmap", errno);
  ChildStart start{path, argv, standardInput, 0};
  // No handler may run in the child before it has put the defaults back; it empties the mask before exec.
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  int pidfd = -1;
  // CLONE_VM | CLONE_VFORK: no copy of the parent's page tables (its cost grows with the relay's memory), and
  // this thread goes on only once the exec happened or failed. CLONE_PIDFD: the pidfd exists before the
  // child can run, let alone end and be reaped.
  const int pid = ::clone(&RunChild, static_cast<char*>(stack) + kChildStack,
                          CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &start, &pidfd);
  const int cloneError = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::munmap(stack, kChildStack);
  if (pid < 0)
    throw ChildProcessError("clone", cloneError);

  ChildProcess child;
  child.pidfd_ = pidfd;
  child.pid_ = static_cast<pid_t>(pid);
  child.execError_ = start.error;
  if (child.execError_ != 0) {
    // It has ended; waiting keeps the status and leaves no zombie where nothing reaps.
    siginfo_t info{};
    int result = 0;
    do {
      result = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
    } while (result < 0 && errno == EINTR);
    child.ended_ = true;
    if (result == 0 && info.si_code == CLD_EXITED)
      child.exitStatus_ = info.si_status;
  }
  return child;
}

bool ChildProcess::Running() {
  if (pidfd_ < 0 || ended_)
    return false;
  siginfo_t info{};
  int result = 0;
  do {
    result = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0 && info.si_pid == 0)
    return true;
  ended_ = true;
  if (result == 0 && info.si_code == CLD_EXITED)
    exitStatus_ = info.si_status;
  return false;
}

bool ChildProcess::Signal(int signal) const noexcept {
  if (pidfd_ < 0 || ended_)
    return false;
  return ::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0U) == 0;
}

} // namespace UnixPlatform
