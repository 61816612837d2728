/*
 * Converts adapter entries to and from a one-line text and picks an entry from a list by address.
 * The character after the MAC address selects the form: "_" is followed by subnet, "_", address,
 * "_" and flag, while "^" is followed by the adapter's IPv6 address, "/", prefix, "_" and flag.
 * The reader and the writer must agree on this layout. The selection functions return the null
 * value when nothing fits.
 */
#include "net/WakeOnLANAdapter.h"

#include "core/Numerals.h"

namespace {

constexpr uint32_t kMACLength = 17;

const unsigned char* Find(const unsigned char* from, const unsigned char* end, unsigned char byte) {
  while (from != end && *from != byte)
    ++from;
  return from;
}

bool IsLinkLocal(const IPAddressUnified& address) {
  const ConstData bytes = address.AddressBytes();
  // Matches fe80::/10 by the first byte and the top two bits of the second: febf:: passes, since
  // 0xBF & 0xC0 is 0x80, while fec0:: does not.
  return address.isValid() && address.isIPV6() && bytes.Start()[0] == 0xFE &&
         (bytes.Start()[1] & 0xC0) == 0x80;
}

} // namespace

WakeOnLANAdapterInfo TextToWakeOnLANAdapterInfo(ConstData text) {
  const uint32_t length = text.Length();
  // Guarantees that the separator at b[kMACLength] can be read.
  if (length < kMACLength + 1)
    throw NotAWakeOnLANAdapterInfo();
  const unsigned char* b = text.Start();
  const unsigned char* end = text.End();
  const bool v6 = b[kMACLength] == '^';
  // Each separator has its own length limit. The longest IPv4 form adds up to 17 + 1 + 18 + 1 + 15
  // + 1 + 1 = 54 characters.
  if (!(b[kMACLength] == '_' && length <= 54) && !(v6 && length <= 74))
    throw NotAWakeOnLANAdapterInfo();

  WakeOnLANAdapterInfo info;
  info.mac = TextToMACAddress(ConstData(b, kMACLength));
  const unsigned char* subnetStart = b + kMACLength + 1;
  // In the "_" form this "_" ends the subnet; in the "^" form it already stands before the flag.
  const unsigned char* subnetEnd = Find(subnetStart, end, '_');
  if (subnetEnd == end)
    throw NotAWakeOnLANAdapterInfo();
  try {
    info.subnet = TextToIPSubnet(ConstData(subnetStart, subnetEnd));
  } catch (const NonCanonicalSubnetAddress&) {
    // Only this exception is absorbed: the entry is kept with a default subnet and subnetValid
    // false. Other exceptions from the parser reach the caller.
    info.subnet = IPSubnetUnified();
    info.subnetValid = false;
  }

  const unsigned char* flagSeparator = subnetEnd;
  if (v6) {
    // The text holds the adapter's own address; the network is that address cut to the prefix. The subnet
    // keeps no zone, so the address, zone and all, is read again from the text before the "/".
    info.address = info.subnet.Address();
    if (info.address.isIPV6())
      info.address = TextToIPAddress(ConstData(subnetStart, Find(subnetStart, subnetEnd, '/')));
    const unsigned char prefix = info.subnet.PrefixLength();
    info.subnet = IPSubnetUnified(info.address.maskThisAddress(prefix, false), prefix);
  } else {
    // The IPv4 form has one more field, so a further "_" must follow the address.
    flagSeparator = Find(subnetEnd + 1, end, '_');
    if (flagSeparator == end)
      throw NotAWakeOnLANAdapterInfo();
    info.address = TextToIPAddress(ConstData(subnetEnd + 1, flagSeparator));
  }

  // flagSeparator is on a "_" before end, so the range is at worst empty. A missing flag, or more
  // text after it, fails the length test.
  const ConstData flag(flagSeparator + 1, end);
  if (flag.Length() != 1 || (flag.Start()[0] != '0' && flag.Start()[0] != '1'))
    throw NotAWakeOnLANAdapterInfo();
  info.flag = flag.Start()[0] == '1';
  return info;
}

WakeOnLANAdapterInfo TextToWakeOnLANAdapterInfo(const UStringRef<UTF8>& text) {
  return TextToWakeOnLANAdapterInfo(EncodingCast<ConstData>(text));
}

USAsciiStringOfCapacity<74> WakeOnLANAdapterInfoToText(const WakeOnLANAdapterInfo& info) {
  const USAsciiStringOfCapacity<17> mac = MACAddressToText(info.mac);
  const ConstData flag = info.flag ? ConstData("1") : ConstData("0");
  // The address, not the subnet, decides which form is written.
  if (!info.address.isIPV6()) {
    const USAsciiStringOfCapacity<68> subnet = IPSubnetToText(info.subnet);
    const USAsciiStringOfCapacity<60> address = IPAddressToText(info.address);
    return USAsciiStringOfCapacity<74>(
        MakeRope(mac.AsConstData(), "_", subnet.AsConstData(), "_", address.AsConstData(), "_", flag));
  }
  // Checks the prefix; the address is written apart as the subnet keeps no zone.
  const IPSubnetUnified own(info.address, info.subnet.PrefixLength());
  const USAsciiStringOfCapacity<60> address =
      IPAddressToText(info.address, false, IPAddressTextCompressed, 0, true, 0);
  const USAsciiStringOfCapacity<10> prefix = MakeAsciiDecimalNumeral(own.PrefixLength(), 1);
  return USAsciiStringOfCapacity<74>(
      MakeRope(mac.AsConstData(), "^", address.AsConstData(), "/", prefix.AsConstData(), "_", flag));
}

NullOr<WakeOnLANAdapterInfo> SelectAdapterForAddress(const std::vector<WakeOnLANAdapterInfo>& adapters,
                                                     const IPAddressUnified& address) {
  // The first match wins when several adapters have the same address.
  for (const WakeOnLANAdapterInfo& adapter : adapters)
    if (adapter.address == address)
      return adapter;
  return NullOr<WakeOnLANAdapterInfo>();
}

NullOr<WakeOnLANAdapterInfo>
SelectPersistentAdapterForAddress(const std::vector<WakeOnLANAdapterInfo>& adapters,
                                  const UStringRef<UTF8>& text) {
  if (text.SizeInUnits() == 0)
    return NullOr<WakeOnLANAdapterInfo>();
  IPAddressUnified address = TryUTextToIPAddress(text);
  if (!address.isValid())
    return NullOr<WakeOnLANAdapterInfo>();
  if (address.isIPv4Mapped())
    address.unmapToIPV4();
  // Compares only the family and the address bytes, unlike SelectAdapterForAddress, which uses the
  // addresses' own ==.
  for (const WakeOnLANAdapterInfo& adapter : adapters)
    if (adapter.address.isIPV6() == address.isIPV6() &&
        Compare(adapter.address.AddressBytes(), address.AddressBytes()) == 0)
      return adapter;
  return NullOr<WakeOnLANAdapterInfo>();
}

NullOr<WakeOnLANAdapterInfo> SelectLoopbackAdapter(const std::vector<WakeOnLANAdapterInfo>& adapters,
                                                   const IPAddressUnified& address) {
  const WakeOnLANAdapterInfo* v4 = nullptr;
  const WakeOnLANAdapterInfo* v6 = nullptr;
  for (const WakeOnLANAdapterInfo& adapter : adapters) {
    // Keeps the first IPv4 adapter. An IPv6 one is replaced as long as it is link-local, so the
    // first that is not link-local stays: fe80::1, 2001:db8::1, 2001:db8::2 gives 2001:db8::1. If
    // all are link-local, the last one remains.
    if (!adapter.address.isIPV6()) {
      if (v4 == nullptr)
        v4 = &adapter;
    } else if (v6 == nullptr || IsLinkLocal(v6->address)) {
      v6 = &adapter;
    }
  }
  // The family of address matters only when both kinds were found; otherwise the one present is
  // taken, and with no adapters chosen is null.
  const WakeOnLANAdapterInfo* chosen = v4 == nullptr ? v6 : v6 == nullptr ? v4 : address.isIPV6() ? v6 : v4;
  return chosen == nullptr ? NullOr<WakeOnLANAdapterInfo>() : NullOr<WakeOnLANAdapterInfo>(*chosen);
}
