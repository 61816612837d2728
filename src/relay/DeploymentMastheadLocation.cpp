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
