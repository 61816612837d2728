#pragma once

// Request bodies that are JSON documents ("notify" batches, mailbox and relay-status posts), read whole into
// a value tree, or checked and handed over as text to a reader that builds less. A body announced with
// "Content-Encoding: deflate" (any letter case) is inflated as a zlib stream first; any other coding, "gzip"
// included, is parsed as it came. The body as sent, the text the parser sees, the nesting and the number of
// values are each held to a limit while the body is read, so that a peer cannot make the relay build an
// unbounded tree or inflate a bomb: a tree costs about 60 bytes a value, so a small deflated body of "0,"
// would otherwise become gigabytes.

#include <cstdint>
#include <string>

#include "core/DebuggableException.h"
#include "core/Holders.h"
#include "core/Streams.h"
#include "core/UString.h"
#include "formats/JSONParser.h"
#include "formats/JSONValue.h"
#include "httpserver/HTTPPlugInInterface.h"

// A body past one of the limits below other than the one on the body as sent (HTTPBodySizeLimitReached) and
// the one on inflating (ZlibOutputLimitExceeded, thrown where the zlib filter stops).
class JSONBodyLimitReached : public DebuggableException {};
// The text, not inflated, is longer than the text limit.
class JSONBodyTextTooLong : public JSONBodyLimitReached {};
class JSONBodyTooDeep : public JSONBodyLimitReached {};
class JSONBodyHasTooManyValues : public JSONBodyLimitReached {};

struct JSONBodyLimits {
  // Bytes of the body as it came.
  uint64_t sent = 0;
  // Bytes of JSON text, after inflating when the body was deflated.
  uint64_t text = 0;
  // Arrays and objects open at once; the parser's own limit is the ceiling.
  uint32_t depth = JSONParser::kMaximumDepth;
  // Values of any kind, containers included (a member's key comes with its value and is not counted).
  uint64_t values = UINT64_MAX;
};

// The root of the body's tree. NoJSONValue for a body without a value, the parser's error for text that is
// not JSON, ZlibError for a broken deflate stream, HTTPBodySizeLimitReached for a body sent longer than
// limits.sent, ZlibOutputLimitExceeded for one that inflates past limits.text and JSONBodyLimitReached for
// the other limits. Nothing is caught.
SharingPtr<JSONValue> TryParseJSONBody(HTTPPlugInInterface& request, const JSONBodyLimits& limits);
// The server's body limit for the body as sent and its text, no other limit.
SharingPtr<JSONValue> TryParseJSONBody(HTTPPlugInInterface& request);

// The body's JSON text, inflated when it says so, for a reader that builds less than a whole tree: checked
// as it passes (syntax, nesting, values) under the limits, with the failures of ParseJSONBody, but no tree is
// built; at most limits.text bytes are held.
std::string ReadJSONBodyText(DataReader& body, const UStringRef<UTF8>& contentEncoding,
                             const JSONBodyLimits& limits);

// The body's JSON events, inflated when it says so, under the limits and with the failures of ParseJSONBody
// (but for NoJSONValue, which is the receiver's to raise), for a reader that builds its own result.
void ReadJSONBodyEvents(DataReader& body, const UStringRef<UTF8>& contentEncoding,
                        const JSONBodyLimits& limits, JSONReceiver& events);

// The same for a body from any reader and its "Content-Encoding" value.
SharingPtr<JSONValue> ParseJSONBody(DataReader& body, const UStringRef<UTF8>& contentEncoding,
                                    const JSONBodyLimits& limits);
// One limit in bytes for the body as sent and its text.
SharingPtr<JSONValue> ParseJSONBody(DataReader& body, const UStringRef<UTF8>& contentEncoding,
                                    uint64_t limit);
