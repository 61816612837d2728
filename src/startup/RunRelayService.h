#pragma once

// The run function of the relay service: everything that must exist before any relay component (the HTTP
// server settings, which also carry the log file's, the log file and its thread, the server logger, the XML
// library, the version banner, ICU and the deployment's text encoding, the header size limit), then the main
// routine inside a guard that logs whatever escapes it, then the tear-down of those preparations in reverse
// order.

#include <functional>
#include <string>

void RunRelayService();

// Calls the function; this platform writes no crash dump.
void TryWithWriteMiniDumpFileIfAvailable(const std::function<void()>& function);

// HTTPServer "HeadersSizeLimit" (KiB, default 800) as the byte limit of one request's header block; a value
// whose bytes exceed 32 bits gives the largest limit rather than a wrapped one.
void SetHeadersSizeLimitFromSettings();

// "sysname:{name} release:{rel} arch:{mach}" from uname, or "Unknown".
std::string PlatformText();

// Before any thread: the locale of the environment, with a C or POSIX character type replaced by C.UTF-8
// (paths and texts here are UTF-8, which the C locale refuses).
void FixProcessLocale();
