#include "trust/MastheadCollection.h"

#include "core/Text.h"

namespace {

bool GatherURLMatches(const MastheadItem& item, const URL& gatherURL) {
  return EqualIgnoringCase<UTF8>(item.HeaderSet().gatherURL.Ref(), gatherURL.UTextWithFragment());
}

} // namespace

MastheadDoesNotExistException::MastheadDoesNotExistException()
    : ExceptionPL("A masthead was requested which does not exist.") {}

MastheadCollection& MastheadCollection::The() {
  static MastheadCollection collection;
  return collection;
}

MastheadItem MastheadCollection::Add(const MastheadItem& item) {
  AccessLocker locked(lock_);
  return AddImplementation(item);
}

MastheadItem MastheadCollection::AddFromFile(const FileLocation& file, const MastheadTypeSet& types) {
  AccessLocker locked(lock_);
  MastheadItem loaded;
  loaded.Load(file, types);
  return AddImplementation(loaded);
}

void MastheadCollection::MakeEmpty() {
  AccessLocker locked(lock_);
  items_.clear();
}

bool MastheadCollection::ExistsMastheadWithGatherURL(const URL& gatherURL) const {
  AccessLocker locked(lock_);
  return ExistsMastheadWithGatherURLImplementation(gatherURL);
}

MastheadItem MastheadCollection::GetMastheadWithGatherURL(const URL& gatherURL) const {
  AccessLocker locked(lock_);
  for (const MastheadItem& item : items_)
    if (GatherURLMatches(item, gatherURL))
      return item;
  throw MastheadDoesNotExistException();
}

void MastheadCollection::DeleteMastheadWithGatherURL(const URL& gatherURL) {
  AccessLocker locked(lock_);
  DeleteMastheadWithGatherURLImplementation(gatherURL);
}

MastheadItem MastheadCollection::GetMastheadWithSiteName(const UStringRef<UTF8>& siteName) const {
  AccessLocker locked(lock_);
  for (const MastheadItem& item : items_)
    if (item.HeaderSet().siteName.Ref() == siteName)
      return item;
  throw MastheadDoesNotExistException();
}

MastheadItem MastheadCollection::AddImplementation(const MastheadItem& item) {
  const URL gatherURL(item.HeaderSet().gatherURL.Ref());
  if (ExistsMastheadWithGatherURLImplementation(gatherURL))
    DeleteMastheadWithGatherURLImplementation(gatherURL);
  // Appended after the removal: a replacing item is last in list order, which lookups by site name see.
  items_.push_back(item);
  return item;
}

bool MastheadCollection::ExistsMastheadWithGatherURLImplementation(const URL& gatherURL) const {
  for (const MastheadItem& item : items_)
    if (GatherURLMatches(item, gatherURL))
      return true;
  return false;
}

void MastheadCollection::DeleteMastheadWithGatherURLImplementation(const URL& gatherURL) {
  items_.remove_if([&](const MastheadItem& item) { return GatherURLMatches(item, gatherURL); });
}
