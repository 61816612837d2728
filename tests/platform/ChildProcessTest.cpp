/*
 * Runs real programs through ChildProcess and compares what the object reports with what the
 * kernel says through waitpid, waitid and /proc. The helpers build the argument array, wait for a
 * child to end or to settle, and probe a loopback port. Who reaps the child matters throughout:
 * once it has been waited for, by the object or by the test, its pid must not be signalled again.
 */
#include "platform/ChildProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace {

using UnixPlatform::ChildProcess;

// The pointers lead into the strings of words, so words must outlive the result and stay unchanged
// while it is in use.
std::vector<char*> Argv(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  // exec finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  return argv;
}

// Takes words by value, so the strings behind argv live until the launch has returned. The first
// word serves as both path and argv[0], so the list must not be empty.
ChildProcess Launch(std::vector<std::string> words, int standardInput = -1) {
  const std::vector<char*> argv = Argv(words);
  return ChildProcess::Launch(words[0].c_str(), argv.data(), standardInput);
}

// Blocks until the child has ended, leaving it to be reaped.
void AwaitEnd(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT keeps the zombie, so a later Running() can still collect the status. A failed
  // assertion leaves only this helper, not the calling test.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

// Waits until the process sits in its sleep: its loader has closed what it opened by then.
bool AwaitSleeping(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(30));
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string call = TestSupport::ReadFileBytes("/proc/" + std::to_string(pid) + "/syscall");
    // The file begins with the number of the system call the process is blocked in. The space in
    // the pattern keeps "35 " from matching a longer number such as 350.
    if (call.rfind("230 ", 0) == 0 || call.rfind("35 ", 0) == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A listening socket on a loopback port that a child would inherit (no close-on-exec).
int InheritableListener(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  // The address was bound with port 0, so the kernel picked a free port; getsockname reads it
  // back.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Without SO_REUSEADDR the bind fails as long as any process still holds the listener on that
// port.
bool CanBind(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TEST(ChildProcessTest, TheChildHasOnlyTheStandardDescriptorsAndDiesOfSIGTERM) {
  uint16_t port = 0;
  const int listener = InheritableListener(port);
  // The relay's threads block the stop signals; the child must not keep that mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &stop, &before);
  // A signal mask survives fork and exec. If the child kept it, the SIGTERM sent below would stay
  // pending and waitpid would block until the sleep ran out.
  ChildProcess child = Launch({"/bin/sleep", "1000"});
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_NE(child.Pid(), 0);
  EXPECT_EQ(child.ExecError(), 0);
  EXPECT_TRUE(child.Running());

  ASSERT_TRUE(AwaitSleeping(child.Pid()));
  std::vector<std::string> fds = TestSupport::Entries("/proc/" + std::to_string(child.Pid()) + "/fd");
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  ::close(listener);
  // The test's own copy is closed by now, so only a copy leaked into the child could still occupy
  // the port.
  EXPECT_TRUE(CanBind(port));

  EXPECT_TRUE(child.Signal(SIGTERM));
  int status = 0;
  // Reaps behind the object's back, so the object never sees a status and ExitStatus() stays null.
  ASSERT_EQ(::waitpid(child.Pid(), &status, 0), child.Pid());
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // Reaped elsewhere: ended, and nothing more reaches it.
  EXPECT_FALSE(child.Running());
  EXPECT_FALSE(child.Signal(SIGTERM));
  EXPECT_TRUE(child.ExitStatus().IsNull());
}

TEST(ChildProcessTest, AFailedExecIsReportedAndTheChildIsGoneWithStatusOne) {
  const TestSupport::TempDir dir;
  TestSupport::WriteFileBytes(dir / "plain", "#!/bin/sh\n");
  ::chmod((dir / "plain").c_str(), 0644);
  struct Case {
    std::string path;
    int error;
  };
  // In order: no such file, a file without execute permission, a directory, and a bare name, which
  // fails because PATH is not searched.
  for (const Case& c : {Case{dir / "missing", ENOENT}, Case{dir / "plain", EACCES}, Case{dir.Path(), EACCES},
                        Case{"sh", ENOENT}}) {
    SCOPED_TRACE(c.path);
    ChildProcess child = Launch({c.path});
    // The fork succeeded, so there is a pid even though the exec failed.
    EXPECT_NE(child.Pid(), 0);
    EXPECT_EQ(child.ExecError(), c.error);
    ASSERT_FALSE(child.ExitStatus().IsNull());
    EXPECT_EQ(child.ExitStatus().Value(), 1);
    EXPECT_FALSE(child.Running());
    // Already waited for: no zombie is left.
    EXPECT_EQ(::waitpid(child.Pid(), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(ChildProcessTest, RunningReapsTheEndedChildAndKeepsItsStatus) {
  ChildProcess child = Launch({"/bin/sh", "-c", "exit 7"});
  ASSERT_EQ(child.ExecError(), 0);
  // Without this wait Running() could look before the shell has exited and rightly return true.
  AwaitEnd(child.Pid());
  EXPECT_FALSE(child.Running());
  ASSERT_FALSE(child.ExitStatus().IsNull());
  EXPECT_EQ(child.ExitStatus().Value(), 7);
  EXPECT_EQ(::waitpid(child.Pid(), nullptr, WNOHANG), -1);
  EXPECT_FALSE(child.Signal(SIGTERM));
}

TEST(ChildProcessTest, StandardInputComesFromTheGivenDescriptor) {
  const TestSupport::TempDir dir;
  int ends[2];
  // Close-on-exec keeps the child from inheriting the pipe's ends under their own numbers; it
  // should see the read end only as descriptor 0.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ChildProcess child =
      Launch({"/bin/sh", "-c", "read line; printf %s \"$line\" > " + (dir / "out")}, ends[0]);
  ::close(ends[0]);
  ASSERT_EQ(::write(ends[1], "hello there\n", 12), 12);
  ::close(ends[1]);
  AwaitEnd(child.Pid());
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(child.ExitStatus().Value(), 0);
  // read strips the newline and printf adds none, so 11 of the 12 bytes written come back.
  EXPECT_EQ(TestSupport::ReadFileBytes(dir / "out"), "hello there");
}

TEST(ChildProcessTest, AnEmptyRecordHasNothingToReach) {
  ChildProcess none;
  EXPECT_EQ(none.Pid(), 0);
  EXPECT_FALSE(none.Running());
  EXPECT_FALSE(none.Signal(SIGTERM));
  ChildProcess moved = Launch({"/bin/sh", "-c", "exit 3"});
  const pid_t pid = moved.Pid();
  // The move hands over the pid and leaves 0 behind, so just one object can signal or reap the
  // child.
  none = std::move(moved);
  EXPECT_EQ(none.Pid(), pid);
  EXPECT_EQ(moved.Pid(), 0); // NOLINT: the moved-from state is what is tested
  AwaitEnd(pid);
  EXPECT_FALSE(none.Running());
  EXPECT_EQ(none.ExitStatus().Value(), 3);
}

} // namespace
