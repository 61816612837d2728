// Random bytes as a request head sent in random pieces over a socket pair to a reading connection: only the
// request errors and the header memory bound may escape, and a completed head leaves exactly the rest of the
// last read as its unread bytes. The first input byte seeds how the rest is cut.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "httpserver/ReadingHTTPConnection.h"
#include "net/Sockets.h"
#include "text/Exceptions.h"

namespace {

using FuzzSupport::Check;

using FuzzSupport::CleanLineLogger;

// Where the head ends by the line rules (LF and CR LF each end a line, a CR before anything else fails the
// head; the first empty line after the request line ends it), or npos.
std::size_t ReferenceHeadEnd(const std::string& in) {
  std::size_t i = 0, lineStart = 0, lines = 0;
  while (i < in.size()) {
    if (in[i] != '\r' && in[i] != '\n') {
      ++i;
      continue;
    }
    const bool empty = i == lineStart;
    std::size_t next = i + 1;
    if (in[i] == '\r') {
      if (next == in.size())
        return std::string::npos; // a CR waits for the byte after it
      if (in[next] != '\n')
        return std::string::npos; // a bare CR ends no head
      ++next;
    }
    if (empty && lines > 0)
      return next;
    ++lines;
    i = lineStart = next;
  }
  return std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  uint32_t seed = data[0];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  HTTPServerConfiguration configuration;
  configuration.MaxRequestLineLength = 300;
  configuration.ReadTimeOut = TimeInterval(60000000);
  HTTPHeaders::m_headersTotalSizeLimit = 8192;
  CleanLineLogger logger;

  int pair[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  AutoSOCKET ours(pair[0]);
  const int peer = pair[1];
  ReadingHTTPConnection c(ConnectedSocket(ours, nullptr, IPAddressUnified(), false), configuration, logger,
                          TimeMark::Now(), ConstData());
  std::size_t sent = 0;
  try {
    while (sent < input.size() && !c.IsComplete()) {
      seed = seed * 1103515245u + 12345u;
      std::size_t piece = 1 + (seed >> 8) % 1024;
      if (piece > input.size() - sent)
        piece = input.size() - sent;
      Check(::write(peer, input.data() + sent, piece) == static_cast<ssize_t>(piece));
      sent += piece;
      c.Read(TimeMark::Now());
    }
    if (c.HeadComplete()) {
      const std::size_t end = ReferenceHeadEnd(input);
      Check(end != std::string::npos && end <= sent);
      const ConstData unread = c.Parameters()->unread.Remaining();
      Check(unread.Length() == sent - end);
      Check(unread.IsEmpty() || std::memcmp(unread.Start(), input.data() + end, unread.Length()) == 0);
    }
  } catch (const HTTPRequestError& e) {
    Check(e.Status() == 400 || e.Status() == 414 || e.Status() == 501);
  } catch (const ExceptionPL& e) {
    const UStringRef<UTF8> m = e.uwhat();
    Check(std::string(reinterpret_cast<const char*>(m.begin()), m.SizeInUnits()) ==
          "The maximun allowed size for HTTP headers has been reached.");
  }
  ::close(peer);
  return 0;
}
