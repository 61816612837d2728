// Random bytes into the agent transform reader and the file metadata reader. Only their own errors (and
// the hash value's for an unknown algorithm name) may come out; a record read must have taken exactly its
// own bytes, and what was read, written again, gives those bytes back.

#include <openssl/obj_mac.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "crypto/Digest.h"
#include "sitefiles/AgentTransform.h"
#include "sitefiles/FileMetadata.h"

namespace {

using FuzzSupport::Check;

void FuzzTransform(ConstData data) {
  ConstBuffer in(data);
  try {
    const STDFileTransform t = ReadSTDFileTransform(in);
    const uint32_t taken = data.Length() - in.RemainingLength();
    Check(taken == (t.type == STDFileTransform::encrypted ? 50u : 2u));
    Check(t.type == STDFileTransform::encrypted ? t.iv.size() == 16 && t.key.size() == 32
                                                : t.iv.empty() && t.key.empty());
    Check(WriteSTDFileTransform(t) == MakeString(ConstData(data.Start(), taken)));
  } catch (const InvalidSTDFileTransform&) {
    // Refused only for a version other than 0, no type, an unknown type, or a short key.
    Check(data.IsEmpty() || data[0] != 0 || data.Length() < 2 || data[1] > 2 ||
          (data[1] == 2 && data.Length() < 50));
  }
}

void FuzzMetadata(ConstData data) {
  STDFileTransform transform;
  unsigned long long size = 0;
  std::vector<OpenSSLHashValue> hashes;
  try {
    ReadSTDFileMetadata(data, transform, size, hashes);
  } catch (const InvalidSTDFileMetadata&) {
    return;
  } catch (const InvalidSTDFileTransform&) {
    return;
  } catch (const OpenSSLBadHashValueAlgorithm&) {
    return;
  }
  Check(hashes.size() == 1);
  const uint32_t head = transform.type == STDFileTransform::encrypted ? 59u : 11u;
  Check(data.Length() >= head);
  // A digest of more than 64 bytes leaves the value empty, and an empty value writes no digest back.
  if (hashes[0].IsEmpty())
    return;
  const std::string again = WriteSTDFileMetadata(transform, size, hashes[0]);
  if (data[0] == 1) {
    Check(again == MakeString(data));
    return;
  }
  // A version 2 record may name SHA-1 over a digest of another length, which the reader does not check;
  // written again it is a version 1 record that cannot be read.
  if (hashes[0].GetAlgorithm() == NID_sha1 && hashes[0].Length() != 20)
    return;
  // Version 2 names may be written in another spelling ("SHA-256" for "sha256"); the values must agree.
  STDFileTransform transform2;
  unsigned long long size2 = 0;
  std::vector<OpenSSLHashValue> hashes2;
  ReadSTDFileMetadata(ConstData(again.data(), static_cast<uint32_t>(again.size())), transform2, size2,
                      hashes2);
  Check(transform2 == transform && size2 == size && hashes2.size() == 1 && hashes2[0] == hashes[0]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 65536)
    return 0;
  const ConstData input(data, static_cast<uint32_t>(size));
  FuzzTransform(input);
  FuzzMetadata(input);
  return 0;
}
