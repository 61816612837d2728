/*
 * Keeps one socket behind an atomic descriptor, where -1 means closed, and replaces it when a
 * different address family is needed. Opening and shutting down happen under the lock, while sends
 * and connects only load the descriptor. DoSendTo never opens a socket itself, so
 * ReopenSocketWithNewFamily or ConnectSocket comes first unless it was created at construction.
 * The builder collects the constructor's arguments and opens nothing until Finish.
 */
#include "net/SocketUnified.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

SocketUnified::SocketUnified(int family, TimeInterval timeout, int type, int protocol, bool useCombinedStack,
                             bool createNow, SocketCloseBehavior closeBehavior,
                             const SocketIPAddressNode& peer)
    : family_(family), timeout_(timeout), type_(type), protocol_(protocol),
      useCombinedStack_(useCombinedStack), peer_(peer), lastError_(EBADF), closeBehavior_(closeBehavior) {
  // A failed open does not throw; the object then exists without a socket, and IsOpen and
  // LastError tell the caller.
  if (createNow) {
    AccessLocker locker(lock_);
    CreateSocketInternal();
  }
}

SocketUnified::~SocketUnified() {
  ShutdownSocket(closeBehavior_, false);
}

// The caller holds lock_. The family is worked out here by the same rule as in createASocketForMe,
// so that family_ records what was really opened: AF_INET asked for on a combined stack is stored
// as AF_INET6.
void SocketUnified::CreateSocketInternal() {
  ShutdownWithoutLock();
  const bool combined = useCombinedStack_ && SocketHelpers::IsCombinedIPV6AndIPV4Stack();
  const int family = combined ? AF_INET6 : family_;
  const int s = SocketHelpers::createASocketForMe(family, timeout_, type_, protocol_, useCombinedStack_);
  if (s == -1) {
    lastError_ = errno;
    return;
  }
  descriptor_ = s;
  family_ = family;
  onCombinedStack_ = combined;
  lastError_ = 0;
}

void SocketUnified::ShutdownWithoutLock() {
  lastError_ = EBADF;
  // The exchange hands the descriptor to exactly one caller, so it is closed once, and later sends
  // see -1. With nothing open, LastError stays EBADF.
  const int s = descriptor_.exchange(-1);
  connected_ = false;
  if (s == -1)
    return;
  (void)::shutdown(s, SHUT_RDWR);
  lastError_ = ::close(s) == 0 ? 0 : errno;
}

void SocketUnified::ShutdownSocket(SocketCloseBehavior, bool forGood) {
  AccessLocker locker(lock_);
  ShutdownWithoutLock();
  // Once set, the flag stays: a later call with forGood false does not clear it.
  if (!shutDownForGood_)
    shutDownForGood_ = forGood;
}

bool SocketUnified::ReopenSocketWithNewFamily(int family) {
  AccessLocker locker(lock_);
  if (shutDownForGood_)
    return false;
  // A combined socket reaches both families, so a request for AF_INET keeps the open AF_INET6 one.
  if (IsOpen() && (family == family_ || onCombinedStack_))
    return true;
  ShutdownWithoutLock();
  family_ = family;
  CreateSocketInternal();
  return IsOpen();
}

// When no socket can be opened, LastError holds the reason from the creation, or EBADF after a
// shutdown for good. A socket that is already open is used whatever the node's family.
bool SocketUnified::ConnectSocket(const SocketIPAddressNode& node) {
  lastError_ = EBADF;
  if (!IsOpen() && !ReopenSocketWithNewFamily(node.Family()))
    return false;
  peer_ = node;
  const int s = Descriptor();
  connected_ = ::connect(s, &node.Address().sa, node.Length()) == 0;
  lastError_ = connected_ ? 0 : errno;
  if (!connected_) {
    AccessLocker locker(lock_);
    int expected = s;
    // A shutdown on another thread may have taken and closed the descriptor during the connect;
    // closing happens only if it is still ours, so the number is not closed twice.
    if (descriptor_.compare_exchange_strong(expected, -1))
      ::close(s);
  }
  return connected_;
}

// A stream socket may accept fewer bytes than length; the rest is left to the caller.
ssize_t SocketUnified::DoSendTo(const void* bytes, size_t length, int flags,
                                const SocketIPAddressNode& node) {
  lastError_ = EBADF;
  const int s = Descriptor();
  if (s == -1)
    return -1;
  // No SIGPIPE from a stream socket whose peer has gone: the error comes back as EPIPE.
  const ssize_t sent = ::sendto(s, bytes, length, flags | MSG_NOSIGNAL, &node.Address().sa, node.Length());
  lastError_ = sent == -1 ? errno : 0;
  return sent;
}

void SocketUnified::SetSocketIPAddress(const SocketIPAddressNode& node) {
  peer_ = node;
}

bool SocketUnified::SetBroadcast(bool on) {
  lastError_ = EBADF;
  const int s = Descriptor();
  if (s == -1)
    return false;
  const int value = on ? 1 : 0;
  const bool ok = ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) == 0;
  lastError_ = ok ? 0 : errno;
  // The flag follows only a successful call, so a refusal leaves the previous value.
  if (ok)
    broadcast_ = on;
  return ok;
}

SocketBuilder& SocketBuilder::IPv4() noexcept {
  family_ = AF_INET;
  return *this;
}
SocketBuilder& SocketBuilder::IPv6() noexcept {
  family_ = AF_INET6;
  return *this;
}
SocketBuilder& SocketBuilder::Timeout(TimeInterval timeout) noexcept {
  timeout_ = timeout;
  return *this;
}
SocketBuilder& SocketBuilder::Stream() noexcept {
  type_ = SOCK_STREAM;
  protocol_ = IPPROTO_TCP;
  return *this;
}
// Type and protocol change together; protocol 0 lets the system choose the one for datagrams, and
// keeping TCP here would make the creation fail.
SocketBuilder& SocketBuilder::Datagram() noexcept {
  type_ = SOCK_DGRAM;
  protocol_ = 0;
  return *this;
}
SocketBuilder& SocketBuilder::UseCombinedStack(bool use) noexcept {
  useCombinedStack_ = use;
  return *this;
}
SocketBuilder& SocketBuilder::Create() noexcept {
  createNow_ = true;
  return *this;
}
SocketBuilder& SocketBuilder::CloseBehavior(SocketUnified::SocketCloseBehavior behavior) noexcept {
  closeBehavior_ = behavior;
  return *this;
}

// The builder is left unchanged, so each call yields a separate socket object with the same
// settings.
std::unique_ptr<SocketUnified> SocketBuilder::Finish() const {
  return std::make_unique<SocketUnified>(family_, timeout_, type_, protocol_, useCombinedStack_, createNow_,
                                         closeBehavior_, node_);
}
