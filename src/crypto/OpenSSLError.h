#pragma once

// The base of every exception that reports a refused crypto-library call. The library records its reasons in
// a queue per thread; the exception reads that queue the first time its text is asked for, on the asking
// thread, so that users and the log see the library's own reasons. A subclass is default-constructed and
// thrown right after the failing call, before anything else touches the queue; it adds no data.

#include <memory>
#include <string>

#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/UString.h"

class OpenSSLError : public DebuggableException {
public:
  // Records nothing and reads no queue.
  OpenSSLError() noexcept = default;
  // Copies the texts built so far (none when the text was not read yet): a copy carried to another thread
  // before it was read builds its text there, from that thread's queue.
  OpenSSLError(const OpenSSLError& other);
  OpenSSLError& operator=(const OpenSSLError& other);
  ~OpenSSLError() override;

  // The reasons of every queued error, oldest first, joined by "; ", then " (" class name ")"; just the class
  // name when the queue is empty. The first call drains the calling thread's queue and keeps the text.
  const char* what() const noexcept override;
  // what() converted from local 8-bit text to UTF-8; the class name when that fails. Valid until the next
  // call on this object.
  UStringRef<UTF8> uwhat() const override;

private:
  mutable std::unique_ptr<std::string> narrow_;
  mutable CopiedUString<UTF8> utf8_;
};

// The reason text of one packed error code, or "Error reason string is null, code = N.\n" when the library
// has none.
std::string reasonErrorString(unsigned long code);
