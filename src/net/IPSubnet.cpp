#include "net/IPSubnet.h"

#include "core/Numerals.h"

IPSubnetUnified::IPSubnetUnified(const IPAddressUnified& address, unsigned char prefixLength)
    : address_(address.WithoutZone()), prefixLength_(prefixLength),
      mask_(address.createSubnetMask(prefixLength)) {
  if (!address.isIPV6()) {
    if (prefixLength > 32)
      throw SubnetPrefixLengthTooLarge();
    if (!address.maskThisAddress(mask_, true).isAnyAddress())
      throw NonCanonicalSubnetAddress();
  } else if (prefixLength > 128) {
    throw SubnetPrefixLengthTooLarge();
  }
}

USAsciiStringOfCapacity<68> IPSubnetToText(const IPSubnetUnified& subnet, bool asIPv6,
                                           enumIPAddressToTextFormat form, unsigned char separator,
                                           bool withZone, unsigned char zoneSeparator) {
  const USAsciiStringOfCapacity<60> address =
      IPAddressToText(subnet.Address(), asIPv6, form, separator, withZone, zoneSeparator);
  const USAsciiStringOfCapacity<10> prefix = MakeAsciiDecimalNumeral(subnet.PrefixLength(), 1);
  return USAsciiStringOfCapacity<68>(MakeRope(address.AsConstData(), "/", prefix.AsConstData()));
}

IPSubnetUnified TextToIPSubnet(ConstData text) {
  if (text.Length() > 60)
    throw NotAnIPSubnet();
  const unsigned char* slash = text.Start();
  while (slash != text.End() && *slash != '/')
    ++slash;
  if (slash == text.End())
    throw NotAnIPSubnet();
  const IPAddressUnified address = TextToIPAddress(ConstData(text.Start(), slash));
  const uint32_t prefix = ReadAsciiDecimalNumeral(ConstData(slash + 1, text.End()));
  if (prefix > (address.isIPV6() ? 128u : 32u))
    throw SubnetPrefixLengthTooLarge();
  return IPSubnetUnified(address, static_cast<unsigned char>(prefix));
}

IPSubnetUnified UTextToIPSubnet(const UStringRef<UTF8>& text) {
  return TextToIPSubnet(EncodingCast<ConstData>(text));
}
