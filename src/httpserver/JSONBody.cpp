/*
 * Reads a request body through a chain of receivers that enforce the limits while the bytes flow.
 * The bytes pass the limit on the body as sent, are inflated if announced as deflated, pass the
 * text limit, are copied if wanted, and reach the parser, whose events are counted before the
 * caller's receiver gets them. The public functions differ only in that last receiver, the copy
 * and where the limits come from. A limit that is passed throws out of the read, so no partial
 * result is returned.
 */
#include "httpserver/JSONBody.h"

#include "core/Compression.h"
#include "core/StreamReaders.h"
#include "httpserver/CGIParameterMgr.h"
#include "text/TextReceiver.h"

namespace {

// Passes bytes on while the total stays within the limit.
template <class TooLong>
class LimitingReceiver : public DataReceiver {
public:
  // TooLong is the exception thrown, so one class serves both the sent and the text limit with
  // distinguishable failures.
  LimitingReceiver(DataReceiver& target, uint64_t limit) : target_(&target), limit_(limit) {}
  void Start() override { target_->Start(); }
  void Receive(ConstData bytes) override {
    const uint64_t size = static_cast<uint64_t>(bytes.end() - bytes.begin());
    // received_ never exceeds limit_, so the subtraction cannot wrap, while adding size first
    // could. With a limit of 10 and 8 received, a chunk of 2 passes and a chunk of 3 throws
    // without any of it being passed on.
    if (size > limit_ - received_)
      throw TooLong();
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

// Counts values and open containers on their way to the tree, so that a body is refused before its tree
// grows past the limits rather than after.
class CountingReceiver : public JSONReceiver {
public:
  CountingReceiver(JSONReceiver& target, const JSONBodyLimits& limits) : target_(target), limits_(limits) {}

  void BeginDocument() override { target_.BeginDocument(); }
  void EndDocument() override { target_.EndDocument(); }
  void BeginObject() override {
    Open();
    target_.BeginObject();
  }
  void EndObject() override {
    // Relies on the parser pairing each end with an earlier begin: depth_ is unsigned and would
    // wrap below 0.
    --depth_;
    target_.EndObject();
  }
  void BeginArray() override {
    Open();
    target_.BeginArray();
  }
  void EndArray() override {
    --depth_;
    target_.EndArray();
  }
  void BeginKey() override { target_.BeginKey(); }
  void EndKey() override { target_.EndKey(); }
  void BeginString() override {
    // Counted at the start, before any text of the string arrives; its length is bounded by the
    // text limit alone.
    Count();
    target_.BeginString();
  }
  void EndString() override { target_.EndString(); }
  void Receive(const UStringRef<UTF8>& text) override { target_.Receive(text); }
  void ReceiveInteger(long long value) override {
    Count();
    target_.ReceiveInteger(value);
  }
  void ReceiveUnsignedInteger(unsigned long long value) override {
    Count();
    target_.ReceiveUnsignedInteger(value);
  }
  void ReceiveFloatingPoint(long double value) override {
    Count();
    target_.ReceiveFloatingPoint(value);
  }
  void ReceiveBool(bool value) override {
    Count();
    target_.ReceiveBool(value);
  }
  void ReceiveNull() override {
    Count();
    target_.ReceiveNull();
  }

private:
  void Count() {
    // Throws before the value is forwarded, so the target never sees more than limits_.values.
    // {"a":[1,2]} counts four: the object, the array, 1 and 2; with a limit of 3 the 2 is refused.
    if (values_ == limits_.values)
      throw JSONBodyHasTooManyValues();
    ++values_;
  }
  void Open() {
    // A container is a value too, and is counted first: when both limits are reached, the failure
    // is JSONBodyHasTooManyValues. With a depth of 2, "[[" passes and a third "[" throws; with a
    // depth of 0 a lone number still passes.
    Count();
    if (depth_ == limits_.depth)
      throw JSONBodyTooDeep();
    ++depth_;
  }

  JSONReceiver& target_;
  // A reference, so the limits must outlive the receiver.
  const JSONBodyLimits& limits_;
  uint64_t values_ = 0;
  uint32_t depth_ = 0;
};

// Keeps a copy of the bytes on their way, when given a string.
class KeepingReceiver : public DataReceiver {
public:
  KeepingReceiver(DataReceiver& target, std::string* kept) : target_(target), kept_(kept) {}
  void Start() override { target_.Start(); }
  void Receive(ConstData bytes) override {
    // Copied before the parser sees the chunk, so after a syntax error the string also holds the
    // offending text.
    if (kept_ != nullptr)
      kept_->append(reinterpret_cast<const char*>(bytes.begin()), bytes.end() - bytes.begin());
    target_.Receive(bytes);
  }
  void ReceiveEnd() override { target_.ReceiveEnd(); }
  using DataReceiver::Receive;

private:
  DataReceiver& target_;
  std::string* kept_;
};

// Reads the body into the receiver of its JSON events, under the limits.
void ReadJSONBody(DataReader& body, const UStringRef<UTF8>& contentEncoding, const JSONBodyLimits& limits,
                  JSONReceiver& events, std::string* kept) {
  // The chain is built from its end to its start, since each receiver is given the next one when
  // it is made.
  CountingReceiver counted(events, limits);
  JSONParser parser;
  TextEncodingDataLabeller<UTF8> labeller(parser(counted));
  KeepingReceiver keeping(labeller, kept);
  LimitingReceiver<JSONBodyTextTooLong> text(keeping, limits.text);
  // The whole header value must match: a list such as "deflate, gzip" is not inflated.
  const bool deflated = CompareIgnoreCase<UTF8>(contentEncoding, U8("deflate")) == 0;
  // The zlib filter's own limit stops a bomb as soon as the inflated bytes pass the text limit.
  ZlibFilter inflater(ZlibFilter::Decompress, limits.text == 0 ? 1 : limits.text);
  // With a text limit of 0 the filter is given 1, and the text receiver behind it still refuses
  // the first byte.
  DataFilterer filterer;
  DataReceiver& parsed = deflated ? filterer(text, inflater) : static_cast<DataReceiver&>(text);
  // Sits before the inflater and so counts compressed bytes. For a body that is not deflated both
  // limits count the same bytes and this one is checked first: with equal limits the failure is
  // HTTPBodySizeLimitReached, not JSONBodyTextTooLong.
  LimitingReceiver<HTTPBodySizeLimitReached> sent(parsed, limits.sent);
  ReadReader(body, sent);
}

} // namespace

SharingPtr<JSONValue> ParseJSONBody(DataReader& body, const UStringRef<UTF8>& contentEncoding,
                                    const JSONBodyLimits& limits) {
  JSONValueMaker maker;
  ReadJSONBody(body, contentEncoding, limits, maker, nullptr);
  return maker.Result();
}

void ReadJSONBodyEvents(DataReader& body, const UStringRef<UTF8>& contentEncoding,
                        const JSONBodyLimits& limits, JSONReceiver& events) {
  ReadJSONBody(body, contentEncoding, limits, events, nullptr);
}

std::string ReadJSONBodyText(DataReader& body, const UStringRef<UTF8>& contentEncoding,
                             const JSONBodyLimits& limits) {
  // The events are dropped, but the parser and the counting still run, which is what checks the
  // text before it is returned.
  IgnoringJSONReceiver events;
  std::string text;
  ReadJSONBody(body, contentEncoding, limits, events, &text);
  return text;
}

SharingPtr<JSONValue> ParseJSONBody(DataReader& body, const UStringRef<UTF8>& contentEncoding,
                                    uint64_t limit) {
  // Depth and number of values keep the defaults of JSONBodyLimits.
  JSONBodyLimits limits;
  limits.sent = limit;
  limits.text = limit;
  return ParseJSONBody(body, contentEncoding, limits);
}

SharingPtr<JSONValue> TryParseJSONBody(HTTPPlugInInterface& request, const JSONBodyLimits& limits) {
  // The request is both the reader of the body and the source of its coding.
  return ParseJSONBody(request, request.Request().headers.ValueOrEmpty(U8("Content-Encoding")), limits);
}

SharingPtr<JSONValue> TryParseJSONBody(HTTPPlugInInterface& request) {
  JSONBodyLimits limits;
  limits.sent = HTTPBodySizeLimit();
  // The inflated text gets the same limit as the body sent, so deflating a document does not let a
  // larger one in.
  limits.text = limits.sent;
  return TryParseJSONBody(request, limits);
}
