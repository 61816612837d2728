#pragma once

// A child process that only its parent's record can reach. Process IDs are reused as soon as a child is
// reaped, and the service's SIGCHLD handler reaps every child the moment it ends, so a bare recorded ID may
// name a stranger by the time it is used. A ChildProcess holds its child by a pidfd that the clone itself
// hands back (CLONE_PIDFD), before the child can run, let alone end: signals and exit queries go through
// it, and after the child's end they fail (ESRCH, ECHILD) rather than reach whoever has the ID now.
//
// Between clone and exec the child of a threaded process may make only async-signal-safe calls: another
// thread may have held the allocator's or the log's lock at the moment of the clone, and the child would
// wait for it for ever. So the child makes bare system calls only: standard input from the given
// descriptor, every other descriptor above 2 closed (a plug-in that outlives the relay must not keep its
// listening socket or database files), the signal mask emptied, execve by path (no PATH search). The child
// shares the parent's memory until its exec and the parent waits for that moment (CLONE_VM | CLONE_VFORK, as
// posix_spawn does): no page tables are copied, and a failed exec leaves its errno where Launch reads it, so
// Launch returns knowing whether the program runs; anything to report about a failure is the parent's to do.

#include <sys/types.h>

#include <stdexcept>

#include "core/Holders.h"

namespace UnixPlatform {

// The clone or its stack failed; no child exists.
class ChildProcessError : public std::runtime_error {
public:
  ChildProcessError(const char* what, int error) : std::runtime_error(what), error_(error) {}
  int Error() const noexcept { return error_; }

private:
  int error_;
};

class ChildProcess {
public:
  ChildProcess() noexcept = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pidfd; sends nothing and waits for nothing.
  ~ChildProcess();

  // Runs path with argv (null-terminated, argv[0] included) and the process's environment; standardInput
  // becomes the child's descriptor 0 unless it is -1. A failed exec leaves ExecError set and the child,
  // which ends at once with status 1, already waited for.
  static ChildProcess Launch(const char* path, char* const* argv, int standardInput = -1);

  // 0 when there is no child.
  pid_t Pid() const noexcept { return pid_; }
  // The exec's errno; 0 when the program was started.
  int ExecError() const noexcept { return execError_; }
  // Not yet ended. An ended child is reaped by this call; one that something else reaped counts as ended.
  bool Running();
  // False when there is no child or it has ended; never reaches another process.
  bool Signal(int signal) const noexcept;
  // The exit status (WEXITSTATUS) when this record itself saw the child end by exit; null otherwise.
  const NullOr<int>& ExitStatus() const noexcept { return exitStatus_; }

private:
  int pidfd_ = -1;
  pid_t pid_ = 0;
  int execError_ = 0;
  bool ended_ = false;
  NullOr<int> exitStatus_;
};

} // namespace UnixPlatform
