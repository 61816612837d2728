#include "support/PeerProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace TestSupport {

namespace {

// The first line the peer writes, without its end; "" when it closed its output first.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n != 1 || c == '\n')
      return line;
    line += c;
  }
}

bool ParsePort(const std::string& line, int& port) {
  const char* end = line.data() + line.size();
  const auto [at, error] = std::from_chars(line.data(), end, port);
  return error == std::errc() && at == end && port > 0 && port <= 65535;
}

} // namespace

PeerProcess::PeerProcess(const std::vector<std::string>& command, const std::string& what) {
  if (command.empty())
    throw std::invalid_argument("no peer command");
  // Built before the fork: the child of a threaded test only duplicates, closes and runs.
  std::vector<std::string> words = command;
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("fork");
  }
  if (pid_ == 0) {
    // dup2 clears close-on-exec on the copy, so only standard output survives the exec.
    ::dup2(out[1], 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  const std::string line = ReadLine(out[0]);
  ::close(out[0]);
  if (!ParsePort(line, port_)) {
    Stop();
    throw std::runtime_error(what + " did not start" + (line.empty() ? "" : ": \"" + line + "\""));
  }
}

void PeerProcess::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

std::string SupportFile(const std::string& name) {
  return std::string(QRN_TEST_SUPPORT_DIR) + "/" + name;
}

std::string SupportText(const std::string& name) {
  std::ifstream in(SupportFile(name), std::ios::binary);
  if (!in)
    throw std::runtime_error("no support file " + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace TestSupport
