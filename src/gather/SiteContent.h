#pragma once

// The parts of loading a site version's content that need no parent: the check of a folder or of the hash
// cache against the version's signed list, and the placing of files from a many-version difference archive.
// They stand apart from the gather context so that a fuzzer and a benchmark can drive them over plain
// folders.

#include "core/DebuggableException.h"
#include "core/UString.h"
#include "gather/GatherCaches.h"
#include "net/URL.h"
#include "platform/FileLocation.h"
#include "sitefiles/STDFileList.h"
#include "trust/AllowableHashAlgorithms.h"

// An item of the list has no hash that the allowed algorithms can check.
class NoValidHashAlgorithm : public DebuggableException {};

// The last segment of the URL's path, percent-decoded. URLHasNoLastComponent when the path has none.
AutoUString<UTF8> DecodedURLFileName(const URL& url);

// Where a listed file lies in a site folder: its URL's decoded last segment, after the item's path for a
// "NONCLIENTFILEPATH" item, as a safe sub-location (IllegalFileName for a name that climbs).
FileLocation SiteFileLocation(const FileLocation& siteFolder, const STDFileItem& item);

// Whether every listed file is present with the best of its hashes among the algorithms: its copy in the
// cache when one is given, else its file in the site folder. A missing file or an item without a usable
// hash ends the check at once, deleting nothing; otherwise the files whose hash differs are named on the
// "debug" log after "Removing corrupted files: " and deleted.
bool VerifySiteContent(const STDFileList& list, const GatherSHA1Cache* cache, const FileLocation& siteFolder,
                       const HashAlgorithms& algorithms);

// Where one many-version difference archive is unpacked and into which folders it places files.
struct ManyDifferencePlaces {
  FileLocation unpackLocation;
  unsigned long long unpackLimit = 0;
  const GatherSHA1Cache* cache = nullptr;
  FileLocation cacheFolder;
  FileLocation siteFolder;
};

// Unpacks the archive (ReadArchive, bounded) below the unpack location and gives every file of the new list
// its copy in the cache and in the site folder: from the cache itself, from a whole file of the archive, or
// by expanding its "__dif_" part against the old version's cached copy; only a file whose hash matched the
// list is placed. A file that cannot be produced is named on the "critical" log and makes the result false;
// the others are still placed. NoValidHashAlgorithm for an item without a usable hash; the archive's
// errors pass on. The unpacked files are removed in every case.
bool ApplyManyDifferenceArchive(const FileLocation& archive, const ManyDifferencePlaces& places,
                                const STDFileList& oldList, const STDFileList& newList,
                                const HashAlgorithms& algorithms);
