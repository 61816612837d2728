#include "downloads/HashIndex.h"

#include <algorithm>
#include <cstring>

#include "formats/SAXParser.h"
#include "platform/FileItem.h"
#include "platform/FileOperations.h"
#include "platform/FileReader.h"

namespace HashIndexFiles {

bool DigestOrder::operator()(const OpenSSLHashValue& a, const OpenSSLHashValue& b) const {
  const long left = a.IsEmpty() ? 0 : a.GetAlgorithm();
  const long right = b.IsEmpty() ? 0 : b.GetAlgorithm();
  if (left != right)
    return left < right;
  return a < b;
}

namespace {

class MapFileTooDeep : public DebuggableException {};

// Keeps only the root's children, each with its own text: the maps need nothing deeper, and a tree of a
// large file would cost many times its size.
class EntryCollector : public XMLReceiver {
public:
  struct Entry {
    XMLAttributeMap attributes;
    std::string text;
  };

  void StartElement(const UStringRef<UTF8>&, const XMLAttributeMap& attributes) override {
    if (open_ >= kMaxMapFileDepth)
      throw MapFileTooDeep();
    ++open_;
    if (open_ == 2)
      entries_.push_back(Entry{attributes, {}});
  }
  void EndElement() override {
    if (open_ > 0)
      --open_;
  }
  void Characters(const UStringRef<UTF8>& text) override {
    if (open_ == 2)
      entries_.back().text += EncodingCast<std::string>(text);
  }

  const std::vector<Entry>& Entries() const noexcept { return entries_; }

private:
  uint32_t open_ = 0;
  std::vector<Entry> entries_;
};

std::vector<EntryCollector::Entry> Collect(ConstData document) {
  EntryCollector collector;
  SAXParser parser(collector, NullOr<FileLocation>(), UStringRef<UTF8>(), nullptr);
  parser.Parse(document);
  return collector.Entries();
}

FileLocation PathOf(const std::string& text) {
  return FileLocation(EncodingCast<UStringRef<UTF8>>(text));
}

void AddDigest(HashMap& map, const EntryCollector::Entry& entry, const UStringRef<UTF8>& name) {
  const auto found = entry.attributes.find(name);
  if (found == entry.attributes.end())
    return;
  const OpenSSLHashValue digest =
      MakeOpenSSLHashValueFromHex(EncodingCast<ConstData>(found->second.Ref()), name);
  map.insert_or_assign(digest, PathOf(entry.text));
}

} // namespace

HashMap ParseHashMap(ConstData document) {
  HashMap map;
  for (const EntryCollector::Entry& entry : Collect(document)) {
    AddDigest(map, entry, U8("sha1"));
    AddDigest(map, entry, U8("sha256"));
  }
  return map;
}

URLMap ParseURLMap(ConstData document) {
  URLMap map;
  for (const EntryCollector::Entry& entry : Collect(document)) {
    const auto url = entry.attributes.find(U8("url"));
    if (url == entry.attributes.end())
      throw NoSuchAttribute();
    map.insert_or_assign(EncodingCast<std::string>(url->second.Ref()), PathOf(entry.text));
  }
  return map;
}

std::string ReadMapFile(const FileLocation& file) {
  // A FIFO or a device at the path would hold the look-up (and with it a download) without end.
  FileReadingPath path;
  FileReadingPath::RegularFileStatus status;
  if (!path.OpenRegularFile(file, status))
    throw NotARegularFile();
  if (status.length > kMaxMapFileBytes)
    throw FileTooLarge();
  // Read straight into the result, which the length bounds: no large buffer on a worker's stack, and a file
  // that grows meanwhile is read only as far as it was long at opening.
  FileReader reader;
  reader.Start(path, 0, status.length);
  std::string bytes(status.length, '\0');
  auto* const start = reinterpret_cast<unsigned char*>(bytes.data());
  std::size_t filled = 0;
  while (filled < bytes.size() && reader.Unfinished()) {
    Buffer buffer(start + filled, start + bytes.size());
    reader >> buffer;
    const auto count = static_cast<std::size_t>(buffer.Next() - (start + filled));
    if (count == 0)
      break;
    filled += count;
  }
  // A file cut short meanwhile ends where the reading did.
  bytes.resize(filled);
  return bytes;
}

} // namespace HashIndexFiles

namespace {

bool ExistsAt(const FileLocation& location) {
  UnixPlatform::UnixFileInfo info;
  info.Set(location);
  return info.Exists();
}

template <class Map>
Map ParseOrEmpty(const FileLocation& file, Map (*parse)(ConstData)) {
  try {
    const std::string bytes = HashIndexFiles::ReadMapFile(file);
    return parse(ConstData(bytes.data(), bytes.data() + bytes.size()));
  } catch (...) {
    // A bad file is the indexer's to mend; until its time changes every look-up in it misses.
    return Map();
  }
}

} // namespace

HashIndex::HashIndex(const HashIndexOptions& options, const UnixPlatform::Event& stop,
                     const UnixPlatform::Event* workersStop)
    : options_(options), stop_(stop), workersStop_(workersStop) {
  hashFile_.path = options.GetHashIndexPath();
  urlFile_.path = options.GetUrlIndexPath();
}

template <class Map>
bool HashIndex::MustParse(MapFile& file, Map& map) {
  UnixPlatform::UnixFileInfo info;
  info.Set(file.path);
  if (!info.Exists()) {
    map.clear();
    file.parsedTime = Instant(std::numeric_limits<int64_t>::min());
    return false;
  }
  const Instant time = info.PreciseModificationTime();
  if (time == file.parsedTime)
    return false;
  file.parsedTime = time;
  return true;
}

void HashIndex::UpdateHashMap() {
  if (MustParse(hashFile_, hashMap_)) {
    hashMap_.clear();
    hashMap_ = ParseOrEmpty(hashFile_.path, &HashIndexFiles::ParseHashMap);
  }
}

void HashIndex::UpdateURLMap() {
  if (MustParse(urlFile_, urlMap_)) {
    urlMap_.clear();
    urlMap_ = ParseOrEmpty(urlFile_.path, &HashIndexFiles::ParseURLMap);
  }
}

NullOr<FileLocation> HashIndex::FindHash(const OpenSSLHashValue& digest) {
  std::scoped_lock lock(mutex_);
  UpdateHashMap();
  const auto found = hashMap_.find(digest);
  if (found == hashMap_.end())
    return NullOr<FileLocation>();
  return found->second;
}

NullOr<FileLocation> HashIndex::ProvenHash(const OpenSSLHashValue& digest) {
  NullOr<FileLocation> file = FindHash(digest);
  if (file.IsNull())
    return file;
  // Outside the lock: the whole file is read, and other look-ups need not wait for it.
  if (HashFile(*file, GetEVP_MD(digest.GetAlgorithm()), 0) == digest)
    return file;
  return NullOr<FileLocation>();
}

NullOr<FileLocation> HashIndex::GetHash(const OpenSSLHashValue& digest) {
  if (!options_.GetHasHashIndex() || digest.IsEmpty())
    return NullOr<FileLocation>();
  NullOr<FileLocation> file = ProvenHash(digest);
  if (!file.IsNull())
    return file;
  TriggerHashUpdate();
  return ProvenHash(digest);
}

NullOr<FileLocation> HashIndex::GetURL(const URL& url) {
  if (!options_.GetHasUrlIndex())
    return NullOr<FileLocation>();
  const std::string text = EncodingCast<std::string>(url.UTextWithFragment());
  std::scoped_lock lock(mutex_);
  UpdateURLMap();
  const auto found = urlMap_.find(text);
  if (found == urlMap_.end())
    return NullOr<FileLocation>();
  return found->second;
}

bool HashIndex::WaitForIndexer(uint32_t seconds) {
  const TimeInterval interval(static_cast<int64_t>(seconds) * TimeInterval::Second());
  if (workersStop_ == nullptr)
    return UnixPlatform::WaitForSingleEvent(stop_, interval);
  return UnixPlatform::WaitForTwoEvents(stop_, *workersStop_, interval) != nullptr;
}

void HashIndex::TriggerHashUpdate() {
  const FileLocation trigger = options_.GetIndexerTriggerPath();
  try {
    if (ExistsAt(trigger))
      DeleteFile(trigger);
  } catch (...) {
    // The indexer may have removed it meanwhile; creating it below says what is needed.
  }
  try {
    // Readable by an indexer running as another user; no one else needs to write it.
    CreateFile(trigger, UnixPlatform::FileCreatingInfo(0644));
  } catch (...) {
    // Without a trigger the indexer is not asked; the wait below still honours one that exists.
  }
  const uint32_t bound = options_.GetIndexerWaitTime();
  for (uint64_t n = 1; ExistsAt(trigger); n *= 2) {
    if (n > bound)
      return;
    if (WaitForIndexer(static_cast<uint32_t>(n)))
      return;
  }
}
