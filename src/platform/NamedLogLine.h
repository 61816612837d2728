#pragma once

// One finished line for a named log ("critical", "debug", ...), for code below the logging library. The log
// manager, its writers and the per-name switches live above the base library, so the logging library installs
// its writer here at start-up; until then, and in programs without it, lines go to standard error.

#include <string>

#include "core/Text.h"

// Receives every line once installed; must not throw.
using NamedLogLineWriter = void (*)(const UStringRef<UTF8>& logName, const UStringRef<UTF8>& line) noexcept;

// Installs the writer (null puts back the standard-error default). Safe from any thread.
void SetNamedLogLineWriter(NamedLogLineWriter writer) noexcept;

// Whether a line for the log would be kept: lets a caller skip formatting lines nobody reads. Installed with
// the writer; until then every line is wanted (standard error takes them all).
using NamedLogLineFilter = bool (*)(const UStringRef<UTF8>& logName) noexcept;

// Installs the filter (null: every line is wanted). Safe from any thread.
void SetNamedLogLineFilter(NamedLogLineFilter filter) noexcept;

bool IsNamedLogLineWanted(const UStringRef<UTF8>& logName) noexcept;

// Never throws: a line that cannot be written is lost.
void WriteNamedLogLine(const UStringRef<UTF8>& logName, const UStringRef<UTF8>& line) noexcept;

// Writes the whole text to standard error, one write(2) while the system takes it all, so that the lines of
// other threads and processes do not cut into it; what cannot be written is lost.
void WriteToStandardError(const std::string& text) noexcept;
