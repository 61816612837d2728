#pragma once

// Where the download service keeps its files and what it may do: every download component takes this one
// object by reference and never reads a setting itself. Calls may come from any thread at any time; each
// returns a fresh value, so a changed setting counts at the next call.

#include <cstdint>

#include "core/Identifiers.h"
#include "core/Time.h"
#include "crypto/Digest.h"
#include "downloads/DownloadRequestTarget.h"
#include "net/HTTPThrottleSettings.h"
#include "net/URLPath.h"
#include "platform/FileLocation.h"

class GatherOptionsManager;

class DownloadSettingsProvider {
public:
  virtual ~DownloadSettingsProvider();
  virtual FileLocation DownloadStateLocation() const = 0;
  virtual FileLocation DownloadPluginDatabaseLocation() const = 0;
  virtual FileLocation DownloadCacheDatabaseLocation() const = 0;
  virtual FileLocation DownloadCacheLocation() const = 0;
  virtual FileLocation DownloadContentLocation() const = 0;
  virtual FileLocation DownloadURLLocation() const = 0;
  virtual FileLocation DownloadProgressLocation() const = 0;
  virtual FileLocation DownloadWhitelistLocation() const = 0;
  // The file a running download of the target writes; distinct for every target.
  virtual FileLocation ProgressFileLocation(const DownloadRequestTarget& target) const = 0;
  virtual CopiedURLPath BaseDownloadURLPath() const = 0;
  virtual CopiedURLPath HashURLPath(const OpenSSLHashValue& hash) const = 0;
  virtual CopiedURLPath URLRequestURLPath(ActionID action) const = 0;
  virtual uint32_t RetryLimit() const = 0;
  virtual TimeInterval RetryInterval() const = 0;
  virtual uint32_t MaxDownloadJobs() const = 0;
  virtual uint64_t CacheLimitBytes() const = 0;
  virtual TimeInterval CacheMinAge() const = 0;
  virtual TimeInterval CacheCleanInterval() const = 0;
  virtual bool UseDownloadService() const = 0;
  virtual bool UseURLMon() const = 0;
  virtual bool DownloadFromParent() const = 0;
  virtual bool DownloadFromInternet() const = 0;
  virtual TimeInterval InactivityTimeout() const = 0;
  virtual HTTPThrottleSettings ThrottleSettings() const = 0;
  // Whether a file's own URL, which a client named, may be fetched from this host itself or a link-local
  // address: "_QRNGather_Download_AllowLocalAddressesFlag", false (tests serve files on loopback).
  virtual bool FetchOwnURLsFromLocalAddresses() const;
};

// The progress file's name: "urlrequest_{id}", "indexed_{id}_{index}" or "dynamic_{hex of the first hash}";
// NotADownloadRequestTarget for a dynamic target without a hash.
AutoUString<UTF8> ProgressFileName(const DownloadRequestTarget& target);

// The relay's settings: the gather options' download getters (gather lies below the downloads and cannot
// name a target, so the progress file is built here over their progress directory).
class RelayDownloadSettings : public DownloadSettingsProvider {
public:
  explicit RelayDownloadSettings(const GatherOptionsManager& options) noexcept : options_(options) {}

  FileLocation DownloadStateLocation() const override;
  FileLocation DownloadPluginDatabaseLocation() const override;
  FileLocation DownloadCacheDatabaseLocation() const override;
  FileLocation DownloadCacheLocation() const override;
  FileLocation DownloadContentLocation() const override;
  FileLocation DownloadURLLocation() const override;
  FileLocation DownloadProgressLocation() const override;
  FileLocation DownloadWhitelistLocation() const override;
  // The progress directory (created), child ProgressFileName.
  FileLocation ProgressFileLocation(const DownloadRequestTarget& target) const override;
  CopiedURLPath BaseDownloadURLPath() const override;
  CopiedURLPath HashURLPath(const OpenSSLHashValue& hash) const override;
  CopiedURLPath URLRequestURLPath(ActionID action) const override;
  uint32_t RetryLimit() const override;
  TimeInterval RetryInterval() const override;
  uint32_t MaxDownloadJobs() const override;
  uint64_t CacheLimitBytes() const override;
  TimeInterval CacheMinAge() const override;
  TimeInterval CacheCleanInterval() const override;
  bool UseDownloadService() const override;
  bool UseURLMon() const override;
  bool DownloadFromParent() const override;
  bool DownloadFromInternet() const override;
  TimeInterval InactivityTimeout() const override;
  HTTPThrottleSettings ThrottleSettings() const override;

private:
  const GatherOptionsManager& options_;
};
