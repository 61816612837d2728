// Random answers of a parent to the report forwarder's posts: each input is a few passes of one forwarder,
// a clock step before each (so that discard mode, the hour of 500 answers and the back-off all come into
// play), and for each pass the answer a loopback peer thread sends, as raw bytes or as a status line with
// chosen fields and a body. Whatever comes, the pass must end normally, a batch may leave only when the
// parent took it (or in discard mode), the back-off stays within its bounds and the debug copies within
// their ten names.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "reports/PostResultsFileLocations.h"
#include "reports/PostResultsForwardingSettings.h"
#include "reports/forward/PostResultsForwarder.h"

namespace {

using FuzzSupport::Check;

constexpr int64_t kSecond = 1000000;

FileLocation Loc(const std::string& path) {
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

class Locations : public PostResultsFileLocations {
public:
  explicit Locations(const std::string& root) : root_(root) {}
  FileLocation TemporaryDirectory() const override { return Loc(root_ + "/TemporaryDir"); }
  FileLocation NormalCollectionDirectory() const override { return Loc(root_); }
  FileLocation FastCollectionDirectory() const override { return Loc(root_ + "/Fast"); }
  FileLocation ForwardingDirectory() const override { return Loc(root_ + "/ForwardingBufferDir"); }
  FileLocation DebugDirectory() const override { return Loc(root_ + "/Debug"); }
  NullOr<FileLocation> NormalInputCarbonCopyDirectory() const override { return {}; }
  NullOr<FileLocation> FastInputCarbonCopyDirectory() const override { return {}; }
  NullOr<FileLocation> NormalRawCarbonCopyDirectory() const override { return {}; }
  NullOr<FileLocation> FastRawCarbonCopyDirectory() const override { return {}; }
  FileLocation NextNormalCollectionDirectoryFile() override { return Next(root_); }
  FileLocation NextFastCollectionDirectoryFile() override { return Next(root_ + "/Fast"); }
  FileLocation NextForwardingDirectoryFile() override { return Next(root_ + "/ForwardingBufferDir"); }
  NullOr<FileLocation> NextNormalRawCarbonDirectoryFile() override { return {}; }
  NullOr<FileLocation> NextFastRawCarbonDirectoryFile() override { return {}; }

private:
  FileLocation Next(const std::string& directory) {
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(++number_));
    return Loc(directory + "/" + name);
  }
  std::string root_;
  uint64_t number_ = 0;
};

class Settings : public PostResultsForwardingSettings {
public:
  TimeInterval ForwardingInterval() const override { return TimeInterval(3 * kSecond); }
  uint64_t ForwardingSizeLimit() const override { return 1048576; }
  uint64_t FastQuestionForwardingSizeLimit() const override { return 1048576; }
  CopiedUString<UTF8> ForwardingURL() const override {
    const auto* b = reinterpret_cast<const uint8_t*>(url.data());
    return CopiedUString<UTF8>(UStringRef<UTF8>(b, b + url.size()));
  }
  TimeInterval ForwardingTimeout() const override { return TimeInterval(600 * kSecond); }
  AutoX509 EncryptionRecipient() const override { return AutoX509(); }
  const EVP_CIPHER* EncryptionCipher() const override { return nullptr; }
  bool EncryptionRequired() const override { return false; }
  std::string url;
};

// Accepts one connection, reads the request head and the body it announces, answers and closes.
void Answer(int listener, const std::string& answer) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1)
    return;
  const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0)
    return;
  std::string request;
  char buffer[4096];
  std::size_t need = std::string::npos;
  while (need == std::string::npos || request.size() < need) {
    const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    request.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = request.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      const std::size_t at = request.find("Content-Length: ");
      need = end + 4 + (at != std::string::npos && at < end ? std::stoull(request.substr(at + 16)) : 0);
    }
  }
  for (std::size_t sent = 0; sent < answer.size();) {
    const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(c, SHUT_WR);
  while (::recv(c, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(c);
}

std::size_t Count(const std::string& directory) {
  std::error_code ignored;
  std::size_t n = 0;
  for (auto i = std::filesystem::directory_iterator(directory, ignored);
       i != std::filesystem::directory_iterator(); ++i)
    ++n;
  return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzSupport::LoopbackListener listener;
  static const std::string& root = []() -> const std::string& {
    FuzzSupport::InitializeCrypto();
    return FuzzSupport::ScratchDirectory("parentanswer", true);
  }();
  std::error_code ignored;
  std::filesystem::remove_all(root + "/r", ignored);
  const std::string base = root + "/r";
  for (const char* d : {"", "/TemporaryDir", "/ForwardingBufferDir"})
    std::filesystem::create_directories(base + d);

  FuzzedDataProvider input(data, size);
  Locations locations(base);
  Settings settings;
  settings.url =
      "http://127.0.0.1:" + std::to_string(listener.port) + "/cgi-bin/kventerprise/PostResults.exe";
  UnixPlatform::Event stop;
  MutexGuarded<bool> flag;
  HTTPRequester requester;
  int64_t now = 1700000000;
  PostResultsForwarder forwarder(locations, settings, stop, flag, requester,
                                 [&now] { return Instant::FromSeconds(now); });

  for (int pass = 0; pass < 4 && input.remaining_bytes() > 0; ++pass) {
    now += input.ConsumeIntegralInRange<int64_t>(0, 7200);
    std::ofstream(base + "/ForwardingBufferDir/report" + std::to_string(pass)) << "report " << pass;
    std::string answer;
    bool accepted = false;
    int status = 0;
    if (input.ConsumeBool()) {
      answer = input.ConsumeRandomLengthString(2048);
    } else {
      static const int statuses[] = {200, 200, 500, 503, 404, 302, 100, 999};
      status = statuses[input.ConsumeIntegralInRange<int>(0, 7)];
      std::string reason = input.ConsumeRandomLengthString(16);
      // A reason the client takes: printable text.
      for (char& c : reason)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
          c = ' ';
      answer = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
      const int fields = input.ConsumeIntegralInRange<int>(0, 3);
      bool first = true;
      for (int f = 0; f < fields; ++f) {
        const std::string value = input.ConsumeBool() ? "1" : input.ConsumeRandomLengthString(8);
        bool printable = true;
        for (const unsigned char c : value)
          printable = printable && c >= 0x20 && c < 0x7F;
        if (!printable)
          break;
        answer += "x-kelvar-itclient-status: " + value + "\r\n";
        // The client takes the blanks around a value off.
        const std::size_t from = value.find_first_not_of(' ');
        const std::size_t to = value.find_last_not_of(' ');
        if (first)
          accepted = status == 200 && from != std::string::npos && value.substr(from, to - from + 1) == "1";
        first = false;
      }
      const std::string body = input.ConsumeRandomLengthString(4096);
      answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    const std::size_t before = Count(base + "/ForwardingBufferDir");
    std::thread peer(Answer, listener.fd, answer);
    Check(forwarder.RunPass());
    peer.join();
    const std::size_t after = Count(base + "/ForwardingBufferDir");
    const RetryTimer& timer = forwarder.Timer();
    const Instant at = Instant::FromSeconds(now);
    // Never later than the longest back-off (or the interval after a success).
    Check(!(timer.NextTry() > at + TimeInterval(3600 * kSecond)));
    Check(forwarder.CountOf500Answers() <= 10);
    if (status != 0 && accepted) {
      Check(after == 0);
      Check(!*flag.Acquire());
    }
    if (status != 0 && !accepted && !forwarder.DiscardMode()) {
      Check(after == before);
      Check(*flag.Acquire());
    }
    if (!forwarder.DiscardMode())
      Check(after == 0 || after == before);
  }
  // One copy at most per pass.
  Check(Count(base + "/Debug") <= 4);
  return 0;
}
