/*
 * Writes and reads the binary record that describes a file as stored by its agent. Both directions
 * follow the same order: version byte, transform, size, digest. The reader moves one cursor
 * through the data, so each step depends on the one before having taken exactly its own bytes.
 */
#include "sitefiles/FileMetadata.h"

#include <openssl/obj_mac.h>

#include "core/Text.h"

namespace {

constexpr uint32_t kSizeLength = 8;
constexpr uint32_t kSHA1Length = 20;

} // namespace

std::string WriteSTDFileMetadata(const STDFileTransform& transform, unsigned long long size,
                                 const OpenSSLHashValue& hash) {
  const bool sha1 = hash.GetAlgorithm() == NID_sha1;
  const std::string name =
      sha1 ? std::string() : EncodingCast<std::string>(hash.GetAlgorithmName().Ref()) + ":";
  const ConstData digest = hash;
  std::string transformRecord = WriteSTDFileTransform(transform);
  std::string record;
  // All the room at once: a string that grows frees its old buffer, key bytes and all, unwiped.
  record.reserve(1 + transformRecord.size() + kSizeLength + name.size() + digest.Length());
  record.push_back(static_cast<char>(sha1 ? 1 : 2));
  record += transformRecord;
  // The copy now in record is the one the caller has to look after.
  WipeBytes(transformRecord);
  // Highest byte first: a size of 258 gives six zero bytes, then 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8)
    record.push_back(static_cast<char>(static_cast<unsigned char>(size >> shift)));
  record += name;
  record.append(digest.begin(), digest.end());
  return record;
}

void ReadSTDFileMetadata(ConstData data, STDFileTransform& transform, unsigned long long& size,
                         std::vector<OpenSSLHashValue>& hashes) {
  ConstBuffer in(data);
  if (in.IsEmpty())
    throw InvalidSTDFileMetadata("Invalid file-metadata (missing version)");
  const unsigned char version = in.Get();
  if (version == 0 || version > 2)
    throw InvalidSTDFileMetadata("Invalid file-metadata (incompatible version)");
  transform = ReadSTDFileTransform(in);
  // Checked once for all eight Get calls below.
  if (in.RemainingLength() < kSizeLength)
    throw InvalidSTDFileMetadata("Invalid file-metadata (file size is missing or invalid)");
  unsigned long long value = 0;
  for (uint32_t i = 0; i < kSizeLength; ++i)
    value = value << 8 | in.Get();
  size = value;
  hashes.clear();
  const ConstData rest = in.Remaining();
  if (version == 1) {
    // An exact match, so trailing bytes are refused as well as a short digest.
    if (rest.Length() != kSHA1Length)
      throw InvalidSTDFileMetadata("Invalid file-metadata (file sha1 is missing or invalid)");
    hashes.emplace_back(rest, NID_sha1);
    return;
  }
  // In "sha256:" the colon is at 6 and the digest starts at 7. An empty name or an empty digest is
  // refused.
  const uint32_t colon = rest.PositionOf(static_cast<unsigned char>(':'));
  // The doubled parenthesis is the message as agents and parents know it.
  if (colon == ConstData::NotFound || colon == 0 || colon + 1 == rest.Length())
    throw InvalidSTDFileMetadata("Invalid file-metadata (bad hash format))");
  const UStringRef<UTF8> name = EncodingCast<UStringRef<UTF8>>(ConstData(rest.Start(), colon));
  hashes.emplace_back(ConstData(rest.Start() + colon + 1, rest.End()), name);
}
