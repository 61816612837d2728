// libFuzzer target: random bytes through the UTF-8 decoder, whole and streamed
// in random pieces; both must agree (same units, or both refuse the input),
// and accepted input must encode back to the same bytes.

#include "text/Transcode.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

class Collect : public UTextReceiver<UTF16> {
public:
  void Receive(ConstArrayOf<char16_t> a) override { units.insert(units.end(), a.begin(), a.end()); }
  std::vector<char16_t> units;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  // The first byte seeds the piece sizes; the rest is the text.
  unsigned seed = data[0];
  const uint8_t* text = data + 1;
  const size_t length = size - 1;

  bool wholeOk = true;
  std::vector<char16_t> whole;
  try {
    AutoUString<UTF16> r = Transcode<UTF16, UTF8>(UStringRef<UTF8>(text, text + length));
    whole.assign(r.begin(), r.end());
  } catch (const InvalidTextEncoding&) {
    wholeOk = false;
  }

  bool streamOk = true;
  Collect collect;
  StreamTranscoder<UTF16, UTF8> transcoder(&collect);
  try {
    transcoder.Start(UTF8());
    size_t at = 0;
    while (at < length) {
      seed = seed * 1103515245u + 12345u;
      size_t piece = (seed >> 16) % 7; // empty pieces too
      if (piece > length - at)
        piece = length - at;
      transcoder.Receive(ConstArrayOf<uint8_t>(text + at, text + at + piece));
      at += piece;
    }
    transcoder.ReceiveEnd();
  } catch (const InvalidTextEncoding&) {
    streamOk = false;
  }

  if (wholeOk != streamOk)
    std::abort();
  if (wholeOk) {
    if (whole != collect.units)
      std::abort();
    AutoUString<UTF8> back = Transcode<UTF8, UTF16>(UStringRef<UTF16>(whole.data(), whole.data() + whole.size()));
    if (back.SizeInUnits() != length || (length > 0 && std::memcmp(back.begin(), text, length) != 0))
      std::abort();
  }
  return 0;
}
