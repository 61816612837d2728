#pragma once

// The exception of a failed crypto or TLS library call. Its text is made, when first asked for, from the
// reasons the library queued on the asking thread ("R1; R2 (ClassName)"); reading drains that queue, so a
// later failure does not report stale reasons. Subclasses name the call that failed.

#include <string>

#include "core/DebuggableException.h"
#include "core/Text.h"

class OpenSSLError : public DebuggableException {
public:
  OpenSSLError() noexcept = default;
  OpenSSLError(const OpenSSLError& other);
  OpenSSLError& operator=(const OpenSSLError& other);
  ~OpenSSLError() override;

  const char* what() const noexcept override;
  UStringRef<UTF8> uwhat() const override;

private:
  void Build() const noexcept;

  mutable bool built_ = false;
  mutable std::string text_;
};
