#pragma once

// A file's SHA-256 and SHA-1 digests held together. File lists and requests name a file by either digest, so
// the download and upload code keeps both and matches whichever one it is given. Either slot may be absent:
// a digest of another algorithm tells nothing about the other two, and a known digest is taken as given
// rather than checked against the file.

#include "core/DebuggableException.h"
#include "core/Holders.h"
#include "core/Streams.h"
#include "crypto/Digest.h"
#include "platform/FileLocation.h"

class NoSuchMappedHash : public DebuggableException {};

class MappedOpenSSLHashValue {
public:
  // Both slots absent.
  MappedOpenSSLHashValue() = default;
  // A known SHA-256 or SHA-1 value fills its own slot, and only the other digest is computed from the file;
  // a known value of another algorithm leaves both slots absent without opening the file; nothing known (or
  // an empty value) computes both digests in one read. File errors pass through.
  MappedOpenSSLHashValue(const FileLocation& file, const NullOr<OpenSSLHashValue>& known);

  NullOr<OpenSSLHashValue> TryGetSHA256() const { return sha256_; }
  NullOr<OpenSSLHashValue> TryGetSHA1() const { return sha1_; }
  // NoSuchMappedHash when the slot is absent.
  OpenSSLHashValue GetSHA256() const;
  OpenSSLHashValue GetSHA1() const;
  // The held value of the given value's algorithm; OpenSSLNoAlgorithm for a value without algorithm,
  // NoSuchMappedHash for any algorithm but SHA-256 and SHA-1 or an absent slot.
  OpenSSLHashValue GetHash(const OpenSSLHashValue& value) const;
  // Whether the held value of the given value's algorithm equals it; never throws for a missing slot.
  bool Contains(const OpenSSLHashValue& value) const;

private:
  friend void DataSerialize(DataWriter& writer, const MappedOpenSSLHashValue& value);
  friend void DataSerialize(DataReader& reader, MappedOpenSSLHashValue& value);

  NullOr<OpenSSLHashValue> sha256_;
  NullOr<OpenSSLHashValue> sha1_;
};

// Per slot, SHA-256 first: an "absent" byte (1 absent, 0 present), then the digest record of
// formats/HashValueSerialize.h when present. Reading assigns the target only once both slots have been read.
void DataSerialize(DataWriter& writer, const MappedOpenSSLHashValue& value);
void DataSerialize(DataReader& reader, MappedOpenSSLHashValue& value);
