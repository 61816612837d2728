#pragma once

// The regular expressions that a download's own URL must match before the relay fetches it from outside
// its deployment. One pattern per line of the whitelist file; a pattern must match the whole URL text, so
// "files" does not pass "files/a". With no pattern nothing passes. A pattern that does not compile is
// logged and dropped, the others still load.

#include <cstdint>
#include <vector>

#include "core/Text.h"
#include "net/URL.h"
#include "platform/FileLocation.h"
#include "text/URegex.h"

class DownloadWhitelist {
public:
  // Perl rules, case-sensitive. The line number is only for the log line of a bad pattern.
  void AddFilter(const UStringRef<UTF8>& pattern, uint32_t line);
  // Every line is a pattern, blank ones too (they match only an empty text); a missing file adds nothing,
  // an unreadable one raises its file error.
  void AddFile(const FileLocation& location);
  bool Passes(const URL& url) const;
  void Clear() noexcept { filters_.clear(); }
  std::size_t Size() const noexcept { return filters_.size(); }

private:
  std::vector<URegex> filters_;
};
