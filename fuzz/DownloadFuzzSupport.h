/*
 * Supplies fuzz targets with download settings derived from nothing but a root path, and with a
 * helper that opens a DownloadCache from any settings object. The settings have no state that
 * changes after construction, so repeated calls give equal answers and the files of a target stay
 * where its root puts them. A target makes the settings first and then opens the cache. The helper
 * sees to the cache folder only; a target that needs another one, such as the progress folder, has
 * to make it.
 */
#pragma once

// The download settings the download targets run over: every location below one scratch directory, the
// limits fixed; and the cache those locations name.

#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "core/TextView.h"
#include "downloads/DownloadCache.h"
#include "downloads/DownloadSettingsProvider.h"
#include "downloads/DownloadState.h"
#include "platform/FileOperations.h"

namespace FuzzSupport {

// Everything below the directory root.
class ScratchDownloadSettings : public DownloadSettingsProvider {
public:
  explicit ScratchDownloadSettings(const std::string& root) : root_(root) {}
  // The databases lie beside "/content", not in it, so emptying the content folder leaves them in
  // place.
  FileLocation DownloadStateLocation() const override { return At("/DownloadState.db"); }
  FileLocation DownloadPluginDatabaseLocation() const override { return At("/DownloadPlugins.db"); }
  FileLocation DownloadCacheDatabaseLocation() const override { return At("/DownloadCache.db"); }
  FileLocation DownloadCacheLocation() const override { return At("/content/sha1"); }
  FileLocation DownloadContentLocation() const override { return At("/content"); }
  FileLocation DownloadURLLocation() const override { return At("/content/ActionURLs"); }
  FileLocation DownloadProgressLocation() const override { return At("/content/ActiveDownloads"); }
  FileLocation DownloadWhitelistLocation() const override { return At("/DownloadWhitelist.txt"); }
  FileLocation ProgressFileLocation(const DownloadRequestTarget& target) const override {
    return DownloadProgressLocation().Child(FileName(ProgressFileName(target).Ref()));
  }
  CopiedURLPath BaseDownloadURLPath() const override { return CopiedURLPath(U8("/kvmirror/downloads")); }
  // Each digest gets the same path, and so does each action below; a target cannot tell two of
  // them apart by URL.
  CopiedURLPath HashURLPath(const OpenSSLHashValue&) const override { return CopiedURLPath(U8("/h")); }
  CopiedURLPath URLRequestURLPath(ActionID) const override { return CopiedURLPath(U8("/u")); }
  uint32_t RetryLimit() const override { return 5; }
  TimeInterval RetryInterval() const override { return TimeInterval(600000000); }
  uint32_t MaxDownloadJobs() const override { return 4; }
  // 1073741824 bytes. The shift is done in int, where 30 still fits; a larger one needs a 64-bit
  // operand.
  uint64_t CacheLimitBytes() const override { return 1 << 30; }
  TimeInterval CacheMinAge() const override { return TimeInterval(0); }
  TimeInterval CacheCleanInterval() const override { return TimeInterval(0); }
  bool UseDownloadService() const override { return false; }
  bool UseURLMon() const override { return false; }
  bool DownloadFromParent() const override { return true; }
  bool DownloadFromInternet() const override { return false; }
  TimeInterval InactivityTimeout() const override { return TimeInterval(0); }
  HTTPThrottleSettings ThrottleSettings() const override { return HTTPThrottleSettings(); }

private:
  // Plain joining of text, so the name must bring its own slash: root "/tmp/x" with "content"
  // would give "/tmp/xcontent", outside the root.
  FileLocation At(const char* name) const { return FileLocation(TextView::Ref(root_ + name)); }
  std::string root_;
};

// The cache of the settings, its folder made.
inline std::unique_ptr<DownloadCache> OpenDownloadCache(const DownloadSettingsProvider& settings) {
  // Made first, so that the folder is there when the cache's constructor runs.
  CreateDirectoryTree(settings.DownloadCacheLocation());
  // The caller owns the cache. It is given the values read here and not the settings object.
  return std::make_unique<DownloadCache>(settings.DownloadCacheLocation(),
                                         settings.DownloadCacheDatabaseLocation(), settings.CacheLimitBytes(),
                                         settings.CacheMinAge());
}

} // namespace FuzzSupport
