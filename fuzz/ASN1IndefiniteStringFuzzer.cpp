// Bytes from clients into the decoder of the encrypted content of a streamed envelope (A0 80, 04 chunks,
// 00 00). The input is read twice, from a whole buffer into 64 KiB reads and from a source that gives 1 to 9
// bytes at a time into reads of random sizes; both must give what a plain model of the layout gives (the
// content and where the source stands, or the same failure), and no allocation of the program may pass a
// few KiB whatever length a chunk declares. With the first byte odd, the rest is content: encoded in pieces
// of random sizes, it must decode to itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/StreamReaders.h"
#include "crypto/ASN1Reading.h"
#include "formats/FormatError.h"
#include "reports/forward/PKCS7Encryptor.h"
#include "support/LargestAllocation.h"
#include "trust/ASN1IndefiniteStringDecoder.h"

namespace {

using FuzzSupport::Check;
using TestSupport::largest;
using TestSupport::watching;

struct Outcome {
  std::string failure; // empty for a content read to its closing pair
  std::string content;
  uint32_t taken = 0;
};

// The layout as written down, over the whole input.
Outcome Model(ConstData in) {
  Outcome o;
  uint32_t at = 0;
  const auto have = [&](uint32_t n) { return in.Length() - at >= n; };
  if (!have(1))
    return {"end", "", 0};
  if (in[at++] != 0xA0)
    return {"format", "", 0};
  if (!have(1))
    return {"end", "", 0};
  if (in[at++] != 0x80)
    return {"format", "", 0};
  for (;;) {
    if (!have(1))
      return {"end", o.content, 0};
    const unsigned char tag = in[at++];
    if (tag == 0x00) {
      if (!have(1))
        return {"end", o.content, 0};
      if (in[at++] != 0x00)
        return {"format", o.content, 0};
      o.taken = at;
      return o;
    }
    if (tag != 0x04)
      return {"format", o.content, 0};
    if (!have(1))
      return {"end", o.content, 0};
    const unsigned char first = in[at++];
    uint64_t length = first;
    if (first == 0x80 || first > 0x84)
      return {"decode", o.content, 0};
    if (first > 0x80) {
      length = 0;
      for (unsigned i = 0; i < (first & 0x7Fu); ++i) {
        if (!have(1))
          return {"end", o.content, 0};
        length = length << 8 | in[at++];
      }
    }
    const uint32_t available = in.Length() - at;
    if (length > available) {
      o.content.append(reinterpret_cast<const char*>(in.Start() + at), available);
      return {"end", o.content, 0};
    }
    o.content.append(reinterpret_cast<const char*>(in.Start() + at), static_cast<std::size_t>(length));
    at += static_cast<uint32_t>(length);
  }
}

unsigned char* Room() {
  static std::vector<unsigned char>* room = new std::vector<unsigned char>(65536);
  return room->data();
}

void Append(std::string& to, ConstData bytes) {
  to.append(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
}

// Into an outcome whose content has room for everything already: nothing is allocated while it reads.
template <class Rooms>
void Decode(DataReader& source, Rooms rooms, Outcome& o) {
  try {
    ASN1IndefiniteStringDecoder decoder;
    DataReader& reader = decoder(source);
    while (!reader.Finished()) {
      Buffer b(Data(Room(), rooms()));
      try {
        reader >> b;
      } catch (...) {
        Append(o.content, b.Written());
        throw;
      }
      Check(b.WrittenLength() > 0);
      Append(o.content, b.Written());
    }
  } catch (const FormatError&) {
    o.failure = "format";
  } catch (const NoMoreData&) {
    o.failure = "end";
  } catch (const ASN1Decode_Failed&) {
    o.failure = "decode";
  }
}

// Bytes a whole-buffer reader has left.
uint32_t Unread(ConstDataReader& reader) {
  uint32_t n = 0;
  for (unsigned char b = 0; !reader.Finished(); ++n)
    reader >> Data(&b, 1);
  return n;
}

void CheckDecoding(ConstData bytes, uint32_t seed) {
  const Outcome model = Model(bytes);
  Outcome first;
  Outcome second;
  first.content.reserve(bytes.Length());
  second.content.reserve(bytes.Length());
  Room();
  ConstDataReader whole(bytes);
  FuzzSupport::PieceReader pieces(bytes, seed);
  largest = 0;
  watching = true;
  Decode(
      whole, [] { return 65536u; }, first);
  Decode(
      pieces, [&] { return 1 + pieces.Next() % (pieces.Next() % 2 ? 16 : 65536); }, second);
  watching = false;
  Check(largest.load() <= 4096);
  if (first.failure.empty())
    first.taken = bytes.Length() - Unread(whole);
  if (second.failure.empty())
    second.taken = pieces.Taken();
  for (const Outcome* o : {&first, &second}) {
    Check(o->failure == model.failure);
    Check(o->taken == model.taken);
    // Where it failed, a whole read may have stopped short of what the model had seen of a chunk.
    Check(model.content.compare(0, o->content.size(), o->content) == 0);
    if (o->failure.empty())
      Check(o->content == model.content);
  }
}

void CheckRoundTrip(const std::string& content, uint32_t seed) {
  std::string encoded;
  StringReceiver out(encoded);
  ASN1IndefiniteStringEncoder encoder;
  DataReceiver& in = encoder(out);
  in.Start();
  for (std::size_t at = 0; at < content.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(1 + (seed >> 16) % 2048, content.size() - at);
    in.Receive(ConstData(content.data() + at, static_cast<uint32_t>(n)));
    at += n;
  }
  in.ReceiveEnd();
  const Outcome model = Model(ConstData(encoded.data(), static_cast<uint32_t>(encoded.size())));
  Check(model.failure.empty() && model.content == content && model.taken == encoded.size());
  // Every chunk but the last is full, and none is empty.
  Check(encoded.size() == 4 + content.size() + content.size() / 1024 * 4 +
                              (content.size() % 1024 == 0    ? 0
                               : content.size() % 1024 > 255 ? 4
                               : content.size() % 1024 > 127 ? 3
                                                             : 2));
  CheckDecoding(ConstData(encoded.data(), static_cast<uint32_t>(encoded.size())), seed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20))
    return 0;
  const uint32_t seed = data[0] * 2654435761u + 1;
  if ((data[0] & 1) == 0)
    CheckDecoding(ConstData(data + 1, static_cast<uint32_t>(size - 1)), seed);
  else
    CheckRoundTrip(std::string(reinterpret_cast<const char*>(data + 1), size - 1), seed);
  return 0;
}
