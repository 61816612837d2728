// Random query texts through the upload endpoint's query reading and its checks. What must hold: only
// the reading's own errors escape; a digest is at most 64 bytes and its GUID lower-case hex; a range that
// passes has a chunk of end + 1 - start bytes that does not wrap; the temporary file and a console file
// name that passes both stay directly inside their directory, whatever the name decodes to, and such a name
// fits a directory entry.
// Crypto comes from QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "core/DebuggableException.h"
#include "core/TextView.h"
#include "platform/FileLocation.h"
#include "reports/PostFilePlugIn.h"
#include "text/Exceptions.h"

using FuzzSupport::Check;

namespace {

const std::string kDirectory = "/var/opt/QRNRelay/wwwrootqrn/Temp";

// The location is the directory's direct child, also after the path's dots are resolved.
void CheckDirectChild(const FileLocation& location) {
  const std::string path(TextView::StdView(location.PathRef()));
  Check(path.compare(0, kDirectory.size() + 1, kDirectory + "/") == 0);
  Check(path.find('/', kDirectory.size() + 1) == std::string::npos);
  const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
  Check(normal.parent_path() == std::filesystem::path(kDirectory));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzSupport::InitializeCrypto();
  if (size > 65536)
    return 0;
  PostFileRequest request;
  try {
    request = ParsePostFileQuery(URLEncodedData(UStringRef<UTF8>(data, data + size)));
  } catch (const DebuggableException&) {
    return 0;
  } catch (const ExceptionPL&) {
    return 0;
  }
  const std::string guid = request.GUID();
  Check(request.digest.Length() <= 64);
  Check(guid.size() == 2 * static_cast<std::size_t>(request.digest.IsEmpty() ? 0 : request.digest.Length()));
  Check(guid.find_first_not_of("0123456789abcdef") == std::string::npos);
  const FileLocation directory(TextView::Ref(kDirectory));
  CheckDirectChild(directory.Child(FileName(TextView::Ref("_" + guid))));

  try {
    CheckPostFileRange(request);
    const Range<unsigned long long> chunk = request.Chunk();
    Check(request.start <= request.end && request.end != UINT64_MAX);
    Check(chunk.last > chunk.first && chunk.last - chunk.first == request.end - request.start + 1);
  } catch (const ExceptionPL&) {
    Check(request.start > request.end || request.end == UINT64_MAX);
  }
  try {
    CheckUploadParameters(request.digest, request.total);
    Check(!guid.empty() && request.total != 0);
  } catch (const ExceptionPL&) {
    Check(guid.empty() || request.total == 0);
  }
  if (request.wwwname.Ref().IsEmpty())
    return 0;
  try {
    CheckConsoleUploadName(request.wwwname.Ref());
  } catch (const ExceptionPL&) {
    return 0;
  }
  const std::string_view name = TextView::StdView(request.wwwname.Ref());
  Check(name.size() <= 255 && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
        name.find('\0') == std::string_view::npos);
  CheckDirectChild(directory.Child(FileName(request.wwwname.Ref())));
  return 0;
}
