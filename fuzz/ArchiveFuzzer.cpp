// Bytes as a directory archive from the parent, plain or wrapped (the first byte's low bit wraps the rest in
// the compressed-file wrapper, so that the records behind zlib are reached too; its next bits and the second
// byte pick a limit), read in small pieces into a destination below a scratch root. Whatever the archive
// holds: nothing appears in the root outside the destination, no link is made, the bytes unpacked stay
// within the limit, and the only failures are the reader's named refusals and the file layer's errors.

#include <clocale>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "FuzzSupport.h"
#include "core/Compression.h"
#include "formats/FormatError.h"
#include "platform/FileErrors.h"
#include "platform/FileName.h"
#include "sitefiles/CompressedFile.h"
#include "sitefiles/DirectoryArchive.h"
#include "text/ICUResult.h"
#include "text/NativeText.h"

namespace {

using FuzzSupport::Check;

FileLocation Location(const std::string& path) {
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

std::string Wrapped(ConstData plain) {
  std::string out;
  StringReceiver collect(out);
  CompressedFileWriter writer;
  StartReceiveAndEnd(writer(collect), plain);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Names reach the file system as the daemon gives them, in a UTF-8 locale.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 20))
    return 0;
  const bool wrap = (data[0] & 1) != 0;
  // 0 (no limit), or a limit from 64 bytes to about 1 MiB.
  const unsigned long long limit =
      (data[0] & 2) != 0 ? 64ull + (static_cast<unsigned long long>(data[0] >> 2) << 14 | data[1] << 6) : 0;
  const ConstData body(data + 2, static_cast<uint32_t>(size - 2));
  const std::string archive = wrap ? Wrapped(body) : std::string(body.begin(), body.end());

  const std::string& root = FuzzSupport::ScratchDirectory("ArchiveFuzzer", true);
  const std::string destination = root + "/d";
  std::error_code ignored;
  std::filesystem::remove_all(destination, ignored);
  std::filesystem::create_directory(destination);

  FuzzSupport::PieceReader reader(ConstData(archive.data(), static_cast<uint32_t>(archive.size())), data[1]);
  try {
    ReadArchive(reader, Location(destination), limit);
  } catch (const FormatError&) {
  } catch (const NoMoreData&) {
  } catch (const UntrustedByteLimitExceeded&) {
  } catch (const ZlibError&) {
  } catch (const IllegalFileName&) {
  } catch (const FileIOError&) {
  } catch (const CharacterSetResult&) {
  } catch (const UnixPlatform::WideToMultiByteConvertError&) {
  }

  unsigned long long unpacked = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = e.path().string();
    Check(path == destination || path.compare(0, destination.size() + 1, destination + "/") == 0);
    Check(!e.is_symlink());
    if (e.is_regular_file())
      unpacked += e.file_size();
  }
  Check(limit == 0 || unpacked <= limit);
  Check(unpacked <= body.Length());
  return 0;
}
