#pragma once

// A datagram or stream socket that opens itself for the address family of where it sends, and on a combined
// stack stays one IPv6 socket for both families. Every operation records its outcome in LastError (EBADF
// when there was no socket) so callers can log the reason after a plain true/false or -1.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/Time.h"
#include "net/SocketAddress.h"
#include "platform/Mutex.h"

class SocketUnified {
public:
  // Passed to every shutdown; the steps of a shutdown do not depend on it.
  enum SocketCloseBehavior : int { DefaultClose = 0 };

  SocketUnified(int family, TimeInterval timeout, int type, int protocol, bool useCombinedStack,
                bool createNow, SocketCloseBehavior closeBehavior, const SocketIPAddressNode& peer);
  ~SocketUnified();
  SocketUnified(const SocketUnified&) = delete;
  SocketUnified& operator=(const SocketUnified&) = delete;

  // Closes any open socket; after a shutdown for good the socket never opens again.
  void ShutdownSocket(SocketCloseBehavior behavior, bool forGood);
  // Keeps an open socket of that family, or any open socket on the combined stack; else opens one. True when
  // a socket is open afterwards.
  bool ReopenSocketWithNewFamily(int family);
  bool ConnectSocket(const SocketIPAddressNode& node);
  // The count sent, or -1 (also without a socket, leaving EBADF).
  ssize_t DoSendTo(const void* bytes, size_t length, int flags, const SocketIPAddressNode& node);
  void SetSocketIPAddress(const SocketIPAddressNode& node);
  bool SetBroadcast(bool on);

  int Descriptor() const noexcept { return descriptor_.load(); }
  bool IsOpen() const noexcept { return Descriptor() != -1; }
  int LastError() const noexcept { return lastError_.load(); }
  int Family() const noexcept { return family_; }
  bool IsOnCombinedStack() const noexcept { return onCombinedStack_; }
  bool IsConnected() const noexcept { return connected_; }
  bool IsBroadcast() const noexcept { return broadcast_; }
  bool IsShutDownForGood() const noexcept { return shutDownForGood_; }
  const SocketIPAddressNode& Peer() const noexcept { return peer_; }

private:
  void CreateSocketInternal();
  void ShutdownWithoutLock();

  int family_;
  TimeInterval timeout_;
  int type_;
  int protocol_;
  bool useCombinedStack_;
  bool onCombinedStack_ = false;
  SocketIPAddressNode peer_;
  std::atomic<int> lastError_;
  SocketCloseBehavior closeBehavior_;
  // Read without the lock by sends and connects; shutdown and reopening take it.
  std::atomic<int> descriptor_{-1};
  bool connected_ = false;
  bool broadcast_ = false;
  bool shutDownForGood_ = false;
  AccessLock lock_;
};

class SocketBuilder {
public:
  SocketBuilder() = default;

  SocketBuilder& IPv4() noexcept;
  SocketBuilder& IPv6() noexcept;
  SocketBuilder& Timeout(TimeInterval timeout) noexcept;
  SocketBuilder& Stream() noexcept;
  SocketBuilder& Datagram() noexcept;
  SocketBuilder& UseCombinedStack(bool use) noexcept;
  SocketBuilder& Create() noexcept;
  SocketBuilder& CloseBehavior(SocketUnified::SocketCloseBehavior behavior) noexcept;
  std::unique_ptr<SocketUnified> Finish() const;

private:
  int family_ = AF_INET;
  TimeInterval timeout_ = TimeInterval(30 * 1000000LL);
  int type_ = SOCK_STREAM;
  int protocol_ = IPPROTO_TCP;
  bool useCombinedStack_ = true;
  bool createNow_ = false;
  SocketUnified::SocketCloseBehavior closeBehavior_ = SocketUnified::DefaultClose;
  SocketIPAddressNode node_;
};
