#pragma once

// The exception base with a UTF-8 message, and copies of a caught exception
// that are kept (as the cause of another error, or to cross to another thread)
// and thrown again later.

#include <atomic>
#include <cstddef>
#include <exception>
#include <string>

#include "core/DebuggableException.h"
#include "core/Holders.h"
#include "core/Text.h"
#include "core/UString.h"

// Base of the errors that carry a human-readable message.
class ExceptionPL : public std::exception {
public:
  explicit ExceptionPL(const UStringRef<UTF8>& message);
  // The bytes are local 8-bit text, converted to UTF-8; a conversion failure
  // propagates out of the constructor.
  explicit ExceptionPL(const char* message);
  explicit ExceptionPL(const std::string& message);
  // Copies carry the message only; their narrow text starts empty.
  ExceptionPL(const ExceptionPL& other);
  ExceptionPL& operator=(const ExceptionPL& other);
  ~ExceptionPL() override;

  // uwhat() in the local 8-bit encoding, kept in this object until the next
  // call; the class name when the text cannot be converted. Never throws.
  const char* what() const noexcept override;
  // The message; the class name when the message is empty.
  virtual UStringRef<UTF8> uwhat() const;

private:
  CopiedUString<UTF8> message_;
  mutable std::string narrow_;
};

// The copy of a standard exception that has no copier of its own: only its
// what() text survives.
class CopiedStdException : public ExceptionPL {
public:
  using ExceptionPL::ExceptionPL;
};

// Stands in for an exception that no copier could copy.
class ExceptionCannotBeCopied : public DebuggableException {};

// A copy of a caught exception, owned through AutoPtr<CaughtException>.
class CaughtException {
public:
  virtual ~CaughtException();
  // Throws a new copy of the held exception.
  virtual void ThrowACopy() const = 0;
  virtual const char* what() const = 0;
  virtual UStringRef<UTF8> uwhat() const = 0;

protected:
  CaughtException() = default;
  CaughtException(const CaughtException&) = default;
  CaughtException& operator=(const CaughtException&) = default;
};

// Holds a copy of static type T: an object of a class derived from T is sliced.
template <class T>
class CaughtExceptionOfType : public CaughtException {
public:
  explicit CaughtExceptionOfType(const T& exception) : held_(exception) {}
  [[noreturn]] void ThrowACopy() const override { throw T(held_); }
  const char* what() const override { return held_.what(); }
  UStringRef<UTF8> uwhat() const override {
    if constexpr (requires { held_.uwhat(); })
      return held_.uwhat();
    else
      return EncodingCast<UStringRef<UTF8>>(held_.what());
  }
  const T& Held() const { return held_; }

private:
  T held_;
};

// Any standard exception, kept as a CopiedStdException of its what() text.
template <>
class CaughtExceptionOfType<std::exception> : public CaughtException {
public:
  explicit CaughtExceptionOfType(const std::exception& exception);
  [[noreturn]] void ThrowACopy() const override;
  const char* what() const override;
  UStringRef<UTF8> uwhat() const override;
  const CopiedStdException& Held() const { return held_; }

private:
  CopiedStdException held_;
};

using ExceptionCopier = AutoPtr<CaughtException> (*)();

// Must run inside a handler: re-throws the exception being handled and copies
// it when it is a T; any other exception leaves this function unchanged.
template <class T>
AutoPtr<CaughtException> CopyCurrentException() {
  try {
    throw;
  } catch (const T& exception) {
    return AutoPtr<CaughtException>(new CaughtExceptionOfType<T>(exception));
  }
}

// Appends the copier to the process-wide list unless it is there already.
void RegisterExceptionCopierFunction(ExceptionCopier copier);
// The number of copiers in the list.
std::size_t RegisteredExceptionCopierCount();

// Registers the generic standard-exception copier and then T's, once per T.
template <class T>
void RegisterExceptionCopier() {
  static std::atomic<bool> registered{false};
  if (registered.load(std::memory_order_acquire))
    return;
  RegisterExceptionCopierFunction(&CopyCurrentException<std::exception>);
  RegisterExceptionCopierFunction(&CopyCurrentException<T>);
  registered.store(true, std::memory_order_release);
}

// A static instance registers T's copier during start-up.
template <class T>
class ExceptionCopierRegistration {
public:
  ExceptionCopierRegistration() { RegisterExceptionCopier<T>(); }
};

// Must run inside a handler. A copy of the exception being handled, made by the
// most recently registered copier that accepts it; ExceptionCannotBeCopied when
// none does. Never empty.
AutoPtr<CaughtException> CopyCurrentException();

// Throws the held exception (the holder frees the copy as it unwinds); returns
// normally when copy is empty.
void ConsumeAndThrowACopy(AutoPtr<CaughtException> copy);

// Must run inside a handler: text for logs describing the exception being handled.
AutoUString<UTF8> MakeDiagnosticMessage();
