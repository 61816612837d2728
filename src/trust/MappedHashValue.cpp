#include "trust/MappedHashValue.h"

#include "formats/DataSerialize.h"
#include "formats/HashValueSerialize.h"

namespace {

constexpr long kSHA1 = 64;
constexpr long kSHA256 = 672;

const NullOr<OpenSSLHashValue>* SlotFor(const OpenSSLHashValue& value, const NullOr<OpenSSLHashValue>& sha256,
                                        const NullOr<OpenSSLHashValue>& sha1) {
  switch (value.GetAlgorithm()) {
  case kSHA256:
    return &sha256;
  case kSHA1:
    return &sha1;
  default:
    return nullptr;
  }
}

void WriteSlot(DataWriter& writer, const NullOr<OpenSSLHashValue>& slot) {
  DataSerialize(writer, slot.IsNull());
  if (!slot.IsNull())
    DataSerialize(writer, slot.Value());
}

NullOr<OpenSSLHashValue> ReadSlot(DataReader& reader) {
  bool absent = true;
  DataSerialize(reader, absent);
  if (absent)
    return NullOr<OpenSSLHashValue>();
  OpenSSLHashValue value;
  DataSerialize(reader, value);
  return value;
}

} // namespace

MappedOpenSSLHashValue::MappedOpenSSLHashValue(const FileLocation& file,
                                               const NullOr<OpenSSLHashValue>& known) {
  if (!known.IsNull() && !known.Value().IsEmpty()) {
    switch (known.Value().GetAlgorithm()) {
    case kSHA256:
      sha1_ = HashFile(file, SHA1(), 0);
      sha256_ = known;
      return;
    case kSHA1:
      sha256_ = HashFile(file, SHA256(), 0);
      sha1_ = known;
      return;
    default:
      return;
    }
  }
  HashSet digests;
  HashFile(file, HashAlgorithmSet(kSHA1, kSHA256), digests);
  sha256_ = digests.Get(kSHA256)->Value();
  sha1_ = digests.Get(kSHA1)->Value();
}

OpenSSLHashValue MappedOpenSSLHashValue::GetSHA256() const {
  if (sha256_.IsNull())
    throw NoSuchMappedHash();
  return sha256_.Value();
}

OpenSSLHashValue MappedOpenSSLHashValue::GetSHA1() const {
  if (sha1_.IsNull())
    throw NoSuchMappedHash();
  return sha1_.Value();
}

OpenSSLHashValue MappedOpenSSLHashValue::GetHash(const OpenSSLHashValue& value) const {
  const NullOr<OpenSSLHashValue>* slot = SlotFor(value, sha256_, sha1_);
  if (slot == nullptr || slot->IsNull())
    throw NoSuchMappedHash();
  return slot->Value();
}

bool MappedOpenSSLHashValue::Contains(const OpenSSLHashValue& value) const {
  // An empty value equals nothing; asking it for its algorithm would throw.
  if (value.IsEmpty())
    return false;
  const NullOr<OpenSSLHashValue>* slot = SlotFor(value, sha256_, sha1_);
  return slot != nullptr && !slot->IsNull() && slot->Value() == value;
}

void DataSerialize(DataWriter& writer, const MappedOpenSSLHashValue& value) {
  WriteSlot(writer, value.sha256_);
  WriteSlot(writer, value.sha1_);
}

void DataSerialize(DataReader& reader, MappedOpenSSLHashValue& value) {
  NullOr<OpenSSLHashValue> sha256 = ReadSlot(reader);
  NullOr<OpenSSLHashValue> sha1 = ReadSlot(reader);
  // A slot read as absent is emptied too: the target must hold what the record says, not an older digest.
  value.sha256_ = std::move(sha256);
  value.sha1_ = std::move(sha1);
}
