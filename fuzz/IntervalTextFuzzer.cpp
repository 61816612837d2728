// libFuzzer target: random text through the interval reader, whole and in
// random pieces; both must agree, and an accepted value must write a text that
// reads back to the same value.

#include <cstdint>
#include <cstdlib>

#include "text/IntervalText.h"

namespace {

// False when the text is refused; else the value, read in pieces of 1 to 8 bytes.
bool ReadInPieces(const uint8_t* text, size_t length, unsigned seed, int64_t& value) {
  try {
    IntervalAutomaton automaton;
    IntervalParser parser(automaton);
    IntervalLexer lexer(parser);
    lexer.Start();
    size_t at = 0;
    while (at < length) {
      seed = seed * 1103515245u + 12345u;
      size_t piece = 1 + (seed >> 16) % 8;
      if (piece > length - at)
        piece = length - at;
      lexer.Receive(ConstData(text + at, static_cast<uint32_t>(piece)));
      at += piece;
    }
    lexer.ReceiveEnd();
    value = automaton.Result().Microseconds();
    return true;
  } catch (const ParsingFailure&) {
    return false;
  } catch (const DebuggableException&) {
    return false;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096)
    return 0;
  const unsigned seed = data[0];
  const uint8_t* text = data + 1;
  const size_t length = size - 1;

  const NullOr<TimeInterval> whole = TryTextToInterval(ConstData(text, static_cast<uint32_t>(length)));
  int64_t pieces = 0;
  const bool piecesOk = ReadInPieces(text, length, seed, pieces);
  if (whole.IsNull() != !piecesOk)
    std::abort();
  if (whole.IsNull())
    return 0;
  if (pieces != whole.Value().Microseconds())
    std::abort();
  const auto written = IntervalToText(whole.Value());
  const NullOr<TimeInterval> back = TryTextToInterval(written.AsConstData());
  if (back.IsNull() || back.Value().Microseconds() != whole.Value().Microseconds())
    std::abort();
  return 0;
}
