/*
 * Finds out during static initialisation whether the host can use IPv6, and turns IP addresses and
 * resolver records into the socket addresses that system calls take. The answer sits in one global
 * object that both the address nodes and the socket creation consult. That shared answer keeps an
 * address and its socket in the same family, provided both are given the same useCombinedStack.
 * The flags are plain bools without a lock, so a rerun of the test must not overlap threads that
 * create nodes or sockets.
 */
#include "net/SocketAddress.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/Ascii.h"
#include "core/Numerals.h"

namespace {

// Constant-initialised, so the static construction of the singleton below can read it.
std::atomic<SocketTesting::IPv6Probe> ipv6Probe{nullptr};

bool EqualsIgnoringCase(const UStringRef<UTF8>& a, ConstData b) noexcept {
  return Ascii::EqualIgnoringCase(ConstData(a.begin(), a.end()), b);
}

} // namespace

// Two tests in order of cost: first an interface must carry an IPv6 address, then a socket must
// really bind. Any failing system call counts as no IPv6, so the relay falls back to plain IPv4
// sockets rather than reporting an error.
bool SocketTesting::DefaultIPv6Probe() noexcept {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return false;
  bool listed = false;
  // An interface without an address is listed with a null ifa_addr, hence the check before the
  // family is read. The loop runs to the end because the whole list is freed in one call
  // afterwards.
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET6)
      listed = true;
  ::freeifaddrs(list);
  if (!listed)
    return false;
  const int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s == -1)
    return false;
  // The port stays 0, so the system picks a free one and the test cannot collide with a port in
  // use.
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  const bool bound = ::bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
  ::close(s);
  return bound;
}

// Only stores the pointer. The flags keep their old values until InitializeSocketSupport runs
// again.
void SocketTesting::SetIPv6Probe(IPv6Probe probe) noexcept {
  ipv6Probe.store(probe);
}

OSSocketCapabilities::OSSocketCapabilities(bool startUpNow) {
  if (startUpNow)
    InitializeSocketSupport(0, 0, nullptr);
}

// IPv4 is taken as present without a test, so combinedStack ends up equal to ipv6Available. A
// missing IPv6 is not a failure: the call still returns true and marks the capabilities as
// initialised.
bool OSSocketCapabilities::InitializeSocketSupport(int, int, bool (*)()) {
  ipv4Available = true;
  const SocketTesting::IPv6Probe probe = ipv6Probe.load();
  ipv6Available = probe != nullptr ? probe() : SocketTesting::DefaultIPv6Probe();
  combinedStack = ipv4Available && ipv6Available;
  initializedProperly = true;
  return initializedProperly;
}

AutoUString<UTF8> OSSocketCapabilities::GetStartupFailureMessage() const {
  if (!initializedProperly)
    return MakeUString(U8("Failed to initialize socket system"));
  return AutoUString<UTF8>();
}

bool OSSocketCapabilities::FailWithMessage(const char*) noexcept {
  return false;
}

OSSocketCapabilities theOSSocketCapabilitiesSingleton(true);

// ---------------------------------------------------------------------------------------------------------

SocketIPAddressNode::SocketIPAddressNode() noexcept
    : address_{}, savedIPv4_{}, length_(sizeof(sockaddr_in)), numeric_(true), mapped_(false),
      family_(AF_INET) {
  address_.in4.sin_family = AF_INET;
}

// Delegates first, so every member has a value before the branches overwrite some. The address
// bytes are read as 16, with an IPv4 address in the last four, which is why the copy starts at
// offset 12.
SocketIPAddressNode::SocketIPAddressNode(const IPAddressUnified& address, uint16_t port,
                                         bool useCombinedStack)
    : SocketIPAddressNode() {
  mapped_ = address.isIPv4Mapped();
  const ConstData bytes = address.AddressBytes();
  if (!address.isIPV6()) {
    family_ = AF_INET;
    address_.in4.sin_family = AF_INET;
    address_.in4.sin_port = htons(port);
    std::memcpy(&address_.in4.sin_addr, bytes.Start() + 12, 4);
    length_ = sizeof(sockaddr_in);
    if (SocketHelpers::IsCombinedIPV6AndIPV4Stack() && useCombinedStack)
      ConvertToCombinedStack();
  } else {
    family_ = AF_INET6;
    // The delegated constructor has already written AF_INET into this union; clearing it also
    // leaves flow info and scope id at zero when there is no zone.
    std::memset(&address_, 0, sizeof address_);
    address_.in6.sin6_family = AF_INET6;
    address_.in6.sin6_port = htons(port);
    std::memcpy(&address_.in6.sin6_addr, bytes.Start(), 16);
    length_ = sizeof(sockaddr_in6);
    if (!address.Zone().IsEmpty())
      address_.in6.sin6_scope_id = ReadAsciiDecimalNumeral(address.Zone());
    // An address that arrives already mapped needs no conversion, but its IPv4 form is kept here
    // too, so SavedIPv4Address answers the same way as for a converted node.
    if (mapped_) {
      savedIPv4_.sin_family = AF_INET;
      savedIPv4_.sin_port = htons(port);
      std::memcpy(&savedIPv4_.sin_addr, bytes.Start() + 12, 4);
    }
  }
  numeric_ = true;
}

SocketIPAddressNode::SocketIPAddressNode(const addrinfo& record, uint16_t port,
                                         bool useCombinedStack) noexcept
    : SocketIPAddressNode() {
  if (record.ai_family == AF_INET && record.ai_addr != nullptr) {
    std::memcpy(&address_.in4, record.ai_addr, sizeof(sockaddr_in));
    address_.in4.sin_port = htons(port);
    family_ = AF_INET;
    length_ = sizeof(sockaddr_in);
    if (SocketHelpers::IsCombinedIPV6AndIPV4Stack() && useCombinedStack)
      ConvertToCombinedStack();
  } else if (record.ai_family == AF_INET6 && record.ai_addr != nullptr) {
    std::memset(&address_, 0, sizeof address_);
    std::memcpy(&address_.in6, record.ai_addr, sizeof(sockaddr_in6));
    address_.in6.sin6_port = htons(port);
    family_ = AF_INET6;
    length_ = sizeof(sockaddr_in6);
  }
  numeric_ = (record.ai_flags & AI_NUMERICHOST) != 0;
}

// The base is default-constructed on purpose: copying the links would make the copy look like a
// member of the other node's list.
SocketIPAddressNode::SocketIPAddressNode(const SocketIPAddressNode& other) noexcept
    : ListNode(), address_(other.address_), savedIPv4_(other.savedIPv4_), length_(other.length_),
      numeric_(other.numeric_), mapped_(other.mapped_), family_(other.family_) {}

// Leaves the links of this node alone, so a node that is in a list keeps its place and only its
// address changes.
SocketIPAddressNode& SocketIPAddressNode::operator=(const SocketIPAddressNode& other) noexcept {
  address_ = other.address_;
  savedIPv4_ = other.savedIPv4_;
  length_ = other.length_;
  numeric_ = other.numeric_;
  mapped_ = other.mapped_;
  family_ = other.family_;
  return *this;
}

// Expects an AF_INET address in address_. The IPv4 form and the port must be taken out before the
// memset, because in4 and in6 share the same storage. The port is already in network order and
// moves over without htons. For a.b.c.d the 16 bytes become ten zeros, FF FF, then a b c d, and
// the length grows from 16 to 28 bytes on Linux.
void SocketIPAddressNode::ConvertToCombinedStack() noexcept {
  savedIPv4_ = address_.in4;
  const uint16_t port = address_.in4.sin_port;
  std::memset(&address_, 0, sizeof address_);
  address_.in6.sin6_family = AF_INET6;
  address_.in6.sin6_port = port;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&address_.in6.sin6_addr);
  bytes[10] = 0xFF;
  bytes[11] = 0xFF;
  std::memcpy(bytes + 12, &savedIPv4_.sin_addr, 4);
  family_ = AF_INET6;
  mapped_ = true;
  length_ = sizeof(sockaddr_in6);
}

// A node built from an IPv4 address without the combined stack has nothing saved: the result then
// has family 0, and Address() holds the IPv4 form.
UnifiedSockAddr SocketIPAddressNode::SavedIPv4Address() const noexcept {
  UnifiedSockAddr saved{};
  saved.in4 = savedIPv4_;
  return saved;
}

uint16_t SocketIPAddressNode::Port() const noexcept {
  return ntohs(family_ == AF_INET6 ? address_.in6.sin6_port : address_.in4.sin_port);
}

uint16_t SocketIPAddressNode::CountedFamily(bool countMappedAsIPv4) const noexcept {
  return countMappedAsIPv4 && mapped_ ? static_cast<uint16_t>(AF_INET) : family_;
}

// Looks only forward from this node and does not wrap round. Take a mapped node followed by a
// native IPv6 one: counting mapped as IPv4, the second is returned; otherwise both are AF_INET6
// and the result is null. The cast relies on the list holding nothing but SocketIPAddressNode.
SocketIPAddressNode* SocketIPAddressNode::NextOfDifferentFamily(bool countMappedAsIPv4) const noexcept {
  const uint16_t mine = CountedFamily(countMappedAsIPv4);
  for (ListNode* n = NextNode(); n != nullptr; n = n->NextNode()) {
    auto* node = static_cast<SocketIPAddressNode*>(n);
    if (node->CountedFamily(countMappedAsIPv4) != mine)
      return node;
  }
  return nullptr;
}

int SocketIPAddressList::AddNew(const addrinfo& record, uint16_t port, bool useCombinedStack) {
  if (record.ai_family != AF_INET && record.ai_family != AF_INET6)
    return 0;
  // The node gets its owner before it is linked, so an exception here leaves the list untouched.
  // Each node has its own allocation, so the links stay valid when the vector grows and moves its
  // pointers.
  nodes_.push_back(std::make_unique<SocketIPAddressNode>(record, port, useCombinedStack));
  list_.Add(*nodes_.back(), AfterEnd());
  return 1;
}

int SocketIPAddressList::AddNew(const IPAddressUnified& address, uint16_t port, bool useCombinedStack) {
  if (!address.isValid())
    return 0;
  nodes_.push_back(std::make_unique<SocketIPAddressNode>(address, port, useCombinedStack));
  list_.Add(*nodes_.back(), AfterEnd());
  return 1;
}

// ---------------------------------------------------------------------------------------------------------

bool SocketHelpers::InitializeSocketSupport(int a, int b, bool (*f)()) {
  return theOSSocketCapabilitiesSingleton.InitializeSocketSupport(a, b, f);
}

bool SocketHelpers::IsCombinedIPV6AndIPV4Stack() noexcept {
  if (!theOSSocketCapabilitiesSingleton.initializedProperly)
    return OSSocketCapabilities::FailWithMessage("Socket system was not initialized properly!");
  return theOSSocketCapabilitiesSingleton.combinedStack;
}

// Families other than these two give false, which makes createASocketForMe refuse them with
// EAFNOSUPPORT.
bool SocketHelpers::IsProtocolFamilyAvailable(int family, int, int) noexcept {
  if (!theOSSocketCapabilitiesSingleton.initializedProperly)
    return OSSocketCapabilities::FailWithMessage("Socket system was not initialized properly!");
  if (family == AF_INET)
    return theOSSocketCapabilitiesSingleton.ipv4Available;
  if (family == AF_INET6)
    return theOSSocketCapabilitiesSingleton.ipv6Available;
  return false;
}

bool SocketHelpers::IsInitializedProperly() noexcept {
  return theOSSocketCapabilitiesSingleton.initializedProperly;
}

AutoUString<UTF8> SocketHelpers::GetStartupFailureMessage() {
  return theOSSocketCapabilitiesSingleton.GetStartupFailureMessage();
}

ResolveHostAddressesOrderingMode SocketHelpers::GetEnumResolveHostAddressesOrderingModeFromOptionString(
    const UStringRef<UTF8>& option) noexcept {
  if (EqualsIgnoringCase(option, ConstData("Ipv6ThenIpv4")))
    return ResolveIpv6ThenIpv4;
  if (EqualsIgnoringCase(option, ConstData("OnlyIpv4")))
    return ResolveOnlyIpv4;
  return ResolveNoPreference;
}

// errno belongs to the calling thread and later calls may overwrite it, so read this directly
// after the call that failed.
int SocketHelpers::LastSocketError() noexcept {
  return errno;
}

bool SocketHelpers::IsLocalAddress(const UStringRef<UTF8>& name) noexcept {
  return EqualsIgnoringCase(name, ConstData("localhost")) ||
         EqualsIgnoringCase(name, ConstData("127.0.0.1")) || EqualsIgnoringCase(name, ConstData("::1"));
}

bool SocketHelpers::isLocalHostName(const UStringRef<UTF8>& name, bool askSystem) noexcept {
  if (EqualsIgnoringCase(name, ConstData("localhost")))
    return true;
  if (!askSystem)
    return false;
  char host[512];
  if (::gethostname(host, sizeof host) != 0)
    return false;
  // gethostname may leave a truncated name without its terminating zero, and the strlen below
  // needs one.
  host[sizeof host - 1] = 0;
  // Host names are ASCII, so the bytes compare as they are whatever the C library's encoding.
  return EqualsIgnoringCase(name, ConstData(host, static_cast<uint32_t>(std::strlen(host))));
}

UStringRef<UTF8> SocketHelpers::LocalHostName() noexcept {
  return U8("localhost");
}

// The requested family must be available even when the combined stack then replaces it with
// AF_INET6. The caller has to pass addresses in the matching form, that is, nodes built with the
// same useCombinedStack.
int SocketHelpers::createASocketForMe(int family, TimeInterval timeout, int type, int protocol,
                                      bool useCombinedStack) noexcept {
  if (!IsProtocolFamilyAvailable(family, protocol, type)) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  const bool combined = IsCombinedIPV6AndIPV4Stack() && useCombinedStack;
  if (combined)
    family = AF_INET6;
  // Close-on-exec from the start: children started by another thread must never inherit it.
  const int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (s == -1)
    return -1;
  // A timeout below one microsecond sets nothing, so operations block without limit. 1,500,000
  // microseconds become 1 second and 500,000 microseconds. A refused option is ignored, and the
  // socket is still returned.
  if (timeout.Microseconds() >= 1) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.Microseconds() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.Microseconds() % 1000000);
    (void)::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    (void)::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // The system's default for this option can be configured, so it is turned off explicitly, and
  // before any bind; with it on, mapped IPv4 addresses would not work on this socket.
  if (combined) {
    const int off = 0;
    (void)::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  return s;
}

int SocketHelpers::CloseAnySocket(int descriptor) noexcept {
  return ::close(descriptor);
}

void SocketHelpers::CheckFDSetSize() noexcept {}

// FD_SET writes outside the set for a descriptor beyond its range, so the check must come first.
// highestPlusOne is the first argument select expects and only grows: from 5, descriptor 7 raises
// it to 8, while descriptor 3 leaves it at 5.
bool SocketHelpers::addToFDSet(int descriptor, fd_set* set, int& highestPlusOne) noexcept {
  if (descriptor < 0 || descriptor >= FD_SETSIZE)
    return false;
  FD_SET(descriptor, set);
  if (descriptor >= highestPlusOne)
    highestPlusOne = descriptor + 1;
  return true;
}
