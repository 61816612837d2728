#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

// A fresh directory under the system temporary directory, removed with all its
// contents when the object goes, or when its process exits without destroying it (a test executable's
// leaked fixture, a death test's child that calls exit()).
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// Sets LC_CTYPE to C.UTF-8, as the daemon runs, before the tests of an executable; register it there with
// ::testing::AddGlobalTestEnvironment(new TestSupport::Utf8Locale).
class Utf8Locale : public ::testing::Environment {
public:
  void SetUp() override;
};

// Writes bytes to a file, replacing it; throws std::runtime_error on failure.
void WriteFileBytes(const std::string& path, const std::string& bytes);
// Reads a whole file; throws std::runtime_error on failure.
std::string ReadFileBytes(const std::string& path);

// Whether anything (a dangling link too) is at the path.
bool Exists(const std::string& path);
// The permission bits of what is at the path (links not followed), or (mode_t)-1 when there is nothing.
mode_t ModeOf(const std::string& path);
// The names in a directory but "." and "..", byte-order sorted; empty when it cannot be read.
std::vector<std::string> Entries(const std::string& directory);
// What a shell command wrote on its standard output; empty when it could not run.
std::string CommandOutput(const std::string& command);
// The same without the line breaks at its end.
std::string TrimmedCommandOutput(const std::string& command);
// How many descriptors the process has open, for a test that none is left behind.
std::size_t OpenDescriptors();
// n bytes that look random and are the same for the same seed (std::mt19937).
std::string PatternBytes(std::size_t n, uint32_t seed);

// For a test of an open that must not wait on a FIFO: once the seconds have passed while it lives, it opens
// the FIFO for writing now and then, which frees a reader held in its open, so that such a fault fails the
// test (Rescued) instead of hanging it.
class FifoRescue {
public:
  FifoRescue(std::string path, int seconds);
  ~FifoRescue();
  FifoRescue(const FifoRescue&) = delete;
  FifoRescue& operator=(const FifoRescue&) = delete;

  // Whether a reader was found waiting and let go.
  bool Rescued() const { return rescued_; }

private:
  std::string path_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::atomic<bool> rescued_{false};
  std::thread thread_;
};

// How many times longer than on an idle machine a deadline is: the environment's QRN_TEST_TIME_SCALE when
// set, else the machine's load per core, 1 at least and 4 at most. A deadline waits for an event; on a
// loaded machine every event comes late, which is no fault.
double TimeScale();
// A deadline of the length on an idle machine, on this one now.
std::chrono::steady_clock::duration Scaled(std::chrono::steady_clock::duration idle);

// A loopback port held for a server that binds it by number: bound with SO_REUSEADDR and never listening,
// so that a server socket with SO_REUSEADDR binds and listens on it too, connections are refused until it
// does, and no other test can be given the port meanwhile (a port closed again after it was found free
// can be). Released with the object.
class HeldPort {
public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  uint16_t Port() const { return port_; }

private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Runs fn in a forked child with the given environment variables set
// ("NAME=value" each); returns the child's exit status (0..255), or 256 + the
// signal number when it died of a signal. Output of the child goes to stderr.
int RunInChild(const std::initializer_list<std::string>& env, int (*fn)(void*), void* arg);

} // namespace TestSupport
