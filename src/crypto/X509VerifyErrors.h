#pragma once

// A failed chain verification as an exception whose class names the verification error code, so that a
// caller catches one kind of failure (expired, revoked, unknown issuer) without decoding numbers.

#include "core/DebuggableException.h"

class X509VerifyGenericError : public DebuggableException {
public:
  explicit X509VerifyGenericError(int code) noexcept : code(code) {}
  int code;
};

// 2 to 32 (unable to get issuer certificate .. key usage without certificate signing) and 50 (application
// verification).
template <int N>
class X509VerifyError : public X509VerifyGenericError {
public:
  X509VerifyError() noexcept : X509VerifyGenericError(N) {}
};

[[noreturn]] void ThrowX509VerifyError(int code);
