/*
 * Maps site URLs to numeric IDs, in memory and in an XML file written anew on each change.
 * Construction loads that file, falls back to an older binary one, and if the map is still empty
 * moves the next ID above those found in the gather state and in folder names. Later calls work on
 * the map under one lock, and a change is written before the lock is released. Only unwritten adds
 * wait, for WriteIfChanged or for the next write that succeeds.
 */
#include "gather/URLToGatherIDMap.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/Numerals.h"
#include "core/Streams.h"
#include "core/TextView.h"
#include "formats/XMLWriterPL.h"
#include "gather/GatherFileReading.h"
#include "gather/GatherStateFile.h"
#include "gather/SiteGatherStatus.h"
#include "net/URLInfo.h"
#include "platform/FileItem.h"
#include "platform/FileOperations.h"
#include "platform/FileReader.h"
#include "platform/NamedLogLine.h"
#include "text/LogEscaping.h"

namespace {

using TextView::Bytes;
using TextView::Ref;

using Attribute = Pair<CopiedUString<UTF8>, CopiedUString<UTF8>>;

// The lowest byte comes first: 2C 01 00 00 reads as 300. Each byte is widened before its shift, so
// the top one cannot run into the sign bit of an int.
uint32_t ReadLittleEndian32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The ID in a mirror folder's name: "enterprisemirror_{id}_...", "manymirror_{id}_...", "manydirlists_{id}".
bool FolderSiteID(const char* name, uint32_t& id) {
  static const char* const kPrefixes[] = {"enterprisemirror_", "manymirror_", "manydirlists_"};
  for (const char* prefix : kPrefixes) {
    const std::size_t n = std::strlen(prefix);
    if (std::strncmp(name, prefix, n) != 0)
      continue;
    const char* digits = name + n;
    const char* end = digits;
    while (*end >= '0' && *end <= '9')
      ++end;
    // The digits must end the name or be followed by "_": "manymirror_12_7" and "manydirlists_12"
    // give 12, while "manymirror_12x" and "manymirror_" give no ID.
    if (end == digits || (*end != '\0' && *end != '_'))
      return false;
    return TryReadAsciiDecimalNumeral(ConstData(digits, end), id) == ReadNumeralResult::Read;
  }
  return false;
}

uint32_t HighestSiteIDInFolderNames(const FileLocation& directory) {
  uint32_t highest = 0;
  if (directory.IsEmpty())
    return highest;
  DIR* dir = ::opendir(directory.LibPath().begin());
  // A folder that cannot be opened counts as holding no IDs, the same as an empty location.
  if (dir == nullptr)
    return highest;
  while (const dirent* entry = ::readdir(dir)) {
    uint32_t id = 0;
    if (FolderSiteID(entry->d_name, id))
      highest = std::max(highest, id);
  }
  ::closedir(dir);
  return highest;
}

} // namespace

// With no content directory, the search for IDs in use looks at the gather state file alone.
URLToGatherIDMap::URLToGatherIDMap(const FileLocation& directory)
    : URLToGatherIDMap(directory, FileLocation()) {}

URLToGatherIDMap::URLToGatherIDMap(const FileLocation& directory, const FileLocation& contentDirectory)
    : mapFile_(directory, U8("kvemapfile.xml")), olderMapFile_(directory, U8("kvemapfile")),
      gatherStateFile_(directory, U8("GatherState.xml")), contentDirectory_(contentDirectory) {
  LoadMapFromFile();
}

std::optional<CopiedUString<UTF8>> URLToGatherIDMap::SiteKey(const UStringRef<UTF8>& url) {
  const URLInfo info(url);
  if (!info.HasScheme() || !info.HasAuthority() || !info.HasPath())
    return std::nullopt;
  return CopiedUString<UTF8>(UStringRef<UTF8>(url.begin(), info.Path().Text().end()));
}

// 0 stands both for a URL that gives no key and for a site not in the map.
uint32_t URLToGatherIDMap::GetID(const URL& url) const {
  const auto key = SiteKey(url.UTextWithFragment());
  if (!key)
    return 0;
  const CriticalSectionTokenPL token = GetToken();
  const auto found = map_.find(*key);
  return found == map_.end() ? 0 : found->second;
}

uint32_t URLToGatherIDMap::GetOrAddID(const URL& url) {
  return AddID(url, true);
}

// The ID is handed out before it is on disk. If the process ends without a successful write, the
// next load does not know it and may give the number to another URL.
uint32_t URLToGatherIDMap::GetOrAddIDUnwritten(const URL& url) {
  return AddID(url, false);
}

// True also when nothing was waiting. A failed write leaves the mark set, so a later call tries
// again.
bool URLToGatherIDMap::WriteIfChanged() {
  const CriticalSectionTokenPL token = GetToken();
  return !unwritten_ || WriteMapToFile(token);
}

uint32_t URLToGatherIDMap::AddID(const URL& url, bool write) {
  const auto key = SiteKey(url.UTextWithFragment());
  if (!key)
    return 0;
  const CriticalSectionTokenPL token = GetToken();
  // The look-up comes before the limits, so a known site keeps getting its ID when the map is
  // full.
  const auto found = map_.find(*key);
  if (found != map_.end())
    return found->second;
  // NextID 0 means the 32-bit IDs are used up: 0 is nobody's ID, and the next would be one in use.
  if (map_.size() >= kMaxEntries || nextID_ == 0) {
    std::string line = "Site-ID map full: no ID for ";
    line += EscapeForLog(WithoutURLUserInfo(url.UTextWithFragment()).Ref());
    WriteNamedLogLine(U8("critical"), Ref(line));
    return 0;
  }
  // After 4294967295 is handed out the counter wraps to 0, which the check above takes as used up.
  const uint32_t id = nextID_++;
  map_.emplace(*key, id);
  if (!write) {
    unwritten_ = true;
    return id;
  }
  return WriteMapToFile(token) ? id : 0;
}

uint32_t URLToGatherIDMap::RemoveURL(const URL& url) {
  const auto key = SiteKey(url.UTextWithFragment());
  return key ? RemoveURLString(key->Ref()) : 0;
}

// The key is matched as given, without cutting a query or fragment; RemoveURL does that first. The
// next ID is not lowered, so the freed number is not handed out again by the counter.
uint32_t URLToGatherIDMap::RemoveURLString(const UStringRef<UTF8>& key) {
  const CriticalSectionTokenPL token = GetToken();
  const auto found = map_.find(CopiedUString<UTF8>(key));
  if (found == map_.end())
    return 0;
  const uint32_t id = found->second;
  map_.erase(found);
  return WriteMapToFile(token) ? id : 0;
}

AutoUString<UTF8> URLToGatherIDMap::GetURL(uint32_t id) const {
  // Searching a copy keeps the lock only for the copying. The map is ordered by URL, so finding an
  // ID means going through the entries; if two share one, the first URL in key order wins.
  const std::map<CopiedUString<UTF8>, uint32_t> copy = GetMapCopy();
  for (const auto& [key, value] : copy)
    if (value == id) {
      AutoUString<UTF8> text;
      text += key.Ref();
      return text;
    }
  throw NoSuchGatherSiteID();
}

AutoUString<UTF8> URLToGatherIDMap::GetURLDisplayString(uint32_t id) const {
  try {
    return GetURL(id);
  } catch (const NoSuchGatherSiteID&) {
    AutoUString<UTF8> text;
    text += U8("No URL for provided ID.");
    return text;
  }
}

std::map<CopiedUString<UTF8>, uint32_t> URLToGatherIDMap::GetMapCopy() const {
  const CriticalSectionTokenPL token = GetToken();
  return map_;
}

void URLToGatherIDMap::ForEachSite(
    const std::function<void(const UStringRef<UTF8>& key, uint32_t id)>& visitor) const {
  // The lock is held through all the visits, so a slow visitor holds up the other calls. The key
  // refers to the map's own text and must be copied if kept.
  const CriticalSectionTokenPL token = GetToken();
  for (const auto& [key, id] : map_)
    visitor(key.Ref(), id);
}

uint32_t URLToGatherIDMap::GetNextID() const {
  const CriticalSectionTokenPL token = GetToken();
  return nextID_;
}

void URLToGatherIDMap::LoadMapFromFile() {
  const CriticalSectionTokenPL token = GetToken();
  map_.clear();
  try {
    GatherFileReading::TreeParser parser;
    GatherFileReading::ParseFile(mapFile_, parser);
    // Elements still open at the end mean a file cut short; it is rejected whole, not loaded in
    // part.
    const XMLElementPL* root = parser.Root();
    if (!parser.OpenElements().empty() || root == nullptr || root->Attributes().empty())
      throw MalformedMapFile();
    // Names play no part: the first attribute of each element is the number.
    nextID_ = ReadAsciiDecimalNumeral(Bytes(root->Attributes().front().second.Ref()));
    for (const XMLElementPL& child : root->GetElementList()) {
      if (child.Attributes().empty())
        throw MalformedMapFile();
      const uint32_t id = ReadAsciiDecimalNumeral(Bytes(child.Attributes().front().second.Ref()));
      const UStringRef<UTF8> key = child.Text();
      if (map_.count(CopiedUString<UTF8>(key)) != 0)
        throw MalformedMapFile();
      // A text that is no usable site URL is left out without rejecting the rest of the file.
      if (SiteKey(key))
        map_.emplace(CopiedUString<UTF8>(key), id);
    }
  } catch (...) {
    // Entries read before the error must go, or they would mix with those of the older file.
    map_.clear();
    nextID_ = 1;
    ParsePre50MapFile(token);
  }
  if (map_.empty())
    StartAboveUsedIDs(token);
}

void URLToGatherIDMap::ParsePre50MapFile(CriticalSectionTokenPL token) {
  uint32_t highest = 0;
  try {
    FileReadingPath path(olderMapFile_, false);
    FileReader reader(path, 0);
    if (path.Length() != FileReadingPath::cUnknownLength && path.Length() > GatherFileReading::kMaxFileBytes)
      throw MalformedMapFile();
    std::vector<unsigned char> url;
    while (reader.Unfinished()) {
      unsigned char head[4];
      reader >> Data(head, head + 4);
      // The length counts its own four bytes and the four of the ID: 20 means 12 bytes of URL, and
      // a bare 8 ends the list.
      const uint32_t length = ReadLittleEndian32(head);
      if (length == 8)
        break;
      // The lower bound keeps length - 8 from wrapping to a huge size; the upper one limits a URL
      // to 1016 bytes.
      if (length < 8 || length > 1024)
        throw MalformedMapFile();
      reader >> Data(head, head + 4);
      // An ID counts once read, even when its URL is cut short: it may name folders and a status.
      const uint32_t id = ReadLittleEndian32(head);
      highest = std::max(highest, id);
      url.resize(length - 8);
      if (!url.empty())
        reader >> Data(url.data(), url.data() + url.size());
      CopiedUString<UTF8> text(UStringRef<UTF8>(url.data(), url.data() + url.size()));
      if (!map_.emplace(std::move(text), id).second)
        throw MalformedMapFile();
    }
  } catch (...) {
    // The entries are dropped but the highest ID seen is kept, so numbering still continues above
    // it.
    map_.clear();
  }
  nextID_ = highest + 1;
  // The older file goes only once its entries are in the new one; after a failed write it stays
  // for the next load.
  if (WriteMapToFile(token)) {
    if (GatherFileReading::Exists(olderMapFile_)) {
      if (olderMapFile_.IsDirectory())
        UnixPlatform::DeleteRecursive(olderMapFile_);
      else
        UnixPlatform::ForceNonexistence(olderMapFile_);
    }
  }
}

// The token shows that the caller holds the lock, as the map and the next ID are read here without
// taking it. Errors become false, and the unwritten mark is cleared only on success.
bool URLToGatherIDMap::WriteMapToFile(CriticalSectionTokenPL) const {
  try {
    GatherFileReading::ReplaceFile(mapFile_, [this](DataReceiver& out) {
      LineFlattener lines(LineFlattener::crlf, out);
      XMLWriterPL writer(lines, XMLWriterPL::Indented);
      XMLAttributeListPL rootAttributes;
      // The loader takes the first attribute whatever its name, so nothing may be put before this
      // one; the same holds for the ID of each pair.
      rootAttributes.Append(
          Attribute(CopiedUString<UTF8>(U8("NextID")),
                    CopiedUString<UTF8>(Ref(MakeAsciiDecimalNumeral(nextID_, 1).AsConstData()))));
      writer.BeginDocument(U8("URLtoID"), rootAttributes, NullOr<CopiedUString<UTF8>>());
      for (const auto& [key, id] : map_) {
        XMLAttributeListPL attributes;
        attributes.Append(Attribute(CopiedUString<UTF8>(U8("ID")),
                                    CopiedUString<UTF8>(Ref(MakeAsciiDecimalNumeral(id, 1).AsConstData()))));
        writer.BeginElement(U8("UrlToIdPair"), attributes);
        writer.WriteString(key.Ref());
        writer.EndElement();
      }
      writer.EndDocument();
    });
    unwritten_ = false;
    return true;
  } catch (...) {
    return false;
  }
}

void URLToGatherIDMap::StartAboveUsedIDs(CriticalSectionTokenPL token) {
  const uint32_t highest =
      std::max(HighestSiteIDInGatherState(gatherStateFile_), HighestSiteIDInFolderNames(contentDirectory_));
  // With 41 the highest in use, a next ID of 42 or more stays, while 1 is raised to 42.
  if (highest == 0 || highest < nextID_)
    return;
  // An ID of 4294967295 in use leaves none to hand out: NextID 0 refuses every new site.
  nextID_ = highest + 1;
  std::string line = "Site-ID map missing or corrupt; new site IDs start at ";
  line += std::to_string(nextID_);
  line += ".";
  WriteNamedLogLine(U8("critical"), Ref(line));
  WriteMapToFile(token);
}
