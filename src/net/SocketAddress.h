#pragma once

// What the host's network stack offers (IPv4, IPv6, and one IPv6 socket serving both through IPv4-mapped
// addresses), learnt once before main, and the socket-address record that every socket of the relay is
// given. On a combined stack an IPv4 address is carried as ::ffff:a.b.c.d on an IPv6 socket, so that one
// socket serves either family; the record keeps the IPv4 form it came from.

#include <netdb.h>
#include <sys/select.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/Containers.h"
#include "core/Text.h"
#include "core/Time.h"
#include "core/UString.h"
#include "net/IPAddress.h"

enum ResolveHostAddressesOrderingMode {
  ResolveNoPreference = 0,
  ResolveIpv6ThenIpv4 = 1,
  ResolvePreferIpv6 = 2,
  ResolveOnlyIpv4 = 3
};

class OSSocketCapabilities {
public:
  // With startUpNow the test runs at once.
  explicit OSSocketCapabilities(bool startUpNow);

  // Runs the test again; the arguments are not used on this platform.
  bool InitializeSocketSupport(int, int, bool (*)());
  // "Failed to initialize socket system" when not initialised, else empty.
  AutoUString<UTF8> GetStartupFailureMessage() const;
  // Drops the message; always false.
  static bool FailWithMessage(const char* message) noexcept;

  bool ipv4Available = false;
  bool ipv6Available = false;
  bool combinedStack = false;
  bool initializedProperly = false;
};

// Built during static initialisation, so the test has run before main; only read afterwards.
extern OSSocketCapabilities theOSSocketCapabilitiesSingleton;

namespace SocketTesting {
// Whether the host offers IPv6. The default lists the interfaces (an AF_INET6 address must be present) and
// binds an IPv6 datagram socket. A test installs its own probe, reruns InitializeSocketSupport, and
// restores the default with nullptr.
using IPv6Probe = bool (*)();
void SetIPv6Probe(IPv6Probe probe) noexcept;
bool DefaultIPv6Probe() noexcept;
} // namespace SocketTesting

// One socket address, linkable into a SocketIPAddressList. Copies do not copy the links.
class SocketIPAddressNode : public ListNode {
public:
  // 0.0.0.0 port 0.
  SocketIPAddressNode() noexcept;
  // An IPv6 zone becomes the scope id: a zone that is not a decimal number throws the numeral reader's
  // error.
  SocketIPAddressNode(const IPAddressUnified& address, uint16_t port, bool useCombinedStack);
  SocketIPAddressNode(const addrinfo& record, uint16_t port, bool useCombinedStack) noexcept;
  SocketIPAddressNode(const SocketIPAddressNode& other) noexcept;
  SocketIPAddressNode& operator=(const SocketIPAddressNode& other) noexcept;

  const UnifiedSockAddr& Address() const noexcept { return address_; }
  // The AF_INET address a mapped node was made from (or that a mapped IPv6 address carries); else zero.
  UnifiedSockAddr SavedIPv4Address() const noexcept;
  // What system calls are given: sizeof(sockaddr_in) or sizeof(sockaddr_in6).
  socklen_t Length() const noexcept { return length_; }
  bool IsNumeric() const noexcept { return numeric_; }
  bool IsMapped() const noexcept { return mapped_; }
  uint16_t Family() const noexcept { return family_; }
  uint16_t Port() const noexcept;

  // The next node in the list whose family differs from this one's; a mapped node counts as AF_INET when
  // countMappedAsIPv4 is true.
  SocketIPAddressNode* NextOfDifferentFamily(bool countMappedAsIPv4) const noexcept;

private:
  void ConvertToCombinedStack() noexcept;
  uint16_t CountedFamily(bool countMappedAsIPv4) const noexcept;

  UnifiedSockAddr address_;
  sockaddr_in savedIPv4_;
  socklen_t length_;
  bool numeric_;
  bool mapped_;
  uint16_t family_;
};

// Socket addresses in insertion order; owns its nodes.
class SocketIPAddressList {
public:
  SocketIPAddressList() = default;
  SocketIPAddressList(const SocketIPAddressList&) = delete;
  SocketIPAddressList& operator=(const SocketIPAddressList&) = delete;

  // 1 when a node was appended; 0 for a family other than AF_INET and AF_INET6.
  int AddNew(const addrinfo& record, uint16_t port, bool useCombinedStack);
  // 0 for an address whose valid flag is false.
  int AddNew(const IPAddressUnified& address, uint16_t port, bool useCombinedStack);

  SocketIPAddressNode* First() const noexcept { return static_cast<SocketIPAddressNode*>(list_.First()); }
  uint32_t Count() const { return list_.Count(); }

private:
  List list_;
  std::vector<std::unique_ptr<SocketIPAddressNode>> nodes_;
};

namespace SocketHelpers {
bool InitializeSocketSupport(int, int, bool (*)());
// False until initialised.
bool IsCombinedIPV6AndIPV4Stack() noexcept;
bool IsProtocolFamilyAvailable(int family, int protocol, int type) noexcept;
bool IsInitializedProperly() noexcept;
AutoUString<UTF8> GetStartupFailureMessage();

// "Ipv6ThenIpv4" gives 1, "OnlyIpv4" 3 (ignoring case); anything else 0.
ResolveHostAddressesOrderingMode
GetEnumResolveHostAddressesOrderingModeFromOptionString(const UStringRef<UTF8>& option) noexcept;

int LastSocketError() noexcept;
// "localhost", "127.0.0.1" or "::1", ignoring case.
bool IsLocalAddress(const UStringRef<UTF8>& name) noexcept;
// "localhost", or, when askSystem is true, the host's own name (ignoring case).
bool isLocalHostName(const UStringRef<UTF8>& name, bool askSystem) noexcept;
UStringRef<UTF8> LocalHostName() noexcept;

// A close-on-exec socket, AF_INET6 with IPV6_V6ONLY off when the stack is combined and useCombinedStack is
// true; -1 with errno set on failure (and when the family is not available).
int createASocketForMe(int family, TimeInterval timeout, int type, int protocol,
                       bool useCombinedStack) noexcept;
int CloseAnySocket(int descriptor) noexcept;

// Does nothing: every wait is poll, and the open-file limit must stay above the connection limit.
void CheckFDSetSize() noexcept;
// Adds the descriptor and raises highestPlusOne; a descriptor outside fd_set's range is refused (false).
bool addToFDSet(int descriptor, fd_set* set, int& highestPlusOne) noexcept;
} // namespace SocketHelpers
