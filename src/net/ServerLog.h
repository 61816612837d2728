#pragma once

// Where the socket and TLS layer of the server writes its log lines. The server's logger belongs to the HTTP
// server library above this one, which installs a writer here when its logger is set; until then the lines
// go to the named logs "critical" and "debug". Writing never throws.

#include "core/Text.h"

namespace ServerLog {
enum class Level { Critical, Debug };

using Writer = void (*)(Level level, const UStringRef<UTF8>& line) noexcept;
// Null puts back the named-log default.
void SetWriter(Writer writer) noexcept;

void Critical(const UStringRef<UTF8>& line) noexcept;
void Debug(const UStringRef<UTF8>& line) noexcept;
} // namespace ServerLog
