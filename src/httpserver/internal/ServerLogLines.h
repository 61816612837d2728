#pragma once

// Log lines of the plug-in framework. Logging never fails a request: every writer here swallows what the
// logger or the text building throws. URLs reach a line only through LoggedURL, which hides sensitive query
// values; addresses are the connection's peer, never a forwarded claim.

#include <cstddef>
#include <string>

#include "core/UString.h"
#include "net/IPAddress.h"
#include "net/URL.h"
#include "net/URLInfo.h"

namespace HTTPServerLogLines {

void Critical(const std::string& line) noexcept;
void Debug(const std::string& line) noexcept;

std::string Text(const UStringRef<UTF8>& text);
// IPAddressToText with the default options.
std::string AddressText(const IPAddressUnified& address);
// The longest URL text a log line takes; a longer one is cut there and "…" appended.
constexpr std::size_t kLoggedURLLength = 1024;
// The URL with its user information left out, its sensitive query values hidden, and cut at
// kLoggedURLLength.
std::string LoggedURL(const URL& url);
std::string LoggedURL(const URL& url, const URLInfo& info);
// Must run inside a handler: the diagnostic text of the exception being handled, escaped for the log.
std::string Diagnostic();

} // namespace HTTPServerLogLines
