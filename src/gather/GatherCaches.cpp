/*
 * Names, finds and prunes the files that let a site gather reuse earlier work. The location
 * methods of the listing cache only build paths from a version's SHA-1 text, and Cleanup depends
 * on that text being in the file names to tell which files belong to a kept version. After
 * deleting listing files it calls DeleteUnreferencedCacheFiles, which reads the lists still on
 * disk to decide what the hash cache may lose. AddFiles fills the hash cache under names built
 * from digests, and Lookup builds the same names to find the content again.
 */
#include "gather/GatherCaches.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crypto/Digest.h"
#include "gather/GatherOptionsManager.h"
#include "platform/FileItem.h"
#include "platform/FileLoop.h"
#include "platform/FileOperations.h"
#include "platform/NamedLogLine.h"
#include "platform/SafeSubLocation.h"
#include "sitefiles/FileListReading.h"
#include "sitefiles/ManyVersionSHA1.h"
#include "sitefiles/MirroredSiteLocation.h"
#include "text/Exceptions.h"
#include "trust/AllowableHashAlgorithms.h"

namespace {

std::string Text(const UStringRef<UTF8>& text) {
  return std::string(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
}

UStringRef<UTF8> Ref(const std::string& text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  return UStringRef<UTF8>(b, b + text.size());
}

void Debug(const std::string& line) {
  WriteNamedLogLine(U8("debug"), Ref(line));
}

// Takes no exception as argument, so it is called inside the catch blocks, while the exception is
// still the current one.
std::string Diagnostic() {
  return Text(MakeDiagnosticMessage().Ref());
}

std::string SHA1Text(ConstManyVersionRef version) {
  return Text(ManyVersionToSHA1(version).Ref());
}

FileLocation Child(const FileLocation& folder, const std::string& name) {
  return folder.Child(FileName(Ref(name)));
}

// The plain files of a folder, in the loop's order.
std::vector<FileItem> PlainFiles(const FileLocation& folder) {
  // The folder is walked to its end before the result is used, so callers can delete files without
  // changing a folder in the middle of a walk.
  std::vector<FileItem> files;
  for (FileLoop loop(folder, U8(""), false); loop.Unfinished(); ++loop)
    if ((*loop).IsFile())
      files.push_back(*loop);
  return files;
}

std::vector<FileItem> Folders(const FileLocation& folder) {
  std::vector<FileItem> folders;
  for (FileLoop loop(folder, U8(""), false); loop.Unfinished(); ++loop)
    if ((*loop).IsDirectory())
      folders.push_back(*loop);
  return folders;
}

// Any exception counts as an unreadable list. Callers use the list only after true, since a failed
// read may leave it partly filled.
bool ReadList(const FileLocation& file, STDFileList& list) {
  try {
    ReadSTDFileList(file, 0, list, nullptr);
    return true;
  } catch (...) {
    return false;
  }
}

void DeleteOldManyMirrorDirectories(const FileLocation& content, unsigned long siteID,
                                    const std::set<std::string>& kept) {
  // The closing underscore keeps the sites apart: "manymirror_12_" does not match a folder of site
  // 123.
  const std::string prefix = "manymirror_" + std::to_string(siteID) + "_";
  for (const FileItem& folder : Folders(content)) {
    const std::string path = Text(folder.Location().PathRef());
    // Kept folders are compared by their full path text, so the kept set must be built from the
    // same content location that is walked here.
    if (!folder.Name().HasPrefix(Ref(prefix), false) || kept.count(path) != 0)
      continue;
    try {
      DeleteRecursive(folder.Location());
    } catch (...) {
      Debug("DeleteOldManyMirrorDirectories: error deleting " + path + ": " + Diagnostic());
    }
  }
}

} // namespace

GatherFileListingCache::GatherFileListingCache(FileLocation directory, const GatherOptionsManager& options)
    : directory_(std::move(directory)), options_(&options) {}

FileLocation GatherFileListingCache::FileListLocation(ConstManyVersionRef version) const {
  return Child(directory_, "__mdirlist_" + SHA1Text(version));
}

FileLocation GatherFileListingCache::CompressedFileListLocation(ConstManyVersionRef version) const {
  return Child(directory_, "__mdirlistc_" + SHA1Text(version));
}

FileLocation GatherFileListingCache::FullSiteLocation(ConstManyVersionRef version) const {
  return Child(directory_, "__fullsite_" + SHA1Text(version));
}

FileLocation GatherFileListingCache::DiffSiteLocation(ConstManyVersionRef from,
                                                      ConstManyVersionRef to) const {
  // The name carries both versions, so Cleanup keeps a difference as long as either of its ends is
  // a kept version.
  return Child(directory_, "__diffsite_" + SHA1Text(from) + "_to_" + SHA1Text(to));
}

FileLocation GatherFileListingCache::AllDiffsLocation(ConstManyVersionRef version) const {
  return Child(directory_, "__alldiffs_" + SHA1Text(version));
}

void GatherFileListingCache::Cleanup(const FileLocation& content, unsigned long siteID, unsigned long keep) {
  std::vector<FileItem> files = PlainFiles(directory_);
  // Ordered by version, so that walking it backwards meets the greatest versions first. If two
  // lists carry the same version, the first one read supplies the number.
  std::map<ManyVersionOfSize<128u>, uint32_t> versions;
  for (const FileItem& file : files) {
    // The underscore after "__mdirlist" leaves out the compressed "__mdirlistc_" files, which are
    // kept or deleted by the SHA-1 text in their names.
    if (Text(file.Name().NameText().Ref()).find("__mdirlist_") == std::string::npos)
      continue;
    STDFileList list(0);
    // A list that does not read adds no version, so its files stay among those to delete unless
    // their names carry a kept version's SHA-1 text.
    if (ReadList(file.Location(), list))
      versions.emplace(list.sourceVersions, list.version);
  }
  std::set<std::string> keptFolders;
  unsigned long counter = 1;
  // With keep 2 and three versions read, the two greatest are kept. With keep 0 the body never
  // runs, and every plain file of the folder is up for deletion.
  for (auto it = versions.rbegin(); it != versions.rend() && counter <= keep; ++it, ++counter) {
    keptFolders.insert(Text(MakeMirroredSiteLocation(content, siteID, it->second, it->first).PathRef()));
    const std::string sha1 = SHA1Text(it->first);
    // Taking a file out of this vector is what saves it: whatever is left after the loop gets
    // deleted.
    std::erase_if(files, [&](const FileItem& file) {
      return Text(file.Name().NameText().Ref()).find(sha1) != std::string::npos;
    });
  }
  for (const FileItem& file : files) {
    try {
      ForceNonexistence(file.Location());
    } catch (...) {
      Debug("Cleanup: error deleting " + Text(file.Location().PathRef()) + ": " + Diagnostic());
    }
  }
  // The vector still holds the entries just handled, so this asks whether there was anything to
  // delete, not whether deleting worked. The call must come after the deletions, or the dropped
  // lists would still count as references to their content.
  if (!files.empty()) {
    try {
      DeleteUnreferencedCacheFiles(content, options_->GetGatherCacheLocation());
    } catch (...) {
      Debug("DeleteUnreferencedCacheFiles error: " + Diagnostic());
    }
  }
  // Runs even when no listing file was dropped, so mirror folders left by an earlier failed
  // deletion are tried again.
  DeleteOldManyMirrorDirectories(content, siteID, keptFolders);
}

void GatherFileListingCache::CleanupCorrupted() {
  for (const FileItem& file : PlainFiles(directory_)) {
    try {
      ForceNonexistence(file.Location());
    } catch (...) {
      Debug("CleanupCorrupted: error deleting " + Text(file.Name().NameText().Ref()) + ": " + Diagnostic());
    }
  }
}

void DeleteUnreferencedCacheFiles(const FileLocation& content, const FileLocation& cache) {
  std::vector<FileLocation> lists;
  for (const FileItem& folder : Folders(content)) {
    if (folder.Name().HasPrefix(U8("manydirlists"), true)) {
      for (const FileItem& file : PlainFiles(folder.Location()))
        if (file.Name().HasPrefix(U8("__mdirlist_"), true))
          lists.push_back(file.Location());
    }
    const FileLocation siteList = folder.Location().Child(FileName(U8("__sdirlist")));
    UnixPlatform::UnixFileInfo info;
    // Only lists that exist are added. A folder without one would otherwise count as an unreadable
    // list and stop the whole deletion.
    if (info.Set(siteList) == 0 && info.Exists())
      lists.push_back(siteList);
  }
  std::set<std::string> referenced;
  for (const FileLocation& file : lists) {
    STDFileList list(0);
    if (!ReadList(file, list)) {
      Debug("DeleteUnreferencedCacheFiles: " + Text(file.PathRef()) +
            " could not be read; the gather cache is left as it is");
      return;
    }
    // Only the cache name of an item counts as a reference. Content stored under a hash name
    // therefore survives only if some list gives exactly that text as its haURLName.
    for (const STDFileItem& item : list.entries)
      referenced.insert(Text(item.haURLName.Ref()));
  }
  // Exceptions are not caught here: one would end the loop with the remaining files untouched and
  // go to the caller, and Cleanup logs it.
  for (const FileItem& file : PlainFiles(cache))
    if (referenced.count(Text(file.Name().NameText().Ref())) == 0)
      DeleteFile(file.Location());
}

FileLocation GatherSHA1Cache::Lookup(const STDFileItem& item) const {
  const FileLocation named = MakeSafeSubLocation(directory_, item.haURLName.Ref());
  UnixPlatform::UnixFileInfo info;
  // The cache folder itself exists, so without the first test a name that resolves to the folder
  // would pass for a cached file.
  if (named.PathText() != directory_.PathText() && info.Set(named) == 0 && info.Exists())
    return named;
  const AllowableHashAlgorithms& allowed = AllowableHashAlgorithms::The();
  for (const OpenSSLHashValue& hash : item.hashes) {
    if (!allowed.IsSignatureAlgorithm(hash))
      continue;
    // This must stay the same name that AddFiles builds, hex digest, dot and algorithm name, or
    // stored content is no longer found.
    const FileLocation byHash =
        Child(directory_, Text(hash.AsHexUString().Ref()) + "." + Text(hash.GetAlgorithmName().Ref()));
    UnixPlatform::UnixFileInfo hashed;
    if (hashed.Set(byHash) == 0 && hashed.Exists())
      return byHash;
  }
  // A miss also returns a location, so the caller has to check that the file is there.
  return named;
}

void GatherSHA1Cache::AddFiles(const FileLocation& folder) const {
  const HashAlgorithms algorithms = AllowableHashAlgorithms::The().GetSignatureAlgorithms();
  for (const FileItem& file : PlainFiles(folder)) {
    const FileName& name = file.Name();
    if (name.HasPrefix(U8("__"), false) && Text(name.NameText().Ref()) != "__maillist")
      continue;
    for (const CopiedUString<UTF8>& algorithm : algorithms) {
      // The target name is known only from the digest, so each file is read in full once per
      // algorithm, even if its content is already cached. Two allowed algorithms can leave two
      // copies of one file.
      const OpenSSLHashValue hash = HashFile(file.Location(), GetEVP_MD(algorithm.Ref()), 0);
      const FileLocation target =
          Child(directory_, Text(hash.AsHexUString().Ref()) + "." + Text(hash.GetAlgorithmName().Ref()));
      UnixPlatform::UnixFileInfo info;
      // The name comes from the content's digest, so an entry already there stands for the same
      // content and need not be copied again.
      if (info.Set(target) == 0 && info.Exists())
        continue;
      ForceCopyFile(file.Location(), target);
    }
  }
}
