// Random bytes as a chunked request body, fed to the decoder in random pieces and taken out through output
// buffers of random sizes: only the framing error may escape, every call makes progress, and the outcome
// (body bytes, where the body ends, or the failure) agrees with a one-pass reading of the whole input.
// Once the body has ended, no further byte is ever taken. The first four input bytes seed the cutting.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "httpserver/ChunkedBodyDecoder.h"

namespace {

using FuzzSupport::Check;

enum class Outcome { Complete, Broken, Incomplete };

struct Reading {
  Outcome outcome = Outcome::Incomplete;
  std::string body;
  std::size_t end = 0; // where the body ends, for Complete
};

int Hex(unsigned char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The whole input at once: size lines of at most 16 digits, then blanks or ";" and anything up to CR; CR LF
// everywhere; lines of at most 4096 bytes; the trailer's lines up to the empty one are dropped.
Reading ReadWhole(const unsigned char* d, std::size_t n) {
  Reading r;
  std::size_t p = 0;
  const auto broken = [&r] {
    r.outcome = Outcome::Broken;
    return r;
  };
  // Reads the rest of a line up to its CR LF, counting from line; false when the input ends first.
  const auto restOfLine = [&](uint32_t line, bool& bad) {
    while (p < n && d[p] != '\r') {
      if (d[p] == '\n' || ++line > 4096) {
        bad = true;
        return true;
      }
      ++p;
    }
    if (p == n || p + 1 == n)
      return false;
    if (d[p + 1] != '\n') {
      bad = true;
      return true;
    }
    p += 2;
    return true;
  };
  for (;;) {
    uint64_t size = 0;
    uint32_t digits = 0;
    while (p < n && Hex(d[p]) >= 0) {
      if (digits == 16)
        return broken();
      size = size << 4 | static_cast<uint64_t>(Hex(d[p]));
      ++digits;
      ++p;
    }
    if (p == n)
      return r;
    if (digits == 0)
      return broken();
    if (d[p] != '\r' && d[p] != ';' && d[p] != ' ' && d[p] != '\t')
      return broken();
    bool bad = false;
    if (!restOfLine(digits, bad))
      return r;
    if (bad)
      return broken();
    if (size == 0)
      break;
    if (n - p < size) {
      r.body.append(reinterpret_cast<const char*>(d + p), n - p);
      return r;
    }
    r.body.append(reinterpret_cast<const char*>(d + p), size);
    p += size;
    if (p == n)
      return r;
    if (d[p] != '\r')
      return broken();
    if (p + 1 == n)
      return r;
    if (d[p + 1] != '\n')
      return broken();
    p += 2;
  }
  for (;;) {
    const std::size_t start = p;
    bool bad = false;
    if (!restOfLine(0, bad))
      return r;
    if (bad)
      return broken();
    if (p - start == 2) {
      r.outcome = Outcome::Complete;
      r.end = p;
      return r;
    }
  }
}

class Cutter {
public:
  explicit Cutter(uint32_t seed) : state_(seed | 1) {}
  // 1 to limit.
  uint32_t Next(uint32_t limit) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_ % limit + 1;
  }

private:
  uint32_t state_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4)
    return 0;
  Cutter cut(static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
             static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24);
  const unsigned char* const message = data + 4;
  const std::size_t length = size - 4;
  const Reading whole = ReadWhole(message, length);

  ChunkedBodyDecoder decoder;
  std::string body;
  std::size_t taken = 0;
  bool failed = false;
  unsigned char storage[300];
  try {
    while (taken < length && !decoder.Finished()) {
      const std::size_t piece = cut.Next(cut.Next(2) == 1 ? 8 : 600);
      const std::size_t available = piece < length - taken ? piece : length - taken;
      ConstBuffer in(ConstData(message + taken, static_cast<uint32_t>(available)));
      while (!in.IsEmpty() && !decoder.Finished()) {
        Buffer out(Data(storage, cut.Next(sizeof storage)));
        const uint32_t before = in.RemainingLength();
        decoder.Decode(in, out);
        Check(in.RemainingLength() < before || out.WrittenLength() > 0 || decoder.Finished());
        body.append(reinterpret_cast<const char*>(out.Written().Start()), out.WrittenLength());
      }
      taken += in.Read().Length();
    }
  } catch (const ChunkedBodyFramingError&) {
    failed = true;
    Check(decoder.Failed());
  }

  switch (whole.outcome) {
  case Outcome::Broken:
    Check(failed);
    return 0;
  case Outcome::Incomplete:
    Check(!failed && !decoder.Finished() && taken == length);
    break;
  case Outcome::Complete:
    Check(!failed && decoder.Finished() && taken == whole.end);
    // Nothing more is taken after the end.
    if (taken < length) {
      ConstBuffer rest(ConstData(message + taken, static_cast<uint32_t>(length - taken)));
      Buffer out(Data(storage, sizeof storage));
      decoder.Decode(rest, out);
      Check(rest.Read().Length() == 0 && out.WrittenLength() == 0);
    }
    break;
  }
  Check(body == whole.body);
  return 0;
}
