#include "net/ServerSockets.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>

#include "core/TextView.h"
#include "net/ServerLog.h"
#include "net/SocketAddress.h"
#include "text/Exceptions.h"
#include "text/StringUtilities.h"

namespace {

using TextView::Ref;

std::string Text(const UStringRef<UTF8>& text) {
  return std::string(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
}

std::string AddressText(const IPAddressUnified& address) {
  return IPAddressToText(address).CString();
}

bool IsLinkLocalWithoutZone(const IPAddressUnified& address) {
  const ConstData bytes = address.AddressBytes();
  return address.isIPV6() && bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80 && address.Zone().IsEmpty();
}

// The first letters of the HTTP method names: such a first byte keeps a mixed-mode connection plain.
bool StartsMethodName(unsigned char b) {
  switch (b) {
  case 'C':
  case 'D':
  case 'G':
  case 'H':
  case 'O':
  case 'P':
  case 'T':
    return true;
  default:
    return false;
  }
}

bool PeerIsGone(int errorNumber) noexcept {
  return errorNumber == ENOTCONN || errorNumber == ECONNRESET || errorNumber == EPIPE;
}

// Must run inside a handler.
void LogShutdownError() noexcept {
  try {
    const AutoUString<UTF8> message = MakeDiagnosticMessage();
    ServerLog::Debug(Ref("Socket shutdown error: " + Text(message.Ref())));
  } catch (...) {
  }
}

bool OpenSockets(const ServerSocketSettings& settings, boost::ptr_vector<ServerSocket>* sockets) {
  for (const IPAddressUnified& address : BindAddresses(settings)) {
    const std::string text = AddressText(address);
    ServerLog::Debug(Ref("Opening socket with IP address: " + text));
    try {
      sockets->push_back(new ServerSocket(address, settings));
    } catch (...) {
      const AutoUString<UTF8> message = MakeDiagnosticMessage();
      ServerLog::Critical(Ref("Can't listen on address [" + text + "]: " + Text(message.Ref())));
    }
  }
  return !sockets->empty();
}

} // namespace

ConnectedSocket::ConnectedSocket(AutoSOCKET& socket, ssl_ctx_st* context,
                                 const IPAddressUnified& clientAddress, bool allowMixedMode) noexcept
    : socket_(socket), context_(context), clientAddress_(clientAddress), mixedMode_(allowMixedMode) {}

ConnectedSocket::~ConnectedSocket() {
  Reset();
}

void ConnectedSocket::Initialize() {
  if (mixedMode_ && context_ != nullptr) {
    unsigned char first = 0;
    Buffer one(&first, &first + 1);
    if (Sockets::recv(socket_, one, MSG_PEEK) == 0)
      throw SocketClosedError();
    if (StartsMethodName(first)) {
      initialized_ = true;
      return;
    }
  }
  if (context_ != nullptr) {
    AutoSSL session = CreateSSL(context_);
    SSLSetFD(session, socket_);
    // A record's header and body in one read of the socket rather than two, and the records that came
    // together in the same read.
    SSL_set_read_ahead(session, 1);
    session_ = session;
    SSLAccept(session_);
  }
  initialized_ = true;
}

uint32_t ConnectedSocket::Read(Buffer& buffer) {
  if (buffer.IsFull())
    return 0;
  if (!initialized_)
    Initialize();
  if (session_.Get() != nullptr) {
    const uint32_t count = SSLRead(session_, buffer);
    recordIncomplete_ = count == 0;
    return count;
  }
  const uint32_t count = Sockets::recv(socket_, buffer, 0);
  if (count == 0)
    throw SocketClosedError();
  return count;
}

bool ConnectedSocket::ReadIfReady(Buffer& buffer, uint32_t& count) {
  count = 0;
  if (!initialized_ || session_.Get() != nullptr || buffer.IsFull())
    return false;
  ssize_t n;
  do
    n = ::recv(socket_.Get(), buffer.Next(), buffer.FreeLength(), MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return false;
    ThrowLastSocketError();
  }
  if (n == 0)
    throw SocketClosedError();
  count = static_cast<uint32_t>(n);
  buffer.Advance(count);
  return true;
}

uint32_t ConnectedSocket::Peek(Buffer& buffer) {
  if (buffer.IsFull())
    return 0;
  if (session_.Get() != nullptr) {
    const uint32_t count = SSLPeek(session_, buffer);
    recordIncomplete_ = count == 0;
    return count;
  }
  return Sockets::recv(socket_, buffer, MSG_PEEK);
}

uint32_t ConnectedSocket::Write(ConstBuffer& buffer) {
  if (buffer.IsEmpty())
    return 0;
  if (session_.Get() != nullptr) {
    // A write may read records too (a handshake message of the peer's).
    recordIncomplete_ = false;
    return SSLWrite(session_, buffer);
  }
  return Sockets::send(socket_, buffer, 0);
}

bool ConnectedSocket::WriteWithin(ConstData bytes, TimeInterval limit) noexcept {
  using Clock = std::chrono::steady_clock;
  if (socket_.Get() == -1)
    return false;
  const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(limit.Microseconds());
  ConstBuffer rest(bytes);
  recordIncomplete_ = false;
  while (!rest.IsEmpty()) {
    short wanted = POLLOUT;
    if (session_.Get() != nullptr) {
      ERR_clear_error();
      // Without partial writes a record goes whole or not at all; after WANT_* the same bytes are offered
      // again, as the session requires.
      const int result = SSL_write(session_, rest.Next(), static_cast<int>(rest.RemainingLength()));
      if (result > 0) {
        rest.Advance(static_cast<uint32_t>(result));
        continue;
      }
      const int error = SSL_get_error(session_, result);
      ERR_clear_error();
      if (error == SSL_ERROR_WANT_READ)
        wanted = POLLIN;
      else if (error != SSL_ERROR_WANT_WRITE)
        return false;
    } else {
      const ssize_t sent = ::send(socket_.Get(), rest.Next(), rest.RemainingLength(), MSG_NOSIGNAL);
      if (sent > 0) {
        rest.Advance(static_cast<uint32_t>(sent));
        continue;
      }
      if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return false;
    pollfd record{socket_.Get(), wanted, 0};
    const int wait = static_cast<int>(std::min<decltype(left)>(left, std::numeric_limits<int>::max()));
    if (::poll(&record, 1, wait) == -1 && errno != EINTR)
      return false;
    if ((record.revents & (POLLERR | POLLNVAL)) != 0)
      return false;
  }
  return true;
}

bool ConnectedSocket::IsSSLPending() const noexcept {
  if (session_.Get() == nullptr)
    return false;
  return SSL_pending(session_) > 0 || (!recordIncomplete_ && SSL_has_pending(session_) == 1);
}

AutoX509 ConnectedSocket::GetClientCertificate() const {
  if (session_.Get() == nullptr)
    return AutoX509();
  return AutoX509(SSL_get1_peer_certificate(session_));
}

STACK_OF(X509) * ConnectedSocket::GetClientCertificateChain() const noexcept {
  return session_.Get() == nullptr ? nullptr : SSL_get_peer_cert_chain(session_);
}

void ConnectedSocket::Reset() noexcept {
  AutoSOCKET socket(socket_);
  AutoSSL session(session_);
  initialized_ = false;
  recordIncomplete_ = false;
  try {
    if (session.Get() != nullptr)
      (void)SSL_shutdown(session);
    if (socket.Get() != -1)
      Sockets::shutdown(socket, Sockets::ShutdownSend);
  } catch (const SocketError& e) {
    // A peer that has already gone (reset, or never finished connecting) leaves nothing to shut down.
    if (!PeerIsGone(e.ErrorNumber()))
      LogShutdownError();
  } catch (...) {
    LogShutdownError();
  }
}

ServerSocket::ServerSocket(const IPAddressUnified& bindAddress, const ServerSocketSettings& settings)
    : settings_(settings) {
  const bool combined = SocketHelpers::IsCombinedIPV6AndIPV4Stack();
  const SocketIPAddressNode node(bindAddress, static_cast<uint16_t>(settings.PortNumber), combined);
  AutoSOCKET s = Sockets::socket(node.Family(), SOCK_STREAM, IPPROTO_TCP);
  if (node.Family() == AF_INET6 && combined) {
    // Any-address or an IPv4 address carried mapped: serve both families on the one socket.
    const bool both = bindAddress.isAnyAddress() || !bindAddress.isIPV6() || bindAddress.isIPv4Mapped();
    Sockets::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, both ? 0 : 1);
  }
  Sockets::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, 1);
  Sockets::SetNonBlocking(s);
  Sockets::bind(s, &node.Address().sa, node.Length());
  Sockets::listen(s, SOMAXCONN);
  socket_ = s;
}

ConnectedSocket ServerSocket::Accept(ssl_ctx_st* context) {
  UnifiedSockAddr peer{};
  socklen_t length = sizeof peer;
  AutoSOCKET accepted = Sockets::accept(socket_, &peer.sa, &length);
  Sockets::SetNonBlocking(accepted);
  IPAddressUnified client(peer);
  client.unmapToIPV4();
  return ConnectedSocket(accepted, context, client, settings_.AllowSSLMixedMode);
}

std::vector<IPAddressUnified> BindAddresses(const ServerSocketSettings& settings) {
  std::vector<IPAddressUnified> addresses;
  if (settings.BindAddressList.IsEmpty()) {
    addresses.push_back(SocketHelpers::IsCombinedIPV6AndIPV4Stack() ? IPAddressUnified(0, 0, 0, 0, 0, 0, 0, 0)
                                                                    : IPAddressUnified(0, 0, 0, 0));
    return addresses;
  }
  for (const UStringRef<UTF8>& item : Split(settings.BindAddressList.Ref(), U8(";"), true, true)) {
    const IPAddressUnified address = TryUTextToIPAddress(item);
    if (!address.isValid()) {
      ServerLog::Critical(Ref("Illegal binding-address specification: " + Text(item)));
      continue;
    }
    const std::string text = AddressText(address);
    if (IsLinkLocalWithoutZone(address)) {
      ServerLog::Critical(Ref("Illegal binding-address specification: " + text +
                              " is a link-local IPV6 address and thus requires a zone index."));
      continue;
    }
    bool duplicate = false;
    for (const IPAddressUnified& taken : addresses)
      duplicate = duplicate || taken == address;
    if (duplicate) {
      ServerLog::Critical(Ref("Ignoring duplicate address: " + text));
      continue;
    }
    addresses.push_back(address);
  }
  return addresses;
}

bool TryBindWithRetry(const ServerSocketSettings& settings, const UnixPlatform::Event& stop,
                      boost::ptr_vector<ServerSocket>* sockets) {
  for (;;) {
    if (OpenSockets(settings, sockets))
      return true;
    ServerLog::Critical(Ref("Unable to start http server: socket may already be in use on port " +
                            std::to_string(settings.PortNumber) + ",  next retry in 30 seconds"));
    if (UnixPlatform::WaitForSingleEvent(stop, TimeInterval(30 * TimeInterval::Second().Microseconds())))
      return false;
  }
}
