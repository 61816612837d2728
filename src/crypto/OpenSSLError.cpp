#include "crypto/OpenSSLError.h"

#include <openssl/err.h>

#include <typeinfo>

OpenSSLError::OpenSSLError(const OpenSSLError& other)
    : DebuggableException(other), built_(other.built_), text_(other.text_) {}

OpenSSLError& OpenSSLError::operator=(const OpenSSLError& other) {
  DebuggableException::operator=(other);
  built_ = other.built_;
  text_ = other.text_;
  return *this;
}

OpenSSLError::~OpenSSLError() = default;

void OpenSSLError::Build() const noexcept {
  if (built_)
    return;
  built_ = true;
  const char* name = DemangledClassName(typeid(*this));
  try {
    std::string reasons;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
      if (!reasons.empty())
        reasons += "; ";
      const char* reason = ERR_reason_error_string(code);
      if (reason != nullptr)
        reasons += reason;
      else
        reasons += "Error reason string is null, code = " + std::to_string(code) + ".\n";
    }
    text_ = reasons.empty() ? std::string(name) : reasons + " (" + name + ")";
  } catch (...) {
    text_.clear();
  }
}

const char* OpenSSLError::what() const noexcept {
  Build();
  return text_.empty() ? DemangledClassName(typeid(*this)) : text_.c_str();
}

UStringRef<UTF8> OpenSSLError::uwhat() const {
  const char* text = what();
  const auto* b = reinterpret_cast<const uint8_t*>(text);
  return UStringRef<UTF8>(b, b + std::char_traits<char>::length(text));
}
