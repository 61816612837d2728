// Bytes as a site difference file from the parent, plain or wrapped (the first byte's low bit wraps the rest
// in the compressed-file wrapper, so that the records behind zlib are reached too), applied to a fixed old
// folder against a fixed list. Whatever the file holds: nothing appears in the scratch root outside the new
// folder, the old folder is untouched, no link is made, and every file left in the new folder is one the list
// names, with the list's content; the only failures are the named refusals and the file layer's errors.

#include <clocale>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

#include "FuzzSupport.h"
#include "core/Compression.h"
#include "core/Containers.h"
#include "crypto/Digest.h"
#include "crypto/HashAlgorithm.h"
#include "formats/FormatError.h"
#include "gather/SiteDifference.h"
#include "platform/FileErrors.h"
#include "platform/FileName.h"
#include "sitefiles/BinaryDifference.h"
#include "sitefiles/CompressedFile.h"
#include "text/ICUResult.h"
#include "text/Lexer.h"
#include "text/NativeText.h"
#include "text/Parser.h"
#include "text/TimeText.h"

namespace {

using FuzzSupport::Check;

FileLocation Location(const std::string& path) {
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

UStringRef<UTF8> U(const std::string& s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

OpenSSLHashValue Digest(const std::string& bytes) {
  OpenSSLHashReceiver receiver;
  DataReceiver& digest = receiver(HashAlgorithmNID::kSHA256);
  digest.Start();
  digest.Receive(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())));
  digest.ReceiveEnd();
  return receiver.Value();
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The old folder's files and the new version's contents, by name.
const std::map<std::string, std::string> kOld = {{"a", "abcdefghij"}, {"b", std::string(3000, 'b')}};
const std::map<std::string, std::string> kNew = {
    {"a", "ij"}, {"b", std::string(2000, 'b') + "tail"}, {"c", "hello"}};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  FuzzSupport::InitializeCrypto();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20))
    return 0;
  const std::string& root = FuzzSupport::ScratchDirectory("SiteDifferenceFuzzer", true);
  const std::string oldFolder = root + "/old";
  const std::string newFolder = root + "/new";
  static const STDFileList list = [&] {
    std::filesystem::create_directory(oldFolder);
    for (const auto& [name, content] : kOld)
      std::ofstream(oldFolder + "/" + name, std::ios::binary) << content;
    STDFileList made(0);
    for (const auto& [name, content] : kNew) {
      STDFileItem item;
      item.type = STDFileItem::ClientFileType();
      item.name = FileName(U(name));
      item.size = content.size();
      item.hashes = {Digest(content)};
      made.AddItem(item);
    }
    return made;
  }();
  std::error_code ignored;
  std::filesystem::remove_all(newFolder, ignored);
  std::filesystem::create_directory(newFolder);

  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string file = body;
  if ((data[0] & 1) != 0) {
    file.clear();
    StringReceiver collect(file);
    CompressedFileWriter writer;
    StartReceiveAndEnd(writer(collect), ConstData(body.data(), static_cast<uint32_t>(body.size())));
  }
  const std::string diff = root + "/diff";
  std::ofstream(diff, std::ios::binary | std::ios::trunc) << file;

  try {
    UpdateSiteFromDiff(Location(diff), Location(oldFolder), Location(newFolder), list);
  } catch (const FormatError&) {
  } catch (const NoMoreData&) {
  } catch (const ZlibError&) {
  } catch (const FileStartingBytesNotRecognized&) {
  } catch (const ParsingFailure&) {
  } catch (const StackFull&) {
  } catch (const LexemeTookNothing&) {
  } catch (const NoSuchDate&) {
  } catch (const NoSuchTimeOfDay&) {
  } catch (const WrongDayOfWeek&) {
  } catch (const NoTimeZone&) {
  } catch (const InvalidTime&) {
  } catch (const IllegalFileName&) {
  } catch (const FileIOError&) {
  } catch (const CharacterSetResult&) {
  } catch (const UnixPlatform::WideToMultiByteConvertError&) {
  }

  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = e.path().string();
    Check(!e.is_symlink());
    if (path == diff || path == oldFolder || path == newFolder)
      continue;
    const std::string name = e.path().filename().string();
    if (path.compare(0, oldFolder.size() + 1, oldFolder + "/") == 0) {
      Check(kOld.count(name) == 1 && Read(path) == kOld.at(name));
      continue;
    }
    Check(path.compare(0, newFolder.size() + 1, newFolder + "/") == 0);
    Check(e.is_regular_file() && kNew.count(name) == 1 && Read(path) == kNew.at(name));
  }
  return 0;
}
