#pragma once

// What the fuzz targets share: a check that aborts (so libFuzzer keeps the input) naming the line that
// failed, a server logger that drops every line (and one that checks each), input handed over in pieces
// (pushed or read), a scratch file and directory, the crypto set-up (QRN_FUZZ_CRYPTO_DIR names the
// directory of libQRNcrypto.so; default build/cryptolib), and what a target needs around an endpoint: a
// parent port that refuses, a writer that keeps the answer, and checks of the answer's head.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/Streams.h"
#include "core/TextView.h"
#include "crypto/OpenSSLInitialization.h"
#include "httpserver/ClientWriter.h"
#include "httpserver/HTTPServerLogger.h"
#include "platform/FileLocation.h"

namespace FuzzSupport {

inline void Check(bool condition, int line = __builtin_LINE()) {
  if (!condition) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
  }
}

class QuietLogger : public HTTPServerLogger {
public:
  void Critical(const UStringRef<UTF8>&) override {}
  void Debug(const UStringRef<UTF8>&) override {}
  void AuditSSL(const UStringRef<UTF8>&) override {}
};

// A log line holds no control byte: a client's bytes must never reach a log raw (terminal escapes, NUL, a
// forged line break).
inline void CheckLogLine(const unsigned char* line, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    Check(line[i] >= 0x20 && line[i] != 0x7F);
}

// Silent, and checks every line it is given.
class CleanLineLogger : public HTTPServerLogger {
public:
  void Critical(const UStringRef<UTF8>& line) override { CheckLogLine(line.begin(), line.SizeInBytes()); }
  void Debug(const UStringRef<UTF8>& line) override { CheckLogLine(line.begin(), line.SizeInBytes()); }
  void AuditSSL(const UStringRef<UTF8>& line) override { CheckLogLine(line.begin(), line.SizeInBytes()); }
};

// Piece sizes from 0 to most, as the seed goes, for a target that hands its input over in pieces.
struct Pieces {
  explicit Pieces(uint32_t seed) : state(seed | 1u) {}
  uint32_t Next(uint32_t most) {
    state = state * 1103515245u + 12345u;
    return most == 0 ? 0 : (state >> 8) % (most + 1);
  }
  uint32_t state;
};

// A reader that hands its bytes out 1 to 9 at a time as the seed goes; Next gives the same sequence's
// further numbers, for a target that picks its buffer sizes from it.
class PieceReader : public DataReader {
public:
  PieceReader(ConstData data, uint32_t seed) : data_(data), seed_(seed) {}
  void Reset() override { at_ = 0; }
  bool Finished() const override { return at_ >= data_.Length(); }
  DataReader& operator>>(Buffer& b) override {
    const uint32_t n = std::min({1 + Next() % 9, b.FreeLength(), data_.Length() - at_});
    b << ConstData(data_.Start() + at_, n);
    at_ += n;
    return *this;
  }
  using DataReader::operator>>;
  uint32_t Next() {
    seed_ = seed_ * 1103515245u + 12345u;
    return seed_ >> 16;
  }
  uint32_t Taken() const { return at_; }

private:
  ConstData data_;
  uint32_t seed_;
  uint32_t at_ = 0;
};

// A listening socket on 127.0.0.1 with a port of its own, for a target that plays a client's peer. SIGPIPE is
// ignored, so that a peer that closes early ends a write with EPIPE instead of the process.
struct LoopbackListener {
  LoopbackListener() {
    ::signal(SIGPIPE, SIG_IGN);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    Check(::listen(fd, 16) == 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  int fd = -1;
  uint16_t port = 0;
};

// Hands the bytes to the receiver between its Start and ReceiveEnd: whole, or when cut in pieces of 1 to most
// bytes that the seed picks.
inline void FeedInPieces(DataReceiver& receiver, const uint8_t* data, std::size_t size, uint32_t seed,
                         bool cut, std::size_t most) {
  receiver.Start();
  for (std::size_t at = 0; at < size;) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t left = size - at;
    const std::size_t n = cut ? 1 + (seed >> 16) % (left < most ? left : most) : left;
    receiver.Receive(ConstData(data + at, static_cast<uint32_t>(n)));
    at += n;
  }
  receiver.ReceiveEnd();
}

// A file of the process's own in /tmp, named after the prefix of the first call and removed when the process
// ends, for a target that hands its input to a reader of files.
inline const FileLocation& ScratchFile(const char* prefix) {
  static const std::string path = [prefix] {
    std::string name = std::string("/tmp/") + prefix + "XXXXXX";
    const int fd = ::mkstemp(name.data());
    Check(fd >= 0);
    ::close(fd);
    return name;
  }();
  static const FileLocation location = [] {
    ::atexit([] { ::unlink(path.c_str()); });
    const auto* b = reinterpret_cast<const uint8_t*>(path.data());
    return FileLocation(UStringRef<UTF8>(b, b + path.size()));
  }();
  return location;
}

// A directory of the process's own, "<prefix>XXXXXX" below /tmp (below /dev/shm first where memory is asked
// for, so that flushed files need no disk), made at the first call and removed with what it holds when the
// process ends, for a target that works on files. Later calls return the same directory whatever they ask.
inline const std::string& ScratchDirectory(const char* prefix, bool inMemory = false) {
  static const std::string path = [prefix, inMemory] {
    for (const char* parent : {inMemory ? "/dev/shm/" : "/tmp/", "/tmp/"}) {
      std::string name = parent + std::string(prefix) + "XXXXXX";
      if (::mkdtemp(name.data()) != nullptr)
        return name;
    }
    Check(false);
    return std::string();
  }();
  static const bool removing = [] {
    ::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    });
    return true;
  }();
  (void)removing;
  return path;
}

// Loads the crypto library once per process.
inline void InitializeCrypto() {
  static const bool done = [] {
    const char* dir = std::getenv("QRN_FUZZ_CRYPTO_DIR");
    const std::string path = dir != nullptr ? dir : "build/cryptolib";
    const auto* b = reinterpret_cast<const uint8_t*>(path.data());
    const FileLocation directory(UStringRef<UTF8>(b, b + path.size()));
    InitializeOpenSSL(false, &directory);
    return true;
  }();
  (void)done;
}

// For a target whose input goes to the crypto library: sets the library up, then hands the input to fuzz,
// unless it is larger than 64 KiB (the library's readers are slow on such sizes and find nothing new there).
// Returns what LLVMFuzzerTestOneInput returns.
template <class Fuzz>
int OnCryptoInput(const uint8_t* data, std::size_t size, Fuzz&& fuzz) {
  InitializeCrypto();
  if (size <= 65536)
    fuzz(ConstData(data, static_cast<uint32_t>(size)));
  return 0;
}

inline FileLocation PathLocation(const std::string& path) {
  return FileLocation(TextView::Ref(path));
}

// Named log lines: dropped, or checked and dropped.
inline void DropNamedLine(const UStringRef<UTF8>&, const UStringRef<UTF8>&) noexcept {}
inline void CheckNamedLine(const UStringRef<UTF8>&, const UStringRef<UTF8>& line) noexcept {
  CheckLogLine(line.begin(), line.SizeInBytes());
}

// A port on 127.0.0.1, bound and never listening: a connect to it is refused at once, so that a parent
// named by it is asked nothing and never waited for.
inline uint16_t RefusingPort() {
  static const uint16_t port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }();
  return port;
}

// Keeps an endpoint's answer as written.
class AnswerCapture : public ClientWriter {
public:
  bool WriteClient(const UStringRef<UTF8>& text) override {
    bytes.append(TextView::StdView(text));
    return true;
  }
  std::string bytes;
};

// The value of the header line name (exact) in head, or "" when absent.
inline std::string HeaderField(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos)
    return "";
  const std::size_t from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

inline bool EqualFold(const std::string& a, const char* b) {
  const std::string bs(b);
  if (a.size() != bs.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(bs[i])))
      return false;
  return true;
}

// One whole answer: a status line, header lines, a blank line and exactly Content-Length body bytes.
inline void CheckWholeAnswer(const std::string& answer) {
  Check(answer.rfind("HTTP/1.1 ", 0) == 0);
  const std::size_t head = answer.find("\r\n\r\n");
  Check(head != std::string::npos);
  std::string length;
  int lengths = 0;
  for (std::size_t at = answer.find("\r\n") + 2; at < head + 2;) {
    const std::size_t end = answer.find("\r\n", at);
    const std::string line = answer.substr(at, end - at);
    const std::size_t colon = line.find(':');
    Check(colon != std::string::npos);
    if (EqualFold(line.substr(0, colon), "Content-Length")) {
      length = line.substr(colon + 1);
      while (!length.empty() && length.front() == ' ')
        length.erase(0, 1);
      ++lengths;
    }
    at = end + 2;
  }
  Check(lengths == 1);
  Check(length == std::to_string(answer.size() - head - 4));
}

} // namespace FuzzSupport
