// Random map files through the download hash index. The first byte picks the hash map or the URL map; the
// rest is the file, with every "@FILE@" replaced by the path of a scratch file of known content, so that
// inputs can name a file the index may prove. The index must agree with a direct parse of the same bytes:
// every URL listed is found with its path, nothing else is; the scratch file's digests are found exactly
// when the parse maps them to it. Only digests that name the scratch file or nothing are looked up, since a
// listed path may be any file (a device that never ends).

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "downloads/HashIndex.h"
#include "formats/XercesInitialization.h"
#include "platform/Event.h"
#include "platform/FileHelpers.h"

namespace {

using FuzzSupport::Check;

FileLocation Location(const std::string& path) {
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

class Options : public HashIndexOptions {
public:
  Options(FileLocation map, bool hashes) : map_(std::move(map)), hashes_(hashes) {}
  FileLocation GetHashIndexPath() const override { return hashes_ ? map_ : FileLocation(); }
  FileLocation GetUrlIndexPath() const override { return hashes_ ? FileLocation() : map_; }
  // No trigger: a miss looks again at once.
  FileLocation GetIndexerTriggerPath() const override { return FileLocation(); }
  uint32_t GetIndexerWaitTime() const override { return 0; }
  bool GetHasHashIndex() const override { return hashes_; }
  bool GetHasUrlIndex() const override { return !hashes_; }

private:
  FileLocation map_;
  bool hashes_;
};

std::string Substituted(const uint8_t* data, std::size_t size, const std::string& path) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const std::string token = "@FILE@";
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + path.size()))
    text.replace(at, token.size(), path);
  return text;
}

template <class Map>
bool Parses(const std::string& text, Map (*parse)(ConstData), Map& map) {
  if (text.size() > HashIndexFiles::kMaxMapFileBytes)
    return false;
  try {
    map = parse(ConstData(text.data(), text.data() + text.size()));
    return true;
  } catch (...) {
    return false;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static OwnedFunctionInvocation<DisposeByTerminate> xerces = InitializeXerces();
  FuzzSupport::InitializeCrypto();
  static const std::string directory = FuzzSupport::ScratchDirectory("qrn-hash-index-", true);
  static const std::string indexed = directory + "/indexed";
  static const std::string mapPath = directory + "/map.xml";
  static const bool written = [] {
    WriteStringToFile("indexed file\n", Location(indexed));
    return true;
  }();
  (void)written;
  static const OpenSSLHashValue sha1 = HashFile(Location(indexed), SHA1(), 0);
  static const OpenSSLHashValue sha256 = HashFile(Location(indexed), SHA256(), 0);
  if (size == 0)
    return 0;

  const bool hashes = (data[0] & 1) != 0;
  const std::string text = Substituted(data + 1, size - 1, indexed);
  WriteStringToFile(text, Location(mapPath));
  Options options(Location(mapPath), hashes);
  const EventMaster stop;
  HashIndex index(options, stop);

  if (hashes) {
    HashIndexFiles::HashMap parsed;
    const bool good = Parses(text, &HashIndexFiles::ParseHashMap, parsed);
    for (const OpenSSLHashValue& digest : {sha1, sha256}) {
      const auto entry = good ? parsed.find(digest) : parsed.end();
      const bool ours = entry != parsed.end() && entry->second.PathRef() == Location(indexed).PathRef();
      if (entry != parsed.end() && !ours)
        continue;
      const NullOr<FileLocation> found = index.GetHash(digest);
      Check(found.IsNull() != ours);
    }
    // Another algorithm's digest of the same bytes is never listed.
    Check(index.GetHash(HashFile(Location(indexed), SHA512(), 0)).IsNull());
    return 0;
  }

  HashIndexFiles::URLMap parsed;
  const bool good = Parses(text, &HashIndexFiles::ParseURLMap, parsed);
  for (const auto& [url, path] : parsed) {
    const auto* b = reinterpret_cast<const uint8_t*>(url.data());
    const NullOr<FileLocation> found = index.GetURL(URL(UStringRef<UTF8>(b, b + url.size())));
    Check(good && !found.IsNull() && found->PathRef() == path.PathRef());
  }
  if (!good || parsed.count("http://fuzz.invalid/") == 0)
    Check(index.GetURL(URL(U8("http://fuzz.invalid/"))).IsNull());
  return 0;
}
