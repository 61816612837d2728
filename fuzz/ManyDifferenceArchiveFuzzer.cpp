// Bytes as a many-version difference archive from the parent (plain, or wrapped when the first byte's low bit
// is set), applied toward a fixed new list whose files come whole, as a difference against an old version's
// cached copy, or from the cache. Whatever the archive holds: nothing appears outside the cache, site and
// unpack folders, the unpack folder is left empty, every file in the site folder and every new cache entry
// has the content its list names, the result says whether every file was placed, and the only failures are
// the archive reader's named refusals and the file layer's errors.

#include <array>
#include <clocale>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "FuzzSupport.h"
#include "core/Compression.h"
#include "crypto/Digest.h"
#include "crypto/HashAlgorithm.h"
#include "formats/FormatError.h"
#include "gather/SiteContent.h"
#include "platform/FileErrors.h"
#include "platform/FileName.h"
#include "sitefiles/CompressedFile.h"
#include "text/ICUResult.h"
#include "text/NativeText.h"

namespace {

using FuzzSupport::Check;
namespace fs = std::filesystem;

FileLocation Location(const std::string& path) {
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

UStringRef<UTF8> Ref(const std::string& text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  return UStringRef<UTF8>(b, b + text.size());
}

OpenSSLHashValue Sha1(const std::string& bytes) {
  OpenSSLHashReceiver receiver;
  DataReceiver& digest = receiver(HashAlgorithmNID::kSHA1);
  digest.Start();
  digest.Receive(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())));
  digest.ReceiveEnd();
  return receiver.Value();
}

std::string HexName(const std::string& bytes) {
  const AutoUString<UTF8> hex = Sha1(bytes).AsHexUString();
  return std::string(reinterpret_cast<const char*>(hex.Ref().begin()), hex.Ref().SizeInUnits()) + ".sha1";
}

STDFileItem Item(const std::string& name, const std::string& content) {
  STDFileItem item;
  item.type = STDFileItem::ClientFileType();
  item.name = FileName(Ref(name));
  item.url = URL(Ref("http://host/files/" + name));
  item.size = content.size();
  item.hashes = {Sha1(content)};
  return item;
}

// The new version's files: whole in the archive, from a difference against the old copy, already cached.
const char* const kOld = "0123456789";
const std::array<std::pair<const char*, const char*>, 3> kNew = {
    {{"a.txt", "whole a"}, {"b.txt", "new 89"}, {"c.txt", "cached"}}};

std::string Wrapped(ConstData plain) {
  std::string out;
  StringReceiver collect(out);
  CompressedFileWriter writer;
  StartReceiveAndEnd(writer(collect), plain);
  return out;
}

std::string Read(const fs::path& path) {
  std::string bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  Check(f != nullptr);
  std::array<char, 4096> chunk{};
  for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0;)
    bytes.append(chunk.data(), n);
  std::fclose(f);
  return bytes;
}

void Write(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  Check(f != nullptr);
  Check(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  Check(std::fclose(f) == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20))
    return 0;
  FuzzSupport::InitializeCrypto();
  const ConstData body(data + 1, static_cast<uint32_t>(size - 1));
  const std::string archive = (data[0] & 1) != 0 ? Wrapped(body) : std::string(body.begin(), body.end());

  const std::string& root = FuzzSupport::ScratchDirectory("ManyDifferenceArchiveFuzzer", true);
  const std::string cache = root + "/cache";
  const std::string site = root + "/site";
  const std::string unpack = root + "/unpack";
  const std::string input = root + "/archive";
  std::error_code ignored;
  for (const std::string& folder : {cache, site, unpack})
    fs::remove_all(folder, ignored);
  for (const std::string& folder : {cache, site, unpack})
    fs::create_directory(folder);
  Write(cache + "/" + HexName(kOld), kOld);
  Write(cache + "/" + HexName("cached"), "cached");
  Write(input, archive);

  STDFileList oldList(0);
  oldList.AddItem(Item("b.txt", kOld));
  STDFileList newList(0);
  for (const auto& [name, content] : kNew)
    newList.AddItem(Item(name, content));
  const GatherSHA1Cache hashCache(Location(cache));
  ManyDifferencePlaces places;
  places.unpackLocation = Location(unpack);
  places.unpackLimit = 1u << 21;
  places.cache = &hashCache;
  places.cacheFolder = Location(cache);
  places.siteFolder = Location(site);

  bool placedAll = false;
  bool finished = false;
  try {
    placedAll = ApplyManyDifferenceArchive(Location(input), places, oldList, newList,
                                           AllowableHashAlgorithms::The().GetSignatureAlgorithms());
    finished = true;
  } catch (const FormatError&) {
  } catch (const NoMoreData&) {
  } catch (const UntrustedByteLimitExceeded&) {
  } catch (const ZlibError&) {
  } catch (const IllegalFileName&) {
  } catch (const FileIOError&) {
  } catch (const CharacterSetResult&) {
  } catch (const UnixPlatform::WideToMultiByteConvertError&) {
  }

  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string path = e.path().string();
    const std::string parent = e.path().parent_path().string();
    Check(path == input || path == cache || path == site || path == unpack || parent == cache ||
          parent == site);
    Check(!e.is_symlink());
  }
  Check(fs::is_empty(unpack));
  std::size_t placed = 0;
  for (const auto& e : fs::directory_iterator(site)) {
    const std::string name = e.path().filename().string();
    bool listed = false;
    for (const auto& [n, content] : kNew)
      if (name == n) {
        listed = true;
        Check(Read(e.path()) == content);
      }
    Check(listed);
    ++placed;
  }
  for (const auto& e : fs::directory_iterator(cache))
    Check(e.path().filename().string() == HexName(Read(e.path())));
  Check(!finished || placedAll == (placed == kNew.size()));
  return 0;
}
