// Random "notify" bodies, deflated or not, under random "Content-Encoding" values, read as a JSON tree under
// small limits of body, text, nesting and values, then as a notification batch and queued. What must hold:
// only the readers' own failures escape; a tree that was built keeps within the limits; the checked text
// read without a tree gives the same batch; a body that reads is queued whole (the batch handed over equals
// what was read), and nothing is queued for one that fails.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "core/Compression.h"
#include "core/DebuggableException.h"
#include "core/StreamReaders.h"
#include "httpserver/JSONBody.h"
#include "notify/IncomingNotificationQueue.h"
#include "text/Exceptions.h"

using FuzzSupport::Check;

namespace {

constexpr uint64_t kLimit = 65536;
constexpr uint32_t kDepth = 16;
constexpr uint64_t kValues = 4096;

// The values under the node, itself included; the deepest nesting of containers in depth.
uint64_t Values(const JSONValue& value, uint32_t level, uint32_t& depth) {
  uint64_t count = 1;
  if (const auto array = JSONValueGet::TryGet<JSONArray>(value); !array.IsNull()) {
    depth = std::max(depth, level + 1);
    for (const SharingPtr<JSONValue>& element : array.Value().elements)
      count += Values(*element, level + 1, depth);
  } else if (const auto object = JSONValueGet::TryGet<JSONObject>(value); !object.IsNull()) {
    depth = std::max(depth, level + 1);
    for (const auto& member : object.Value().members)
      count += Values(*member.second, level + 1, depth);
  }
  return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  static const std::string codings[] = {"", "deflate", "DEFLATE", "gzip", "identity", "deflate, gzip"};
  const uint8_t selector = data[0];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  // Half the inputs are compressed here, so that the inflating path sees valid streams too.
  if (selector & 0x80)
    body = (selector & 0x40) ? CompressGzip(ConstData(body.data(), static_cast<uint32_t>(body.size())))
                             : Compress(ConstData(body.data(), static_cast<uint32_t>(body.size())));
  const std::string& coding = codings[(selector & 0x3f) % (sizeof codings / sizeof codings[0])];
  IncomingNotificationQueue queue;
  RelayNotification read;
  JSONBodyLimits limits;
  limits.sent = kLimit;
  limits.text = kLimit / 2;
  limits.depth = kDepth;
  limits.values = kValues;
  try {
    ConstDataReader reader(ConstData(body.data(), static_cast<uint32_t>(body.size())));
    const SharingPtr<JSONValue> tree = ParseJSONBody(reader, EncodingCast<UStringRef<UTF8>>(coding), limits);
    Check(!tree.IsNull());
    uint32_t depth = 0;
    Check(Values(*tree, 0, depth) <= kValues && depth <= kDepth);
    JSONSerialize(tree, read);
  } catch (const DebuggableException&) {
    Check(queue.ConsumeBatch() == nullptr);
    return 0;
  } catch (const ExceptionPL&) {
    Check(queue.ConsumeBatch() == nullptr);
    return 0;
  }
  // The endpoint's way: the checked text, read as a batch without a tree, gives the same batch.
  {
    ConstDataReader reader(ConstData(body.data(), static_cast<uint32_t>(body.size())));
    const std::string text = ReadJSONBodyText(reader, EncodingCast<UStringRef<UTF8>>(coding), limits);
    ConstDataReader textReader(ConstData(text.data(), static_cast<uint32_t>(text.size())));
    RelayNotification streamed;
    ParseRelayNotification(textReader, streamed);
    Check(streamed == read);
  }
  queue.Queue(read);
  for (const ForwardedClientNotification& f : read.forwarded)
    queue.Queue(f);
  Check(queue.Pending().IsSet());
  const std::unique_ptr<RelayNotification> batch = queue.ConsumeBatch();
  Check(batch != nullptr && *batch == read);
  Check(!queue.Pending().IsSet());
  return 0;
}
