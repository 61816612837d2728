#include "relay/DeploymentMastheadFips.h"

#include "platform/FileItem.h"
#include "relay/DeploymentMastheadLocation.h"
#include "trust/FipsModeConfiguration.h"

bool DeploymentMastheadRequiresFIPSCryptography() {
  const FileLocation location = GetDeploymentMastheadLocation();
  UnixPlatform::UnixFileInfo info;
  info.Set(location);
  if (!info.Exists())
    return false;
  return MastheadRequiresFIPSCryptography(location);
}
