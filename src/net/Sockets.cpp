#include "net/Sockets.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "core/StringPL.h"
#include "platform/ErrorString.h"

AutoSOCKET& AutoSOCKET::operator=(AutoSOCKET& other) noexcept {
  if (&other != this)
    Reset(other.Release());
  return *this;
}

AutoSOCKET::~AutoSOCKET() {
  DisposeSOCKET(descriptor_);
}

void AutoSOCKET::Reset(int descriptor) noexcept {
  const int previous = descriptor_;
  descriptor_ = descriptor;
  if (previous != descriptor)
    DisposeSOCKET(previous);
}

void AutoSOCKET::DisposeSOCKET(int descriptor) noexcept {
  if (descriptor == -1)
    return;
  try {
    Sockets::closesocket(descriptor);
  } catch (...) {
  }
}

namespace {
AutoUString<UTF8> SocketErrorText(int errorNumber) {
  static const UStringRef<UTF8> prefix = U8("Socket Error: ");
  AutoUString<UTF8> text = MakeUString(prefix);
  const AutoUString<UTF8> reason = MakeErrorString(static_cast<uint32_t>(errorNumber));
  text += reason.Ref();
  return text;
}
} // namespace

SocketError::SocketError(int errorNumber)
    : ExceptionPL(SocketErrorText(errorNumber).Ref()), errorNumber_(errorNumber) {}

int GetLastSocketError() noexcept {
  return errno;
}

void ThrowSocketError(int errorNumber) {
  switch (errorNumber) {
  case EINPROGRESS:
  case EINTR:
    throw SocketBusyError();
  case EADDRINUSE:
    throw SocketAddrInUse();
  case EMFILE:
    throw SocketFileLimit();
  default:
    throw SocketError(errorNumber);
  }
}

void ThrowLastSocketError() {
  ThrowSocketError(GetLastSocketError());
}

void ThrowLastSocketError(int result) {
  if (result == -1)
    ThrowLastSocketError();
}

namespace Sockets {

AutoSOCKET socket(int family, int type, int protocol) {
  const int s = ::socket(family, type, protocol);
  ThrowLastSocketError(s);
  AutoSOCKET owned(s);
  DisableInheritance(s);
  return owned;
}

void closesocket(int descriptor) {
  ThrowLastSocketError(::close(descriptor));
}

void setsockopt(int descriptor, int level, int name, const void* bytes, socklen_t length) {
  ThrowLastSocketError(::setsockopt(descriptor, level, name, bytes, length));
}

void setsockopt(int descriptor, int level, int name, int value) {
  setsockopt(descriptor, level, name, static_cast<const void*>(&value), socklen_t(sizeof value));
}

void connect(int descriptor, const sockaddr* address, socklen_t length) {
  ThrowLastSocketError(::connect(descriptor, address, length));
}

void bind(int descriptor, const sockaddr* address, socklen_t length) {
  ThrowLastSocketError(::bind(descriptor, address, length));
}

void listen(int descriptor, int backlog) {
  ThrowLastSocketError(::listen(descriptor, backlog));
}

AutoSOCKET accept(int descriptor, sockaddr* address, socklen_t* length) {
  const int s = ::accept4(descriptor, address, length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ThrowLastSocketError(s);
  return AutoSOCKET(s);
}

uint32_t recv(int descriptor, Buffer& buffer, int flags) {
  const ssize_t n = ::recv(descriptor, buffer.Next(), buffer.FreeLength(), flags);
  if (n == -1)
    ThrowLastSocketError();
  buffer.Advance(static_cast<uint32_t>(n));
  return static_cast<uint32_t>(n);
}

uint32_t send(int descriptor, ConstBuffer& buffer, int flags) {
  const ssize_t n = ::send(descriptor, buffer.Next(), buffer.RemainingLength(), flags | MSG_NOSIGNAL);
  if (n == -1)
    ThrowLastSocketError();
  buffer.Advance(static_cast<uint32_t>(n));
  return static_cast<uint32_t>(n);
}

int poll(pollfd* records, nfds_t count, int milliseconds) {
  const int n = ::poll(records, count, milliseconds);
  ThrowLastSocketError(n);
  return n;
}

void shutdown(int descriptor, ShutdownType type) {
  static const int how[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
  ThrowLastSocketError(::shutdown(descriptor, how[type]));
}

void SetNonBlocking(int descriptor) {
  int on = 1;
  ThrowLastSocketError(::ioctl(descriptor, FIONBIO, &on));
}

void DisableLinger(int descriptor) {
  linger value{};
  value.l_onoff = 1;
  value.l_linger = 0;
  setsockopt(descriptor, SOL_SOCKET, SO_LINGER, static_cast<const void*>(&value), socklen_t(sizeof value));
}

void DisableInheritance(int descriptor) noexcept {
  (void)::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
}

} // namespace Sockets

SocketSet::SocketSet() {
  records_.reserve(100);
}

void SocketSet::Clear() noexcept {
  for (const pollfd& record : records_)
    if (record.fd >= 0)
      slots_[static_cast<std::size_t>(record.fd)] = 0;
  records_.clear();
}

std::size_t SocketSet::Insert(const pollfd& record) {
  const std::size_t at = records_.size();
  if (record.fd < 0) {
    // poll skips it, and no lookup can name it.
    records_.push_back(record);
    return at;
  }
  const auto fd = static_cast<std::size_t>(record.fd);
  if (fd < slots_.size() && slots_[fd] != 0) {
    pollfd& found = records_[slots_[fd] - 1];
    found.events = static_cast<short>(found.events | record.events);
    return slots_[fd] - 1;
  }
  if (fd >= slots_.size())
    slots_.resize(fd + 1, 0);
  records_.push_back(record);
  slots_[fd] = static_cast<uint32_t>(at + 1);
  return at;
}

void SocketSet::Set(int descriptor, short events) {
  if (descriptor == -1)
    return;
  pollfd record{};
  record.fd = descriptor;
  record.events = events;
  Insert(record);
}

void SocketSet::Select(TimeInterval timeout) {
  const int64_t ms = timeout.Microseconds() / 1000;
  const bool unlimited = ms > INT_MAX;
  const int wait = unlimited ? -1 : (ms < 0 ? 0 : static_cast<int>(ms));
  if (!records_.empty()) {
    Sockets::poll(records_.data(), records_.size(), wait);
    return;
  }
  if (unlimited) {
    for (;;)
      MilliSecondSleep(1000000);
  }
  if (wait != 0)
    MilliSecondSleep(static_cast<uint32_t>(wait));
}

short SocketSet::Returned(int descriptor) const noexcept {
  if (descriptor < 0 || static_cast<std::size_t>(descriptor) >= slots_.size())
    return 0;
  const uint32_t slot = slots_[static_cast<std::size_t>(descriptor)];
  return slot == 0 ? 0 : records_[slot - 1].revents;
}

bool SocketSet::ReadyForRead(int descriptor) const noexcept {
  return (Returned(descriptor) & POLLIN) != 0;
}

bool SocketSet::ReadyForWrite(int descriptor) const noexcept {
  return (Returned(descriptor) & POLLOUT) != 0;
}

bool SelectReadSocket(int descriptor, TimeInterval timeout) {
  SocketSet set;
  set.AddReadSocket(descriptor);
  set.Select(timeout);
  return set.ReadyForRead(descriptor);
}

bool SelectWriteSocket(int descriptor, TimeInterval timeout) {
  SocketSet set;
  set.AddWriteSocket(descriptor);
  set.Select(timeout);
  return set.ReadyForWrite(descriptor);
}
