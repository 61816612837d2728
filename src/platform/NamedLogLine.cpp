/*
 * Routes a finished line to the installed writer, or to standard error when there is none. The
 * writer and the filter are independent atomic pointers, and writing a line does not consult the
 * filter; callers ask for that themselves.
 */
#include "platform/NamedLogLine.h"

#include <unistd.h>

#include <atomic>
#include <string>

namespace {

std::atomic<NamedLogLineWriter> gWriter{nullptr};
std::atomic<NamedLogLineFilter> gFilter{nullptr};

// "<log>: <line>", one write per line so that lines of different threads do not interleave.
void WriteLineToStandardError(const UStringRef<UTF8>& logName, const UStringRef<UTF8>& line) noexcept {
  // Building the string can run out of memory; the line is then dropped, since an exception
  // leaving a noexcept function would end the program.
  try {
    std::string text = EncodingCast<std::string>(logName);
    text += ": ";
    text += EncodingCast<std::string>(line);
    text += '\n';
    WriteToStandardError(text);
  } catch (...) {
  }
}

} // namespace

void WriteToStandardError(const std::string& text) noexcept {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    // Stopping on zero as well as on errors keeps the loop from spinning.
    if (n <= 0)
      break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void SetNamedLogLineWriter(NamedLogLineWriter writer) noexcept {
  gWriter.store(writer);
}

void SetNamedLogLineFilter(NamedLogLineFilter filter) noexcept {
  gFilter.store(filter);
}

bool IsNamedLogLineWanted(const UStringRef<UTF8>& logName) noexcept {
  // Loaded once, so a concurrent reset to null cannot fall between the test and the call.
  const NamedLogLineFilter filter = gFilter.load();
  return filter == nullptr || filter(logName);
}

void WriteNamedLogLine(const UStringRef<UTF8>& logName, const UStringRef<UTF8>& line) noexcept {
  if (const NamedLogLineWriter writer = gWriter.load()) {
    writer(logName, line);
    return;
  }
  WriteLineToStandardError(logName, line);
}
