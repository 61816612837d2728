#include "core/Base64.h"

// clang-format off
const int8_t Base64Decoder::characterValues[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 00
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 10
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 62, -1, -1, -1, 63, // 20
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, -1, -1, -1, -1, -1, -1, // 30
    -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, // 40
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, -1, -1, -1, -1, -1, // 50
    -1, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, // 60
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, -1, -1, -1, -1, -1, // 70
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 80
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 90
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // A0
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // B0
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // C0
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // D0
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // E0
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // F0
};
// clang-format on

bool Base64Decoder::TableIsCorrect() noexcept {
  for (unsigned b = 0; b < 256; ++b) {
    int expected = -1;
    if (b >= 'A' && b <= 'Z')
      expected = static_cast<int>(b - 'A');
    else if (b >= 'a' && b <= 'z')
      expected = static_cast<int>(b - 'a') + 26;
    else if (b >= '0' && b <= '9')
      expected = static_cast<int>(b - '0') + 52;
    else if (b == '+' || b == '/')
      continue;
    if (characterValues[b] != expected)
      return false;
  }
  return true;
}

void Base64Decoder::operator()(ConstBuffer& in, Buffer& out) {
  const unsigned char* p = in.Next();
  const unsigned char* const end = in.End();
  unsigned char* o = out.Next();
  unsigned char* const oend = out.End();
  uint32_t acc = accumulator_;
  uint32_t held = bitsHeld_;
  while (p < end && o < oend) {
    // Whole groups of four alphabet bytes go three bytes at a time; only the bits held matter, so a group
    // that starts with nothing held may overwrite the accumulator.
    if (held == 0) {
      while (end - p >= 4 && oend - o >= 3) {
        const int8_t a = characterValues[p[0]], b = characterValues[p[1]], c = characterValues[p[2]],
                     d = characterValues[p[3]];
        if ((a | b | c | d) < 0)
          break; // some byte of the group is outside the alphabet
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
        o += 3;
        p += 4;
      }
      if (p == end || o == oend)
        break;
    }
    const int8_t v = characterValues[*p++];
    if (v < 0)
      continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      *o++ = static_cast<unsigned char>(acc >> held);
    }
  }
  accumulator_ = acc;
  bitsHeld_ = static_cast<uint8_t>(held);
  in.Advance(static_cast<uint32_t>(p - in.Next()));
  out.Advance(static_cast<uint32_t>(o - out.Next()));
}

std::vector<unsigned char> Base64Decode(ConstData text) {
  std::vector<unsigned char> result;
  result.reserve(text.Length() / 4 * 3 + 3);
  Base64Decoder decoder;
  VectorAppender appender(result);
  StartReceiveAndEnd(appender, text, decoder);
  return result;
}

std::string Base64Encode(ConstData data) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((static_cast<std::size_t>(data.Length()) + 2) / 3 * 4);
  const unsigned char* p = data.Start();
  uint32_t left = data.Length();
  for (; left >= 3; left -= 3, p += 3) {
    const uint32_t group = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    text += alphabet[group >> 18];
    text += alphabet[(group >> 12) & 63];
    text += alphabet[(group >> 6) & 63];
    text += alphabet[group & 63];
  }
  if (left > 0) {
    const uint32_t group = (uint32_t{p[0]} << 16) | (left == 2 ? uint32_t{p[1]} << 8 : 0);
    text += alphabet[group >> 18];
    text += alphabet[(group >> 12) & 63];
    text += left == 2 ? alphabet[(group >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

AutoUString<UTF8> Base64EncodeU(ConstData data) {
  const std::string text = Base64Encode(data);
  return MakeUString(EncodingCast<UStringRef<UTF8>>(text));
}
