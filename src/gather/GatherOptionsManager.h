#pragma once

// The relay's one source of the settings that steer gathering, mirroring and downloads, and of the
// directories the gather machinery keeps its data in. Nothing is cached: every getter reads the settings
// store when it is called (a changed configuration file counts at the next call) and builds its location
// afresh, creating the directories it names.

#include <cstdint>

#include "core/Text.h"
#include "core/UString.h"
#include "platform/FileLocation.h"
#include "platform/Mutex.h"
#include "relay/ParentRequestSettings.h"

// 1 always https, 2 https first, anything else the URL as given.
using SecureTransferProtocolUsage = int32_t;

class GatherOptionsManager : public ThrottleSettingsSource {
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

  // Storage/"Mirror Server"/"inbox", created.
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
  // The directory of downloadable content: the relay's "HTTPServer" setting "ServerRootPath" (by default
  // /var/opt/QRNRelay/wwwrootqrn), "kvmirror", "downloads"; not created.
  FileLocation DownloadContentLocation() const;
  // Where reports are collected: the native setting "BufferDir" of "PackDB" whole, else
  // Storage/"PackDBData"/"BufferDir". Every level it makes is 0700 (reports are readable by nobody else);
  // existing ones keep their bits.
  FileLocation GetPackDBBufferDir() const;
  // The same for fast results: "FastBufferDir", else Storage/"PackDBData"/"FastBufferDir".
  FileLocation GetPackDBFastBufferDir() const;

private:
  // A number between the bounds; absent, empty or not a number gives the default, and a corrected value is
  // written back.
  uint32_t Bounded(const char* key, uint64_t minimum, uint64_t maximum, uint64_t defaultValue) const;

  mutable AccessLock lock_;
};
