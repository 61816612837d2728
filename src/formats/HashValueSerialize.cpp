#include "formats/HashValueSerialize.h"

#include "formats/DataSerialize.h"
#include "formats/FormatError.h"

namespace {
constexpr uint32_t kMarker = 0xFFFFFFFFu;
constexpr long kSHA1 = 64;
} // namespace

void DataSerialize(DataWriter& writer, const OpenSSLHashValue& value) {
  const long algorithm = value.GetAlgorithm();
  if (algorithm != kSHA1)
    DataSerialize(writer, kMarker);
  DataSerialize(writer, value.Length());
  const ConstData bytes = value;
  if (!bytes.IsEmpty())
    writer << bytes;
  if (algorithm != kSHA1)
    DataSerialize(writer, static_cast<int32_t>(algorithm));
}

void DataSerialize(DataReader& reader, OpenSSLHashValue& value) {
  uint32_t length = 0;
  DataSerialize(reader, length);
  const bool marked = length == kMarker;
  if (marked)
    DataSerialize(reader, length);
  if (length > OpenSSLHashValue::kMaxLength)
    throw FormatError();
  unsigned char bytes[OpenSSLHashValue::kMaxLength];
  if (length != 0)
    reader >> Data(bytes, length);
  long algorithm = kSHA1;
  if (marked) {
    int32_t nid = 0;
    DataSerialize(reader, nid);
    if (nid == 0)
      throw OpenSSLBadHashValueAlgorithm(0);
    algorithm = nid;
  }
  value = OpenSSLHashValue(ConstData(bytes, length), algorithm);
}
