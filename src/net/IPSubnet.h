#pragma once

// An IP subnet: an address with a prefix length and the mask made from it. The checking constructor refuses
// prefixes beyond the family and IPv4 subnets with host bits set, so a subnet value is always usable for
// routing and broadcast arithmetic. It lives beside the address type it is made of.
//
// A subnet keeps no zone: a zone names an interface of the machine that read the address, which means nothing
// to the relays and agents a subnet travels to, and a subnet written by any writer then reads back equal.

#include <cstdint>

#include "core/DebuggableException.h"
#include "net/IPAddress.h"

class NotAnIPSubnet : public DebuggableException {};
class SubnetPrefixLengthTooLarge : public DebuggableException {};
class NonCanonicalSubnetAddress : public DebuggableException {};

class IPSubnetUnified {
public:
  // 0.0.0.0/0 with the mask 0.0.0.0.
  IPSubnetUnified() noexcept : prefixLength_(0), mask_(address_.createSubnetMask(0)) {}
  // Throws SubnetPrefixLengthTooLarge above 32 (IPv4) or 128 (IPv6), and NonCanonicalSubnetAddress for an
  // IPv4 address with host bits. IPv6 subnets may keep host bits. The address's zone is dropped.
  IPSubnetUnified(const IPAddressUnified& address, unsigned char prefixLength);

  const IPAddressUnified& Address() const noexcept { return address_; }
  unsigned char PrefixLength() const noexcept { return prefixLength_; }
  const IPAddressUnified& Mask() const noexcept { return mask_; }

private:
  IPAddressUnified address_;
  unsigned char prefixLength_;
  IPAddressUnified mask_;
};

// "{address}/{prefix}". More than 60 bytes or no "/" throw NotAnIPSubnet, an address that is none
// NotAnIPAddress, a prefix that is no numeral NotANumeral or NumeralTooLarge, and a prefix beyond the family
// (whatever its size: 256 does not wrap to 0) SubnetPrefixLengthTooLarge.
IPSubnetUnified TextToIPSubnet(ConstData text);
IPSubnetUnified UTextToIPSubnet(const UStringRef<UTF8>& text);

// "{address}/{prefix}", the address written by IPAddressToText with the same options (a subnet has no zone
// to write).
USAsciiStringOfCapacity<68> IPSubnetToText(const IPSubnetUnified& subnet, bool asIPv6 = false,
                                           enumIPAddressToTextFormat form = IPAddressTextCompressed,
                                           unsigned char separator = 0, bool withZone = false,
                                           unsigned char zoneSeparator = 0);
