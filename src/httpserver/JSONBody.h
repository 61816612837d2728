#pragma once

// Request bodies that are JSON documents ("notify" batches, mailbox and relay-status posts), read whole into
// a value tree. A body announced with "Content-Encoding: deflate" (any letter case) is inflated as a zlib
// stream first; any other coding, "gzip" included, is parsed as it came. The body as sent and after
// inflating are each held to the server's body limit, and nesting to the parser's depth, so that a peer
// cannot make the relay build an unbounded tree or inflate a bomb.

#include <cstdint>

#include "core/Holders.h"
#include "core/Streams.h"
#include "core/UString.h"
#include "formats/JSONValue.h"
#include "httpserver/HTTPPlugInInterface.h"

// The root of the body's tree. NoJSONValue for a body without a value, the parser's error for text that is
// not JSON, ZlibError for a broken deflate stream, HTTPBodySizeLimitReached for a body sent longer than
// the limit and ZlibOutputLimitExceeded for one that inflates past it. Nothing is caught.
SharingPtr<JSONValue> TryParseJSONBody(HTTPPlugInInterface& request);

// The same for a body from any reader, its "Content-Encoding" value and a limit in bytes.
SharingPtr<JSONValue> ParseJSONBody(DataReader& body, const UStringRef<UTF8>& contentEncoding,
                                    uint64_t limit);
