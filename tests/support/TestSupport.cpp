/*
 * Gives tests scratch folders, whole-file reads and writes, shell output, held ports, scaled waits
 * and code run in a forked child. Temporary folders are also entered in a process-wide list
 * guarded by a mutex, so those whose owner object was never destroyed are still removed at normal
 * exit. File, socket and fork helpers throw on failure, while the queries on paths and commands
 * answer with an empty or marker value.
 */
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace TestSupport {

namespace {

// The folders this process made and has not removed yet; what is left goes at exit. A forked child that
// exits leaves its parent's folders alone.
class LiveTempDirs {
public:
  ~LiveTempDirs() {
    const std::scoped_lock lock(mutex_);
    for (const auto& [path, owner] : live_) {
      std::error_code ec;
      if (owner == ::getpid())
        std::filesystem::remove_all(path, ec);
    }
  }
  void Add(const std::string& path) {
    const std::scoped_lock lock(mutex_);
    live_.emplace_back(path, ::getpid());
  }
  void Remove(const std::string& path) {
    const std::scoped_lock lock(mutex_);
    std::erase_if(live_, [&](const auto& entry) { return entry.first == path; });
  }

private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, pid_t>> live_;
};

// Built inside the first TempDir constructor, so it outlives even a static TempDir, whose
// destructor still calls Remove.
LiveTempDirs& Live() {
  static LiveTempDirs live;
  return live;
}

} // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qrn-test-XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  Live().Add(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  Live().Remove(path_);
}

// A setting counts only if the whole text parses as a number; it is raised to at least 1 and has
// no upper limit. Otherwise load per core decides, kept within 1 and 4: load 12 on 8 cores gives
// 1.5.
double TimeScale() {
  if (const char* given = std::getenv("QRN_TEST_TIME_SCALE")) {
    char* end = nullptr;
    const double scale = std::strtod(given, &end);
    if (end != given && *end == '\0')
      return std::max(1.0, scale);
  }
  double load = 0;
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (::getloadavg(&load, 1) != 1 || cores <= 0)
    return 1.0;
  return std::clamp(load / static_cast<double>(cores), 1.0, 4.0);
}

std::chrono::steady_clock::duration Scaled(std::chrono::steady_clock::duration idle) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle * TimeScale());
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket never listens; it only keeps the number taken. A throwing constructor skips the
// destructor, hence the explicit close.
HeldPort::HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0)
    throw std::runtime_error("socket failed");
  const int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot hold a loopback port");
  }
  port_ = ntohs(a.sin_port);
}

HeldPort::~HeldPort() {
  ::close(fd_);
}

void Utf8Locale::SetUp() {
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    throw std::runtime_error("cannot write " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("short write on " + path);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  // For an empty file this sets failbit on s, yet str() still returns the correct empty string.
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat s {};
  // lstat does not follow links, so a dangling symbolic link exists here.
  return ::lstat(path.c_str(), &s) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat s {};
  // The failure value has bits outside 07777, so it can't equal a real mode.
  return ::lstat(path.c_str(), &s) == 0 ? (s.st_mode & 07777) : static_cast<mode_t>(-1);
}

std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(directory.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..")
        names.push_back(name);
    }
    ::closedir(d);
  }
  // readdir promises no order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

std::string PatternBytes(std::size_t n, uint32_t seed) {
  // The standard fixes this generator's sequence, so equal seeds give equal bytes and a shorter
  // result is a prefix of a longer one.
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes)
    c = static_cast<char>(generator());
  return bytes;
}

std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
      out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::string TrimmedCommandOutput(const std::string& command) {
  std::string out = CommandOutput(command);
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

std::size_t OpenDescriptors() {
  // Includes the descriptor opendir holds while listing, so compare two counts rather than reading
  // one alone.
  return Entries("/proc/self/fd").size();
}

FifoRescue::FifoRescue(std::string path, int seconds) : path_(std::move(path)) {
  thread_ = std::thread([this, seconds] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stop_; }))
      return;
    // The wait is both the 50 ms pause and the stop check. Attempts go on after a success, so a
    // later blocked reader is released too.
    while (!stopped_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; })) {
      // Without a reader this fails with ENXIO; with one waiting it lets that reader's open return.
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        rescued_ = true;
        ::close(fd);
      }
    }
  });
}

FifoRescue::~FifoRescue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so the thread can't miss it between testing the flag and going to sleep.
    stop_ = true;
  }
  stopped_.notify_all();
  thread_.join();
}

int RunInChild(const std::initializer_list<std::string>& env, int (*fn)(void*), void* arg) {
  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    for (const std::string& e : env) {
      auto eq = e.find('=');
      // "A=b=c" sets A to "b=c"; a name without "=" is set to empty, not unset.
      setenv(e.substr(0, eq).c_str(), eq == std::string::npos ? "" : e.substr(eq + 1).c_str(), 1);
    }
    int rc = 1;
    try {
      rc = fn(arg);
    } catch (...) {
      rc = 125;
    }
    // Skips static destructors and exit handlers inherited from the parent.
    _exit(rc);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  // Exit statuses end at 255, so signals stay distinct: SIGKILL (9) gives 265.
  return 256 + WTERMSIG(status);
}

} // namespace TestSupport
