#pragma once

// The relay's one source of the settings that steer gathering, mirroring and downloads, and of the
// directories the gather machinery keeps its data in. Nothing is cached: every getter reads the settings
// store when it is called (a changed configuration file counts at the next call) and builds its location
// afresh, creating the directories it names.

#include <cstdint>

#include "core/Identifiers.h"
#include "core/Text.h"
#include "core/Time.h"
#include "core/UString.h"
#include "crypto/Digest.h"
#include "gather/HashIndexOptions.h"
#include "net/HTTPThrottleSettings.h"
#include "net/URLPath.h"
#include "platform/FileLocation.h"
#include "platform/Mutex.h"
#include "relay/ParentRequestSettings.h"

// 1 always https, 2 https first, anything else the URL as given.
using SecureTransferProtocolUsage = int32_t;

class GatherOptionsManager : public ThrottleSettingsSource, public HashIndexOptions {
public:
  GatherOptionsManager() = default;
  GatherOptionsManager(const GatherOptionsManager&) = delete;
  GatherOptionsManager& operator=(const GatherOptionsManager&) = delete;

  // "_QRNGather_Download_LimitBytesPerSecond", 0 (no limit) by default.
  uint32_t GetDownloadLimitBytesPerSecond() const override;
  // "_QRNGather_Download_ThrottleGroup" when present, else "ipaddress".
  AutoUString<UTF8> GetThrottleGroup() const override;
  // "_QRNGather_Download_DynamicThrottleEnabled" not 0.
  bool GetDynamicThrottleEnabled() const override;
  // "_QRNGather_Download_DynamicThrottleMaxBytesPerSecond", 4294967295 by default.
  uint32_t GetDynamicThrottleMaxBytesPerSecond() const override;
  uint32_t GetDynamicThrottleMinBytesPerSecond() const override;
  // "_QRNGather_Download_DynamicThrottlePercentage", 0 to 100.
  uint32_t GetDynamicThrottlePercentage() const override;
  // "_QRNGather_Use_Https", 0 to 2, 2 by default.
  SecureTransferProtocolUsage GetTransferProtocol() const;

  // The base of the directory-listing request, "_QRNGather_Comm_ParentRelayURL"; empty when absent.
  // URLPathNonAscii when a byte lies above 0x7F.
  CopiedURLPath GetRelayUrl() const;
  // "_QRNGather_Log_GatherFailedAsError" not 0; true by default.
  bool GetLogGatherFailedAsError() const;

  // Typed settings of the client style ("_QRNGather_ConnectivityTest_SuccessInterval" and so on), read as
  // 32-bit minutes or milliseconds and scaled in 64 bits, so the largest stored number does not wrap.
  // 10 minutes.
  TimeInterval GetConnectivityTestSuccessInterval() const;
  // 1 minute.
  TimeInterval GetConnectivityTestFailureInterval() const;
  // "PreGatherThresholdMinutes" of "Mirror", 1440 minutes.
  TimeInterval GetPreGatherThreshold() const;
  // "SiteVersionPollingPeriod" of "Mirror", 30 minutes.
  TimeInterval GetSiteVersionPollingPeriod() const;
  // "ActiveLoopDelayMilliseconds" of "Mirror", 1000 ms.
  TimeInterval GetGatherMainActiveLoopDelay() const;
  // "InactiveLoopDelayMilliseconds" of "Mirror", 3000 ms.
  TimeInterval GetGatherMainInactiveLoopDelay() const;
  // "_QRNRelay_GatherMirror_UpstreamCheckPeriodMinutes", 360 minutes.
  TimeInterval GetUpstreamCheckPeriod() const;
  // "_QRNRelay_GatherMirror_ResolveVersionConflicts" as stored, 1 by default.
  uint32_t GetResolveVersionConflicts() const;

  // "_QRNGather_Download_NumVersionsToServe", 7 by default.
  uint32_t GetNumVersionsToServe() const;
  // "_QRNGather_Download_NumWebUIVersionsToServe", 1 by default.
  uint32_t GetNumWebUIVersionsToServe() const;
  // "_QRNGather_Download_DiffCacheLimitMB", 4 by default.
  uint32_t GetDiffCacheLimitMB() const;
  // "_QRNGather_RefreshGatherOnFileError", 0 or 1, false by default.
  bool GetRefreshGatherOnFileError() const;
  // "_QRNGather_UnsubscribeSiteOnDBError", 0 or 1, false by default.
  bool GetUnsubscribeSiteOnDBError() const;
  // "_QRNGather_CACert", else the server reference directory's "ca-bundle.crt".
  FileLocation GetCACert() const;
  // "_QRNGather_Download_BroadcastPings" not 0, true by default; changed files are re-read first.
  bool BroadcastDownloadPings() const;

  // The result word of the last connectivity test, kept in the "GatherService" values so that it survives
  // a restart; 0 when none was stored.
  uint32_t GetConnectivityTestResult() const;
  // A failed write is swallowed: the previous word stays readable. The word already stored is not written
  // again.
  void SetConnectivityTestResult(uint32_t result) const;
  // The URL of the external connectivity test, the client-style text
  // "_QRNGather_ConnectivityTest_ExternalURL"; empty by default, and then no test request leaves the relay.
  CopiedUString<UTF8> GetConnectivityTestExternalUrl() const;
  // "DownloadMirror URL" of the "GatherService" values, empty by default; URLPathNonAscii as GetRelayUrl.
  CopiedURLPath GetDownloadMirrorUrl() const;

  // Storage/"Mirror Server"/"inbox", created (mode 0700 when new).
  FileLocation GetInboxLocation() const;
  // Storage/"Mirror Server"/"config", created.
  FileLocation GetConfigLocation() const;
  // Storage/"Mirror Server"/"RevocationList"/"RevocationList.pem", the directory created.
  FileLocation GetRevocationLocation() const;
  // The "wwwRootFolder" setting whole, else Storage/"wwwrootqrn"; created.
  FileLocation GetWWWRootLocation() const;
  // The mirrored sites: GetWWWRootLocation()/"kvmirror"/"kvsites", created with every missing level, so a
  // tree removed while the relay runs comes back at the next call of this or of the getters below.
  FileLocation GetContentLocation() const;
  // GetContentLocation()/"gathercache", created.
  FileLocation GetGatherCacheLocation() const;
  // GetContentLocation()/"DiffCache", created.
  FileLocation GetDiffCacheLocation() const;
  // "_QRNRelay_GatherService_UnpackDirectoryPath" whole, else the temporary-file directory; not created.
  FileLocation GetUnpackLocation() const;
  // "_QRNRelay_GatherMirror_ClientActionSiteFolder" whole, else the agent's storage
  // "__QRNData"/"actionsite"; not created.
  FileLocation GetClientActionSiteFolder() const;
  // The native setting "DataDirectoryPath" of "GatherDB" whole, else Storage/"GatherDBData"; not created.
  FileLocation GetGatherDBDataPath() const;
  // Where reports are collected: the native setting "BufferDir" of "PackDB" whole, else
  // Storage/"PackDBData"/"BufferDir". Every level it makes is 0700 (reports are readable by nobody else);
  // existing ones keep their bits.
  FileLocation GetPackDBBufferDir() const;
  // The same for fast results: "FastBufferDir", else Storage/"PackDBData"/"FastBufferDir".
  FileLocation GetPackDBFastBufferDir() const;

  // What the download service reads. The downloads answer their settings interface through these (an
  // adapter there, as gather cannot name a download target). Virtual so that a test or another deployment
  // that moves the content or progress directory moves every location built on it.
  //
  // Config/"DownloadState.db" and so on: only the config directory is created.
  virtual FileLocation DownloadStateLocation() const;
  virtual FileLocation DownloadPluginDatabaseLocation() const;
  virtual FileLocation DownloadCacheDatabaseLocation() const;
  virtual FileLocation DownloadWhitelistLocation() const;
  // The directory of downloadable content: the relay's "HTTPServer" setting "ServerRootPath" (by default
  // /var/opt/QRNRelay/wwwrootqrn), "kvmirror", "downloads"; not created.
  virtual FileLocation DownloadContentLocation() const;
  // Content/"sha1", created.
  virtual FileLocation DownloadCacheLocation() const;
  // Content/"ActionURLs", not created.
  virtual FileLocation DownloadURLLocation() const;
  // Content/"ActiveDownloads", created; the progress files of running downloads go here.
  virtual FileLocation DownloadProgressLocation() const;

  // Paths on the parent: "/kvmirror/downloads", ".../{algorithm}/{hex}", ".../ActionURLs/dl_{id}".
  virtual CopiedURLPath BaseDownloadURLPath() const;
  virtual CopiedURLPath HashURLPath(const OpenSSLHashValue& hash) const;
  virtual CopiedURLPath URLRequestURLPath(ActionID action) const;

  // "_QRNGather_Download_RetryLimit", 5 attempts.
  virtual uint32_t RetryLimit() const;
  // "_QRNGather_Download_RetryMinutes", 10 minutes.
  virtual TimeInterval RetryInterval() const;
  // "_QRNGather_Download_MaxDownloadJobs", no limit (4294967295) by default.
  virtual uint32_t MaxDownloadJobs() const;
  // "_QRNGather_Download_CacheLimitMB" (1024) in bytes, in 64 bits: 4096 MB and more do not wrap.
  virtual uint64_t CacheLimitBytes() const;
  // Fixed: 24 hours.
  virtual TimeInterval CacheMinAge() const;
  // Fixed: 60 minutes.
  virtual TimeInterval CacheCleanInterval() const;
  // "_QRNGather_Comm_UseDownloadService", false.
  virtual bool UseDownloadService() const;
  // "_QRNGather_Comm_UseUrlMoniker", true.
  virtual bool UseURLMon() const;
  // "_QRNGather_Download_CheckParentFlag", true; the connectivity test reads it too.
  virtual bool DownloadFromParent() const;
  // "_QRNGather_Download_CheckInternetFlag", true; the connectivity test reads it too.
  virtual bool DownloadFromInternet() const;
  // "_QRNGather_Download_InactivityTimeout", 30 seconds.
  virtual TimeInterval InactivityTimeout() const;
  // The six throttle getters above as one value, rates widened to 64 bits.
  virtual HTTPThrottleSettings ThrottleSettings() const;

  // The hash index. "_QRNGather_Download_HasHashIndex", else (only when absent, not when 0) the older
  // "_QRNGather_Download_HasSha1Index"; false.
  bool GetHasHashIndex() const override;
  // "_QRNGather_Download_HasUrlIndex", false.
  bool GetHasUrlIndex() const override;
  // "_QRNGather_Download_UrlIndexPath", empty.
  FileLocation GetUrlIndexPath() const override;
  // "_QRNGather_Download_HashIndexPath", else (only when absent) "_QRNGather_Download_Sha1IndexPath".
  FileLocation GetHashIndexPath() const override;
  // "_QRNGather_Indexer_TriggerPath", empty.
  FileLocation GetIndexerTriggerPath() const override;
  // "_QRNGather_Indexer_WaitTime", 32 seconds.
  uint32_t GetIndexerWaitTime() const override;

private:
  // A number between the bounds; absent, empty or not a number gives the default, and a corrected value is
  // written back.
  uint32_t Bounded(const char* key, uint64_t minimum, uint64_t maximum, uint64_t defaultValue) const;
  bool Flag(const char* key, bool defaultValue) const;
  // The setting of the first key when present (even empty), else of the second, else empty.
  CopiedUString<UTF8> TextWithLegacyKey(const char* key, const char* legacyKey) const;
  // A client-style typed number of application, section and name.
  uint32_t Typed(const char* application, const char* section, const char* name, uint32_t defaultValue) const;

  mutable AccessLock lock_;
};
