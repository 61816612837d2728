#pragma once

// The network adapters an agent reports at registration, as the short texts the registration protocol
// carries them in, and the rules by which the registration endpoint picks one adapter of an agent's list.
// IPv4 adapters travel as "{mac}_{subnet}_{address}_{flag}", IPv6 ones as "{mac}^{address}/{prefix}_{flag}".

#include <vector>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Holders.h"
#include "core/Text.h"
#include "net/IPAddress.h"
#include "net/IPSubnet.h"
#include "net/MACAddress.h"

class NotAWakeOnLANAdapterInfo : public DebuggableException {};

struct WakeOnLANAdapterInfo {
  MACAddress mac = 0;
  // The adapter's network.
  IPSubnetUnified subnet;
  // The adapter's own address.
  IPAddressUnified address;
  // The last element of the text; its meaning is the registration protocol's.
  bool flag = false;
  // False when the text's IPv4 subnet had host bits: the subnet is then 0.0.0.0/0. Not part of the text.
  bool subnetValid = true;
};

// Parses either form. Wrong shapes (the 18th byte neither "_" nor "^", a "_" form beyond 54 bytes or a "^"
// form beyond 74, a missing element, a final element other than "1" or "0") throw NotAWakeOnLANAdapterInfo;
// the MAC, subnet and address readers throw their own errors. No partial record is returned.
WakeOnLANAdapterInfo TextToWakeOnLANAdapterInfo(ConstData text);
WakeOnLANAdapterInfo TextToWakeOnLANAdapterInfo(const UStringRef<UTF8>& text);

// The "_" form for an IPv4 address, else the "^" form with the adapter's address and the subnet's prefix
// length (SubnetPrefixLengthTooLarge above 128).
USAsciiStringOfCapacity<74> WakeOnLANAdapterInfoToText(const WakeOnLANAdapterInfo& info);

// The first adapter whose address equals the given one (family, bytes and zone), or none.
NullOr<WakeOnLANAdapterInfo> SelectAdapterForAddress(const std::vector<WakeOnLANAdapterInfo>& adapters,
                                                     const IPAddressUnified& address);
// The address as text (an IPv4-mapped IPv6 address counts as its IPv4 address); the first adapter with the
// same family and bytes, zones not compared. Text that is no address, the empty text too, gives none.
NullOr<WakeOnLANAdapterInfo>
SelectPersistentAdapterForAddress(const std::vector<WakeOnLANAdapterInfo>& adapters,
                                  const UStringRef<UTF8>& text);
// For an agent that came over loopback: the first IPv4 adapter and the first IPv6 adapter that is not
// link-local (or the last IPv6 one when all are); with both, the one of the given address's family.
NullOr<WakeOnLANAdapterInfo> SelectLoopbackAdapter(const std::vector<WakeOnLANAdapterInfo>& adapters,
                                                   const IPAddressUnified& address);
