/*
 * Checks the JSON form of a digest, an object with the algorithm's name and the value in hex. One
 * test writes digests and reads them back; the other feeds refused values and checks that the old
 * digest stays. Str and U convert between std::string and the UTF-8 types, so the JSON can be
 * spelled as plain strings.
 */
#include "formats/HashValueJSON.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/SecureRandom.h"
#include "support/TextTestSupport.h"

namespace {

std::string Str(const AutoUString<UTF8>& s) {
  return std::string(s.Ref().begin(), s.Ref().end());
}

// The result points into s, so s must outlive it. A temporary argument lasts to the end of the
// full expression, which is enough for the nested calls below.
UStringRef<UTF8> U(const std::string& s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

// SHA-256 of "abc".
const std::string kHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(HashValueJSON, WrittenAsAlgorithmAndLowerCaseHexAndReadBack) {
  const OpenSSLHashValue digest = HashData(ConstData("abc"), NID_sha256);
  const std::string text = Str(JSONSerialize(digest));
  EXPECT_EQ(text, "{\"algorithm\":\"sha256\",\"value\":\"" + kHex + "\"}");
  EXPECT_EQ(JSONDeserialize<OpenSSLHashValue>(U(text)), digest);
  // Members in the other order, and one more, read the same.
  EXPECT_EQ(
      JSONDeserialize<OpenSSLHashValue>(U("{\"x\":1,\"value\":\"" + kHex + "\",\"algorithm\":\"sha256\"}")),
      digest);
  const OpenSSLHashValue sha1 = HashData(ConstData("abc"), NID_sha1);
  EXPECT_EQ(JSONDeserialize<OpenSSLHashValue>(JSONSerialize(sha1).Ref()), sha1);
}

TEST(HashValueJSON, RefusedValuesLeaveTheOldDigest) {
  const OpenSSLHashValue old = HashData(ConstData("old"), NID_sha1);
  // These 64 digits are 32 bytes, which suits SHA-256 but not the 20 bytes of SHA-1.
  const std::string members = "\"value\":\"" + kHex + "\"";
  const std::vector<std::string> refused = {
      "{\"algorithm\":\"sha128\"," + members + "}",   // unknown algorithm
      "{\"algorithm\":\"sha1\"," + members + "}",     // too long for SHA-1
      "{\"algorithm\":\"sha256\",\"value\":\"xyz\"}", // no hex
      "{" + members + "}",                            // no algorithm
      "{\"algorithm\":7," + members + "}",            // not a string
      "[\"sha256\",\"" + kHex + "\"]",                // not an object
  };
  for (const std::string& text : refused) {
    // Each text gets a fresh copy, so one failure cannot hide the next.
    OpenSSLHashValue digest = old;
    const SharingPtr<JSONValue> root = ParseJSONToTree(U(text));
    EXPECT_ANY_THROW(JSONSerialize(root, digest)) << text;
    EXPECT_EQ(digest, old) << text;
  }
  OpenSSLHashValue digest = old;
  // A missing member and a value of the wrong type are told apart by their exceptions.
  EXPECT_THROW(JSONSerialize(ParseJSONToTree(U("{" + members + "}")), digest), NoSuchJSONValue);
  EXPECT_THROW(JSONSerialize(ParseJSONToTree(U("[1]")), digest), JSONTypeMismatch);
}

} // namespace
