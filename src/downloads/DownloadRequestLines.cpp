#include "downloads/DownloadRequestLines.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/Numerals.h"
#include "core/StreamReaders.h"
#include "core/TextView.h"
#include "crypto/HashAlgorithm.h"
#include "downloads/DownloadTargetText.h"
#include "platform/NamedLogLine.h"

namespace {

bool IsNull(const UStringRef<UTF8>& text) {
  return TextView::StdView(text) == "null";
}

void AppendDecimal(std::string& text, unsigned long long value) {
  const auto numeral = MakeAsciiDecimalNumeral64(value, 1);
  text.append(TextView::StdView(TextView::Ref(numeral.AsConstData())));
}

void AppendOptional(std::string& text, const char* key, const NullOr<uint32_t>& value) {
  text += key;
  if (value)
    AppendDecimal(text, *value);
  else
    text += "null";
}

NullOr<uint32_t> ReadOptional32(const UStringRef<UTF8>& value) {
  if (IsNull(value))
    return {};
  return ReadAsciiDecimalNumeral(TextView::Bytes(value));
}

void DebugLine(const char* what, const UStringRef<UTF8>& line) {
  std::string text = what;
  text.append(TextView::StdView(line));
  WriteNamedLogLine(U8("debug"), TextView::Ref(text));
}

// The header line is the version; its number has no use. An item in its place is only noticed.
void ReadHeader(const std::string& line) {
  unsigned long long version = 0;
  const ConstData bytes = TextView::Bytes(line);
  if (TryReadAsciiDecimalNumeral(bytes, version) != ReadNumeralResult::Read &&
      line.find('=') != std::string::npos)
    DebugLine("Download list begins with an item in place of its version; the item is not read: ",
              TextView::Ref(line));
}

// Collects lines; the first goes to ReadHeader, every later non-empty one to the item callback.
template <class OnItem>
class ListLines : public LineReceiver {
public:
  explicit ListLines(OnItem onItem) : onItem_(onItem) {}
  void Start(unsigned long long /*position*/) override {
    line_.clear();
    first_ = true;
  }
  void Receive(ConstData piece) override { line_.append(TextView::StdView(TextView::Ref(piece))); }
  void ReceiveLineBreak(Range<unsigned long long> /*lineBreak*/) override { EndLine(); }
  void ReceiveEnd(unsigned long long /*position*/) override { EndLine(); }

private:
  void EndLine() {
    if (first_) {
      first_ = false;
      ReadHeader(line_);
    } else if (!line_.empty()) {
      onItem_(TextView::Ref(line_));
    }
    line_.clear();
  }

  OnItem onItem_;
  std::string line_;
  bool first_ = true;
};

template <class OnItem>
void ReadLines(DataReader& reader, OnItem onItem) {
  ListLines<OnItem> lines(onItem);
  ReadReader(reader, lines);
}

} // namespace

AutoUString<UTF8> DownloadResponseToText(const DownloadResponse& response) {
  std::string text;
  text.reserve(96);
  AppendOptional(
      text, "aid=", response.Action() ? NullOr<uint32_t>(response.Action()->Value()) : NullOr<uint32_t>());
  AppendOptional(text, ",index=", response.Index());
  text += ',';
  if (response.Hash() && !response.Hash()->IsEmpty()) {
    text.append(TextView::StdView(response.Hash()->GetAlgorithmName().Ref()));
    text += '=';
    text.append(TextView::StdView(response.Hash()->AsHexUString().Ref()));
  } else {
    text += "hash=null";
  }
  text += ",status=";
  switch (response.GetStatus()) {
  case DownloadResponse::Available:
    text += "Available";
    break;
  case DownloadResponse::InProcess:
    text += "InProcess";
    break;
  default:
    text += "Unknown";
    break;
  }
  return MakeUString(TextView::Ref(text));
}

DownloadResponse TextToDownloadResponse(const UStringRef<UTF8>& text) {
  const unsigned char* const end = text.end();
  NullOr<ActionID> action;
  NullOr<uint32_t> index;
  NullOr<OpenSSLHashValue> hash;
  UStringRef<UTF8> status;
  try {
    const UStringRef<UTF8> aid = DownloadMirrorUtils::NextValue(text.begin(), end);
    if (!IsNull(aid))
      action = ActionID(ReadAsciiDecimalNumeral(TextView::Bytes(aid)));
    const UStringRef<UTF8> idx = DownloadMirrorUtils::NextValue(aid.end(), end);
    index = ReadOptional32(idx);
    const UStringRef<UTF8> hashValue = DownloadMirrorUtils::NextValue(idx.end(), end);
    if (!IsNull(hashValue)) {
      const UStringRef<UTF8> key = DownloadMirrorUtils::NextKey(idx.end(), end);
      const long nid =
          TextView::StdView(key) == "hash" ? HashAlgorithmNID::kSHA1 : LookupHashAlgorithmNID(key);
      if (nid == HashAlgorithmNID::kNone)
        throw InvalidHashAlgorithmName(key);
      hash = MakeOpenSSLHashValueFromHex(TextView::Bytes(hashValue), nid);
    }
    status = DownloadMirrorUtils::NextValue(hashValue.end(), end);
  } catch (const NextKeyOrValueException&) {
    throw NotADownloadResponse(text);
  }
  DownloadResponse::Status value = DownloadResponse::InProcess;
  const std::string_view word = TextView::StdView(status);
  if (word == "Available")
    value = DownloadResponse::Available;
  else if (word != "InProcess" && word != "NotAvailable")
    throw NotADownloadResponse(text);
  // Action and index, a hash, or the action alone (its download list).
  if (!action && !hash)
    throw NotADownloadResponse(text);
  return DownloadResponse(action, index, hash, value);
}

void WriteDownloadRequest(const std::vector<DownloadRequestTarget>& targets, DataReceiver& receiver) {
  receiver.Start();
  receiver.Receive(TextView::Bytes("0\n"));
  for (const DownloadRequestTarget& target : targets) {
    const AutoUString<UTF8> line = DownloadRequestTargetToText(target);
    receiver.Receive(TextView::Bytes(line.Ref()));
    receiver.Receive(TextView::Bytes("\n"));
  }
  receiver.ReceiveEnd();
}

void WriteDownloadResponse(const std::vector<DownloadResponse>& responses, DataReceiver& receiver) {
  receiver.Start();
  std::string text = "0\n";
  text.reserve(2 + responses.size() * 72);
  for (const DownloadResponse& response : responses) {
    const AutoUString<UTF8> line = DownloadResponseToText(response);
    text.append(TextView::StdView(line.Ref()));
    text += '\n';
  }
  receiver.Receive(TextView::Bytes(text));
  receiver.ReceiveEnd();
}

std::vector<DownloadRequestTarget> ReadDownloadRequest(DataReader& reader) {
  std::vector<DownloadRequestTarget> targets;
  ReadLines(reader, [&targets](const UStringRef<UTF8>& line) {
    targets.push_back(TextToDownloadRequestTarget(line));
  });
  return targets;
}

std::vector<DownloadResponse> ReadDownloadResponse(DataReader& reader) {
  std::vector<DownloadResponse> responses;
  ReadLines(reader, [&responses](const UStringRef<UTF8>& line) {
    try {
      responses.push_back(TextToDownloadResponse(line));
    } catch (const std::exception&) {
      DebugLine("Skipping an unreadable download response line: ", line);
    }
  });
  return responses;
}
