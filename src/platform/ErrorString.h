#pragma once

#include <cstdint>

#include "core/UString.h"

// The text that errors show for a system error number: "Error 0x13%: Unknown"
// for 13 (decimal digits after a literal "0x"; no system text is looked up).
AutoUString<UTF8> MakeErrorString(uint32_t errorNumber);
