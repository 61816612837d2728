// Random "mailbox-request" bodies, deflated or not, under random "Content-Encoding" values, read as the
// endpoint reads them: one limit for the body as sent and as inflated, the parser's own nesting bound, then
// the tree as a mailbox request. What must hold: only the readers' own failures escape; a tree that was
// built keeps within the nesting bound; a request read writes a text that reads back to the same request.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "FuzzSupport.h"
#include "core/Compression.h"
#include "core/DebuggableException.h"
#include "core/StreamReaders.h"
#include "formats/JSONMapping.h"
#include "httpserver/JSONBody.h"
#include "mailbox/MailboxRequest.h"
#include "text/Exceptions.h"

using FuzzSupport::Check;

namespace {

constexpr uint64_t kLimit = 65536;

uint32_t Depth(const JSONValue& value) {
  uint32_t deepest = 0;
  if (const auto array = JSONValueGet::TryGet<JSONArray>(value); !array.IsNull()) {
    for (const SharingPtr<JSONValue>& element : array.Value().elements)
      deepest = std::max(deepest, Depth(*element));
    return deepest + 1;
  }
  if (const auto object = JSONValueGet::TryGet<JSONObject>(value); !object.IsNull()) {
    for (const auto& member : object.Value().members)
      deepest = std::max(deepest, Depth(*member.second));
    return deepest + 1;
  }
  return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  static const std::string codings[] = {"", "deflate", "DEFLATE", "Deflate", "gzip", "identity"};
  const uint8_t selector = data[0];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  // Half the inputs are deflated here, so that the inflating path sees valid streams too.
  if (selector & 0x80)
    body = Compress(ConstData(body.data(), static_cast<uint32_t>(body.size())));
  const std::string& coding = codings[(selector & 0x7f) % (sizeof codings / sizeof codings[0])];
  JSONBodyLimits limits;
  limits.sent = kLimit;
  limits.text = kLimit;
  SharingPtr<JSONValue> tree;
  MailboxRequest request;
  try {
    ConstDataReader reader(ConstData(body.data(), static_cast<uint32_t>(body.size())));
    tree = ParseJSONBody(reader, EncodingCast<UStringRef<UTF8>>(coding), limits);
    Check(!tree.IsNull());
    Check(Depth(*tree) <= JSONParser::kMaximumDepth);
    if (tree->IsNull())
      return 0;
    request = ReadMailboxRequest(tree);
  } catch (const DebuggableException&) {
    return 0;
  } catch (const ExceptionPL&) {
    return 0;
  }
  const AutoUString<UTF8> text = WriteMailboxRequest(request, std::numeric_limits<uint64_t>::max());
  Check(ReadMailboxRequest(ParseJSONToTree(text.Ref())) == request);
  return 0;
}
