#pragma once
// Tells whether anything in one directory changed since the last look, by the newest modification time of
// the directory and its direct entries. Changes deeper down that leave those times alone go unnoticed.
#include "core/Time.h"
#include "platform/FileLocation.h"

namespace UnixPlatform {

class DirectoryChangeWatcher {
public:
  // The interval is accepted and not used. Reads the directory once (its file errors pass on).
  DirectoryChangeWatcher(const FileLocation& directory, const TimeInterval& interval);

  // True when the newest time differs from the last one seen (also when it went back), and remembers it.
  // A file error leaves the watcher as it was.
  bool ConsumeChange();
  // The newest modification time of the directory and its direct entries (whole seconds). A missing
  // directory raises FileNotFoundError.
  Instant GetLastModification() const;

private:
  UnixPlatform::FileLocation directory_;
  Instant lastModification_;
};

} // namespace UnixPlatform
