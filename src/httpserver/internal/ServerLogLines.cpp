#include "httpserver/internal/ServerLogLines.h"

#include "httpserver/CGIUtility.h"
#include "httpserver/HTTPServerLogger.h"
#include "text/Exceptions.h"
#include "text/LogEscaping.h"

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
  return LoggedURL(url, URLInfo(url));
}

std::string LoggedURL(const URL& url, const URLInfo& info) {
  std::string text = Text(CGIUtility::SanitizeURL(url, info).UTextWithFragment());
  // A client sending long URLs must not fill the disk through the logs.
  if (text.size() > kLoggedURLLength) {
    text.resize(kLoggedURLLength);
    text += "\xE2\x80\xA6";
  }
  return text;
}

// An exception's text may carry what a peer sent (a parent's reason phrase, a value that did not parse).
std::string Diagnostic() {
  return EscapeForLog(MakeDiagnosticMessage().Ref());
}

} // namespace HTTPServerLogLines
