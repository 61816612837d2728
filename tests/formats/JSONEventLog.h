#pragma once

// A JSON event receiver that writes what it gets as one line of tokens, one that replays the events on a
// writer, and a driver that feeds a document to the parser in pieces of a given size; shared by the JSON
// tests and the parser's fuzz target.

#include <cstdio>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "formats/JSONParser.h"
#include "formats/JSONWriter.h"

namespace TestSupport {

// Tokens separated by blanks: < > { } [ ] K:key S:string i:n u:n f:x T F N. The pieces of one key or string
// are joined in the log (so it does not depend on how the input was cut) and kept apart in pieces.
class JSONEventLog : public JSONReceiver {
public:
  void BeginDocument() override { Add("<"); }
  void EndDocument() override { Add(">"); }
  void BeginObject() override { Add("{"); }
  void EndObject() override { Add("}"); }
  void BeginArray() override { Add("["); }
  void EndArray() override { Add("]"); }
  void BeginKey() override { text.clear(); }
  void EndKey() override { Add("K:" + Escape(text)); }
  void BeginString() override { text.clear(); }
  void EndString() override { Add("S:" + Escape(text)); }
  void Receive(const UStringRef<UTF8>& piece) override {
    const std::string bytes(reinterpret_cast<const char*>(piece.begin()), piece.SizeInUnits());
    text += bytes;
    pieces.push_back(bytes);
  }
  void ReceiveInteger(long long v) override { Add("i:" + std::to_string(v)); }
  void ReceiveUnsignedInteger(unsigned long long v) override { Add("u:" + std::to_string(v)); }
  void ReceiveFloatingPoint(long double v) override {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "f:%.17g", static_cast<double>(v));
    Add(buffer);
  }
  void ReceiveBool(bool v) override { Add(v ? "T" : "F"); }
  void ReceiveNull() override { Add("N"); }

  // Printable ASCII but blank and backslash as it is, every other byte as \xHH.
  static std::string Escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (c > 0x20 && c < 0x7F && c != '\\') {
        out += static_cast<char>(c);
      } else {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
      }
    }
    return out;
  }

  std::string log;
  std::string text;
  std::vector<std::string> pieces;

private:
  void Add(const std::string& token) {
    if (!log.empty())
      log += ' ';
    log += token;
  }
};

// Replays parse events on a writer.
class JSONRewriter : public JSONReceiver {
public:
  explicit JSONRewriter(JSONWriter& writer) : writer_(writer) {}
  void BeginDocument() override { writer_.BeginDocument(); }
  void EndDocument() override { writer_.EndDocument(); }
  void BeginObject() override { writer_.BeginObject(); }
  void EndObject() override { writer_.EndObject(); }
  void BeginArray() override { writer_.BeginArray(); }
  void EndArray() override { writer_.EndArray(); }
  void BeginKey() override { text_.clear(); }
  void EndKey() override { writer_.AddKey(View()); }
  void BeginString() override { text_.clear(); }
  void EndString() override { writer_.WriteString(View()); }
  void Receive(const UStringRef<UTF8>& piece) override {
    text_.append(reinterpret_cast<const char*>(piece.begin()), piece.SizeInUnits());
  }
  void ReceiveInteger(long long v) override { writer_.WriteInteger(v); }
  void ReceiveUnsignedInteger(unsigned long long v) override { writer_.WriteUnsignedInteger(v); }
  void ReceiveFloatingPoint(long double v) override { writer_.WriteFloatingPoint(v); }
  void ReceiveBool(bool v) override { writer_.WriteBool(v); }
  void ReceiveNull() override { writer_.WriteNull(); }

private:
  UStringRef<UTF8> View() const {
    const auto* b = reinterpret_cast<const uint8_t*>(text_.data());
    return UStringRef<UTF8>(b, b + text_.size());
  }
  JSONWriter& writer_;
  std::string text_;
};

// The log of the document fed in pieces of pieceSize bytes (0: in one piece), or "!" and the exception's
// name.
inline std::string ParseJSONInPieces(const std::string& document, size_t pieceSize,
                                     std::vector<std::string>* pieces = nullptr) {
  JSONEventLog events;
  JSONParser parser;
  UTextReceiver<UTF8>& in = parser(events);
  const auto* bytes = reinterpret_cast<const uint8_t*>(document.data());
  try {
    in.Start(UTF8());
    const size_t step = pieceSize == 0 ? document.size() : pieceSize;
    for (size_t at = 0; at < document.size(); at += step) {
      const size_t n = document.size() - at < step ? document.size() - at : step;
      in.Receive(ConstArrayOf<uint8_t>(bytes + at, bytes + at + n));
    }
    in.ReceiveEnd();
  } catch (const InvalidJSON&) {
    return "!InvalidJSON";
  } catch (const DataOverflow&) {
    return "!DataOverflow";
  }
  if (pieces != nullptr)
    *pieces = events.pieces;
  return events.log;
}

} // namespace TestSupport
