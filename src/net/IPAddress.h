#pragma once

// One value type for every IP address of the relay, IPv4 and IPv6 alike, so that maps, logs, subnets and
// sockets never branch on the family themselves. The text parser is the system's own rather than
// inet_pton: it must accept exactly what peers and older relays have always sent (decimal pieces with
// leading zeros, zones after "%", an IPv4 tail), and it reads peer text (X-Forwarded-For) without ever
// reading past its end. Parsed zones keep at most 10 bytes.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Text.h"

// Thrown by the throwing text parsers.
class NotAnIPAddress : public DebuggableException {};

// The storage of one socket address: room for either family (32 bytes); system calls are given the
// family's own length.
union UnifiedSockAddr {
  sockaddr sa;
  sockaddr_in in4;
  sockaddr_in6 in6;
  unsigned char bytes[32];
};
static_assert(sizeof(UnifiedSockAddr) == 32, "socket address storage stays 32 bytes");

// 16 address bytes that may hold an IPv4 address in their last four (read back as IPv4 when the first
// twelve are zero and there is no zone).
struct OverlaidIpv4And6AddressBytes {
  unsigned char bytes[16];
};
// 16 bytes that are always an IPv6 address.
struct local_in_addr6 {
  unsigned char bytes[16];
};

class SocketIPAddressNode;

enum enumIPAddressToTextFormat {
  IPAddressTextFull = 0,
  IPAddressTextIPv4Tail = 1,
  IPAddressTextCompressed = 2,
  IPAddressTextCompressedIPv4Tail = 3
};

class IPAddressUnified {
public:
  static constexpr uint32_t ZoneCapacity = 10;

  // Views that select a binary form (see the stream operators below). They hold only a reference:
  // A is const for writing, non-const for reading.
  template <class A>
  struct VariableSizedAddressOnlyStreamer {
    A& address;
    // A view for reading also serves for writing.
    operator VariableSizedAddressOnlyStreamer<const IPAddressUnified>() const noexcept {
      return {address};
    } // NOLINT
  };
  template <class A>
  struct FixedSizeAddressOnlyStreamer {
    A& address;
    // A view for reading also serves for writing.
    operator FixedSizeAddressOnlyStreamer<const IPAddressUnified>() const noexcept {
      return {address};
    } // NOLINT
  };
  template <class A>
  struct FixedSizeAddressAndZoneIndexStreamer {
    A& address;
    // A view for reading also serves for writing.
    operator FixedSizeAddressAndZoneIndexStreamer<const IPAddressUnified>() const noexcept {
      return {address};
    } // NOLINT
  };

  // IPv4 0.0.0.0, valid: the value used where no address is known.
  IPAddressUnified() noexcept;
  // AF_INET and AF_INET6 by their bytes (a scope id becomes the decimal zone); any other family gives the
  // invalid 0.0.0.0.
  explicit IPAddressUnified(const UnifiedSockAddr& address) noexcept;
  // The IPv4 address a mapped node was made from when unmapIPv4 is true, else the node's socket address.
  IPAddressUnified(const SocketIPAddressNode& node, bool unmapIPv4) noexcept;
  IPAddressUnified(unsigned char a, unsigned char b, unsigned char c, unsigned char d) noexcept;
  // IPv6 from eight groups given as numbers (written big-endian).
  IPAddressUnified(uint16_t g0, uint16_t g1, uint16_t g2, uint16_t g3, uint16_t g4, uint16_t g5, uint16_t g6,
                   uint16_t g7) noexcept;
  // The zone is cut to 10 bytes. Twelve zero bytes and no zone give IPv4.
  IPAddressUnified(const OverlaidIpv4And6AddressBytes& bytes, ConstData zone) noexcept;
  // Always IPv6; the zone is cut to 10 bytes.
  IPAddressUnified(const local_in_addr6& bytes, ConstData zone) noexcept;

  bool isIPV6() const noexcept { return ipv6_; }
  bool isValid() const noexcept { return valid_; }
  // Bytes 12 to 15 for IPv4.
  ConstData AddressBytes() const noexcept { return ConstData(address_, 16u); }
  // The bytes of the family: 4 for IPv4, 16 for IPv6.
  ConstData FamilyBytes() const noexcept {
    return ipv6_ ? ConstData(address_, 16u) : ConstData(address_ + 12, 4u);
  }
  // Up to the first zero byte, at most 10 bytes.
  ConstData Zone() const noexcept;
  // The zone field as stored: 10 bytes, zero-padded.
  ConstData ZoneField() const noexcept { return ConstData(zone_, ZoneCapacity); }
  // The same family and bytes with no zone (an IPv6 address stays IPv6).
  IPAddressUnified WithoutZone() const noexcept;

  bool isAnyAddress() const noexcept;
  bool isIPv4Mapped() const noexcept;
  bool unmapToIPV4() noexcept;
  bool mapIPV4IntoIPV6() noexcept;
  bool isLoopbackAddress() const noexcept;

  // ::1 for the IPv6-first ordering modes 1 and 2, else 127.0.0.1.
  static IPAddressUnified LocalLoopbackPreferredFamily(int mode) noexcept;
  static UStringRef<UTF8> LocalLoopbackPreferredFamilyString(int mode, bool bracketed) noexcept;

  IPAddressUnified createSubnetMask(uint32_t prefixLength) const noexcept;
  uint32_t prefixLengthOfMask() const noexcept;
  IPAddressUnified maskThisAddress(const IPAddressUnified& mask, bool invert) const noexcept;
  IPAddressUnified maskThisAddress(uint32_t prefixLength, bool invert) const noexcept;
  IPAddressUnified createBroadcastAddress(const IPAddressUnified& mask, unsigned char scope,
                                          unsigned char group) const noexcept;
  uint32_t BroadcastAddressCountOfThisMask() const noexcept;
  // Adds n to the family's bytes read as one big-endian number; a carry out of the top is dropped.
  void incrementAddress(unsigned char n) noexcept;

  static bool isThisAnIPAddress(ConstData text) noexcept;
  static bool isSwatchOfBytesZero(const unsigned char* bytes, long length) noexcept;

  bool mappedEQ(const IPAddressUnified& other) const noexcept;
  bool mappedLT(const IPAddressUnified& other) const noexcept;

  // The valid flag takes no part in either comparison.
  friend bool operator==(const IPAddressUnified& a, const IPAddressUnified& b) noexcept;
  friend bool operator<(const IPAddressUnified& a, const IPAddressUnified& b) noexcept;

  VariableSizedAddressOnlyStreamer<const IPAddressUnified> VariableSized() const noexcept { return {*this}; }
  VariableSizedAddressOnlyStreamer<IPAddressUnified> VariableSized() noexcept { return {*this}; }
  FixedSizeAddressOnlyStreamer<const IPAddressUnified> FixedSize() const noexcept { return {*this}; }
  FixedSizeAddressOnlyStreamer<IPAddressUnified> FixedSize() noexcept { return {*this}; }
  FixedSizeAddressAndZoneIndexStreamer<const IPAddressUnified> FixedSizeWithZone() const noexcept {
    return {*this};
  }
  FixedSizeAddressAndZoneIndexStreamer<IPAddressUnified> FixedSizeWithZone() noexcept { return {*this}; }

  // The invalid value of a failed non-throwing parse: IPv4 0.0.0.0 with the valid flag false.
  static IPAddressUnified Invalid() noexcept;

private:
  void SetZone(ConstData zone) noexcept;

  bool ipv6_;
  bool valid_;
  unsigned char address_[16];
  unsigned char zone_[ZoneCapacity];
};

static_assert(sizeof(IPAddressUnified) == 28, "an address is 28 bytes, copied by value");

inline bool operator!=(const IPAddressUnified& a, const IPAddressUnified& b) noexcept {
  return !(a == b);
}

// Binary forms, all in network order. Writing into a Buffer without room throws DataOverflow (writing
// nothing); writing into a Data writes what fits, as Data's own operator does; reading fewer bytes than the
// form needs throws NoMoreData (reading nothing).
Data operator<<(Data out, IPAddressUnified::VariableSizedAddressOnlyStreamer<const IPAddressUnified> a);
Buffer& operator<<(Buffer& out, IPAddressUnified::VariableSizedAddressOnlyStreamer<const IPAddressUnified> a);
// The target's family says how many bytes are read; an IPv6 target stays IPv6.
ConstData operator>>(ConstData in, IPAddressUnified::VariableSizedAddressOnlyStreamer<IPAddressUnified> a);
// IPv6 reads through the 16-byte form with the overlay rule (twelve zero bytes read as IPv4).
ConstBuffer& operator>>(ConstBuffer& in,
                        IPAddressUnified::VariableSizedAddressOnlyStreamer<IPAddressUnified> a);
Data operator<<(Data out, IPAddressUnified::FixedSizeAddressOnlyStreamer<const IPAddressUnified> a);
ConstData operator>>(ConstData in, IPAddressUnified::FixedSizeAddressOnlyStreamer<IPAddressUnified> a);
Buffer& operator<<(Buffer& out,
                   IPAddressUnified::FixedSizeAddressAndZoneIndexStreamer<const IPAddressUnified> a);
ConstBuffer& operator>>(ConstBuffer& in,
                        IPAddressUnified::FixedSizeAddressAndZoneIndexStreamer<IPAddressUnified> a);

// Text that is no address throws NotAnIPAddress. Empty text (or text starting with a zero byte) is no
// address here.
IPAddressUnified TextToIPAddress(ConstData text);
IPAddressUnified UTextToIPAddress(const UStringRef<UTF8>& text);
// The invalid value instead of throwing. Empty text gives a valid 0.0.0.0.
IPAddressUnified TryTextToIPAddress(ConstData text) noexcept;
IPAddressUnified TryUTextToIPAddress(const UStringRef<UTF8>& text) noexcept;

// A separator of 0 means "." for IPv4 and ":" for IPv6; a zone separator of 0 means "%".
USAsciiStringOfCapacity<60> IPAddressToText(const IPAddressUnified& address, bool asIPv6 = false,
                                            enumIPAddressToTextFormat form = IPAddressTextCompressed,
                                            unsigned char separator = 0, bool withZone = false,
                                            unsigned char zoneSeparator = 0);
