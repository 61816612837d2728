#pragma once

// The status of an HTTP response and the readers of a status line. The client reads the parent's status
// lines and the server writes its own, so both live with the lower of the two.

#include <cstdint>

#include "core/DebuggableException.h"
#include "core/Text.h"

namespace HTTP {
using StatusCode = int32_t;
} // namespace HTTP

class NoHTTPStatusCode : public DebuggableException {};

// The number after the version of a line that starts "HTTP/" (any case); NoHTTPStatusCode otherwise.
HTTP::StatusCode ParseStatusCode(const UStringRef<UTF8>& line);
// What follows the number, up to the line break; empty for a line that is no status line.
UStringRef<UTF8> ParseReasonPhrase(const UStringRef<UTF8>& line);
