#pragma once

// How far the relay has got with the downloads of each action it knows: one record per action, with every
// download it reports and the errors met. The mirror-request endpoint renders these records as its HTML
// page and its XML document; nothing here is stored.

#include <cstdint>
#include <vector>

#include "core/Holders.h"
#include "core/Identifiers.h"
#include "core/Time.h"
#include "core/UString.h"
#include "downloads/DownloadRequestTarget.h"
#include "downloads/DownloadStatus.h"

class DownloadCache;
class DownloadSettingsProvider;
class DownloadState;
class XMLWriter;
class XMLElement;

struct DownloadMirrorDownload {
  DownloadMirrorDownload();
  DownloadMirrorDownload(const DownloadRequestTarget& target, const DownloadStatus& status, bool available,
                         const NullOr<unsigned long long>& bytesDownloaded,
                         const NullOr<unsigned long long>& totalBytes,
                         const NullOr<uint32_t>& minutesToNextRetry, uint32_t retryLimit);

  DownloadRequestTarget target;
  DownloadStatus status;
  bool available = false;
  NullOr<unsigned long long> bytesDownloaded;
  NullOr<unsigned long long> totalBytes;
  NullOr<uint32_t> minutesToNextRetry;
  uint32_t retryLimit = 0;
};

struct DownloadMirrorActionStatus {
  // The XML texts "Failed", "Ready", "InProgress", "Pending".
  enum EnumState : uint32_t { Failed = 0, Ready = 1, InProgress = 2, Pending = 3 };

  // Action 0, Failed, no error, not active, 1904-01-01 GMT, no downloads.
  DownloadMirrorActionStatus();
  DownloadMirrorActionStatus(ActionID action, EnumState state, const UStringRef<UTF8>& error, bool isActive,
                             Instant date, std::vector<DownloadMirrorDownload> downloads);

  ActionID action;
  EnumState state = Failed;
  // One CR LF ended line per failed download.
  CopiedUString<UTF8> error;
  bool isActive = false;
  Instant date;
  std::vector<DownloadMirrorDownload> downloads;
};

struct DownloadMirrorStatusLess {
  bool operator()(const DownloadMirrorActionStatus& a, const DownloadMirrorActionStatus& b) const noexcept {
    return a.action.Value() < b.action.Value();
  }
};

// The action's indexed downloads, then its dynamic downloads of the last seven days (at most twenty),
// each only when the state holds a status for it. Errors of the state, the cache or the file system pass.
DownloadMirrorActionStatus GetActionStatus(ActionID action, const DownloadSettingsProvider& settings,
                                           const DownloadCache& cache, const DownloadState& state);
// Appends one record per action with an indexed or dynamic record, in the state's order. What was appended
// before an error stays.
void CreateDownloadReport(std::vector<DownloadMirrorActionStatus>& report,
                          const DownloadSettingsProvider& settings, const DownloadCache& cache,
                          const DownloadState& state);

// A value outside the four is a failed requirement of DownloadMirrorActionStatus; so is any other text.
void XMLSave(XMLWriter& writer, DownloadMirrorActionStatus::EnumState state);
void XMLLoad(const XMLElement& element, DownloadMirrorActionStatus::EnumState& state);

// The record's fields as child elements of the element the caller has opened, in field order; an absent
// value writes no element, a list one element per entry.
void XMLSave(XMLWriter& writer, const DownloadMirrorActionStatus& status);
void XMLSave(XMLWriter& writer, const DownloadMirrorDownload& download);
void XMLSave(XMLWriter& writer, const DownloadRequestTarget& target);
void XMLSave(XMLWriter& writer, const DownloadStatus& status);
void XMLSave(XMLWriter& writer, const DownloadError& error);
// The time text in GMT ("Tue, 01 Dec 2026 08:05:09 +0000").
void XMLSave(XMLWriter& writer, const Instant& when);
