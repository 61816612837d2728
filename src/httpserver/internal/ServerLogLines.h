#pragma once

// Log lines of the plug-in framework. Logging never fails a request: every writer here swallows what the
// logger or the text building throws. URLs reach a line only through LoggedURL, which hides sensitive query
// values; addresses are the connection's peer, never a forwarded claim.

#include <string>

#include "core/UString.h"
#include "net/IPAddress.h"
#include "net/URL.h"

namespace HTTPServerLogLines {

void Critical(const std::string& line) noexcept;
void Debug(const std::string& line) noexcept;

std::string Text(const UStringRef<UTF8>& text);
// IPAddressToText with the default options.
std::string AddressText(const IPAddressUnified& address);
// The URL with its sensitive query values hidden.
std::string LoggedURL(const URL& url);
// Must run inside a handler: the diagnostic text of the exception being handled.
std::string Diagnostic();

} // namespace HTTPServerLogLines
