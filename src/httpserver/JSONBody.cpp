#include "httpserver/JSONBody.h"

#include "core/Compression.h"
#include "core/StreamReaders.h"
#include "formats/JSONParser.h"
#include "httpserver/CGIParameterMgr.h"
#include "text/TextReceiver.h"

namespace {

// Passes bytes on while the total stays within the limit.
class LimitingReceiver : public DataReceiver {
public:
  LimitingReceiver(DataReceiver& target, uint64_t limit) : target_(&target), limit_(limit) {}
  void Start() override { target_->Start(); }
  void Receive(ConstData bytes) override {
    const uint64_t size = static_cast<uint64_t>(bytes.end() - bytes.begin());
    if (size > limit_ - received_)
      throw HTTPBodySizeLimitReached();
    received_ += size;
    target_->Receive(bytes);
  }
  void ReceiveEnd() override { target_->ReceiveEnd(); }
  using DataReceiver::Receive;

private:
  DataReceiver* target_;
  uint64_t limit_;
  uint64_t received_ = 0;
};

} // namespace

SharingPtr<JSONValue> ParseJSONBody(DataReader& body, const UStringRef<UTF8>& contentEncoding,
                                    uint64_t limit) {
  JSONValueMaker maker;
  JSONParser parser;
  TextEncodingDataLabeller<UTF8> labeller(parser(maker));
  const bool deflated = CompareIgnoreCase<UTF8>(contentEncoding, U8("deflate")) == 0;
  // The zlib filter's own limit stops a bomb as soon as the inflated bytes pass the body limit.
  ZlibFilter inflater(ZlibFilter::Decompress, limit == 0 ? 1 : limit);
  DataFilterer filterer;
  DataReceiver& parsed = deflated ? filterer(labeller, inflater) : static_cast<DataReceiver&>(labeller);
  LimitingReceiver limited(parsed, limit);
  ReadReader(body, limited);
  return maker.Result();
}

SharingPtr<JSONValue> TryParseJSONBody(HTTPPlugInInterface& request) {
  return ParseJSONBody(request, request.Request().headers.ValueOrEmpty(U8("Content-Encoding")),
                       HTTPBodySizeLimit());
}
