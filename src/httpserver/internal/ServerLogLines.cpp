#include "httpserver/internal/ServerLogLines.h"

#include "httpserver/CGIUtility.h"
#include "httpserver/HTTPServerLogger.h"
#include "text/Exceptions.h"

namespace HTTPServerLogLines {

void Critical(const std::string& line) noexcept {
  try {
    HTTPServerLogger::s_logger->Critical(EncodingCast<UStringRef<UTF8>>(line));
  } catch (...) {
  }
}

void Debug(const std::string& line) noexcept {
  try {
    HTTPServerLogger::s_logger->Debug(EncodingCast<UStringRef<UTF8>>(line));
  } catch (...) {
  }
}

std::string Text(const UStringRef<UTF8>& text) {
  return std::string(reinterpret_cast<const char*>(text.begin()), text.SizeInBytes());
}

std::string AddressText(const IPAddressUnified& address) {
  const auto text = IPAddressToText(address);
  return std::string(reinterpret_cast<const char*>(text.Start()), text.Length());
}

std::string LoggedURL(const URL& url) {
  return Text(CGIUtility::SanitizeURL(url).UTextWithFragment());
}

std::string Diagnostic() {
  return Text(MakeDiagnosticMessage().Ref());
}

} // namespace HTTPServerLogLines
