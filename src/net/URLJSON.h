#pragma once

// The JSON form of a URL, beside the URL type rather than with the basic types of formats/JSONMapping.h,
// which sits below the network library: the URL's text as a JSON string, read back unchecked.

#include "formats/JSONMapping.h"
#include "net/URL.h"

void JSONSerialize(JSONWriter& writer, const URL& url);
// JSONTypeMismatch unless the node is a string.
void JSONSerialize(JSONNode& node, URL& url);
