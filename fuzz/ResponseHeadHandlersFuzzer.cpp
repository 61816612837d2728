// Random header blocks into the transfer header handler, and through HTTPHeaders(text) into the response
// receivers (the collector and the handler adapter behind one tee). A content length may come only from a
// value that is a decimal numeral; the handler adapter must hand the head over once, before the body, and
// the head it builds must read back as status 200.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/DebuggableException.h"
#include "core/Numerals.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPResponseMaker.h"
#include "net/HeaderHandler.h"
#include "net/HttpHandlerResponseReceiver.h"
#include "text/Exceptions.h"

namespace {

using FuzzSupport::Check;

// RecordLength is handed over as a bare function with no object to write to, so the lengths land
// in this global. It must be emptied before each handler runs, or lengths from the previous input
// would be counted.
std::vector<uint64_t> g_lengths;
void RecordLength(uint64_t length) {
  g_lengths.push_back(length);
}

// Changes ASCII letters only and keeps the length, so an offset found in the lowered copy is valid
// in the original text.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool AllDigits(const std::string& text) {
  if (text.empty())
    return false;
  for (char c : text)
    if (c < '0' || c > '9')
      return false;
  return true;
}

// The digits of a numeral without its leading zeros ("0" for zero).
std::string Canonical(const std::string& digits) {
  // "007" gives "7" and "000" gives "0", the form std::to_string produces.
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

// Strips blanks and tabs at both ends only. For " 12 " from is 1 and the last kept character is at
// 2, so two characters are taken.
std::string Trimmed(const std::string& text) {
  const std::size_t from = text.find_first_not_of(" \t");
  if (from == std::string::npos)
    return "";
  return text.substr(from, text.find_last_not_of(" \t") - from + 1);
}

// Writes one letter per call into events, so that CheckReceivers can test the order and number of
// calls as a plain string comparison.
class Handler : public HttpHandlerBase {
public:
  URL GetURL() const override { return URL(); }
  void ProcessRequestHeader(MessageReceiver&) override {}
  void ProcessResponseHeader(const UStringRef<UTF8>& head) override {
    events += 'H';
    this->head.assign(reinterpret_cast<const char*>(head.begin()), head.SizeInUnits());
  }
  void SetHttpStatus(unsigned long status) override {
    events += 'S';
    Check(status == 200);
  }
  void SetContentLength(unsigned long long length) override {
    events += 'L';
    lengths.push_back(length);
  }
  void SetHeadersProcessed() override { events += 'P'; }
  void ReceiveStart() override { events += 'B'; }
  void Receive(ConstData) override { events += 'b'; }
  void ReceiveEnd() override { events += 'E'; }
  void ProgressSetMessage(const UStringRef<UTF8>&) override {}
  bool GetStop() override { return false; }

  std::string events;
  std::string head;
  std::vector<unsigned long long> lengths;
};

void CheckHeaderHandler(const std::string& text) {
  g_lengths.clear();
  HeaderHandler handler(U8("Kelvar QRNGather"));
  handler.SetLengthCallback(&RecordLength);
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  handler.ProcessResponseHeader(UStringRef<UTF8>(b, b + text.size()));

  // Finds the first occurrence anywhere, even at the end of a longer field name such as
  // "x-content-length:".
  const std::size_t name = Lower(text).find("content-length:");
  if (name == std::string::npos) {
    Check(handler.ContentLength() == 0 && !handler.LengthUnusable() && g_lengths.empty());
  } else {
    // 15 is the length of "content-length:".
    std::size_t from = name + 15;
    while (from < text.size() && (text[from] == ' ' || text[from] == '\t'))
      ++from;
    // The set starts with a NUL, so its length is given explicitly; without it the string would be
    // empty and the value would run to the end of the text.
    const std::size_t to = text.find_first_of(std::string("\0\r\n", 3), from);
    // Trailing blanks stay in the value: "42 " is not all digits, so the handler has to report it
    // as unusable.
    const std::string value = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
    if (handler.LengthUnusable()) {
      // An unusable length must leave no trace: the stored length stays zero and the callback is
      // not called.
      Check(handler.ContentLength() == 0 && g_lengths.empty());
    } else {
      // A length only from a digits-only value, the very number written there.
      Check(AllDigits(value) && handler.ContentLength() > 0);
      Check(Canonical(value) == std::to_string(handler.ContentLength()));
      Check(g_lengths.size() == 1 && g_lengths[0] == handler.ContentLength());
    }
  }
  if (handler.Status() != 0)
    Check(text.find("http/") != std::string::npos &&
          text.find(std::to_string(handler.Status())) != std::string::npos);
  Check(handler.BackChannel() == (Lower(text).find("x-qrn-sendbackchannel:") != std::string::npos));
}

// Parses the text into fields, replays them as a response through the tee, then compares what both
// receivers got with the parsed fields. Text that HTTPHeaders refuses ends the check early.
void CheckReceivers(const std::string& text) {
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  std::vector<std::string> lengthValues;
  std::size_t fieldCount = 0;
  HTTPHeaders headers;
  try {
    headers = HTTPHeaders(UStringRef<UTF8>(b, b + text.size()));
  } catch (const DebuggableException&) {
    return;
  } catch (const ExceptionPL&) {
    return;
  }
  for (auto it = headers.begin(); !(it == headers.end()); ++it) {
    ++fieldCount;
    const std::string n(reinterpret_cast<const char*>(it.Name().begin()), it.Name().SizeInUnits());
    const std::string v(reinterpret_cast<const char*>(it.Value().begin()), it.Value().SizeInUnits());
    if (Lower(n) == "content-length")
      lengthValues.push_back(Trimmed(v));
  }

  Handler handler;
  HttpHandlerResponseReceiver adapter(handler);
  HTTPResponse response;
  HTTPResponseMaker maker;
  HTTPResponseTee2 tee(maker(response), adapter);
  tee.Start(200, U8("OK"));
  PutAllFields(tee, headers);
  StartReceiveAndEnd(tee.StartBody(), ConstData("body", 4));
  tee.ReceiveEnd();

  // Status, lengths, the head, then the body.
  const std::size_t headAt = handler.events.find('H');
  // Two usable lengths give "SLLHPBbE": headAt is 3, the tail from there is "HPBbE", and the two
  // characters after 'S' are "LL".
  Check(handler.events.size() >= 5 && handler.events[0] == 'S' && headAt != std::string::npos);
  Check(handler.events.substr(headAt) == "HPBbE");
  Check(handler.events.substr(1, headAt - 1) == std::string(handler.lengths.size(), 'L'));
  // Walks the field values and the reported lengths in step. Values "12", "abc" and "5" must give
  // the lengths 12 and 5, in that order; the final comparison catches a length that no value
  // accounts for.
  std::size_t usable = 0;
  for (const std::string& v : lengthValues) {
    unsigned long long n = 0;
    if (AllDigits(v) && TryReadAsciiDecimalNumeral(ConstData(v.data(), static_cast<uint32_t>(v.size())), n) ==
                            ReadNumeralResult::Read) {
      Check(usable < handler.lengths.size() && handler.lengths[usable] == n);
      ++usable;
    }
  }
  Check(usable == handler.lengths.size());
  Check(handler.head.rfind("http/1.0 200 OK\r\n", 0) == 0);
  // Without fields the head is the 17-byte status line and a 2-byte empty line, hence 19. Testing
  // the size first also keeps the subtraction from wrapping.
  Check(handler.head.size() >= 19 && handler.head.compare(handler.head.size() - 4, 4, "\r\n\r\n") == 0);
  Check(std::string(reinterpret_cast<const char*>(adapter.Head().begin()), adapter.Head().SizeInUnits()) ==
        handler.head);

  // The head as the header handler reads it.
  HeaderHandler reader;
  reader.ProcessResponseHeader(adapter.Head());
  Check(reader.Status() == 200);

  std::size_t made = 0;
  for (auto it = response.Headers().begin(); !(it == response.Headers().end()); ++it)
    ++made;
  // Repeated fields count separately on both sides, so the collector may neither merge nor drop
  // one.
  Check(made == fieldCount && response.GetStatus() == 200);
  Check(std::string(reinterpret_cast<const char*>(response.GetBody().begin()),
                    response.GetBody().SizeInUnits()) == "body");
}

} // namespace

// The header handler gets the raw bytes even when HTTPHeaders refuses them, since only
// CheckReceivers goes through that parser.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckHeaderHandler(text);
  CheckReceivers(text);
  return 0;
}
