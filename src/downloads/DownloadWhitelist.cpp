/*
 * Collects compiled patterns in one vector and tests a URL's text, fragment included, against them
 * until one matches. AddFile passes each line to AddFilter, so loading a file adds to the patterns
 * already held.
 */
#include "downloads/DownloadWhitelist.h"

#include <string>

#include "core/Numerals.h"
#include "core/TextView.h"
#include "platform/FileItem.h"
#include "platform/FileLineReader.h"
#include "platform/NamedLogLine.h"

namespace {

constexpr URegex::MatchType kPerlMatching = 0x10000;

} // namespace

void DownloadWhitelist::AddFilter(const UStringRef<UTF8>& pattern, uint32_t line) {
  try {
    // If constructing the pattern throws, no element is added, so filters_ holds only patterns
    // that compiled.
    filters_.emplace_back(pattern, kPerlMatching, 0);
  } catch (...) {
    std::string text = "Discarding bad regex in DownloadWhitelist (line ";
    text += std::to_string(line);
    text += "): ";
    text.append(TextView::StdView(pattern));
    WriteNamedLogLine(U8("critical"), TextView::Ref(text));
  }
}

void DownloadWhitelist::AddFile(const FileLocation& location) {
  UnixPlatform::UnixFileInfo info;
  info.Set(location);
  if (!info.Exists())
    return;
  uint32_t line = 0;
  // Lines count from 1, and rejected patterns still advance the number, so the log names the
  // line's place in the file.
  for (FileLineReader reader(location); reader.Unfinished(); ++reader)
    AddFilter(reader.Line(), ++line);
}

bool DownloadWhitelist::Passes(const URL& url) const {
  const UStringRef<UTF8> text = url.UTextWithFragment();
  for (const URegex& filter : filters_)
    if (filter.Match(text))
      return true;
  return false;
}
