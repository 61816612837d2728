#pragma once

// The site IDs: every gathered site is known by a small number handed out in increasing order, which names
// its status record and its mirror folders for the life of the installation. The mapping from site key (the
// gather URL without query and fragment) to ID is kept in "kvemapfile.xml" and rewritten after every change
// (or, for a burst of new sites, once before the first of them is used); an older binary form, "kvemapfile",
// is read once and converted.
//
// IDs must never be handed out twice: an ID that comes back names another site's status and folders. So the
// file is replaced only once its new content is on disk, and when the map has to start empty while the
// gather state or the mirror folders still name IDs, the next ID starts above them. The map is bounded (a
// child can name any URL, and each new one adds an entry and a rewrite); a full map gives new URLs no ID.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "core/DebuggableException.h"
#include "core/UString.h"
#include "net/URL.h"
#include "platform/FileLocation.h"
#include "platform/Mutex.h"

// Raised inside the loaders for a map file that breaks its rules; never leaves this class.
class MalformedMapFile : public DebuggableException {};
class NoSuchGatherSiteID : public DebuggableException {};

class URLToGatherIDMap : public CriticalSectionPL {
public:
  static constexpr std::size_t kMaxEntries = 65536;

  // Both map files live in the directory. The content directory (the mirror folders), when given, is
  // looked at only when the map has to start empty.
  explicit URLToGatherIDMap(const FileLocation& directory);
  URLToGatherIDMap(const FileLocation& directory, const FileLocation& contentDirectory);
  URLToGatherIDMap(const URLToGatherIDMap&) = delete;
  URLToGatherIDMap& operator=(const URLToGatherIDMap&) = delete;

  // 0 when the URL has no key or the key no ID.
  uint32_t GetID(const URL& url) const;
  // 0 when the URL has no key, when the map is full, or when writing the file after adding failed (the
  // entry then stays in memory and reaches the file with the next successful write).
  uint32_t GetOrAddID(const URL& url);
  // As GetOrAddID, but a new entry waits in memory for the next write: a burst of new sites then costs one
  // rewrite. The caller writes (WriteIfChanged) before anything is stored under the ID.
  uint32_t GetOrAddIDUnwritten(const URL& url);
  // Writes the file when entries wait for it; true when none waits afterwards.
  bool WriteIfChanged();
  uint32_t RemoveURL(const URL& url);
  // The removed ID; 0 when there was no such key or writing the file failed (the entry stays removed).
  uint32_t RemoveURLString(const UStringRef<UTF8>& key);
  // The first key, in key order, with the ID; NoSuchGatherSiteID when none has it.
  AutoUString<UTF8> GetURL(uint32_t id) const;
  // GetURL, or "No URL for provided ID.".
  AutoUString<UTF8> GetURLDisplayString(uint32_t id) const;
  std::map<CopiedUString<UTF8>, uint32_t> GetMapCopy() const;
  // Calls the visitor with each key and its ID, in key order, under the map's lock: a page listing every
  // site then copies nothing. The visitor must not call back into the map (the lock is not recursive).
  void ForEachSite(const std::function<void(const UStringRef<UTF8>& key, uint32_t id)>& visitor) const;
  uint32_t GetNextID() const;

  // Scheme, "://", authority and path as written; none without scheme, authority or path.
  static std::optional<CopiedUString<UTF8>> SiteKey(const UStringRef<UTF8>& url);

private:
  void LoadMapFromFile();
  void ParsePre50MapFile(CriticalSectionTokenPL token);
  bool WriteMapToFile(CriticalSectionTokenPL token) const;
  uint32_t AddID(const URL& url, bool write);
  // Raises NextID above every ID that the gather state and the mirror folder names still hold.
  void StartAboveUsedIDs(CriticalSectionTokenPL token);

  std::map<CopiedUString<UTF8>, uint32_t> map_;
  uint32_t nextID_ = 1;
  FileLocation mapFile_;
  FileLocation olderMapFile_;
  FileLocation gatherStateFile_;
  FileLocation contentDirectory_;
  // Entries the file does not hold yet.
  mutable bool unwritten_ = false;
};
