/*
 * Supplies the download components with their settings and names the progress files.
 * RelayDownloadSettings forwards its getters to the gather options and keeps no copy of a value,
 * so the options manager must outlive it. Two things are worked out here instead: the progress
 * file's path, which joins ProgressFileName to the progress directory, and the local-address flag,
 * which the base class reads from the settings itself.
 */
#include "downloads/DownloadSettingsProvider.h"

#include "config/ClientSettings.h"
#include "core/Numerals.h"
#include "core/TextView.h"
#include "gather/GatherOptionsManager.h"
#include "platform/FileName.h"

DownloadSettingsProvider::~DownloadSettingsProvider() = default;

bool DownloadSettingsProvider::FetchOwnURLsFromLocalAddresses() const {
  // The flag starts as false and false is also passed as the default, so fetching from local
  // addresses stays off unless the setting turns it on.
  bool flag = false;
  GetSettingValueBoolean(U8("_QRNGather_Download_AllowLocalAddressesFlag"), flag, false);
  return flag;
}

AutoUString<UTF8> ProgressFileName(const DownloadRequestTarget& target) {
  AutoUString<UTF8> name;
  const auto decimal = [&name](uint32_t n) {
    name += TextView::Ref(MakeAsciiDecimalNumeral(n, 1).AsConstData());
  };
  if (target.IsURLRequest()) {
    name += U8("urlrequest_");
    decimal(target.Action()->Value());
  } else if (target.IsIndexed()) {
    name += U8("indexed_");
    decimal(target.Action()->Value());
    // The separator keeps number pairs apart: action 1 with index 23 gives "indexed_1_23" and
    // action 12 with index 3 gives "indexed_12_3", where joined digits would both read 123.
    name += U8("_");
    decimal(*target.Index());
  } else if (target.IsDynamic() && !target.Hashes().empty()) {
    name += U8("dynamic_");
    name += target.Hashes().front().AsHexUString().Ref();
  } else {
    // The constructor refuses a target of no kind, so this is reached only by one changed since,
    // such as a dynamic target whose hash list was moved out.
    throw NotADownloadRequestTarget();
  }
  return name;
}

FileLocation RelayDownloadSettings::DownloadStateLocation() const {
  return options_.DownloadStateLocation();
}
FileLocation RelayDownloadSettings::DownloadPluginDatabaseLocation() const {
  return options_.DownloadPluginDatabaseLocation();
}
FileLocation RelayDownloadSettings::DownloadCacheDatabaseLocation() const {
  return options_.DownloadCacheDatabaseLocation();
}
FileLocation RelayDownloadSettings::DownloadCacheLocation() const {
  return options_.DownloadCacheLocation();
}
FileLocation RelayDownloadSettings::DownloadContentLocation() const {
  return options_.DownloadContentLocation();
}
FileLocation RelayDownloadSettings::DownloadURLLocation() const {
  return options_.DownloadURLLocation();
}
FileLocation RelayDownloadSettings::DownloadProgressLocation() const {
  return options_.DownloadProgressLocation();
}
FileLocation RelayDownloadSettings::DownloadWhitelistLocation() const {
  return options_.DownloadWhitelistLocation();
}
FileLocation RelayDownloadSettings::ProgressFileLocation(const DownloadRequestTarget& target) const {
  // The name first: a target of no kind must not create the directory.
  const AutoUString<UTF8> name = ProgressFileName(target);
  return DownloadProgressLocation().Child(FileName(name.Ref()));
}
CopiedURLPath RelayDownloadSettings::BaseDownloadURLPath() const {
  return options_.BaseDownloadURLPath();
}
CopiedURLPath RelayDownloadSettings::HashURLPath(const OpenSSLHashValue& hash) const {
  return options_.HashURLPath(hash);
}
CopiedURLPath RelayDownloadSettings::URLRequestURLPath(ActionID action) const {
  return options_.URLRequestURLPath(action);
}
// The numeric limits and intervals pass through unchanged: nothing is clamped or replaced by a
// default here, so a 0 from the options reaches the caller as 0.
uint32_t RelayDownloadSettings::RetryLimit() const {
  return options_.RetryLimit();
}
TimeInterval RelayDownloadSettings::RetryInterval() const {
  return options_.RetryInterval();
}
uint32_t RelayDownloadSettings::MaxDownloadJobs() const {
  return options_.MaxDownloadJobs();
}
uint64_t RelayDownloadSettings::CacheLimitBytes() const {
  return options_.CacheLimitBytes();
}
TimeInterval RelayDownloadSettings::CacheMinAge() const {
  return options_.CacheMinAge();
}
TimeInterval RelayDownloadSettings::CacheCleanInterval() const {
  return options_.CacheCleanInterval();
}
bool RelayDownloadSettings::UseDownloadService() const {
  return options_.UseDownloadService();
}
bool RelayDownloadSettings::UseURLMon() const {
  return options_.UseURLMon();
}
// The parent and internet switches are read separately and not checked against each other, so a
// caller must cope with both being on or both off.
bool RelayDownloadSettings::DownloadFromParent() const {
  return options_.DownloadFromParent();
}
bool RelayDownloadSettings::DownloadFromInternet() const {
  return options_.DownloadFromInternet();
}
TimeInterval RelayDownloadSettings::InactivityTimeout() const {
  return options_.InactivityTimeout();
}
HTTPThrottleSettings RelayDownloadSettings::ThrottleSettings() const {
  return options_.ThrottleSettings();
}
