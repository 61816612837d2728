#pragma once

// The failures of reading a signed message. They sit with the message parsers rather than with the
// signature checks above them because the multipart/signed splitter refuses an unsigned message itself, and
// handlers of signature failures must catch that refusal with the rest.

#include <memory>

#include "core/DebuggableException.h"
#include "core/Holders.h"
#include "core/Text.h"
#include "text/Exceptions.h"

// No signer was both verified and authorised. The text is the class name of the thrown object, followed by
// " (", the cause's text and ")" when a cause is carried; it is built on first use and shared by copies.
class NoAuthorizedSignature : public DebuggableException {
public:
  NoAuthorizedSignature();
  explicit NoAuthorizedSignature(AutoPtr<CaughtException> cause);
  ~NoAuthorizedSignature() override;

  const char* what() const noexcept override;
  UStringRef<UTF8> uwhat() const noexcept override;

  // The carried cause, or null.
  const CaughtException* Cause() const noexcept;

private:
  struct Record;
  std::shared_ptr<Record> record_;
};

// No signer could be verified at all.
class NoVerifiedSignature : public NoAuthorizedSignature {
public:
  using NoAuthorizedSignature::NoAuthorizedSignature;
};
