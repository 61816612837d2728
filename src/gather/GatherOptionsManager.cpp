#include "gather/GatherOptionsManager.h"

#include <limits>

#include "config/ClientSettings.h"
#include "config/ConfigurationString.h"
#include "config/InstallDirectories.h"
#include "config/RegistryImplementation.h"
#include "platform/FileName.h"
#include "platform/FileOperations.h"

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();

FileLocation Created(const FileLocation& location) {
  CreateDirectoryTree(location);
  return location;
}

FileLocation PackDBDirectory(const UStringRef<UTF8>& name) {
  const ConfigurationString setting(ConfigurationTypeNative, U8("Razedaredu Riraro"), U8("PackDB"), name,
                                    U8(""));
  const FileLocation location =
      setting.Value().IsEmpty() ? StorageDirectory().Child(FileName(U8("PackDBData"))).Child(FileName(name))
                                : FileLocation(setting.Value());
  CreateDirectoryTree(location, UnixPlatform::DirectoryCreatingInfo(0700));
  return location;
}

FileLocation MirrorServer() {
  return StorageDirectory().Child(FileName(U8("Mirror Server")));
}

} // namespace

uint32_t GatherOptionsManager::Bounded(const char* key, uint64_t minimum, uint64_t maximum,
                                       uint64_t defaultValue) const {
  AccessLocker locker(lock_);
  uint64_t value = defaultValue;
  GetSettingValueNumeric(EncodingCast<UStringRef<UTF8>>(key), value, minimum, maximum, defaultValue);
  return static_cast<uint32_t>(value);
}

uint32_t GatherOptionsManager::GetDownloadLimitBytesPerSecond() const {
  return Bounded("_QRNGather_Download_LimitBytesPerSecond", 0, kMax, 0);
}

AutoUString<UTF8> GatherOptionsManager::GetThrottleGroup() const {
  AccessLocker locker(lock_);
  CopiedUString<UTF8> text;
  bool exists = false;
  GetSettingValueString(U8("_QRNGather_Download_ThrottleGroup"), text, exists);
  return MakeUString(exists ? text.Ref() : U8("ipaddress"));
}

bool GatherOptionsManager::GetDynamicThrottleEnabled() const {
  return Bounded("_QRNGather_Download_DynamicThrottleEnabled", 0, kMax, 0) != 0;
}

uint32_t GatherOptionsManager::GetDynamicThrottleMaxBytesPerSecond() const {
  return Bounded("_QRNGather_Download_DynamicThrottleMaxBytesPerSecond", 0, kMax, kMax);
}

uint32_t GatherOptionsManager::GetDynamicThrottleMinBytesPerSecond() const {
  return Bounded("_QRNGather_Download_DynamicThrottleMinBytesPerSecond", 0, kMax, 0);
}

uint32_t GatherOptionsManager::GetDynamicThrottlePercentage() const {
  return Bounded("_QRNGather_Download_DynamicThrottlePercentage", 0, 100, 0);
}

SecureTransferProtocolUsage GatherOptionsManager::GetTransferProtocol() const {
  return static_cast<SecureTransferProtocolUsage>(Bounded("_QRNGather_Use_Https", 0, 2, 2));
}

FileLocation GatherOptionsManager::GetInboxLocation() const {
  return Created(MirrorServer().Child(FileName(U8("inbox"))));
}

FileLocation GatherOptionsManager::GetConfigLocation() const {
  return Created(MirrorServer().Child(FileName(U8("config"))));
}

FileLocation GatherOptionsManager::GetRevocationLocation() const {
  const FileLocation directory = Created(MirrorServer().Child(FileName(U8("RevocationList"))));
  return directory.Child(FileName(U8("RevocationList.pem")));
}

FileLocation GatherOptionsManager::GetWWWRootLocation() const {
  const ConfigurationString setting(ConfigurationTypeNative, U8("Razedaredu Riraro"), U8(""),
                                    U8("wwwRootFolder"), U8(""));
  if (!setting.Value().IsEmpty())
    return Created(FileLocation(setting.Value()));
  return Created(StorageDirectory().Child(FileName(U8("wwwrootqrn"))));
}

FileLocation GatherOptionsManager::GetContentLocation() const {
  return Created(GetWWWRootLocation().Child(FileName(U8("kvmirror"))).Child(FileName(U8("kvsites"))));
}

FileLocation GatherOptionsManager::GetGatherCacheLocation() const {
  return Created(GetContentLocation().Child(FileName(U8("gathercache"))));
}

FileLocation GatherOptionsManager::GetDiffCacheLocation() const {
  return Created(GetContentLocation().Child(FileName(U8("DiffCache"))));
}

FileLocation GatherOptionsManager::DownloadContentLocation() const {
  const FileLocation defaultRoot = UnixPlatform::SystemLocation(U8("/var/opt/QRNRelay/wwwrootqrn"));
  const ConfigurationString setting(ConfigurationTypeClient, U8("QRNRelay"), U8("HTTPServer"),
                                    U8("ServerRootPath"), defaultRoot.PathRef());
  return FileLocation(setting.Value()).Child(FileName(U8("kvmirror"))).Child(FileName(U8("downloads")));
}

FileLocation GatherOptionsManager::GetPackDBBufferDir() const {
  return PackDBDirectory(U8("BufferDir"));
}

FileLocation GatherOptionsManager::GetPackDBFastBufferDir() const {
  return PackDBDirectory(U8("FastBufferDir"));
}
