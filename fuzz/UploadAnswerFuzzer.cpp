// Random answers of a parent to the upload manager's chunk posts: a transfer error code, a status, the value
// of "x-qrn-upload-result", a body stored as the answer file (or none) and the size of the file being sent.
// Whatever comes, the verdict is a refusal with a message free of control bytes, or an acceptance only of a
// 200 answer whose header begins "Success=" and whose position lies within the file.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "core/Text.h"
#include "reports/UploadPacing.h"

namespace {

using FuzzSupport::Check;

UStringRef<UTF8> Ref(const std::string& s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

bool BeginsWithSuccess(const std::string& header) {
  static const std::string kSuccess = "success=";
  if (header.size() < kSuccess.size())
    return false;
  for (std::size_t i = 0; i < kSuccess.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != kSuccess[i])
      return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const int32_t errorCode = input.ConsumeBool() ? input.ConsumeIntegral<int32_t>() : 0;
  const int32_t status = input.ConsumeBool() ? input.ConsumeIntegral<int32_t>() : 200;
  const uint64_t fileSize = input.ConsumeBool() ? input.ConsumeIntegral<uint64_t>()
                                                : input.ConsumeIntegralInRange<uint64_t>(0, 100000);
  const bool withBody = input.ConsumeBool();
  const std::string header = input.ConsumeRandomLengthString(256);
  const std::string body = input.ConsumeRemainingBytesAsString();

  const FileLocation& answer = FuzzSupport::ScratchFile("UploadAnswerFuzzer");
  const std::string path = EncodingCast<std::string>(answer.PathRef());
  if (withBody) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
  } else {
    ::unlink(path.c_str());
  }

  const UploadPacing::Verdict verdict =
      UploadPacing::JudgeAnswer(errorCode, status, Ref(header), answer, fileSize);
  if (verdict.accepted) {
    Check(errorCode == 0 && status == 200 && BeginsWithSuccess(header));
    Check(verdict.position <= fileSize);
    Check(verdict.message.IsEmpty());
  } else {
    Check(!verdict.message.IsEmpty());
    const UStringRef<UTF8> message = verdict.message.Ref();
    FuzzSupport::CheckLogLine(message.begin(), message.SizeInBytes());
  }
  return 0;
}
