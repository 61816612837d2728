#include "sitefiles/FileListMerger.h"

#include <algorithm>
#include <vector>

#include "core/Text.h"

namespace {

int CompareNames(const STDFileItem& a, const STDFileItem& b) noexcept {
  return CompareIgnoreCase(a.name.NameText().Ref(), b.name.NameText().Ref());
}

bool NameLess(const STDFileItem& a, const STDFileItem& b) noexcept {
  return CompareNames(a, b) < 0;
}

// The entry of the same file among those from first on whose names equal the entry's ignoring case.
template <class Iterator>
Iterator FindSameFile(Iterator first, Iterator last, const STDFileItem& entry) {
  for (; first != last && CompareNames(*first, entry) == 0; ++first)
    if (first->name == entry.name)
      return first;
  return last;
}

} // namespace

FileListMerger::~FileListMerger() = default;

void FileListMerger::Reset() {
  previousVersions_ = ManyVersionOfSize<128u>();
  leafVersions_ = ManyVersionOfSize<128u>();
  leafIsNewer_ = true;
  mergedHeaders_.Clear();
  previousEntries_.clear();
  mergedEntries_.clear();
}

void FileListMerger::Start(const FileListHeaderSet& header) {
  previousEntries_.swap(mergedEntries_);
  mergedEntries_.clear();
  previousVersions_ = mergedHeaders_.sourceVersions;
  leafVersions_ = header.sourceVersions;
  leafIsNewer_ = ConstManyVersionRef(previousVersions_) <= ConstManyVersionRef(leafVersions_);
  if (!(ConstManyVersionRef(mergedHeaders_.sourceVersions) == ManyVersionZero())) {
    mergedHeaders_.sourceVersions = Sup(mergedHeaders_.sourceVersions, leafVersions_);
    if (leafIsNewer_)
      mergedHeaders_.version = header.version;
  } else {
    mergedHeaders_ = header;
  }
}

void FileListMerger::ReceiveFileListEntry(const STDFileItem& entry) {
  if (!Dominates(leafVersions_, entry.modificationVersions) ||
      !Dominates(entry.modificationVersions, entry.creationVersions))
    return;
  const auto from = std::lower_bound(previousEntries_.begin(), previousEntries_.end(), entry, NameLess);
  const auto old = FindSameFile(from, previousEntries_.end(), entry);
  if (old == previousEntries_.end()) {
    if (!StrictlyDominates(previousVersions_, entry.modificationVersions))
      mergedEntries_.push_back(entry);
    return;
  }
  // K: the merged state already knew the new entry's version; L: the leaf knew the old entry's.
  const bool known = Dominates(previousVersions_, entry.modificationVersions);
  const bool leafKnewOld = Dominates(leafVersions_, old->modificationVersions);
  const bool takeNew = leafIsNewer_ ? (!known || leafKnewOld) : (leafKnewOld && !known);
  mergedEntries_.push_back(takeNew ? entry : *old);
}

// Entries are costly to move: the order is found on indexes and each entry moved once. Lists are mostly
// written in order already, which costs one pass.
void FileListMerger::SortByName(std::deque<STDFileItem>& entries, size_t from) {
  const auto first = entries.begin() + static_cast<std::ptrdiff_t>(from);
  if (std::is_sorted(first, entries.end(), NameLess))
    return;
  std::vector<size_t> order(entries.size() - from);
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = from + i;
  std::stable_sort(order.begin(), order.end(),
                   [&entries](size_t a, size_t b) { return NameLess(entries[a], entries[b]); });
  std::vector<STDFileItem> sorted;
  sorted.reserve(order.size());
  for (size_t i : order)
    sorted.push_back(std::move(entries[i]));
  std::move(sorted.begin(), sorted.end(), first);
}

void FileListMerger::ReceiveEnd() {
  SortByName(mergedEntries_, 0);
  if (previousEntries_.empty())
    return;
  const size_t leafCount = mergedEntries_.size();
  size_t cursor = 0;
  for (const STDFileItem& old : previousEntries_) {
    while (cursor < leafCount && NameLess(mergedEntries_[cursor], old))
      ++cursor;
    const auto leafEnd = mergedEntries_.begin() + static_cast<std::ptrdiff_t>(leafCount);
    const auto at = mergedEntries_.begin() + static_cast<std::ptrdiff_t>(cursor);
    if (FindSameFile(at, leafEnd, old) != leafEnd)
      continue; // decided when the leaf listed it
    if (!StrictlyDominates(leafVersions_, old.modificationVersions))
      mergedEntries_.push_back(old);
  }
  // The old entries came in order already; the merge is stable, so the leaf's come first among equals.
  const auto middle = mergedEntries_.begin() + static_cast<std::ptrdiff_t>(leafCount);
  if (middle != mergedEntries_.end() && leafCount != 0 && NameLess(*middle, *(middle - 1)))
    std::inplace_merge(mergedEntries_.begin(), middle, mergedEntries_.end(), NameLess);
}

void FileListMerger::PutMergedFileList(FileListReceiver& target) const {
  target.Start(mergedHeaders_);
  for (const STDFileItem& entry : mergedEntries_)
    target.ReceiveFileListEntry(entry);
  target.ReceiveEnd();
}
