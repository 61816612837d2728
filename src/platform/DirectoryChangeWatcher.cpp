#include "platform/DirectoryChangeWatcher.h"

#include "platform/FileItem.h"
#include "platform/FileLoop.h"

namespace UnixPlatform {

DirectoryChangeWatcher::DirectoryChangeWatcher(const FileLocation& directory, const TimeInterval&)
    : directory_(directory), lastModification_(0) {
  lastModification_ = GetLastModification();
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
  const Instant modified = GetLastModification();
  if (modified == lastModification_)
    return false;
  lastModification_ = modified;
  return true;
}

} // namespace UnixPlatform
