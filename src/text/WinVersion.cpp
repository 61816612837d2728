#include "text/WinVersion.h"

#include <algorithm>

#include "core/Numerals.h"

std::string WinVersion::AsString() const {
  std::string text;
  for (uint32_t i = 0; i < count_ && i < 4; ++i) {
    if (i > 0)
      text += '.';
    text += std::to_string(parts_[i]);
  }
  return text;
}

AutoUString<UTF8> WinVersion::AsUString() const {
  AutoUString<UTF8> text;
  for (uint32_t i = 0; i < count_ && i < 4; ++i) {
    if (i > 0)
      text += U8(".");
    const auto numeral = MakeAsciiDecimalNumeral(parts_[i], 1);
    text += EncodingCast<UStringRef<UTF8>>(ConstData(numeral));
  }
  return text;
}

void WinVersion::ConvertToFullyQualifiedVersion() {
  for (uint32_t i = count_; i < 4; ++i)
    parts_[i] = 0;
  count_ = 4;
}

bool operator==(const WinVersion& a, const WinVersion& b) {
  const uint32_t shared = std::min(std::min(a.count_, b.count_), 4u);
  for (uint32_t i = 0; i < shared; ++i)
    if (a.parts_[i] != b.parts_[i])
      return false;
  return true;
}

bool operator<=(const WinVersion& a, const WinVersion& b) {
  const uint32_t shared = std::min(std::min(a.count_, b.count_), 4u);
  for (uint32_t i = 0; i < shared; ++i)
    if (a.parts_[i] != b.parts_[i])
      return a.parts_[i] < b.parts_[i];
  return true;
}

WinVersion ValidWinVersionFromString(const unsigned char* text, unsigned int length, bool& valid) {
  valid = false;
  if (length == 0) {
    valid = true;
    return WinVersion();
  }
  uint32_t parts[4] = {0, 0, 0, 0};
  uint32_t count = 0;
  uint32_t number = 0;
  // One imagined "." follows the last byte.
  for (unsigned int i = 0; i <= length; ++i) {
    const unsigned char b = i < length ? text[i] : '.';
    if (b == '.' || b == ',') {
      if (count == 4)
        return WinVersion();
      parts[count++] = number;
      number = 0;
    } else if (b >= '0' && b <= '9') {
      number = number * 10 + (b - '0');
      if (number > 65535)
        return WinVersion();
    } else {
      return WinVersion();
    }
  }
  valid = true;
  return WinVersion(parts[0], parts[1], parts[2], parts[3], count);
}

WinVersion ValidWinVersionFromString(const UStringRef<UTF8>& text, bool& valid) {
  return ValidWinVersionFromString(text.begin(), text.SizeInUnits(), valid);
}

WinVersion WinVersionFromString(const unsigned char* text, unsigned int length) {
  bool valid;
  return ValidWinVersionFromString(text, length, valid);
}

WinVersion WinVersionFromString(ConstData text) {
  return WinVersionFromString(text.Start(), text.Length());
}

WinVersion WinVersionFromString(const UStringRef<UTF8>& text) {
  return WinVersionFromString(text.begin(), text.SizeInUnits());
}

NullOr<WinVersion> NullOrWinVersionFromString(ConstData text) {
  bool valid;
  const WinVersion version = ValidWinVersionFromString(text.Start(), text.Length(), valid);
  if (!valid)
    return NullOr<WinVersion>();
  return version;
}
