// Bytes as a binary difference from the parent, pushed in random pieces into DifferenceMaker and applied
// against a fixed reference file. The output and the way it ends (cleanly, IllFormedDifferenceData or
// NoMoreData) must be those of a direct decoding of the whole stream here, whatever the pieces.

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "platform/FileWriter.h"
#include "sitefiles/BinaryDifference.h"

namespace {

using FuzzSupport::Check;

// Decodes one byte stream twice and compares the results: once with a plain loop that has the
// whole stream in hand, once with DifferenceMaker feeding DifferenceExpander. The exceptions of
// the second way are turned into the enum values that the first returns, so one comparison covers
// the ending. Both sides work from the same reference bytes, built once and put into a scratch
// file once.
enum class End { Clean, IllFormed, NoMoreData };

std::string Reference() {
  std::string r;
  // i * 37 alone would repeat every 256 bytes; the xor with i >> 3 stretches that to 2048, so most
  // copies from a wrong offset give different bytes.
  for (uint32_t i = 0; i < 3000; ++i)
    r.push_back(static_cast<char>((i * 37u) ^ (i >> 3)));
  return r;
}

// The straightforward decoding of the whole stream.
End Decode(const uint8_t* data, std::size_t size, const std::string& reference, std::string& output) {
  std::size_t at = 0;
  uint64_t position = 0;
  while (at < size) {
    const uint8_t command = data[at++];
    const uint32_t width = command & 0x0Fu;
    if (width == 0 || width > 4)
      return End::IllFormed;
    if (size - at < width)
      return End::IllFormed;
    uint32_t operand = 0;
    // Little-endian: command 0x12 followed by 0x34 0x01 is a literal of 0x0134 = 308 bytes.
    for (uint32_t i = 0; i < width; ++i)
      operand |= static_cast<uint32_t>(data[at + i]) << (8 * i);
    at += width;
    switch (command & 0xF0u) {
    case 0x10: {
      // A short literal still yields the bytes that are there, because the output is compared
      // after a failure too: operand 5 with 3 bytes left appends 3, then ends IllFormed.
      const std::size_t take = size - at < operand ? size - at : operand;
      output.append(reinterpret_cast<const char*>(data + at), take);
      at += take;
      if (take < operand)
        return End::IllFormed;
      break;
    }
    // A skip past the reference is no error by itself; only a later copy finds out.
    case 0x20:
      position += operand;
      break;
    // The first test keeps the subtraction from wrapping. With 3000 reference bytes, a copy of 0
    // at position 3000 passes, while 11 at 2990 fails and appends nothing.
    case 0x40:
      if (position > reference.size() || operand > reference.size() - position)
        return End::NoMoreData;
      output.append(reference, position, operand);
      position += operand;
      break;
    default:
      return End::IllFormed;
    }
  }
  return End::Clean;
}

class Collect : public DataReceiver {
public:
  void Start() override { ++starts; }
  void Receive(ConstData bytes) override { data.append(bytes.begin(), bytes.end()); }
  void ReceiveEnd() override { ++ends; }
  using DataReceiver::Receive;
  std::string data;
  int starts = 0;
  int ends = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20))
    return 0;
  static const std::string reference = Reference();
  static const FileLocation& file = []() -> const FileLocation& {
    const FileLocation& f = FuzzSupport::ScratchFile("DifferenceFuzzer");
    const FileWritingPath out(f, FileWritingPath::OpenNewFileOrAsNewFile{});
    UnixPlatform::FileWriter(out, 0).Write(
        ConstData(reference.data(), static_cast<uint32_t>(reference.size())));
    return f;
  }();
  // This byte only steers the cutting, so an input of one byte is an empty stream, which must end
  // Clean.
  const uint32_t seed = data[0];
  data += 1;
  size -= 1;

  std::string expected;
  const End expectedEnd = Decode(data, size, reference, expected);

  const FileReadingPath path(file, false);
  FileReader reader(path, 0);
  Collect out;
  DifferenceExpander expander(reader, out);
  DifferenceMaker maker(expander);
  End end = End::Clean;
  try {
    FuzzSupport::FeedInPieces(maker, data, size, seed, seed != 0, 1 + seed % 64);
  } catch (const IllFormedDifferenceData&) {
    end = End::IllFormed;
  } catch (const NoMoreData&) {
    end = End::NoMoreData;
  }
  Check(end == expectedEnd);
  Check(out.data == expected);
  // Start is due exactly once even for a stream that fails, ReceiveEnd only after a clean one.
  Check(out.starts == 1);
  Check(out.ends == (end == End::Clean ? 1 : 0));
  return 0;
}
