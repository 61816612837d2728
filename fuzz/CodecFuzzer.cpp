// libFuzzer target: random bytes in random pieces through the zlib and gzip decompressors (with an output
// limit), the hex and Base64 decoders and the compressed-file reader. Streamed and whole decoding must agree,
// Base64 must match a plain reference decoder, and compressing then decompressing must give the input back.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/Base64.h"
#include "core/Compression.h"
#include "core/Hex.h"
#include "core/StreamReaders.h"
#include "sitefiles/CompressedFile.h"

namespace {

constexpr uint64_t kLimit = 1u << 20;

using FuzzSupport::Pieces;

struct Collect : DataReceiver {
  void Start() override {}
  void Receive(ConstData d) override { bytes += MakeString(d); }
  void ReceiveEnd() override { ended = true; }
  using DataReceiver::Receive;
  std::string bytes;
  bool ended = false;
};

void Check(bool ok) {
  if (!ok)
    std::abort();
}

// Pushes data into receiver in random pieces (empty ones too).
void Push(DataReceiver& receiver, ConstData data, Pieces& pieces) {
  receiver.Start();
  for (uint32_t at = 0; at < data.Length();) {
    const uint32_t n = pieces.Next(data.Length() - at < 300 ? data.Length() - at : 300);
    receiver.Receive(ConstData(data.begin() + at, n));
    at += n;
  }
  receiver.ReceiveEnd();
}

void Inflate(ZlibFilter::ZlibAction action, ConstData data, Pieces& pieces) {
  bool wholeOk = true;
  std::string whole;
  try {
    whole = action == ZlibFilter::Decompress ? Decompress(data, kLimit) : DecompressGzip(data, kLimit);
  } catch (const ZlibError&) {
    wholeOk = false;
  }
  ZlibDataMaker maker(action, kLimit);
  Collect out;
  bool streamOk = true;
  try {
    Push(maker(out), data, pieces);
  } catch (const ZlibError&) {
    streamOk = false;
  }
  Check(wholeOk == streamOk);
  Check(out.bytes.size() <= kLimit);
  if (wholeOk)
    Check(whole == out.bytes && out.ended);
  else
    Check(!out.ended);
}

void Hex(ConstData data, Pieces& pieces) {
  bool wholeOk = true;
  std::string whole;
  try {
    whole = HexDecode(data);
  } catch (const InvalidHexDigit&) {
    wholeOk = false;
  }
  HexDecoder decoder;
  Collect out;
  DataFilterer filterer(out, decoder);
  bool streamOk = true;
  try {
    Push(filterer, data, pieces);
  } catch (const InvalidHexDigit&) {
    streamOk = false;
  }
  Check(wholeOk == streamOk);
  if (wholeOk) {
    Check(whole == out.bytes);
    Check(HexEncode(ConstData(whole.data(), static_cast<uint32_t>(whole.size()))).size() == data.Length());
  }
  const std::string text = HexEncode(data);
  Check(HexDecode(ConstData(text.data(), static_cast<uint32_t>(text.size()))) == MakeString(data));
}

std::string ReferenceBase64(ConstData data) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0, held = 0;
  for (unsigned char c : data) {
    const std::size_t v = alphabet.find(static_cast<char>(c));
    if (v == std::string::npos)
      continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  return out;
}

void Base64(ConstData data, Pieces& pieces) {
  const std::vector<unsigned char> whole = Base64Decode(data);
  const std::string expected = ReferenceBase64(data);
  Check(std::string(whole.begin(), whole.end()) == expected);
  // Small output rooms, so that every place a call can stop is reached.
  Base64Decoder decoder;
  ConstBuffer in(data);
  std::string streamed;
  while (!in.IsEmpty()) {
    unsigned char room[8];
    Buffer out(Data(room, 1 + pieces.Next(7)));
    decoder(in, out);
    streamed += MakeString(out.Written());
  }
  Check(streamed == expected);
}

void RoundTrip(ConstData data) {
  const std::string z = Compress(data);
  Check(Decompress(ConstData(z.data(), static_cast<uint32_t>(z.size()))) == MakeString(data));
  const std::string g = CompressGzip(data);
  Check(DecompressGzip(ConstData(g.data(), static_cast<uint32_t>(g.size()))) == MakeString(data));
}

void Wrapped(ConstData data, Pieces& pieces) {
  ConstDataReader source(data);
  try {
    CompressedFileReader reader(source);
    reader.untrustedByteLimit = kLimit;
    std::string all;
    while (reader.Unfinished()) {
      unsigned char room[3000];
      Buffer b(Data(room, 1 + pieces.Next(2999)));
      reader >> b;
      Check(b.WrittenLength() != 0);
      all += MakeString(b.Written());
    }
    Check(all.size() <= kLimit + 3000);
  } catch (const NoMoreData&) {
  } catch (const FileStartingBytesNotRecognized&) {
  } catch (const ZlibError&) {
  } catch (const UntrustedByteLimitExceeded&) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  // The first byte picks the path and seeds the piece sizes; the rest is the input.
  const unsigned mode = data[0] % 6;
  Pieces pieces(data[0] * 2654435761u + data[1]);
  const ConstData input(data + 2, static_cast<uint32_t>(size - 2));
  switch (mode) {
  case 0:
    Inflate(ZlibFilter::Decompress, input, pieces);
    break;
  case 1:
    Inflate(ZlibFilter::DecompressGzip, input, pieces);
    break;
  case 2:
    Hex(input, pieces);
    break;
  case 3:
    Base64(input, pieces);
    break;
  case 4:
    RoundTrip(input);
    break;
  case 5: {
    // Wrap the input half of the time, so that the reader gets past its header to real zlib data.
    if (data[1] & 1) {
      Wrapped(input, pieces);
    } else {
      std::string wrapped("##SC001\0\0\0\0\0", 12);
      wrapped += MakeString(input);
      Wrapped(ConstData(wrapped.data(), static_cast<uint32_t>(wrapped.size())), pieces);
    }
    break;
  }
  }
  return 0;
}
