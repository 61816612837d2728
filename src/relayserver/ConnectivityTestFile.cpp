#include "relayserver/ConnectivityTestFile.h"

#include <vector>

#include "platform/FileItem.h"
#include "platform/FileName.h"
#include "platform/FileOperations.h"

namespace {

bool Exists(const FileLocation& location) {
  UnixPlatform::UnixFileInfo info;
  info.Set(location);
  return info.Exists();
}

} // namespace

void CreateConnectivityTestFile(const FileLocation& directory) {
  // The levels made here are the web root's: others read what lies in them, whatever the relay's own mask.
  std::vector<FileLocation> made;
  for (FileLocation level = directory; !level.IsRoot() && !Exists(level); level = level.Parent())
    made.push_back(level);
  CreateDirectoryTree(directory);
  for (const FileLocation& level : made)
    UnixPlatform::Chmod(level, 0755);
  const FileLocation file = directory.Child(FileName(U8("ConnectivityTest")));
  UnixPlatform::UnixFileInfo info;
  info.Set(file);
  if (info.Exists())
    return;
  // Served to every client: no one but the relay may change what it holds.
  UnixPlatform::CreateFile(file, UnixPlatform::FileCreatingInfo(0644));
}
