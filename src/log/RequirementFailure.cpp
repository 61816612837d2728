/*
 * Reports a failed check in two steps, a log line and then a thrown exception, and reads the host
 * name. The exception's text and the host name both go through FromLocal, which turns local 8-bit
 * text into a UTF-8 string.
 */
#include "log/RequirementFailure.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "log/NamedLog.h"
#include "text/NativeText.h"

namespace {

// "a/b\c.cpp" gives "c.cpp"; a name without a separator comes back whole. The pointer must not be
// null.
const char* BaseName(const char* file) {
  const char* base = file;
  for (const char* p = file; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\')
      base = p + 1;
  return base;
}

// Local 8-bit text as UTF-8; bytes that do not convert are kept as they are, since a failure report must
// not fail on its own text.
AutoUString<UTF8> FromLocal(const char* text) {
  const UStringRef<Local8Bit> local = EncodingCast<UStringRef<Local8Bit>>(text);
  try {
    return UnixPlatform::ToUTF8(local);
  } catch (...) {
    return MakeUString(EncodingCast<UStringRef<UTF8>>(text));
  }
}

} // namespace

void LogAssertionFailure(const char* file, unsigned long line, const char* condition) {
  if (IsLogging(U8("critical")))
    LogStreamHandler(U8("critical"), U8(""))
        << "REQUIREMENT FAILURE: " << condition << " (" << BaseName(file) << ":" << line << ")";
}

void ShowRequirementFailure(const char* file, unsigned long line, const char* condition) {
  // An exception from the logger is dropped, so the caller still gets RequirementFailure.
  try {
    LogAssertionFailure(file, line, condition);
  } catch (...) {
  }
  AutoUString<UTF8> message = MakeUString(U8("Requirement failure at "));
  message += FromLocal(BaseName(file)).Ref();
  message += U8(": ");
  message += EncodingCast<UStringRef<UTF8>>(std::to_string(line));
  message += U8(" (");
  message += FromLocal(condition).Ref();
  message += U8(")");
  throw RequirementFailure(message.Ref());
}

ComputerName::ComputerName() {
  char buffer[1024] = {};
  // A name that was cut may lack its terminator, hence the spare last byte. On failure name_ stays
  // empty.
  if (::gethostname(buffer, 1023) == -1)
    return;
  buffer[1023] = '\0';
  name_ = FromLocal(buffer).Ref();
}
