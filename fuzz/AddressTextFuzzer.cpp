// Peer text reaches the address, MAC and command-name parsers (X-Forwarded-For, notification records). Any
// bytes must be refused cleanly or accepted; an accepted address without a zone, written in full, must read
// back as the same address.

#include <cstdint>
#include <cstdlib>

#include "core/Numerals.h"
#include "net/ClientCommandID.h"
#include "net/IPAddress.h"
#include "net/MACAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096)
    return 0;
  const ConstData text(data, static_cast<uint32_t>(size));

  const IPAddressUnified tried = TryTextToIPAddress(text);
  bool threw = false;
  IPAddressUnified thrown;
  try {
    thrown = TextToIPAddress(text);
  } catch (const NotAnIPAddress&) {
    threw = true;
  }
  // The two parsers agree, apart from the empty text.
  const bool empty = size == 0 || data[0] == 0;
  if (!empty && threw == tried.isValid())
    std::abort();
  if (!threw && !(thrown == tried))
    std::abort();
  if (tried.Zone().Length() > IPAddressUnified::ZoneCapacity)
    std::abort();
  if (tried.isValid()) {
    for (int form = 0; form < 4; ++form)
      (void)IPAddressToText(tried, false, static_cast<enumIPAddressToTextFormat>(form), 0, true, 0);
    if (tried.Zone().IsEmpty()) {
      const USAsciiStringOfCapacity<60> full = IPAddressToText(tried, false, IPAddressTextFull);
      const IPAddressUnified back = TryTextToIPAddress(full);
      if (!back.isValid() || !(back == tried))
        std::abort();
      const USAsciiStringOfCapacity<60> compressed = IPAddressToText(tried);
      const IPAddressUnified back2 = TryTextToIPAddress(compressed);
      if (!back2.isValid() || !(back2 == tried))
        std::abort();
    }
  }

  try {
    const MACAddress mac = TextToMACAddress(text);
    if (mac >> 48 != 0)
      std::abort();
    if (TextToMACAddress(MACAddressToText(mac)) != mac)
      std::abort();
  } catch (const NotAMACAddress&) {
  } catch (const NotANumeral&) {
  } catch (const NumeralTooLarge&) {
  }

  try {
    const ClientCommandID id = TextToCommandID(UStringRef<UTF8>(data, data + size));
    (void)CommandIDToText(id);
  } catch (const UnknownClientCommand&) {
  }
  return 0;
}
