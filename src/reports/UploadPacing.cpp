#include "reports/UploadPacing.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/Text.h"
#include "core/TextView.h"
#include "platform/FileHelpers.h"
#include "platform/FileItem.h"
#include "text/EncodingValidation.h"
#include "text/StringUtilities.h"

namespace UploadPacing {

namespace {

using TextView::Ref;

constexpr std::string_view kSuccess = "Success=";

uint32_t Within(uint64_t value, uint32_t low, uint32_t high) noexcept {
  return static_cast<uint32_t>(std::clamp<uint64_t>(value, low, high));
}

// The first run of decimal digits in the text: nullopt when it does not fit 64 bits, 0 when there is none.
std::optional<uint64_t> FirstNumber(std::string_view text) {
  const std::size_t start = text.find_first_of("0123456789");
  if (start == std::string_view::npos)
    return 0;
  const std::size_t end = std::min(text.find_first_not_of("0123456789", start), text.size());
  uint64_t value = 0;
  const auto [rest, error] = std::from_chars(text.data() + start, text.data() + end, value);
  if (error != std::errc() || rest != text.data() + end)
    return std::nullopt;
  return value;
}

Verdict Refusal(const std::string& message) {
  Verdict verdict;
  verdict.message = Ref(message);
  return verdict;
}

Verdict HeaderRefusal(const char* why) {
  return Refusal(std::string("Error: invalid result header in server response (") + why + ")");
}

// A short body, trimmed, is the endpoint's own error text; anything else gives the general message. A body
// that cannot be read or is not UTF-8 counts as no message.
Verdict BodyRefusal(const FileLocation& answerFile) {
  try {
    const UnixPlatform::FileItem item(answerFile);
    if (item.Exists() && item.Size() < kMessageBodyLimit) {
      const std::string body = ReadFileIntoRawString(answerFile);
      const UStringRef<UTF8> text = TrimTrailingAsciiWhitespace(TrimLeadingAsciiWhitespace(Ref(body)));
      if (!text.IsEmpty() && ValidateEncoding(text).IsSuccess()) {
        // The message goes to the log: the parent's bytes never reach it as line breaks or escapes.
        std::string message = EncodingCast<std::string>(text);
        std::replace_if(
            message.begin(), message.end(),
            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
        return Refusal(message);
      }
    }
  } catch (...) {
  }
  return Refusal("Error: invalid or missing result header in server response");
}

} // namespace

uint32_t NextBackOff(uint32_t backOff) noexcept {
  return Within(static_cast<uint64_t>(backOff) * 2, kMinimumBackOff, kMaximumBackOff);
}

uint32_t ScanWait(TimeInterval scan) noexcept {
  const int64_t milliseconds = std::max<int64_t>(scan.Microseconds() / 1000, 0);
  // Anything above 1000 s is bounded anyway; the cut keeps the product within 64 bits.
  return Within(static_cast<uint64_t>(std::min<int64_t>(milliseconds, 1000000)) * 100, kMinimumBackOff,
                kMaximumStepWait);
}

uint32_t BoundStepWait(uint32_t wait) noexcept {
  return Within(wait, kMinimumStepWait, kMaximumStepWait);
}

uint32_t RaiseServerChunkSize(uint32_t serverChunkSize) noexcept {
  return serverChunkSize == 0 ? 0 : std::max(serverChunkSize, kMinimumChunkLength);
}

uint32_t ChunkLength(uint32_t chunkSetting, uint32_t serverChunkSize, bool firstChunk) noexcept {
  uint32_t length = firstChunk ? kFirstChunkLength : std::max(chunkSetting, kMinimumChunkLength);
  if (serverChunkSize != 0 && serverChunkSize < length)
    length = serverChunkSize;
  return length;
}

uint32_t ThrottleWait(uint64_t throttleKBPS, uint64_t serverThrottle, uint64_t bytesSent,
                      TimeInterval elapsed) noexcept {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t rate = throttleKBPS > kMax / 1024 ? kMax : throttleKBPS * 1024;
  if (serverThrottle != 0 && rate > serverThrottle)
    rate = serverThrottle;
  if (rate == 0)
    return 0;
  // Integer steps as the rate is defined: whole milliseconds of sending at the rate, then microseconds. The
  // products are taken in 128 bits, so no count of bytes can wrap them.
  using Wide = unsigned __int128;
  const Wide due = static_cast<Wide>(bytesSent) * 1000 / rate * 1000;
  const Wide spent = static_cast<Wide>(std::max<int64_t>(elapsed.Microseconds(), 0));
  if (due <= spent)
    return 0;
  return static_cast<uint32_t>(std::min<Wide>((due - spent) / 1000, std::numeric_limits<uint32_t>::max()));
}

Verdict JudgeAnswer(int32_t errorCode, int32_t status, const UStringRef<UTF8>& header,
                    const FileLocation& answerFile, uint64_t fileSize) {
  if (errorCode != 0)
    return Refusal("Error: PostHttp function returned error code " + std::to_string(errorCode));
  if (status != 200)
    return Refusal("Error: PostHttp function returned HTTP status code " + std::to_string(status));
  if (!StartsWithIgnoringCase<UTF8>(header, Ref(std::string(kSuccess))))
    return BodyRefusal(answerFile);

  const std::string value = EncodingCast<std::string>(header);
  std::string_view rest = std::string_view(value).substr(kSuccess.size());
  const std::optional<uint64_t> position = FirstNumber(rest);
  std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos)
    return HeaderRefusal("first comma not found");
  rest = rest.substr(comma + 1);
  const std::optional<uint64_t> throttle = FirstNumber(rest);
  comma = rest.find(',');
  if (comma == std::string_view::npos)
    return HeaderRefusal("second comma not found");
  const std::optional<uint64_t> chunkSize = FirstNumber(rest.substr(comma + 1));
  if (!position || !throttle || !chunkSize)
    return HeaderRefusal("number out of range");
  // Seeking there would read past the file's end: the parent names more than exists.
  if (*position > fileSize)
    return HeaderRefusal("position beyond the file's size");

  Verdict verdict;
  verdict.accepted = true;
  verdict.position = *position;
  verdict.throttle = *throttle;
  // Any chunk size beyond 32 bits is larger than every chunk.
  verdict.chunkSize =
      static_cast<uint32_t>(std::min<uint64_t>(*chunkSize, std::numeric_limits<uint32_t>::max()));
  return verdict;
}

} // namespace UploadPacing
