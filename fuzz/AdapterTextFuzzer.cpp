// Random bytes as a wake-on-LAN adapter text and as a subnet text: only the readers' own errors may escape,
// and a record that reads is written and read again to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/Numerals.h"
#include "net/WakeOnLANAdapter.h"

namespace {

bool Same(const WakeOnLANAdapterInfo& a, const WakeOnLANAdapterInfo& b) {
  return a.mac == b.mac && a.subnet.Address() == b.subnet.Address() &&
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
  const WakeOnLANAdapterInfo again = TextToWakeOnLANAdapterInfo(written.AsConstData());
  if (!Same(info, again))
    std::abort();
  return 0;
}
