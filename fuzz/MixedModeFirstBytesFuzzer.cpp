// Peer bytes at the start of a connection: the mixed-mode first-byte decision and the TLS handshake reads
// behind it. Whatever arrives, a read ends only in the socket layer's own exceptions or TLS failure classes.
// Crypto comes from QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "crypto/OpenSSLInitialization.h"
#include "net/ServerSockets.h"
#include "platform/NamedLogLine.h"

namespace {
AutoSSL_CTX& Context() {
  static AutoSSL_CTX context = [] {
    // As the daemon does: TLS writes to a gone peer must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    FuzzSupport::InitializeCrypto();
    return CreateSSLContext(false);
  }();
  return context;
}
void Quiet(const UStringRef<UTF8>&, const UStringRef<UTF8>&) noexcept {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (SetNamedLogLineWriter(&Quiet), true);
  (void)quiet;
  if (size < 1)
    return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
    return 0;
  // The first byte chooses mixed mode and whether the peer closes after sending.
  const bool mixed = (data[0] & 1) != 0;
  const bool close = (data[0] & 2) != 0;
  const size_t length = size - 1 > 60000 ? 60000 : size - 1;
  if (length > 0 && ::send(pair[1], data + 1, length, MSG_NOSIGNAL) < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
  }
  if (close)
    ::close(pair[1]);
  AutoSOCKET socket(pair[0]);
  ConnectedSocket connection(socket, Context(), IPAddressUnified(127, 0, 0, 1), mixed);
  unsigned char bytes[512];
  for (int i = 0; i < 4; ++i) {
    Buffer buffer(bytes, bytes + sizeof bytes);
    try {
      connection.Read(buffer);
    } catch (const SocketClosedError&) {
      break;
    } catch (const SocketError&) {
      break;
    } catch (const OpenSSLError&) {
      break;
    }
  }
  connection.Reset();
  if (!close)
    ::close(pair[1]);
  return 0;
}
