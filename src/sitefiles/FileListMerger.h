#pragma once

// The leaf lists of one site file list document combined into one list. Each leaf carries its own source
// versions; a file that several leaves list is kept once, in the copy whose versions win, and a file that a
// newer leaf no longer lists is dropped when that leaf's versions show it knew the file. The merger holds
// every entry until the document has been read (and verified), which is what keeps a half-read or
// unverified document from reaching the caller: only PutMergedFileList hands anything on.
//
// Entries are kept in ascending name order ignoring ASCII case, so the next leaf finds an entry's earlier
// copy by binary search; the same file is the same name byte for byte.

#include <cstddef>
#include <deque>

#include "core/ManyVersion.h"
#include "sitefiles/FileListHeaderSet.h"
#include "sitefiles/STDFileList.h"

class FileListMerger : public FileListReceiver {
public:
  FileListMerger() = default;
  FileListMerger(const FileListMerger&) = delete;
  FileListMerger& operator=(const FileListMerger&) = delete;
  ~FileListMerger() override;

  void Reset();
  FileListReceiver& StartLeafList() noexcept { return *this; }

  void Start(const FileListHeaderSet& header) override;
  // Entries whose versions their leaf does not dominate, or that do not dominate their own creation
  // versions, are dropped without notice.
  void ReceiveFileListEntry(const STDFileItem& entry) override;
  void ReceiveEnd() override;

  // Start, every merged entry in order, ReceiveEnd; the merger is left as it was.
  void PutMergedFileList(FileListReceiver& target) const;

  const FileListHeaderSet& MergedHeaders() const noexcept { return mergedHeaders_; }
  const std::deque<STDFileItem>& MergedEntries() const noexcept { return mergedEntries_; }

private:
  static void SortByName(std::deque<STDFileItem>& entries, size_t from);

  ManyVersionOfSize<128u> previousVersions_;
  ManyVersionOfSize<128u> leafVersions_;
  bool leafIsNewer_ = true;
  FileListHeaderSet mergedHeaders_;
  // Deques: an entry is large, and a vector would move every one of them again each time it grows.
  std::deque<STDFileItem> previousEntries_;
  std::deque<STDFileItem> mergedEntries_;
};
