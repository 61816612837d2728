#pragma once

// The fixture of RelayProcessTest: the built QRNRelay program started in a private mount namespace over
// temporary directories, its log read back and its exit status collected. Kept apart so that the test file
// opens with its tests.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/Lines.h"
#include "crypto/CryptoLibraryLoader.h"
#include "support/LogTestSupport.h"
#include "support/PeerProcess.h"
#include "support/TestSupport.h"
#include "trust/MastheadTestSupport.h"

namespace RelayProcessTesting {

using Clock = std::chrono::steady_clock;

// What the command printed, without the last line break.
inline std::string Output(const std::string& command) {
  return TestSupport::TrimmedCommandOutput(command);
}

// The one launcher of the program over a private root, the end-to-end runner's too.
inline std::string Launcher() {
  return TestSupport::SupportFile("private-root.sh");
}

inline bool CanUsePrivateMounts() {
  return std::system(("sh " + Launcher() + " --check >/dev/null 2>&1").c_str()) == 0;
}

// The words that run a command in the network of the process (the program's own, when it has one).
inline std::vector<std::string> InNetworkOf(pid_t pid) {
  return {"nsenter", "--target", std::to_string(pid), "--net"};
}
// The same as the start of a shell command.
inline std::string InNetwork(pid_t pid) {
  std::string prefix;
  for (const std::string& word : InNetworkOf(pid))
    prefix += word + " ";
  return prefix;
}

// Moves the calling thread into the network of the process; false when it cannot.
inline bool JoinNetworkOf(pid_t pid) {
  const int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0)
    return false;
  const bool joined = ::setns(ns, CLONE_NEWNET) == 0;
  ::close(ns);
  return joined;
}

// What the command prints once it prints expected (retried while the program is not yet answering), or what
// it printed last when the deadline came first.
inline std::string OutputOnceItIs(const std::string& command, const std::string& expected) {
  const auto end = Clock::now() + TestSupport::Scaled(std::chrono::seconds(30));
  std::string output = Output(command);
  while (output != expected && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    output = Output(command);
  }
  return output;
}

using TestSupport::Join;
using TestSupport::LogTexts;

inline std::size_t Count(const std::vector<std::string>& texts, const std::string& text) {
  std::size_t n = 0;
  for (const auto& t : texts)
    n += t == text ? 1 : 0;
  return n;
}

// The index of the first text at or after from that starts with prefix; npos when none.
inline std::size_t Find(const std::vector<std::string>& texts, const std::string& prefix,
                        std::size_t from = 0) {
  for (std::size_t i = from; i < texts.size(); ++i)
    if (texts[i].rfind(prefix, 0) == 0)
      return i;
  return std::string::npos;
}

inline std::string ClientSetting(const std::string& application, const std::string& section,
                                 const std::string& name, const std::string& value) {
  return "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_" + application + "_" + section + "_" +
         name + "]\nvalue = " + value + "\n\n";
}

inline std::string Link(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return target;
}

const char* const kTestGatherURL = "http://root.example:52311/cgi-bin/kvgather/actionsite";

// The build's test deployment (the roots the program trusts) with an action-site owner under its registrar,
// made once per test program in a directory that lasts as long; a test issues what else it needs there.
struct ProgramDeployment {
  TestSupport::TempDir dir;
  TestSupport::MastheadFixtures make{dir.Path()};

  ProgramDeployment() {
    make.Issue("registrar", "owner", "/CN=Action Owner/O=Org/name=Server:root.example", "0x4567");
  }
  static ProgramDeployment& The() {
    static ProgramDeployment deployment;
    return deployment;
  }
};

// A deployment masthead signed by the test deployment's action-site owner; the header lines come after the
// gather URL and site name. Each text is signed once.
inline std::string TestDeploymentMasthead(const std::string& headerLines = "") {
  TestSupport::MastheadFixtures* make = &ProgramDeployment::The().make;
  static std::map<std::string, std::string> signedTexts;
  auto& text = signedTexts[headerLines];
  if (text.empty()) {
    const std::string content =
        TestSupport::MastheadFixtures::Content(std::string("x-vendik-site-gather-url: ") + kTestGatherURL +
                                                   "\r\nx-vendik-site-name: ActionSite\r\n" + headerLines,
                                               {{"Content-Type: text/plain\r\n", "The deployment."}});
    text = make->Sign(content, "owner", {"registrar"});
  }
  return text;
}

class RelayProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!CanUsePrivateMounts())
      GTEST_SKIP() << "needs a private mount namespace (unshare --mount, as root) to run QRNRelay";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const char* d : {"opt", "opt/QRNRelay", "opt/QRNRelay/store", "log", "tmp", "cwd"})
      ASSERT_EQ(::mkdir((root_ / d).c_str(), 0755), 0) << d;
    TestSupport::WriteFileBytes(root_ / "stdin", "");
    // A start needs a masthead that verifies.
    WriteMasthead("");
    storage_ =
        "[Software\\Kelvar\\Razedaredu Riraro\\GlobalOptions]\nStoragePath = /var/opt/QRNRelay/store\n\n";
    extra_ = ClientSetting("QRNRelay", "Log", "Verbose", "1");
    WriteConfiguration();
    environment_ = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                    "QRNClientActionMastheadPath=/var/opt/QRNRelay/ActionSite.avdm"};
    if (!HasFatalFailure())
      Prepare();
  }

  // What a fixture adds to every test's root and settings once the common ones are there (not when the test
  // is skipped).
  virtual void Prepare() {}

  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // A detached service that a failed test left behind.
    for (const auto& [pid, started] : WithMarker(MarkerPrefix())) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  static std::string MarkerPrefix() { return "marker-" + std::to_string(::getpid()) + "-"; }

  // A file of the program's document root, made with its first file.
  void WriteDocument(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(root_ / "opt/QRNRelay/wwwrootqrn");
    TestSupport::WriteFileBytes(root_ / ("opt/QRNRelay/wwwrootqrn/" + name), bytes);
  }

  // The deployment masthead at the location the program is given.
  void WriteMasthead(const std::string& headerLines) {
    TestSupport::WriteFileBytes(root_ / "opt/QRNRelay/ActionSite.avdm", TestDeploymentMasthead(headerLines));
  }

  void WriteConfiguration() {
    TestSupport::WriteFileBytes(root_ / "opt/QRNRelay/qrnrelay.config", storage_ + extra_);
  }

  std::string LogPath() const { return root_ / "log/QRNRelay.log"; }
  std::vector<std::string> Log() const { return LogTexts(LogPath()); }

  // Starts the program in its namespace with the arguments; standard input, output and error are files of
  // the test; the working directory is the test's "cwd". Returns the pid of the program (the launcher execs
  // into it).
  pid_t Start(const std::vector<std::string>& arguments, const std::string& tag) {
    std::vector<std::string> command = {QRN_RELAY_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return StartCommand(command, tag, false);
  }

  // The same for any command; ownGroup puts it in a process group of its own, as a shell does with the job
  // that Ctrl-C reaches.
  pid_t StartCommand(const std::vector<std::string>& command, const std::string& tag, bool ownGroup) {
    std::vector<std::string> argv = {"sh", Launcher()};
    // A network of its own: the program listens on its fixed port whatever else runs on this machine.
    if (privateNetwork_)
      argv.push_back("--net");
    // A host name of its own: the keys of stored secrets derive from it.
    if (!hostName_.empty()) {
      argv.push_back("--host");
      argv.push_back(hostName_);
    }
    argv.push_back(root_.Path());
    argv.insert(argv.end(), command.begin(), command.end());
    std::vector<std::string> env = environment_;
    const std::string out = root_ / (tag + ".out");
    const std::string err = root_ / (tag + ".err");
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (ownGroup)
        ::setpgid(0, 0);
      const int in = ::open((root_ / "stdin").c_str(), O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> a;
      for (auto& s : argv)
        a.push_back(s.data());
      a.push_back(nullptr);
      std::vector<char*> v;
      for (auto& s : env)
        v.push_back(s.data());
      v.push_back(nullptr);
      ::execvpe("sh", a.data(), v.data());
      ::_exit(127);
    }
    started_.push_back(pid);
    return pid;
  }

  std::string Errors(const std::string& tag) const {
    return TestSupport::ReadFileBytes(root_ / (tag + ".err"));
  }

  // The exit status, 256 + the signal for a killed process, -1 when it did not end in time.
  int WaitForEnd(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = Clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        std::erase(started_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 256 + WTERMSIG(status);
      }
      if (Clock::now() > end)
        return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Waits until the log holds count lines starting with prefix.
  bool WaitForLog(const std::string& prefix, std::size_t count = 1,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      std::size_t n = 0;
      const auto texts = Log();
      for (std::size_t at = Find(texts, prefix); at != std::string::npos; at = Find(texts, prefix, at + 1))
        ++n;
      if (n >= count)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // For failure messages: what the process is doing now.
  static std::string State(pid_t pid) {
    try {
      const std::string status = TestSupport::ReadFileBytes("/proc/" + std::to_string(pid) + "/status");
      const std::size_t at = status.find("State:");
      return "\nprocess " + std::to_string(pid) + ": " + status.substr(at, status.find('\n', at) - at);
    } catch (...) {
      return "\nprocess " + std::to_string(pid) + " is gone";
    }
  }

  bool Alive(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }

  // The processes of the program whose command line holds the marker argument, with their start times.
  static std::vector<std::pair<pid_t, unsigned long long>> WithMarker(const std::string& marker) {
    std::vector<std::pair<pid_t, unsigned long long>> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
      return found;
    while (dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0)
        continue;
      const std::string base = "/proc/" + std::to_string(pid);
      std::string cmdline, stat;
      try {
        cmdline = TestSupport::ReadFileBytes(base + "/cmdline");
        stat = TestSupport::ReadFileBytes(base + "/stat");
      } catch (...) {
        continue;
      }
      if (Link(base + "/exe") != QRN_RELAY_BINARY || cmdline.find(marker) == std::string::npos)
        continue;
      // Field 22, the start time, is the 20th after the closing parenthesis of the name.
      std::size_t at = stat.rfind(')') + 2;
      for (int field = 0; field < 19 && at != std::string::npos; ++field)
        at = stat.find(' ', at) + 1;
      found.emplace_back(pid, std::strtoull(stat.c_str() + at, nullptr, 10));
    }
    ::closedir(proc);
    return found;
  }

  // The service among them: the detaching stages fork it last, so it started last. Asked once the service
  // logs, when it certainly exists.
  static pid_t FindByMarker(const std::string& marker) {
    pid_t service = 0;
    unsigned long long latest = 0;
    for (const auto& [pid, started] : WithMarker(marker)) {
      if (service == 0 || started >= latest) {
        service = pid;
        latest = started;
      }
    }
    return service;
  }

  TestSupport::TempDir root_;
  bool privateNetwork_ = false;
  std::string hostName_; // empty: the machine's
  std::string storage_;
  std::string extra_;
  std::vector<std::string> environment_;
  std::vector<pid_t> started_;
};

const char* const kServing = "Using OpenSSL crypto library ";
// The server's first line once its sockets listen (debug logging is on): the port answers from then on.
const char* const kListening = "HTTPS server on port 52311 uses the following TLS ciphers: ";

} // namespace RelayProcessTesting
