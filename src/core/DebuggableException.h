#pragma once

#include <exception>
#include <typeinfo>

// Declared here so that this header stays below core/Text.h (which needs the byte views, which throw these
// exceptions). Callers of uwhat() include core/Text.h.
struct UTF8;
template <class Encoding>
class UStringRef;

// The fully qualified, demangled name of a type ("UnixPlatform::EventError",
// "CaughtExceptionOfType<std::exception>"). Each type is demangled once; the text lives until the process
// ends, so the pointer may be kept.
const char* DemangledClassName(const std::type_info& type) noexcept;

// Base of the small exception classes whose message is the name of their own class. Subclasses usually add no
// fields: the type is the message.
class DebuggableException : public std::exception {
public:
  DebuggableException() noexcept = default;
  DebuggableException(const DebuggableException&) noexcept = default;
  DebuggableException& operator=(const DebuggableException&) noexcept = default;
  ~DebuggableException() override;

  // The class name of the dynamic type, zero-terminated, with static lifetime.
  const char* what() const noexcept override;
  // The same bytes as UTF-8 text.
  virtual UStringRef<UTF8> uwhat() const;
};

// A DebuggableException for an expected condition (a port in use): handlers report it without the extra
// diagnostics they gather for faults.
class NonDumpableDebuggableException : public DebuggableException {};
