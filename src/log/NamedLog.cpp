#include "log/NamedLog.h"

#include <unistd.h>

#include <string>

// Until the log manager exists, lines go to standard error as "<log>: <line>", one write per line so that
// lines of different threads do not interleave.
void WriteNamedLogLine(const UStringRef<UTF8>& logName, const UStringRef<UTF8>& line) noexcept {
  try {
    std::string text = EncodingCast<std::string>(logName);
    text += ": ";
    text += EncodingCast<std::string>(line);
    text += '\n';
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n <= 0)
        break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  } catch (...) {
  }
}
