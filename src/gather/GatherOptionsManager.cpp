#include "gather/GatherOptionsManager.h"

#include <limits>

#include "config/ClientSettings.h"
#include "config/ConfigurationRegistry.h"
#include "config/ConfigurationString.h"
#include "config/InstallDirectories.h"
#include "config/RegistryImplementation.h"
#include "config/SubsectionStore.h"
#include "core/Numerals.h"
#include "core/TextView.h"
#include "net/URL.h"
#include "platform/FileName.h"
#include "platform/FileOperations.h"

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
constexpr int64_t kMicrosecondsPerMinute = 60000000;
constexpr int64_t kMicrosecondsPerMillisecond = 1000;
constexpr int64_t kMicrosecondsPerSecond = 1000000;
constexpr uint64_t kBytesPerMegabyte = 1048576;

FileLocation Created(const FileLocation& location) {
  CreateDirectoryTree(location);
  return location;
}

// A folder of the web root: others read it.
FileLocation Served(const FileLocation& location) {
  CreateReadableDirectoryTree(location);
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

// The path goes into request lines as it is, so it must already be encoded.
CopiedURLPath AsciiPath(const UStringRef<UTF8>& text) {
  for (const uint8_t b : text)
    if (b > 0x7F)
      throw URLPathNonAscii();
  return CopiedURLPath(text);
}

TimeInterval Scaled(uint32_t count, int64_t microseconds) {
  return TimeInterval(static_cast<int64_t>(count) * microseconds);
}

// The text of a client-style typed setting; empty when absent.
CopiedUString<UTF8> TypedText(const UStringRef<UTF8>& application, const UStringRef<UTF8>& section,
                              const UStringRef<UTF8>& name) {
  const ConfigurationString setting(ConfigurationTypeClient, application, section, name, U8(""));
  return CopiedUString<UTF8>(setting.Value());
}

} // namespace

uint32_t GatherOptionsManager::Bounded(const char* key, uint64_t minimum, uint64_t maximum,
                                       uint64_t defaultValue) const {
  AccessLocker locker(lock_);
  uint64_t value = defaultValue;
  GetSettingValueNumeric(EncodingCast<UStringRef<UTF8>>(key), value, minimum, maximum, defaultValue);
  return static_cast<uint32_t>(value);
}

bool GatherOptionsManager::Flag(const char* key, bool defaultValue) const {
  AccessLocker locker(lock_);
  bool flag = defaultValue;
  GetSettingValueBoolean(EncodingCast<UStringRef<UTF8>>(key), flag, defaultValue);
  return flag;
}

uint32_t GatherOptionsManager::Typed(const char* application, const char* section, const char* name,
                                     uint32_t defaultValue) const {
  AccessLocker locker(lock_);
  const ConfigurationNumber setting(ConfigurationTypeClient, EncodingCast<UStringRef<UTF8>>(application),
                                    EncodingCast<UStringRef<UTF8>>(section),
                                    EncodingCast<UStringRef<UTF8>>(name), defaultValue);
  return setting.Value();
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

CopiedURLPath GatherOptionsManager::GetRelayUrl() const {
  AccessLocker locker(lock_);
  CopiedUString<UTF8> text;
  bool found = false;
  GetSettingValueString(U8("_QRNGather_Comm_ParentRelayURL"), text, found);
  return AsciiPath(text.Ref());
}

bool GatherOptionsManager::GetLogGatherFailedAsError() const {
  return Bounded("_QRNGather_Log_GatherFailedAsError", 0, kMax, 1) != 0;
}

TimeInterval GatherOptionsManager::GetConnectivityTestSuccessInterval() const {
  return Scaled(Typed("QRNGather", "ConnectivityTest", "SuccessInterval", 10), kMicrosecondsPerMinute);
}

TimeInterval GatherOptionsManager::GetConnectivityTestFailureInterval() const {
  return Scaled(Typed("QRNGather", "ConnectivityTest", "FailureInterval", 1), kMicrosecondsPerMinute);
}

TimeInterval GatherOptionsManager::GetPreGatherThreshold() const {
  return Scaled(Typed("QRNGather", "Mirror", "PreGatherThresholdMinutes", 1440), kMicrosecondsPerMinute);
}

TimeInterval GatherOptionsManager::GetSiteVersionPollingPeriod() const {
  return Scaled(Typed("QRNGather", "Mirror", "SiteVersionPollingPeriod", 30), kMicrosecondsPerMinute);
}

TimeInterval GatherOptionsManager::GetGatherMainActiveLoopDelay() const {
  return Scaled(Typed("QRNGather", "Mirror", "ActiveLoopDelayMilliseconds", 1000),
                kMicrosecondsPerMillisecond);
}

TimeInterval GatherOptionsManager::GetGatherMainInactiveLoopDelay() const {
  return Scaled(Typed("QRNGather", "Mirror", "InactiveLoopDelayMilliseconds", 3000),
                kMicrosecondsPerMillisecond);
}

TimeInterval GatherOptionsManager::GetUpstreamCheckPeriod() const {
  return Scaled(Typed("QRNRelay", "GatherMirror", "UpstreamCheckPeriodMinutes", 360), kMicrosecondsPerMinute);
}

uint32_t GatherOptionsManager::GetResolveVersionConflicts() const {
  return Typed("QRNRelay", "GatherMirror", "ResolveVersionConflicts", 1);
}

uint32_t GatherOptionsManager::GetNumVersionsToServe() const {
  return Bounded("_QRNGather_Download_NumVersionsToServe", 0, kMax, 7);
}

uint32_t GatherOptionsManager::GetNumWebUIVersionsToServe() const {
  return Bounded("_QRNGather_Download_NumWebUIVersionsToServe", 0, kMax, 1);
}

uint32_t GatherOptionsManager::GetDiffCacheLimitMB() const {
  return Bounded("_QRNGather_Download_DiffCacheLimitMB", 0, kMax, 4);
}

bool GatherOptionsManager::GetRefreshGatherOnFileError() const {
  return Flag("_QRNGather_RefreshGatherOnFileError", false);
}

bool GatherOptionsManager::GetUnsubscribeSiteOnDBError() const {
  return Flag("_QRNGather_UnsubscribeSiteOnDBError", false);
}

FileLocation GatherOptionsManager::GetCACert() const {
  AccessLocker locker(lock_);
  FileLocation location;
  // The default only when needed: a configured bundle must not fail for want of the install setting.
  if (!GetSettingValueFileLocation(U8("_QRNGather_CACert"), location, FileLocation()))
    location = ServerReferenceDirectory().Child(FileName(U8("ca-bundle.crt")));
  return location;
}

bool GatherOptionsManager::BroadcastDownloadPings() const {
  AccessLocker locker(lock_);
  ReparseConfigFile();
  const ConfigurationNumber setting(ConfigurationTypeClient, U8("QRNGather"), U8("Download"),
                                    U8("BroadcastPings"), 1);
  return setting.Value() != 0;
}

uint32_t GatherOptionsManager::GetConnectivityTestResult() const {
  return UnixPlatform::GatherServiceSettingStore().GetUInt32WithDefault(U8("ConnectivityTestResult"), 0);
}

void GatherOptionsManager::SetConnectivityTestResult(uint32_t result) const {
  AccessLocker locker(lock_);
  try {
    SubsectionStore& store = UnixPlatform::GatherServiceSettingStore();
    // The word a read already gives is not written: every write rewrites the relay's whole configuration
    // file, whose comments (the operator's guide to the settings) do not survive a rewrite.
    if (store.GetUInt32WithDefault(U8("ConnectivityTestResult"), 0) == result)
      return;
    store.SetUInt32(U8("ConnectivityTestResult"), result);
  } catch (...) {
    // The word is advisory (diagnostics show it); the gather loop must not stop over it.
  }
}

CopiedUString<UTF8> GatherOptionsManager::GetConnectivityTestExternalUrl() const {
  AccessLocker locker(lock_);
  return TypedText(U8("QRNGather"), U8("ConnectivityTest"), U8("ExternalURL"));
}

CopiedURLPath GatherOptionsManager::GetDownloadMirrorUrl() const {
  AccessLocker locker(lock_);
  const CopiedUString<UTF8> text =
      UnixPlatform::GatherServiceSettingStore().GetStringWithDefault(U8("DownloadMirror URL"), U8(""));
  return AsciiPath(text.Ref());
}

FileLocation GatherOptionsManager::GetInboxLocation() const {
  // Whatever is written into the inbox is offered for installation as site content, so a new inbox is the
  // relay's own. An existing one keeps its mode: the installer may have opened it on purpose.
  const FileLocation inbox = MirrorServer().Child(FileName(U8("inbox")));
  CreateDirectoryTree(inbox.Parent());
  ForceDirectoryExistence(inbox, UnixPlatform::DirectoryCreatingInfo(0700));
  return inbox;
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
    return Served(FileLocation(setting.Value()));
  return Served(StorageDirectory().Child(FileName(U8("wwwrootqrn"))));
}

FileLocation GatherOptionsManager::GetContentLocation() const {
  return Served(GetWWWRootLocation().Child(FileName(U8("kvmirror"))).Child(FileName(U8("kvsites"))));
}

FileLocation GatherOptionsManager::GetGatherCacheLocation() const {
  return Served(GetContentLocation().Child(FileName(U8("gathercache"))));
}

FileLocation GatherOptionsManager::GetDiffCacheLocation() const {
  return Served(GetContentLocation().Child(FileName(U8("DiffCache"))));
}

FileLocation GatherOptionsManager::GetUnpackLocation() const {
  const CopiedUString<UTF8> path = TypedText(U8("QRNRelay"), U8("GatherService"), U8("UnpackDirectoryPath"));
  return path.IsEmpty() ? UnixPlatform::TemporaryFileDirLocation() : FileLocation(path.Ref());
}

FileLocation GatherOptionsManager::GetClientActionSiteFolder() const {
  const CopiedUString<UTF8> path =
      TypedText(U8("QRNRelay"), U8("GatherMirror"), U8("ClientActionSiteFolder"));
  if (!path.IsEmpty())
    return FileLocation(path.Ref());
  return ClientStorageDirectory().Child(FileName(U8("__QRNData"))).Child(FileName(U8("actionsite")));
}

FileLocation GatherOptionsManager::GetGatherDBDataPath() const {
  const ConfigurationString setting(ConfigurationTypeNative, U8("Razedaredu Riraro"), U8("GatherDB"),
                                    U8("DataDirectoryPath"), U8(""));
  if (!setting.Value().IsEmpty())
    return FileLocation(setting.Value());
  return StorageDirectory().Child(FileName(U8("GatherDBData")));
}

FileLocation GatherOptionsManager::DownloadContentLocation() const {
  const FileLocation defaultRoot = UnixPlatform::SystemLocation(U8("/var/opt/QRNRelay/wwwrootqrn"));
  const ConfigurationString setting(ConfigurationTypeClient, U8("QRNRelay"), U8("HTTPServer"),
                                    U8("ServerRootPath"), defaultRoot.PathRef());
  return FileLocation(setting.Value()).Child(FileName(U8("kvmirror"))).Child(FileName(U8("downloads")));
}

FileLocation GatherOptionsManager::DownloadStateLocation() const {
  return GetConfigLocation().Child(FileName(U8("DownloadState.db")));
}

FileLocation GatherOptionsManager::DownloadPluginDatabaseLocation() const {
  return GetConfigLocation().Child(FileName(U8("DownloadPlugins.db")));
}

FileLocation GatherOptionsManager::DownloadCacheDatabaseLocation() const {
  return GetConfigLocation().Child(FileName(U8("DownloadCache.db")));
}

FileLocation GatherOptionsManager::DownloadWhitelistLocation() const {
  return GetConfigLocation().Child(FileName(U8("DownloadWhitelist.txt")));
}

FileLocation GatherOptionsManager::DownloadCacheLocation() const {
  return Served(DownloadContentLocation().Child(FileName(U8("sha1"))));
}

FileLocation GatherOptionsManager::DownloadURLLocation() const {
  return DownloadContentLocation().Child(FileName(U8("ActionURLs")));
}

FileLocation GatherOptionsManager::DownloadProgressLocation() const {
  return Created(DownloadContentLocation().Child(FileName(U8("ActiveDownloads"))));
}

CopiedURLPath GatherOptionsManager::BaseDownloadURLPath() const {
  return CopiedURLPath(U8("/kvmirror/downloads"));
}

CopiedURLPath GatherOptionsManager::HashURLPath(const OpenSSLHashValue& hash) const {
  AutoUString<UTF8> path;
  path += U8("/kvmirror/downloads/");
  path += hash.GetAlgorithmName().Ref();
  path += U8("/");
  path += hash.AsHexUString().Ref();
  return CopiedURLPath(path.Ref());
}

CopiedURLPath GatherOptionsManager::URLRequestURLPath(ActionID action) const {
  AutoUString<UTF8> path;
  path += U8("/kvmirror/downloads/ActionURLs/dl_");
  path += TextView::Ref(MakeAsciiDecimalNumeral(action.Value(), 1).AsConstData());
  return CopiedURLPath(path.Ref());
}

uint32_t GatherOptionsManager::RetryLimit() const {
  return Bounded("_QRNGather_Download_RetryLimit", 0, kMax, 5);
}

TimeInterval GatherOptionsManager::RetryInterval() const {
  return Scaled(Bounded("_QRNGather_Download_RetryMinutes", 0, kMax, 10), kMicrosecondsPerMinute);
}

uint32_t GatherOptionsManager::MaxDownloadJobs() const {
  return Bounded("_QRNGather_Download_MaxDownloadJobs", 0, kMax, kMax);
}

uint64_t GatherOptionsManager::CacheLimitBytes() const {
  return uint64_t{Bounded("_QRNGather_Download_CacheLimitMB", 0, kMax, 1024)} * kBytesPerMegabyte;
}

TimeInterval GatherOptionsManager::CacheMinAge() const {
  return Scaled(24 * 60, kMicrosecondsPerMinute);
}

TimeInterval GatherOptionsManager::CacheCleanInterval() const {
  return Scaled(60, kMicrosecondsPerMinute);
}

bool GatherOptionsManager::UseDownloadService() const {
  return Flag("_QRNGather_Comm_UseDownloadService", false);
}

bool GatherOptionsManager::UseURLMon() const {
  return Flag("_QRNGather_Comm_UseUrlMoniker", true);
}

bool GatherOptionsManager::DownloadFromParent() const {
  return Flag("_QRNGather_Download_CheckParentFlag", true);
}

bool GatherOptionsManager::DownloadFromInternet() const {
  return Flag("_QRNGather_Download_CheckInternetFlag", true);
}

TimeInterval GatherOptionsManager::InactivityTimeout() const {
  return Scaled(Bounded("_QRNGather_Download_InactivityTimeout", 0, kMax, 30), kMicrosecondsPerSecond);
}

HTTPThrottleSettings GatherOptionsManager::ThrottleSettings() const {
  // Six reads, each of which may reload a file rewritten meanwhile: read again until no load or write came
  // between them, so a rate of one file never goes out with the group of another. A corrected value is a
  // write, so a correction costs one more round.
  constexpr int kRounds = 8;
  HTTPThrottleSettings settings;
  for (int round = 0; round < kRounds; ++round) {
    ReparseConfigFile();
    const uint64_t generation = ConfigurationGeneration();
    const DynamicThrottleSettings dynamic(GetDynamicThrottleEnabled(), GetDynamicThrottleMaxBytesPerSecond(),
                                          GetDynamicThrottleMinBytesPerSecond(),
                                          static_cast<uint8_t>(GetDynamicThrottlePercentage()));
    settings = HTTPThrottleSettings(GetDownloadLimitBytesPerSecond(), GetThrottleGroup().Ref(), dynamic);
    ReparseConfigFile();
    if (ConfigurationGeneration() == generation)
      break;
  }
  return settings;
}

bool GatherOptionsManager::GetHasHashIndex() const {
  AccessLocker locker(lock_);
  CopiedUString<UTF8> ignored;
  bool present = false;
  GetSettingValueString(U8("_QRNGather_Download_HasHashIndex"), ignored, present);
  bool flag = false;
  GetSettingValueBoolean(
      present ? U8("_QRNGather_Download_HasHashIndex") : U8("_QRNGather_Download_HasSha1Index"), flag, false);
  return flag;
}

bool GatherOptionsManager::GetHasUrlIndex() const {
  return Flag("_QRNGather_Download_HasUrlIndex", false);
}

CopiedUString<UTF8> GatherOptionsManager::TextWithLegacyKey(const char* key, const char* legacyKey) const {
  AccessLocker locker(lock_);
  CopiedUString<UTF8> text;
  bool present = false;
  if (!GetSettingValueString(EncodingCast<UStringRef<UTF8>>(key), text, present) && legacyKey != nullptr)
    GetSettingValueString(EncodingCast<UStringRef<UTF8>>(legacyKey), text, present);
  return text;
}

FileLocation GatherOptionsManager::GetUrlIndexPath() const {
  return FileLocation(TextWithLegacyKey("_QRNGather_Download_UrlIndexPath", nullptr).Ref());
}

FileLocation GatherOptionsManager::GetHashIndexPath() const {
  return FileLocation(
      TextWithLegacyKey("_QRNGather_Download_HashIndexPath", "_QRNGather_Download_Sha1IndexPath").Ref());
}

FileLocation GatherOptionsManager::GetIndexerTriggerPath() const {
  return FileLocation(TextWithLegacyKey("_QRNGather_Indexer_TriggerPath", nullptr).Ref());
}

uint32_t GatherOptionsManager::GetIndexerWaitTime() const {
  return Bounded("_QRNGather_Indexer_WaitTime", 0, kMax, 32);
}

FileLocation GatherOptionsManager::GetPackDBBufferDir() const {
  return PackDBDirectory(U8("BufferDir"));
}

FileLocation GatherOptionsManager::GetPackDBFastBufferDir() const {
  return PackDBDirectory(U8("FastBufferDir"));
}
