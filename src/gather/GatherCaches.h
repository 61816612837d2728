#pragma once

// Two caches spare a site gather what the relay already holds. The listing cache keeps, in a site's folder
// "manydirlists_<id>", the signed file lists of its many-part versions with the full sites and differences
// made from them, named by the version's SHA-1 text; after a gather it keeps the newest versions the relay
// serves and drops the rest with their mirror folders. The hash cache "gathercache" keeps file content by
// cache name or by hash name ("<hex digest>.<algorithm>"), so that a file listed again is copied instead of
// fetched. Both run on one site gather's thread and take no lock: gathers of other sites share the hash
// cache, into which nothing is ever overwritten.

#include "core/ManyVersion.h"
#include "platform/FileLocation.h"
#include "sitefiles/STDFileList.h"

class GatherOptionsManager;

class GatherFileListingCache {
public:
  GatherFileListingCache(FileLocation directory, const GatherOptionsManager& options);

  // "__mdirlist_{sha1}", "__mdirlistc_{sha1}", "__fullsite_{sha1}", "__diffsite_{from}_to_{to}" and
  // "__alldiffs_{sha1}" in the folder, {sha1} being the version's SHA-1 text.
  FileLocation FileListLocation(ConstManyVersionRef version) const;
  FileLocation CompressedFileListLocation(ConstManyVersionRef version) const;
  FileLocation FullSiteLocation(ConstManyVersionRef version) const;
  FileLocation DiffSiteLocation(ConstManyVersionRef from, ConstManyVersionRef to) const;
  FileLocation AllDiffsLocation(ConstManyVersionRef version) const;

  // Keeps the files naming one of the newest keep versions whose lists read, deletes the other plain files
  // of the folder (then the hash-cache content no list refers to, when anything went) and the site's
  // "manymirror_<id>_" folders in content other than the kept versions'. Failures are logged on "debug".
  void Cleanup(const FileLocation& content, unsigned long siteID, unsigned long keep);
  // Deletes every plain file of the folder.
  void CleanupCorrupted();

private:
  FileLocation directory_;
  const GatherOptionsManager* options_;
};

// Deletes each plain file of the hash cache that no stored list names: the lists are the "__mdirlist_*" of
// every "manydirlists*" folder and the "__sdirlist" of every folder in the content directory. When one of
// them does not read, nothing is deleted: its files could not be told from unreferenced ones.
void DeleteUnreferencedCacheFiles(const FileLocation& content, const FileLocation& cache);

class GatherSHA1Cache {
public:
  explicit GatherSHA1Cache(FileLocation directory) : directory_(std::move(directory)) {}

  // The cached copy of the item: by its cache name (the list's "haurlname"), else by the hash name of its
  // first hash of an allowed signature algorithm that is there, else the cache-name location (absent).
  FileLocation Lookup(const STDFileItem& item) const;
  // Copies the folder's plain files (not those named "__*", but "__maillist") under their hash name for
  // each allowed signature algorithm; an entry already there is kept.
  void AddFiles(const FileLocation& folder) const;
  void Cleanup() {}

private:
  FileLocation directory_;
};
