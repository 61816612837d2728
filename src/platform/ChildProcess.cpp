#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <linux/sched.h>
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

// The child's side. Only raw system calls: the sanitizers' and the C library's wrappers may take locks or
// touch state that another thread of the parent held at the clone.
[[noreturn]] void RunChild(const char* path, char* const* argv, int standardInput, int errorPipe) noexcept {
  int error = 0;
  if (standardInput > 0 && ::syscall(SYS_dup2, standardInput, 0) < 0)
    error = errno;
  if (error == 0) {
    // Everything but 0 to 2 and the error pipe, which closes itself at the exec.
    if (errorPipe > 3)
      ::syscall(SYS_close_range, 3U, static_cast<unsigned>(errorPipe - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(errorPipe + 1), ~0U, 0U);
    // The relay's threads block the stop signals; a plug-in must die of SIGTERM.
    const uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    ::syscall(SYS_execve, path, argv, environ);
    error = errno;
  }
  const char* bytes = reinterpret_cast<const char*>(&error); // NOLINT: the errno's bytes, read back alike
  std::size_t left = sizeof error;
  while (left > 0) {
    const long n = ::syscall(SYS_write, errorPipe, bytes, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(1);
}

// The errno the child wrote, 0 when the pipe closed empty at the exec.
int ReadExecError(int fd) noexcept {
  int error = 0;
  char* bytes = reinterpret_cast<char*>(&error); // NOLINT: see RunChild
  std::size_t got = 0;
  while (got < sizeof error) {
    const ssize_t n = ::read(fd, bytes + got, sizeof error - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0)
    return 0;
  // A torn report still means the exec did not happen.
  return got == sizeof error && error != 0 ? error : EIO;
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
  int pipeEnds[2] = {-1, -1};
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
    throw ChildProcessError("pipe2", errno);
  // The child keeps 0 to 2 whatever they are; the pipe must lie above them.
  for (int& end : pipeEnds) {
    if (end <= 2) {
      const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
      const int error = errno;
      if (moved < 0) {
        CloseQuietly(pipeEnds[0]);
        CloseQuietly(pipeEnds[1]);
        throw ChildProcessError("fcntl", error);
      }
      CloseQuietly(end);
      end = moved;
    }
  }

  int pidfd = -1;
  clone_args args{};
  args.flags = CLONE_PIDFD;
  args.pidfd = reinterpret_cast<uintptr_t>(&pidfd); // NOLINT: the kernel's interface is an address
  args.exit_signal = SIGCHLD;
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0)
    RunChild(path, argv, standardInput, pipeEnds[1]);
  const int cloneError = errno;
  CloseQuietly(pipeEnds[1]);
  if (pid < 0) {
    CloseQuietly(pipeEnds[0]);
    throw ChildProcessError("clone3", cloneError);
  }

  ChildProcess child;
  child.pidfd_ = pidfd;
  child.pid_ = static_cast<pid_t>(pid);
  child.execError_ = ReadExecError(pipeEnds[0]);
  CloseQuietly(pipeEnds[0]);
  if (child.execError_ != 0) {
    // It is ending this instant; waiting keeps the status and leaves no zombie where nothing reaps.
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
