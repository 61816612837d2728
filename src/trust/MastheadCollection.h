#pragma once

// The process-wide store of verified site mastheads, found again by gather URL (ASCII case ignored) or by
// site name (exact). No two held items share a gather URL: an added item replaces every held one with a
// matching URL and goes to the end of the list. Every result is a full copy of the held item.

#include <list>

#include "core/UString.h"
#include "net/URL.h"
#include "platform/FileLocation.h"
#include "platform/Mutex.h"
#include "text/Exceptions.h"
#include "trust/MastheadItem.h"
#include "trust/MastheadTypes.h"

class MastheadDoesNotExistException : public ExceptionPL {
public:
  MastheadDoesNotExistException();
};

class MastheadCollection {
public:
  static MastheadCollection& The();

  MastheadCollection() = default;
  MastheadCollection(const MastheadCollection&) = delete;
  MastheadCollection& operator=(const MastheadCollection&) = delete;

  MastheadItem Add(const MastheadItem& item);
  // Loads and verifies the file with the lock held; a failed load changes nothing.
  MastheadItem AddFromFile(const FileLocation& file, const MastheadTypeSet& types);
  void MakeEmpty();

  bool ExistsMastheadWithGatherURL(const URL& gatherURL) const;
  // The first match in list order; MastheadDoesNotExistException when none.
  MastheadItem GetMastheadWithGatherURL(const URL& gatherURL) const;
  void DeleteMastheadWithGatherURL(const URL& gatherURL);
  MastheadItem GetMastheadWithSiteName(const UStringRef<UTF8>& siteName) const;

private:
  // Called with the lock held.
  MastheadItem AddImplementation(const MastheadItem& item);
  bool ExistsMastheadWithGatherURLImplementation(const URL& gatherURL) const;
  void DeleteMastheadWithGatherURLImplementation(const URL& gatherURL);

  std::list<MastheadItem> items_;
  mutable AccessLock lock_;
};
