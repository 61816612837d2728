#include "relay/DeploymentMastheadLocation.h"

#include <cstdlib>

#include "platform/NamedLogLine.h"

FileLocation GetDeploymentMastheadLocation() {
  const char* path = std::getenv("QRNClientActionMastheadPath");
  if (path == nullptr || *path == '\0') {
    WriteNamedLogLine(U8("critical"), U8("Environment variable QRNClientActionMastheadPath missing."));
    throw UnknownMastheadLocation();
  }
  return FileLocation(path);
}

const FileLocation& DeploymentMastheadLocationAsRead() {
  static const FileLocation location = [] {
    const char* path = std::getenv("QRNClientActionMastheadPath");
    return path == nullptr || *path == '\0' ? FileLocation() : FileLocation(path);
  }();
  return location;
}
