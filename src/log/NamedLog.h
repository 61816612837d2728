#pragma once

// Entry point of the logging subsystem for code below it: one finished line for a named log ("critical",
// "debug", ...). The log manager, its writers and the per-name switches belong to the logging subsystem,
// which replaces the body of this function with a LogStreamHandler for the name.

#include "core/Text.h"

// Never throws: a line that cannot be written is lost.
void WriteNamedLogLine(const UStringRef<UTF8>& logName, const UStringRef<UTF8>& line) noexcept;
