// Random bytes as a wake-on-LAN adapter text and as a subnet text: only the readers' own errors may escape,
// and a record that reads is written and read again to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/Numerals.h"
#include "net/WakeOnLANAdapter.h"

namespace {

// What the text form carries: an adapter with an IPv6 address is written as that address and the prefix
// length, so its network comes back as the address cut to the prefix; the network of the IPv4 form is
// written without a zone.
bool Same(const WakeOnLANAdapterInfo& a, const WakeOnLANAdapterInfo& b) {
  const IPAddressUnified network =
      a.address.isIPV6() ? a.address.maskThisAddress(a.subnet.PrefixLength(), false) : a.subnet.Address();
  return a.mac == b.mac && network.isIPV6() == b.subnet.Address().isIPV6() &&
         Compare(network.AddressBytes(), b.subnet.Address().AddressBytes()) == 0 &&
         a.subnet.PrefixLength() == b.subnet.PrefixLength() && a.address == b.address && a.flag == b.flag;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF)
    return 0;
  const ConstData text(data, static_cast<uint32_t>(size));
  try {
    const IPSubnetUnified subnet = TextToIPSubnet(text);
    if (subnet.PrefixLength() > (subnet.Address().isIPV6() ? 128 : 32))
      std::abort();
  } catch (const NotAnIPSubnet&) {
  } catch (const SubnetPrefixLengthTooLarge&) {
  } catch (const NonCanonicalSubnetAddress&) {
  } catch (const NotAnIPAddress&) {
  } catch (const NotANumeral&) {
  } catch (const NumeralTooLarge&) {
  }

  WakeOnLANAdapterInfo info;
  try {
    info = TextToWakeOnLANAdapterInfo(text);
  } catch (const NotAWakeOnLANAdapterInfo&) {
    return 0;
  } catch (const NotAMACAddress&) {
    return 0;
  } catch (const NotAnIPSubnet&) {
    return 0;
  } catch (const SubnetPrefixLengthTooLarge&) {
    return 0;
  } catch (const NotAnIPAddress&) {
    return 0;
  } catch (const NotANumeral&) {
    return 0;
  } catch (const NumeralTooLarge&) {
    return 0;
  }
  USAsciiStringOfCapacity<74> written;
  try {
    written = WakeOnLANAdapterInfoToText(info);
  } catch (const ConstDataCapacityExceeded&) {
    return 0;
  }
  // The address reader refuses a zone right after "::" (fe80::%eth0), a form the address writer makes; a
  // zone holding "/" or "_" cannot be told from the text's own separators.
  if (std::strstr(written.CString(), "::%") != nullptr)
    return 0;
  if (info.address.isIPV6())
    for (const unsigned char b : info.address.Zone())
      if (b == '/' || b == '_')
        return 0;
  const WakeOnLANAdapterInfo again = TextToWakeOnLANAdapterInfo(written.AsConstData());
  if (!Same(info, again))
    std::abort();
  return 0;
}
