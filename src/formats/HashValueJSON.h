#pragma once

// The JSON form of a digest, as notification batches and download descriptions carry it: an object
// {"algorithm":"sha256","value":"<lower-case hex>"}. Reading takes the two members in any order and ignores
// others; the target changes only once the pair makes a digest.

#include "crypto/Digest.h"
#include "formats/JSONMapping.h"

void JSONSerialize(JSONWriter& writer, const OpenSSLHashValue& digest);
// JSONTypeMismatch for a node that is no object or a member that is no string, NoSuchJSONValue for a missing
// member, MakeOpenSSLHashValueFromHex's failure for an unknown algorithm or hex that is no digest of it.
void JSONSerialize(JSONNode& node, OpenSSLHashValue& digest);
