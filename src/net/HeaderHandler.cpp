#include "net/HeaderHandler.h"

#include <string>

#include "core/Ascii.h"
#include "core/Numerals.h"
#include "core/ProgramVersion.h"

namespace {

unsigned char Lower(unsigned char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// The position of the first occurrence of a lower-case ASCII pattern, ignoring ASCII case; npos without one.
std::size_t FindIgnoringCase(const std::string& text, const std::string& lowerPattern) {
  if (lowerPattern.size() > text.size())
    return std::string::npos;
  for (std::size_t at = 0; at + lowerPattern.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < lowerPattern.size() &&
           Lower(static_cast<unsigned char>(text[at + i])) == static_cast<unsigned char>(lowerPattern[i]))
      ++i;
    if (i == lowerPattern.size())
      return at;
  }
  return std::string::npos;
}

std::size_t SkipBlanks(const std::string& text, std::size_t at) noexcept {
  while (at < text.size() && Ascii::LinearWhiteSpace().Contains(static_cast<unsigned char>(text[at])))
    ++at;
  return at;
}

ConstData Slice(const std::string& text, std::size_t from, std::size_t to) noexcept {
  return ConstData(reinterpret_cast<const unsigned char*>(text.data()) + from,
                   reinterpret_cast<const unsigned char*>(text.data()) + to);
}

void AppendLine(CopiedUString<UTF8>& head, const std::string& line) {
  const auto* b = reinterpret_cast<const uint8_t*>(line.data());
  head += UStringRef<UTF8>(b, b + line.size());
}

} // namespace

void HeaderHandler::ProcessRequestHeader(CopiedUString<UTF8>& head) {
  std::string lines;
  if (bytesPerSecond_ != 0) {
    lines += "x-qrn-download-bytespersecond:" + std::to_string(bytesPerSecond_) + "\r\n";
    if (!throttleGroup_.IsEmpty()) {
      lines += "x-qrn-download-throttlegroup:";
      lines.append(reinterpret_cast<const char*>(throttleGroup_.begin()), throttleGroup_.SizeInUnits());
      lines += "\r\n";
    }
  }
  if (dynamic_) {
    lines +=
        "x-qrn-dynamic-enabled: 1\r\nx-qrn-dynamic-maxbytespersecond:" + std::to_string(dynamicMaximum_) +
        "\r\nx-qrn-dynamic-minbytespersecond:" + std::to_string(dynamicMinimum_) +
        "\r\nx-qrn-dynamic-percentage:" + std::to_string(dynamicPercentage_) + "\r\n";
  }
  lines += "User-Agent: (";
  lines.append(reinterpret_cast<const char*>(applicationName_.begin()), applicationName_.SizeInUnits());
  lines += std::string(" ") + ProgramVersion + ")\r\n";
  AppendLine(head, lines);
}

void HeaderHandler::ProcessResponseHeader(const UStringRef<UTF8>& head) {
  const std::string text(reinterpret_cast<const char*>(head.begin()), head.SizeInUnits());

  static const std::string lengthName = "content-length:";
  if (const std::size_t found = FindIgnoringCase(text, lengthName); found != std::string::npos) {
    const std::size_t from = SkipBlanks(text, found + lengthName.size());
    std::size_t to = from;
    while (to < text.size() && text[to] != '\0' && text[to] != '\n' && text[to] != '\r')
      ++to;
    unsigned long long length = 0;
    if (TryReadAsciiDecimalNumeral(Slice(text, from, to), length) == ReadNumeralResult::Read && length > 0) {
      contentLength_ = length;
      if (lengthCallback_ != nullptr)
        lengthCallback_(length);
    } else {
      contentLength_ = 0;
      lengthUnusable_ = true;
    }
  }

  if (const std::size_t found = text.find("http/"); found != std::string::npos) {
    std::size_t at = found + 5;
    while (at < text.size() && !Ascii::LinearWhiteSpace().Contains(static_cast<unsigned char>(text[at])) &&
           text[at] != '\0')
      ++at;
    const std::size_t from = SkipBlanks(text, at);
    std::size_t to = from;
    while (to < text.size() && text[to] != ' ' && text[to] != '\r' && text[to] != '\n')
      ++to;
    uint32_t status = 0;
    if (TryReadAsciiDecimalNumeral(Slice(text, from, to), status) == ReadNumeralResult::Read)
      status_ = status;
  }

  backChannel_ = FindIgnoringCase(text, "x-qrn-sendbackchannel:") != std::string::npos;
}

void HeaderHandler::AddSocketAddress(CopiedUString<UTF8>&, int) {}
