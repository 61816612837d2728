// libFuzzer target: percent decoding, the quoted-printable, Q and Base64 line decoders, the encoded-word
// header decoder and dotted-version reading. Each stream decoder is fed the input whole and again in random
// pieces, and both runs must give the same bytes; percent decoding must agree with its length function and
// undo encoding; a valid version must read back from its own text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "formats/TextHeaderDecoder.h"
#include "formats/TransferDecoding.h"
#include "text/PercentEncoding.h"
#include "text/URLEncoding.h"
#include "text/WinVersion.h"

namespace {

using FuzzSupport::Pieces;

void Check(bool ok) {
  if (!ok)
    std::abort();
}

// Cuts data into random pieces (empty ones too), or leaves it whole with no generator.
template <class Fn>
void Split(ConstData data, Pieces* pieces, Fn&& piece) {
  if (pieces == nullptr) {
    piece(data);
    return;
  }
  for (uint32_t at = 0; at < data.Length();) {
    const uint32_t left = data.Length() - at;
    const uint32_t n = pieces->Next(left < 20 ? left : 20);
    piece(ConstData(data.begin() + at, n));
    at += n;
  }
}

std::string Lines(ConstData name, ConstData data, Pieces* pieces) {
  std::string out;
  StringReceiver collector(out);
  TransferDecodingDataMaker maker;
  LineMaker splitter(maker(name, collector));
  splitter.Start();
  Split(data, pieces, [&](ConstData p) { splitter.Receive(p); });
  splitter.ReceiveEnd();
  return out;
}

std::string Q(ConstData data, Pieces* pieces) {
  std::string out;
  StringReceiver collector(out);
  QDecodingDataMaker q;
  q.SetTarget(collector);
  q.Start();
  Split(data, pieces, [&](ConstData p) { q.Receive(p); });
  q.ReceiveEnd();
  return out;
}

// Logs runs as name, NUL, text, NUL; the default set is named "*".
class RunLog : public MulticharsetTextReceiver {
public:
  void Start() override { log += "<"; }
  DataReceiver& UseDefaultCharacterSet() override { return Open("*"); }
  DataReceiver& UseCharacterSet(ConstData name) override {
    if (name.Length() > 48)
      throw std::length_error("name");
    return Open(std::string(reinterpret_cast<const char*>(name.Start()), name.Length()));
  }
  void ReceiveEnd() override { log += ">"; }
  std::string log;

private:
  DataReceiver& Open(const std::string& name) {
    run_.log = &log;
    run_.name = name;
    return run_;
  }
  struct Run : DataReceiver {
    void Start() override { *log += std::string("[") + name + '\0'; }
    void Receive(ConstData d) override {
      Check(d.Length() > 0);
      log->append(reinterpret_cast<const char*>(d.Start()), d.Length());
    }
    void ReceiveEnd() override { *log += "]"; }
    using DataReceiver::Receive;
    std::string* log = nullptr;
    std::string name;
  } run_;
};

std::string Header(ConstData data, Pieces* pieces) {
  RunLog log;
  TextHeaderDecoder decoder;
  DataReceiver& input = decoder(log);
  input.Start();
  Split(data, pieces, [&](ConstData p) { input.Receive(p); });
  input.ReceiveEnd();
  return log.log;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size > 4096)
    return 0;
  const ConstData data(bytes, bytes + size);
  Pieces pieces(size > 0 ? bytes[0] * 31u + static_cast<uint32_t>(size) : 1u);

  const std::string decoded = PercentDecode(data);
  Check(decoded.size() == PercentDecodedLength(bytes, bytes + size));
  const std::string encoded = PercentEncode(data, URLEncoder::Unreserved());
  Check(PercentDecode(ConstData(encoded.data(), encoded.data() + encoded.size())) ==
        std::string(reinterpret_cast<const char*>(bytes), size));

  static const std::string names[] = {"base64", "quoted-printable", "7bit"};
  for (const std::string& n : names) {
    const ConstData name(n.data(), n.data() + n.size());
    Check(Lines(name, data, nullptr) == Lines(name, data, &pieces));
  }
  Check(Q(data, nullptr) == Q(data, &pieces));
  Check(Header(data, nullptr) == Header(data, &pieces));

  bool valid = false;
  const WinVersion version = ValidWinVersionFromString(bytes, static_cast<unsigned>(size), valid);
  if (valid) {
    const std::string text = version.AsString();
    bool again = false;
    const WinVersion read = ValidWinVersionFromString(reinterpret_cast<const unsigned char*>(text.data()),
                                                      static_cast<unsigned>(text.size()), again);
    Check(again && read == version && read.Count() == version.Count());
  } else {
    Check(version.Count() == 4 && version.AsString() == "0.0.0.0");
  }
  return 0;
}
