#pragma once

// Hardware addresses as wake-on-LAN requests name them: six bytes in the low 48 bits of a 64-bit value, the
// first byte highest, written as six two-digit groups joined by "-".

#include <cstdint>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Text.h"

using MACAddress = uint64_t;

class NotAMACAddress : public DebuggableException {};

// "00-1a-2b-3c-4d-5e": 17 characters, small letters.
USAsciiStringOfCapacity<17> MACAddressToText(MACAddress address);
// Only "-" separates the bytes. More than 17 bytes, fewer than six pieces or a piece of 256 or more throw
// NotAMACAddress; an empty or non-hexadecimal piece throws the numeral reader's own error.
MACAddress TextToMACAddress(ConstData text);
MACAddress UTextToMACAddress(const UStringRef<UTF8>& text);
