// Random bytes as an action's download request file from a parent. What reads gives indexes 1, 2, 3 ... of
// the file's action; written again it reads back to the same downloads without their sizes (the writer
// keeps URL and first hash only). Only the reader's own refusals escape.

#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "core/Hex.h"
#include "core/Numerals.h"
#include "core/TextView.h"
#include "downloads/DownloadRequestFile.h"

namespace {

void WriteScratch(const FileLocation& file, const void* bytes, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(file.PathRef().begin()), file.PathRef().SizeInBytes());
  FILE* f = std::fopen(path.c_str(), "wb");
  FuzzSupport::Check(f != nullptr);
  if (size > 0)
    FuzzSupport::Check(std::fwrite(bytes, 1, size, f) == size);
  FuzzSupport::Check(std::fclose(f) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using FuzzSupport::Check;
  FuzzSupport::InitializeCrypto();
  const FileLocation& file = FuzzSupport::ScratchFile("dlrequestfile");
  WriteScratch(file, data, size);
  DownloadRequestInfo info;
  try {
    info = ReadDownloadRequestFile(file);
  } catch (const InvalidDownloadRequestFile&) {
    return 0;
  } catch (const NotANumeral&) {
    return 0;
  } catch (const NumeralTooLarge&) {
    return 0;
  } catch (const InvalidHexDigit&) {
    return 0;
  }
  std::vector<DownloadRequestTarget> plain;
  for (std::size_t i = 0; i < info.Downloads.size(); ++i) {
    const DownloadRequestTarget& t = info.Downloads[i];
    Check(t.IsIndexed() && *t.Index() == i + 1 && *t.Action() == info.ActionID && t.Hashes().size() <= 1);
    plain.push_back(
        DownloadRequestTarget::Indexed(*t.Action(), *t.Index(), *t.Url(),
                                       t.Hashes().empty() ? NullOr<OpenSSLHashValue>() : t.Hashes()[0], {}));
  }
  const AutoUString<UTF8> written = WriteDownloadRequestFile(info.ActionID, info.Downloads);
  WriteScratch(file, written.Ref().begin(), written.Ref().SizeInBytes());
  const DownloadRequestInfo back = ReadDownloadRequestFile(file);
  Check(back.Available && back.ActionID == info.ActionID && back.Downloads == plain);
  return 0;
}
