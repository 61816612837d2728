#include "formats/HashValueJSON.h"

#include "core/Text.h"

void JSONSerialize(JSONWriter& writer, const OpenSSLHashValue& digest) {
  writer.BeginObject();
  JSONSerialize(writer, "algorithm", digest.GetAlgorithmName().Ref());
  JSONSerialize(writer, "value", digest.AsHexUString().Ref());
  writer.EndObject();
}

void JSONSerialize(JSONNode& node, OpenSSLHashValue& digest) {
  CopiedUString<UTF8> algorithm;
  CopiedUString<UTF8> hex;
  JSONSerialize(node, "algorithm", algorithm);
  JSONSerialize(node, "value", hex);
  digest = MakeOpenSSLHashValueFromHex(EncodingCast<ConstData>(hex.Ref()), algorithm.Ref());
}
