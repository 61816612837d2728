#pragma once

// The stream-socket calls of the server, each checked: a failing call throws one small exception per kind of
// error (the error number is mapped in one place, ThrowSocketError), so callers catch "port in use" or "peer
// gone" by type. Also the single owner of a descriptor and the readiness sets (over poll, or kept over
// epoll) that the server loop waits on.

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Time.h"
#include "text/Exceptions.h"

// The one owner of a socket descriptor (-1 = none); copying moves ownership, leaving the source at -1.
class AutoSOCKET {
public:
  AutoSOCKET() noexcept = default;
  explicit AutoSOCKET(int descriptor) noexcept : descriptor_(descriptor) {}
  AutoSOCKET(AutoSOCKET& other) noexcept : descriptor_(other.Release()) {}
  AutoSOCKET(AutoSOCKET&& other) noexcept : descriptor_(other.Release()) {}
  AutoSOCKET& operator=(AutoSOCKET& other) noexcept;
  AutoSOCKET& operator=(AutoSOCKET&& other) noexcept { return *this = other; }
  // Closes the descriptor; a failing close is swallowed.
  ~AutoSOCKET();

  int Get() const noexcept { return descriptor_; }
  operator int() const noexcept { return descriptor_; } // NOLINT: implicit by design
  int Release() noexcept {
    const int d = descriptor_;
    descriptor_ = -1;
    return d;
  }
  // Closes the descriptor held (swallowing a failure) and keeps the new one.
  void Reset(int descriptor = -1) noexcept;

  // Closes a descriptor unless it is -1; a failure is swallowed.
  static void DisposeSOCKET(int descriptor) noexcept;

private:
  int descriptor_ = -1;
};

// EINPROGRESS or EINTR: try again later.
class SocketBusyError : public DebuggableException {};
// EADDRINUSE.
class SocketAddrInUse : public NonDumpableDebuggableException {};
// EMFILE: the process is out of descriptors.
class SocketFileLimit : public DebuggableException {};
// The peer closed the connection.
class SocketClosedError : public DebuggableException {};
// Any other error number: "Socket Error: " and the system's text for it.
class SocketError : public ExceptionPL {
public:
  explicit SocketError(int errorNumber);
  int ErrorNumber() const noexcept { return errorNumber_; }

private:
  int errorNumber_;
};

int GetLastSocketError() noexcept;
[[noreturn]] void ThrowSocketError(int errorNumber);
[[noreturn]] void ThrowLastSocketError();
// Throws the last error only when result is -1.
void ThrowLastSocketError(int result);

namespace Sockets {
enum ShutdownType { ShutdownReceive = 0, ShutdownSend = 1, ShutdownBoth = 2 };

// A close-on-exec socket.
AutoSOCKET socket(int family, int type, int protocol);
void closesocket(int descriptor);
void setsockopt(int descriptor, int level, int name, const void* bytes, socklen_t length);
void setsockopt(int descriptor, int level, int name, int value);
void connect(int descriptor, const sockaddr* address, socklen_t length);
void bind(int descriptor, const sockaddr* address, socklen_t length);
void listen(int descriptor, int backlog);
// The accepted socket is non-blocking and close-on-exec from the start, so a child process started by a
// plug-in never inherits a client connection.
AutoSOCKET accept(int descriptor, sockaddr* address, socklen_t* length);
// Into the free part of the buffer; the write cursor advances by the count returned.
uint32_t recv(int descriptor, Buffer& buffer, int flags);
// From the unread part; the read cursor advances by the count. A peer that has gone raises SocketError
// (EPIPE), never SIGPIPE.
uint32_t send(int descriptor, ConstBuffer& buffer, int flags);
int poll(pollfd* records, nfds_t count, int milliseconds);
void shutdown(int descriptor, ShutdownType type);
void SetNonBlocking(int descriptor);
// A close then resets the connection.
void DisableLinger(int descriptor);
// Sets FD_CLOEXEC; the result is not examined.
void DisableInheritance(int descriptor) noexcept;
// Nothing to do on this platform.
inline void StartupOnce() noexcept {}
} // namespace Sockets

// The descriptors of a readiness wait. A per-pass set (the default) is filled again before each wait and
// waits through poll(2); a descriptor has one record, asking again adds to its events. A kept set holds its
// registrations from wait to wait in an epoll(7) instance (level-triggered, so it reports what poll would):
// the kernel hears of a descriptor only when what it waits for changes, and a wait costs in proportion to
// the descriptors that are ready.
class SocketSet {
public:
  struct Kept {};

  SocketSet();
  explicit SocketSet(Kept);
  SocketSet(const SocketSet&) = delete;
  SocketSet& operator=(const SocketSet&) = delete;
  ~SocketSet();

  bool IsKept() const noexcept { return epoll_ != -1; }
  // Per pass: no record. Kept: nothing registered.
  bool IsEmpty() const noexcept { return IsKept() ? watched_ == 0 : records_.empty(); }
  std::size_t Count() const noexcept { return IsKept() ? watched_ : records_.size(); }
  // Per pass: empty again, keeping its storage for the next round. Kept: no descriptor ready (the
  // registrations stay).
  void Clear() noexcept;
  // The index of the descriptor's record (merging the events into an existing one). Per-pass sets only.
  std::size_t Insert(const pollfd& record);
  // Ignores -1. In a kept set the events are added to the descriptor's registration.
  void Set(int descriptor, short events);
  void AddReadSocket(int descriptor) { Set(descriptor, POLLIN); }
  void AddWriteSocket(int descriptor) { Set(descriptor, POLLOUT); }
  // Kept: the descriptor waits for exactly these events (POLLIN, POLLOUT) from the next wait on, none
  // forgetting it; the kernel is told at the next wait, only of a change. A descriptor must be forgotten
  // before it is closed for good, or its number taken again would look registered. Per pass: Set, nothing
  // for none.
  void Watch(int descriptor, short events);
  void Forget(int descriptor) { Watch(descriptor, 0); }
  // Kept: forgotten with the kernel told at once, for a descriptor that another thread takes over (and may
  // close before the next wait). Per pass: nothing.
  void ForgetNow(int descriptor);
  // A descriptor just made (accepted): registered afresh at the next wait, whatever was kept under its
  // number.
  void WatchNew(int descriptor, short events);
  // Kept: the registration stays as the kernel has it, undoing a change asked for since the last wait.
  void Keep(int descriptor);
  // Kept: the descriptor was closed (which took it out of the kernel's set): forgotten without a call.
  void Closed(int descriptor);
  // Waits up to the time-out (truncated to milliseconds); an empty per-pass set sleeps instead. A time-out
  // beyond what poll takes (the no-limit interval) waits without limit.
  void Select(TimeInterval timeout);
  // Error and hang-up alone count as neither.
  bool ReadyForRead(int descriptor) const noexcept;
  bool ReadyForWrite(int descriptor) const noexcept;
  // The descriptors that the last wait found with any event, in no particular order.
  const std::vector<int>& Ready() const noexcept { return ready_; }

  // The largest number of events one kept wait takes; the rest stay ready for the next wait.
  static constexpr std::size_t kMaxEventsPerWait = 4096;
  // The registration changes a kept set has asked of the kernel so far; readable from any thread.
  uint64_t KernelChanges() const noexcept { return kernelChanges_.load(std::memory_order_relaxed); }

private:
  short Returned(int descriptor) const noexcept;
  void SelectKept(int milliseconds);
  void Apply(int descriptor);

  // By descriptor: 1 + the index of its record, 0 for none. Descriptors are small numbers, so this is
  // short and every lookup one step.
  std::vector<uint32_t> slots_;
  std::vector<pollfd> records_;
  std::vector<int> ready_;

  // A kept set's state of one descriptor.
  struct Registration {
    short wanted = 0;
    short registered = 0;
    short returned = 0;
    bool changed = false;
    bool fresh = false;
  };
  int epoll_ = -1;
  std::size_t watched_ = 0;
  std::vector<Registration> registrations_;
  std::vector<int> changed_;
  std::vector<struct epoll_event> events_;
  // Written by the thread that owns the set only, so a plain load and store count it.
  std::atomic<uint64_t> kernelChanges_{0};
};

// One-descriptor waits: true when the descriptor became ready in time.
bool SelectReadSocket(int descriptor, TimeInterval timeout);
bool SelectWriteSocket(int descriptor, TimeInterval timeout);
