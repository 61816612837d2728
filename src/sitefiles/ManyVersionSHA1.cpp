/*
 * Hashes the text form of a version and writes the digest as hex, once OpenSSL is known to be
 * initialised.
 */
#include "sitefiles/ManyVersionSHA1.h"

#include "core/Hex.h"
#include "crypto/Digest.h"
#include "crypto/OpenSSLInitialization.h"
#include "crypto/SecureRandom.h"

AutoUString<UTF8> ManyVersionToSHA1(ConstManyVersionRef version) {
  CheckOpenSSLInitialized();
  const USAsciiStringOfCapacity<1407u> text = ManyVersionToText(version);
  return HexEncodeU(HashData(ConstData(text.begin(), text.end()), SHA1()));
}
