// Random bytes from one client over loopback into the server loop, pumped pass by pass on this thread: heads,
// pipelined requests, bodies for an endpoint that reads them, files of the document root and every error
// answer, through the loop's kept readiness set and through a set filled again each pass. Nothing may escape
// a pass, and once the client has gone every connection of the server must be
// released within a bounded number of passes. No line the server logs (nor any access-log line) may hold a
// control byte.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "core/StreamReaders.h"
#include "httpserver/HTTPPlugInInterface.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "net/HTTPResponseReceiver.h"
#include "net/SocketAddress.h"

namespace {

using FuzzSupport::Check;

// Silent unless FUZZ_VERBOSE is set (to look at one input); every line is checked.
class QuietLogger : public HTTPServerLogger {
public:
  void Critical(const UStringRef<UTF8>& line) override { Print("critical", line); }
  void Debug(const UStringRef<UTF8>& line) override { Print("debug", line); }
  void AuditSSL(const UStringRef<UTF8>& line) override { Print("audit-ssl", line); }

private:
  static void Print(const char* level, const UStringRef<UTF8>& line) {
    FuzzSupport::CheckLogLine(line.begin(), line.SizeInBytes());
    static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
    if (verbose)
      std::fprintf(stderr, "%s: %.*s\n", level, static_cast<int>(line.SizeInBytes()),
                   reinterpret_cast<const char*>(line.begin()));
  }
};

// Reads the body it was sent, then answers; on the loop's own thread, so each input stays on one thread.
class EchoLength : public HTTPPlugIn {
public:
  EchoLength() : HTTPPlugIn(U8("p"), InServerThread) {}
  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override {
    interface->SetPluginTimeout(TimeInterval(20000));
    CountingReceiver counter;
    try {
      ReadReader(*interface, counter);
    } catch (const HTTPPlugInTimeoutException&) {
    }
    StartReceiveAndEnd(interface->response, PlainTextHTTPResponse(U8("read")));
  }

private:
  class CountingReceiver : public DataReceiver {
  public:
    void Start() override {}
    void Receive(ConstData data) override { count += data.Length(); }
    void ReceiveEnd() override {}
    using DataReceiver::Receive;
    uint64_t count = 0;
  };
};

struct Fixture {
  Fixture() {
    ::signal(SIGPIPE, SIG_IGN);
    HTTPServerLogger::Install(&logger);
    root = FuzzSupport::ScratchDirectory("serverloopfuzz.");
    const std::string file = root + "/f";
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("file body", f);
    std::fclose(f);
    configuration.SetDefaults();
    configuration.ServerRootPath = FileLocation(EncodingCast<UStringRef<UTF8>>(root));
    logs = root + "/logs";
    ::mkdir(logs.c_str(), 0700);
    configuration.HttpLogDirectoryPath = FileLocation(EncodingCast<UStringRef<UTF8>>(logs));
    configuration.MaxRequestLineLength = 300;
    configuration.UseKeepAlive = true;
    configuration.ServeFiles = true;
    HTTPHeaders::m_headersTotalSizeLimit = 8192;
    registry.Register(std::make_unique<EchoLength>());
    ServerSocketSettings settings;
    settings.PortNumber = 0;
    sockets.push_back(new ServerSocket(TryUTextToIPAddress(U8("127.0.0.1")), settings));
    UnifiedSockAddr a{};
    socklen_t length = sizeof a;
    ::getsockname(sockets.back().Descriptor(), &a.sa, &length);
    port = ntohs(a.in4.sin_port);
    server = std::make_unique<HTTPServer>(configuration, registry, stop, &sockets);
  }

  // As Run does (its kept set), or through a set filled again for the pass.
  void Pass(bool kept) {
    SocketSet fresh;
    SocketSet& set = kept ? server->LoopSet() : fresh;
    set.Clear();
    server->AddSocketsForSelect(set);
    set.Select(TimeInterval(1000));
    server->PumpSockets(set);
  }

  // Checks what the access log took since the last call, then empties it.
  void CheckAccessLog() {
    DIR* directory = ::opendir(logs.c_str());
    Check(directory != nullptr);
    while (const dirent* entry = ::readdir(directory)) {
      if (entry->d_name[0] == '.')
        continue;
      const std::string file = logs + "/" + entry->d_name;
      const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      Check(fd >= 0);
      unsigned char buffer[65536];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        for (ssize_t i = 0; i < n; ++i)
          Check(buffer[i] == '\n' || (buffer[i] >= 0x20 && buffer[i] != 0x7F));
      Check(::ftruncate(fd, 0) == 0);
      ::close(fd);
    }
    ::closedir(directory);
  }

  QuietLogger logger;
  std::string root;
  std::string logs;
  HTTPServerConfiguration configuration;
  HTTPPlugInRegistry registry;
  EventMaster stop;
  boost::ptr_vector<ServerSocket> sockets;
  std::unique_ptr<HTTPServer> server;
  uint16_t port = 0;
};

// Reads what has come, without waiting; false once the server has closed.
bool Drain(int fd) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0)
      continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;
  if (size > 16384)
    return 0;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(client >= 0);
  // Each input from another loopback address: the server's side of a closed connection waits in TIME_WAIT,
  // and thousands of inputs a second from one address would use up its local ports.
  static uint32_t next = 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (++next & 0xFFFFu));
  Check(::bind(client, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(fixture->port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  // Every other input through the loop's own kept set.
  const bool kept = (next & 1) != 0;
  // libFuzzer's alarm for slow inputs may interrupt the connect, which then goes on by itself.
  while (::connect(client, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EISCONN) {
    if (errno != EINTR && errno != EALREADY) {
      std::perror("connect");
      std::abort();
    }
    pollfd p{client, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  std::size_t sent = 0;
  bool open = true;
  for (int pass = 0; pass < 400 && open; ++pass) {
    if (sent < size) {
      const ssize_t n = ::send(client, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0)
        sent += static_cast<std::size_t>(n);
      if (sent == size)
        ::shutdown(client, SHUT_WR);
    } else if (size == 0 && pass == 0) {
      ::shutdown(client, SHUT_WR);
    }
    fixture->Pass(kept);
    open = Drain(client);
  }
  // A reset leaves no TIME_WAIT behind on the client's side.
  const linger reset{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(client);
  // The client has gone: the server lets go of everything it held for it.
  int passes = 0;
  while (fixture->server->TotalConnectionCount() != 0 || !fixture->server->Pool().IsEmpty()) {
    if (++passes == 2000)
      std::fprintf(stderr, "reading %zu, handed over %zu, writing %zu\n",
                   fixture->server->ReadingConnectionCount(), fixture->server->HandedOverCount(),
                   fixture->server->Pool().ConnectionCount());
    Check(passes < 2000);
    fixture->Pass(kept);
  }
  fixture->CheckAccessLog();
  return 0;
}
