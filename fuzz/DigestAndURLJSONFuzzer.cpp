// JSON texts read as a digest and as a URL. What must hold: only the mapping's and the digest reader's
// failures escape; a digest that reads is written as {"algorithm":...,"value":...} and reads back equal; a
// URL that reads is written as a JSON string and reads back with the same text.
// Crypto comes from QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "core/DebuggableException.h"
#include "formats/HashValueJSON.h"
#include "formats/JSONMapping.h"
#include "formats/JSONValue.h"
#include "net/URLJSON.h"
#include "text/Exceptions.h"

using FuzzSupport::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::InitializeCrypto();
  if (size > 65536)
    return 0;
  SharingPtr<JSONValue> root;
  try {
    root = ParseJSONToTree(UStringRef<UTF8>(data, data + size));
  } catch (const DebuggableException&) {
    return 0;
  }
  OpenSSLHashValue digest;
  bool read = false;
  try {
    JSONSerialize(root, digest);
    read = true;
  } catch (const DebuggableException&) {
    Check(digest.IsEmpty());
  } catch (const ExceptionPL&) {
    // An unknown algorithm name.
    Check(digest.IsEmpty());
  }
  if (read) {
    const AutoUString<UTF8> text = JSONSerialize(digest);
    Check(JSONDeserialize<OpenSSLHashValue>(text.Ref()) == digest);
  }
  URL url;
  try {
    JSONSerialize(root, url);
  } catch (const DebuggableException&) {
    return 0;
  }
  const AutoUString<UTF8> text = JSONSerialize(url);
  const URL back = JSONDeserialize<URL>(text.Ref());
  Check(back.UTextWithFragment() == url.UTextWithFragment());
  return 0;
}
