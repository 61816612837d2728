/*
 * Turns the crypto library's per-thread error queue into exception text, built on the first
 * request and then kept. what() empties the queue into narrow_, and uwhat() converts that same
 * text into utf8_, so both report one drain of the queue.
 */
#include "crypto/OpenSSLError.h"

#include <cstdio>
#include <typeinfo>

#include "crypto/CryptoFunctions.h"
#include "text/NativeText.h"

OpenSSLError::OpenSSLError(const OpenSSLError& other)
    : DebuggableException(other),
      narrow_(other.narrow_ ? std::make_unique<std::string>(*other.narrow_) : nullptr), utf8_(other.utf8_) {}

OpenSSLError& OpenSSLError::operator=(const OpenSSLError& other) {
  if (this != &other) {
    DebuggableException::operator=(other);
    narrow_ = other.narrow_ ? std::make_unique<std::string>(*other.narrow_) : nullptr;
    utf8_ = other.utf8_;
  }
  return *this;
}

OpenSSLError::~OpenSSLError() = default;

std::string reasonErrorString(unsigned long code) {
  const char* reason = CryptoLib::ERR_reason_error_string(code);
  if (reason != nullptr)
    return reason;
  // Large enough for a 64-bit code: 36 fixed characters, up to 20 digits, the full stop, the line
  // feed and the terminator make 59 bytes.
  char text[80];
  std::snprintf(text, sizeof text, "Error reason string is null, code = %lu.\n", code);
  return text;
}

const char* OpenSSLError::what() const noexcept {
  const char* className = DebuggableException::what();
  try {
    if (!narrow_)
      narrow_ = std::make_unique<std::string>();
    // Empty means not built yet. It stays empty when an earlier attempt threw, so the next call
    // tries again with whatever is still queued.
    if (!narrow_->empty())
      return narrow_->c_str();
    unsigned long code = CryptoLib::ERR_get_error();
    // The class name is kept as well, so errors queued later by unrelated calls are not reported
    // as this one's.
    if (code == 0) {
      *narrow_ = className;
      return narrow_->c_str();
    }
    std::string text = reasonErrorString(code);
    while ((code = CryptoLib::ERR_get_error()) != 0) {
      text += "; ";
      text += reasonErrorString(code);
    }
    text += " (";
    text += className;
    text += ")";
    *narrow_ = std::move(text);
    return narrow_->c_str();
  } catch (...) {
    // No library loaded (nothing can be queued then) or no memory: the class name alone.
    return className;
  }
}

UStringRef<UTF8> OpenSSLError::uwhat() const {
  try {
    const char* text = what();
    utf8_ = Transcode<UTF8, Local8Bit>(EncodingCast<UStringRef<Local8Bit>>(text));
  } catch (...) {
    utf8_ = EncodingCast<UStringRef<UTF8>>(DebuggableException::what());
  }
  return utf8_.Ref();
}
