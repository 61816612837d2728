#pragma once
// Tells whether anything in one directory changed since the last look: the directory's and its direct
// entries' names, identities (device and inode), modification times to the nanosecond and file sizes, so
// that a file replaced, added or removed within the same second still counts. Changes deeper down that
// leave those alone go unnoticed.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/Time.h"
#include "platform/FileLocation.h"

namespace UnixPlatform {

class DirectoryChangeWatcher {
public:
  // The interval is accepted and not used. Reads the directory once (its file errors pass on).
  DirectoryChangeWatcher(const FileLocation& directory, const TimeInterval& interval);

  // True when anything above differs from the last look (a time that went back too), and remembers it. A
  // file error leaves the watcher as it was.
  bool ConsumeChange();
  // The newest modification time of the directory and its direct entries (whole seconds). A missing
  // directory raises FileNotFoundError.
  Instant GetLastModification() const;

private:
  struct EntryState {
    std::string name; // empty for the directory itself
    dev_t device;
    ino_t inode;
    int64_t seconds;
    int64_t nanoseconds;
    uint64_t size; // 0 for anything but a regular file
    friend bool operator==(const EntryState&, const EntryState&) = default;
  };
  std::vector<EntryState> Look() const;

  UnixPlatform::FileLocation directory_;
  std::vector<EntryState> last_;
};

} // namespace UnixPlatform
