#include "relayserver/ConnectivityTestFile.h"

#include "platform/FileItem.h"
#include "platform/FileName.h"
#include "platform/FileOperations.h"

void CreateConnectivityTestFile(const FileLocation& directory) {
  // The levels made here are the web root's: others read what lies in them.
  CreateReadableDirectoryTree(directory);
  const FileLocation file = directory.Child(FileName(U8("ConnectivityTest")));
  UnixPlatform::UnixFileInfo info;
  info.Set(file);
  if (info.Exists())
    return;
  // Served to every client: no one but the relay may change what it holds.
  UnixPlatform::CreateFile(file, UnixPlatform::FileCreatingInfo(0644));
}
