#pragma once

// The per-machine directory of the system-derived key below a temporary system root, and children that run
// under a host name of their own (a private UTS namespace), so that no test touches the machine's files or
// its name.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/Base64.h"
#include "platform/FileLock.h"
#include "platform/FileOperations.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

namespace TestSupport {

// The bytes a Base64 text stands for.
inline std::string Base64Decoded(const std::string& base64) {
  const std::vector<unsigned char> bytes =
      Base64Decode(ConstData(base64.data(), static_cast<uint32_t>(base64.size())));
  return std::string(bytes.begin(), bytes.end());
}

class SystemDerivedKeyRoot : public ::testing::Test {
protected:
  void SetUp() override {
    UnixPlatform::FileOperationsTesting::SetSystemRoot(Loc(root_.Path()));
    ::mkdir((root_.Path() + "/var").c_str(), 0755);
    ::mkdir((root_.Path() + "/var/opt").c_str(), 0755);
  }
  void TearDown() override { UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation()); }

  std::string Dir() const { return root_.Path() + "/var/opt/QRNCommon"; }
  std::string In(const std::string& name) const { return Dir() + "/" + name; }
  std::string Outside() const { return root_.Path() + "/outside"; }

  TempDir root_;
};

// The status of fn run in a forked child: 0 for success, 256 + the signal when it died of one. With a host
// name the child first enters a UTS namespace of its own and takes that name (status 250 when it cannot).
inline int RunChild(const char* hostName, const std::function<int()>& fn) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (hostName != nullptr &&
        (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(hostName, std::strlen(hostName)) != 0))
      ::_exit(250);
    int status = 251;
    try {
      status = fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 256 + WTERMSIG(status);
}

inline struct stat StatOf(const std::string& path) {
  struct stat s {};
  ::lstat(path.c_str(), &s);
  return s;
}

// A child that holds the exclusive lock of the location until the object ends; the constructor returns once
// it holds it, the destructor releases it and waits for the child.
class LockHolderChild {
public:
  explicit LockHolderChild(const std::string& location) {
    int held[2];
    if (::pipe(held) != 0)
      return;
    int release[2];
    if (::pipe(release) != 0) {
      ::close(held[0]);
      ::close(held[1]);
      return;
    }
    std::fflush(nullptr);
    child_ = ::fork();
    if (child_ == 0) {
      ::close(held[0]);
      ::close(release[1]);
      FileWriteLock lock(LockingDataLocation(Loc(location)), TimeInterval::Zero());
      const char answer = lock.IsHeld() ? 'y' : 'n';
      if (::write(held[1], &answer, 1) != 1)
        ::_exit(1);
      // Held until the parent closes its end (or ends).
      char ignored;
      while (::read(release[0], &ignored, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    release_ = release[1];
    char answer = 0;
    held_ = child_ > 0 && ::read(held[0], &answer, 1) == 1 && answer == 'y';
    ::close(held[0]);
  }
  ~LockHolderChild() {
    if (release_ >= 0)
      ::close(release_);
    int status = 0;
    if (child_ > 0)
      ::waitpid(child_, &status, 0);
  }
  LockHolderChild(const LockHolderChild&) = delete;
  LockHolderChild& operator=(const LockHolderChild&) = delete;

  bool Held() const { return held_; }

private:
  pid_t child_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// While it lives, lock waits run on a clock whose pauses pass at once: a wait of seconds for a lock held
// elsewhere takes only the attempts it makes, and Now() reads the time the waits have passed.
class InstantLockWaits {
public:
  InstantLockWaits() {
    FileLockTesting::SetWaitClock({[this] { return Now(); },
                                   [this](std::chrono::steady_clock::duration pause) {
                                     std::scoped_lock lock(mutex_);
                                     now_ += pause;
                                   }});
  }
  ~InstantLockWaits() { FileLockTesting::SetWaitClock({}); }
  InstantLockWaits(const InstantLockWaits&) = delete;
  InstantLockWaits& operator=(const InstantLockWaits&) = delete;

  std::chrono::steady_clock::time_point Now() {
    std::scoped_lock lock(mutex_);
    return now_;
  }

private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

} // namespace TestSupport
