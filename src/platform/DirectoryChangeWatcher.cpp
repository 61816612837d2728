/*
 * Detects change by comparing snapshots: Look lists the directory and its direct entries, the
 * constructor keeps the first list, and ConsumeChange takes a new one and replaces the kept list
 * when they differ. GetLastModification scans the directory afresh and neither reads nor alters
 * the kept list, so asking for the time never uses up a pending change.
 */
#include "platform/DirectoryChangeWatcher.h"

#include <sys/stat.h>

#include <utility>

#include "platform/FileItem.h"
#include "platform/FileLoop.h"

namespace UnixPlatform {

namespace {

// A template because EntryState is private: Look may name the type and passes it in.
template <class State>
State StateOf(std::string name, const struct stat& s) {
  return State{std::move(name),
               s.st_dev,
               s.st_ino,
               static_cast<int64_t>(s.st_mtim.tv_sec),
               static_cast<int64_t>(s.st_mtim.tv_nsec),
               S_ISREG(s.st_mode) ? static_cast<uint64_t>(s.st_size) : 0};
}

} // namespace

// directory_ is declared before last_ and so initialised first, which Look needs here.
DirectoryChangeWatcher::DirectoryChangeWatcher(const FileLocation& directory, const TimeInterval&)
    : directory_(directory), last_(Look()) {}

std::vector<DirectoryChangeWatcher::EntryState> DirectoryChangeWatcher::Look() const {
  const ::FileItem self{::FileLocation(directory_)};
  std::vector<EntryState> states{StateOf<EntryState>(std::string(), self.Info().TargetStatus())};
  UnixPlatform::FileLoop loop;
  loop.init(directory_, false, U8(""));
  for (; !loop.Finished(); ++loop) {
    const UnixPlatform::FileItem& item = loop.Item();
    states.push_back(
        StateOf<EntryState>(std::string(item.Location().LibPath().CString()), item.Info().TargetStatus()));
  }
  return states;
}

Instant DirectoryChangeWatcher::GetLastModification() const {
  Instant newest = ::FileItem(::FileLocation(directory_)).ModificationTime();
  UnixPlatform::FileLoop loop;
  loop.init(directory_, false, U8(""));
  for (; !loop.Finished(); ++loop) {
    const Instant modified = loop.Item().ModificationTime();
    if (modified > newest)
      newest = modified;
  }
  return newest;
}

bool DirectoryChangeWatcher::ConsumeChange() {
  std::vector<EntryState> now = Look();
  if (now == last_)
    return false;
  last_ = std::move(now);
  return true;
}

} // namespace UnixPlatform
