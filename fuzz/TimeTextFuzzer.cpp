// libFuzzer target: random text through the time reader (all four grammars),
// whole and in random pieces; both must agree on refusal and on the value.

#include <cstdint>
#include <cstdlib>

#include "text/TimeText.h"

namespace {

const Grammar<TimeLanguage, TimeRPNSemantics>& GrammarOf(unsigned choice) {
  switch (choice % 4) {
  case 0:
    return TimeLanguage::TheGrammar();
  case 1:
    return TimeLanguage::DateGrammar();
  case 2:
    return TimeLanguage::TimeOfDayGrammar();
  default:
    return TimeLanguage::ZonedTimeOfDayGrammar();
  }
}

struct Reading {
  bool ok = false;
  DateRecord date;
  TimeOfDay time;
  int64_t zone = 0;
  bool zoneGiven = false;
};

// Pieces of 1 to 8 bytes chosen by the seed; 0 for one whole piece.
Reading Read(const uint8_t* text, size_t length, unsigned choice, unsigned seed) {
  Reading r;
  try {
    TimeAutomaton automaton;
    TimeParser parser(automaton, GrammarOf(choice));
    TimeLexer lexer(parser);
    lexer.Start();
    size_t at = 0;
    while (at < length) {
      size_t piece = length - at;
      if (seed != 0) {
        seed = seed * 1103515245u + 12345u;
        piece = 1 + (seed >> 16) % 8;
        if (piece > length - at)
          piece = length - at;
      }
      lexer.Receive(ConstData(text + at, static_cast<uint32_t>(piece)));
      at += piece;
    }
    lexer.ReceiveEnd();
    r.ok = true;
    r.date = automaton.Date();
    r.time = automaton.Time();
    r.zone = automaton.Zone().Seconds();
    r.zoneGiven = automaton.ZoneGiven();
  } catch (const DebuggableException&) {
  }
  return r;
}

bool Same(const Reading& a, const Reading& b) {
  if (a.ok != b.ok)
    return false;
  if (!a.ok)
    return true;
  return a.date.year == b.date.year && a.date.month == b.date.month && a.date.day == b.date.day &&
         a.time.hour == b.time.hour && a.time.minute == b.time.minute && a.time.second == b.time.second &&
         a.zone == b.zone && a.zoneGiven == b.zoneGiven;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096)
    return 0;
  const unsigned choice = data[0];
  const unsigned seed = data[1] | 1u;
  const uint8_t* text = data + 2;
  const size_t length = size - 2;
  if (!Same(Read(text, length, choice, 0), Read(text, length, choice, seed)))
    std::abort();
  // The public readers must refuse or succeed without crashing.
  const UStringRef<UTF8> view(text, text + length);
  try {
    (void)TextToTime(view, TimeZone());
  } catch (const DebuggableException&) {
  }
  try {
    (void)TextToZonedTimeOfDay(view);
  } catch (const DebuggableException&) {
  }
  return 0;
}
