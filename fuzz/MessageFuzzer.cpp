// Random bytes as a message, whole and in random pieces, through a MessageMaker alone and through a
// MultipartSignedSplitter: both ways must give the same events, or fail at the same point the same way. Only
// NotASignedMessage, InvalidMIMEData and DataOverflow (from the Content-Type reader) may escape.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "formats/MessageEventLog.h"
#include "formats/MessageMaker.h"
#include "formats/Multipart.h"

namespace {

void Feed(LineReceiver& lines, const uint8_t* data, size_t size, uint32_t seed, bool cut) {
  LineMaker maker(lines);
  FuzzSupport::FeedInPieces(maker, data, size, seed, cut, 9);
}

std::string Message(const uint8_t* data, size_t size, uint32_t seed, bool cut) {
  FormatsTest::LoggedMessage log;
  MessageMaker maker;
  Feed(maker(log), data, size, seed, cut);
  return log.log;
}

std::string Signed(const uint8_t* data, size_t size, uint32_t seed, bool cut) {
  FormatsTest::LoggedSigned log;
  MultipartSignedSplitter splitter;
  MessageMaker maker;
  try {
    Feed(maker(splitter(log)), data, size, seed, cut);
  } catch (const NotASignedMessage&) {
    return log.log + "!NotASignedMessage";
  } catch (const InvalidMIMEData&) {
    return log.log + "!InvalidMIMEData";
  } catch (const DataOverflow&) {
    return log.log + "!DataOverflow";
  }
  return log.log;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const uint32_t seed = data[0] * 2654435761u + 1;
  if (Message(data + 1, size - 1, seed, false) != Message(data + 1, size - 1, seed, true))
    std::abort();
  if (Signed(data + 1, size - 1, seed, false) != Signed(data + 1, size - 1, seed, true))
    std::abort();
  return 0;
}
