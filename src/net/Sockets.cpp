/*
 * Turns the -1 results of the socket system calls into typed exceptions, and implements the
 * descriptor owner and both kinds of readiness set. A failure travels from errno through
 * ThrowLastSocketError to ThrowSocketError, which picks the type. A per-pass set is filled, handed
 * to poll by Select and read back from its records. A kept set queues changes in changed_ instead;
 * Select passes them to epoll before it waits, then stores what came back in registrations_, where
 * ReadyForRead and ReadyForWrite look it up.
 */
#include "net/Sockets.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "core/StringPL.h"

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
  // Resetting to the number already held must not close it, or the object would keep a closed
  // descriptor.
  if (previous != descriptor)
    DisposeSOCKET(previous);
}

void AutoSOCKET::DisposeSOCKET(int descriptor) noexcept {
  if (descriptor == -1)
    return;
  // closesocket throws, and an exception leaving this noexcept function, which the destructor
  // runs, would end the process.
  try {
    Sockets::closesocket(descriptor);
  } catch (...) {
  }
}

namespace {
// The system's English text and the number, whatever the locale: "Transport endpoint is not connected
// (errno 107)".
AutoUString<UTF8> SocketErrorText(int errorNumber) {
  const char* description = ::strerrordesc_np(errorNumber);
  // The description is null for a number the C library does not know: 9999 gives "Socket Error:
  // Unknown error (errno 9999)".
  const std::string text = std::string("Socket Error: ") +
                           (description != nullptr ? description : "Unknown error") + " (errno " +
                           std::to_string(errorNumber) + ")";
  auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  return MakeUString<UTF8>(UStringRef<UTF8>(bytes, bytes + text.size()));
}
} // namespace

SocketError::SocketError(int errorNumber)
    : ExceptionPL(SocketErrorText(errorNumber).Ref()), errorNumber_(errorNumber) {}

int GetLastSocketError() noexcept {
  return errno;
}

// EAGAIN has no case of its own, so a non-blocking call that would have to wait raises SocketError
// with that number, not SocketBusyError.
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

// On a non-blocking socket a connection still being made fails with EINPROGRESS, so it surfaces as
// SocketBusyError; the descriptor turns writable once the attempt has ended.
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
  // Tested before the cast, which would turn -1 into 4294967295. A result of 0, from the end of
  // the stream or a full buffer, is no error and leaves the cursor alone.
  if (n == -1)
    ThrowLastSocketError();
  buffer.Advance(static_cast<uint32_t>(n));
  return static_cast<uint32_t>(n);
}

uint32_t send(int descriptor, ConstBuffer& buffer, int flags) {
  const ssize_t n = ::send(descriptor, buffer.Next(), buffer.RemainingLength(), flags | MSG_NOSIGNAL);
  if (n == -1)
    ThrowLastSocketError();
  // The kernel may take less than was offered: of 1000 bytes left it may accept 600, and the next
  // call then starts at the remaining 400.
  buffer.Advance(static_cast<uint32_t>(n));
  return static_cast<uint32_t>(n);
}

int poll(pollfd* records, nfds_t count, int milliseconds) {
  const int n = ::poll(records, count, milliseconds);
  ThrowLastSocketError(n);
  return n;
}

void shutdown(int descriptor, ShutdownType type) {
  // Indexed by ShutdownType, so the order must follow the enum's values 0, 1 and 2.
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

SocketSet::SocketSet(Kept) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  ThrowLastSocketError(epoll_);
  events_.resize(64);
}

SocketSet::~SocketSet() {
  if (epoll_ != -1)
    (void)::close(epoll_);
}

void SocketSet::Clear() noexcept {
  if (IsKept()) {
    // Only descriptors listed in ready_ have a non-zero returned, so clearing these is enough and
    // the whole table need not be walked.
    for (const int descriptor : ready_)
      registrations_[static_cast<std::size_t>(descriptor)].returned = 0;
    ready_.clear();
    return;
  }
  for (const pollfd& record : records_)
    if (record.fd >= 0)
      slots_[static_cast<std::size_t>(record.fd)] = 0;
  records_.clear();
}

// A slot holds index + 1. In an empty set, descriptor 7 grows slots_ to 8 entries, sets slots_[7]
// to 1 and returns 0; a second call for 7 finds that 1, merges the events into records_[0] and
// returns 0 again.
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
  if (descriptor < 0)
    return;
  if (IsKept()) {
    const auto fd = static_cast<std::size_t>(descriptor);
    const short now = fd < registrations_.size() ? registrations_[fd].wanted : short(0);
    Watch(descriptor, static_cast<short>(now | events));
    return;
  }
  pollfd record{};
  record.fd = descriptor;
  record.events = events;
  Insert(record);
}

void SocketSet::Watch(int descriptor, short events) {
  if (descriptor < 0)
    return;
  if (!IsKept()) {
    if (events != 0)
      Set(descriptor, events);
    return;
  }
  // epoll reports errors and hang-ups unasked; a request for nothing but such events becomes 0 and
  // forgets the descriptor.
  events = static_cast<short>(events & (POLLIN | POLLOUT));
  const auto fd = static_cast<std::size_t>(descriptor);
  if (fd >= registrations_.size())
    registrations_.resize(fd + 1);
  Registration& r = registrations_[fd];
  // A descriptor forgotten while results are being handled no longer reads as ready.
  if (events == 0)
    r.returned = 0;
  if (r.wanted == events)
    return;
  // watched_ counts the descriptors with any event wanted, so it moves only between none and some:
  // POLLIN to POLLOUT leaves it, POLLIN to 0 takes one off.
  if ((r.wanted == 0) != (events == 0))
    watched_ = events == 0 ? watched_ - 1 : watched_ + 1;
  r.wanted = events;
  // One entry per descriptor is enough, as Apply compares only the final state: POLLIN to 0 and
  // back to POLLIN before the wait costs no kernel call.
  if (!r.changed) {
    r.changed = true;
    changed_.push_back(descriptor);
  }
}

void SocketSet::WatchNew(int descriptor, short events) {
  if (descriptor < 0 || !IsKept()) {
    Watch(descriptor, events);
    return;
  }
  Watch(descriptor, events);
  const auto fd = static_cast<std::size_t>(descriptor);
  if (fd >= registrations_.size())
    registrations_.resize(fd + 1);
  Registration& r = registrations_[fd];
  // Makes Apply ask the kernel even when the table looks right: if number 9 was closed while
  // registered for POLLIN and is handed out again, wanted equals registered though the kernel has
  // dropped it. Watch queues nothing in that case, hence the queuing below.
  r.fresh = true;
  if (!r.changed) {
    r.changed = true;
    changed_.push_back(descriptor);
  }
}

void SocketSet::Keep(int descriptor) {
  if (descriptor < 0 || !IsKept())
    return;
  const auto fd = static_cast<std::size_t>(descriptor);
  // For a fresh descriptor, registered describes an earlier holder of the number, so there is
  // nothing to go back to.
  if (fd < registrations_.size() && !registrations_[fd].fresh)
    Watch(descriptor, registrations_[fd].registered);
}

void SocketSet::Closed(int descriptor) {
  if (descriptor < 0 || !IsKept())
    return;
  Watch(descriptor, 0);
  Registration& r = registrations_[static_cast<std::size_t>(descriptor)];
  // With wanted and registered both 0, Apply makes no call, and a later Watch under the same
  // number leads to an add.
  r.registered = 0;
  r.fresh = false;
}

namespace {
uint32_t EpollEvents(short events) noexcept {
  return ((events & POLLIN) != 0 ? EPOLLIN : 0u) | ((events & POLLOUT) != 0 ? EPOLLOUT : 0u);
}

short PollEvents(uint32_t events) noexcept {
  short result = 0;
  if ((events & EPOLLIN) != 0)
    result = static_cast<short>(result | POLLIN);
  if ((events & EPOLLOUT) != 0)
    result = static_cast<short>(result | POLLOUT);
  if ((events & EPOLLERR) != 0)
    result = static_cast<short>(result | POLLERR);
  if ((events & EPOLLHUP) != 0)
    result = static_cast<short>(result | POLLHUP);
  return result;
}

int Control(int epoll, int operation, int descriptor, short events, std::atomic<uint64_t>& count) noexcept {
  // Counts attempts, so an add that falls back to a modify counts twice. Done before the call, so
  // that errno stays as epoll_ctl set it for Apply to test.
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  epoll_event event{};
  event.events = EpollEvents(events);
  event.data.fd = descriptor;
  return ::epoll_ctl(epoll, operation, descriptor, &event);
}
} // namespace

void SocketSet::Apply(int descriptor) {
  Registration& r = registrations_[static_cast<std::size_t>(descriptor)];
  // Cleared before the early return, or Watch would not queue the descriptor again. After
  // ForgetNow it may then be listed twice; the second pass finds nothing to change.
  r.changed = false;
  const bool fresh = r.fresh;
  r.fresh = false;
  if (!fresh && r.wanted == r.registered)
    return;
  // Whatever the kernel still holds under the number belongs to a closed descriptor: a failure of the
  // operation that the table's state asks for means the other one fits. A descriptor already closed
  // leaves nothing to register.
  if (r.wanted == 0) {
    if (r.registered != 0)
      (void)Control(epoll_, EPOLL_CTL_DEL, descriptor, 0, kernelChanges_);
  } else if (r.registered == 0 || fresh) {
    if (Control(epoll_, EPOLL_CTL_ADD, descriptor, r.wanted, kernelChanges_) == -1 && errno == EEXIST)
      (void)Control(epoll_, EPOLL_CTL_MOD, descriptor, r.wanted, kernelChanges_);
  } else if (Control(epoll_, EPOLL_CTL_MOD, descriptor, r.wanted, kernelChanges_) == -1 && errno == ENOENT) {
    (void)Control(epoll_, EPOLL_CTL_ADD, descriptor, r.wanted, kernelChanges_);
  }
  r.registered = r.wanted;
}

void SocketSet::ForgetNow(int descriptor) {
  if (descriptor < 0 || !IsKept())
    return;
  Watch(descriptor, 0);
  // Still listed as changed: the next wait finds nothing left to tell.
  Apply(descriptor);
}

void SocketSet::SelectKept(int milliseconds) {
  for (const int descriptor : changed_)
    Apply(descriptor);
  changed_.clear();
  Clear();
  // Room for one event per watched descriptor, within bounds: 10 watched give 64, 500 give 500 and
  // 10000 give 4096. The array never shrinks.
  const std::size_t room = std::min(std::max<std::size_t>(watched_, 64), kMaxEventsPerWait);
  if (events_.size() < room)
    events_.resize(room);
  const int n = ::epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), milliseconds);
  ThrowLastSocketError(n);
  for (int i = 0; i < n; ++i) {
    const int descriptor = events_[static_cast<std::size_t>(i)].data.fd;
    const auto fd = static_cast<std::size_t>(descriptor);
    // Only what is still wanted: a registration dropped since is the kernel's to forget.
    if (fd >= registrations_.size() || registrations_[fd].wanted == 0)
      continue;
    registrations_[fd].returned = PollEvents(events_[static_cast<std::size_t>(i)].events);
    ready_.push_back(descriptor);
  }
}

void SocketSet::Select(TimeInterval timeout) {
  const int64_t ms = timeout.Microseconds() / 1000;
  const bool unlimited = ms > INT_MAX;
  // Negative values are clamped because -1 means no limit to the kernel: -5000 microseconds become
  // 0, a check without waiting, as do 999; 1500 become 1 ms, and anything over 2147483647 ms
  // becomes -1.
  const int wait = unlimited ? -1 : (ms < 0 ? 0 : static_cast<int>(ms));
  if (IsKept()) {
    SelectKept(wait);
    return;
  }
  ready_.clear();
  if (!records_.empty()) {
    Sockets::poll(records_.data(), records_.size(), wait);
    for (const pollfd& record : records_)
      if (record.fd >= 0 && record.revents != 0)
        ready_.push_back(record.fd);
    return;
  }
  // With no descriptor to end the wait, an unlimited one never returns.
  if (unlimited) {
    for (;;)
      MilliSecondSleep(1000000);
  }
  if (wait != 0)
    MilliSecondSleep(static_cast<uint32_t>(wait));
}

short SocketSet::Returned(int descriptor) const noexcept {
  if (descriptor < 0)
    return 0;
  const auto fd = static_cast<std::size_t>(descriptor);
  if (IsKept())
    return fd < registrations_.size() ? registrations_[fd].returned : short(0);
  if (fd >= slots_.size())
    return 0;
  const uint32_t slot = slots_[fd];
  return slot == 0 ? 0 : records_[slot - 1].revents;
}

bool SocketSet::ReadyForRead(int descriptor) const noexcept {
  return (Returned(descriptor) & POLLIN) != 0;
}

bool SocketSet::ReadyForWrite(int descriptor) const noexcept {
  return (Returned(descriptor) & POLLOUT) != 0;
}

// With a descriptor of -1 the set stays empty, so this sleeps through the time-out and returns
// false.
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
