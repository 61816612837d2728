#pragma once

// The metadata record of a site file as its agent stores it: record version, the agent transform record
// (AgentTransform.h), the stored size as 8 bytes big-endian, then the digest. Version 1 holds exactly the 20
// bytes of a SHA-1 digest; version 2 names its algorithm ("sha256:" and the raw digest to the end). The
// record travels RSA-encrypted inside file lists, so after decryption it is still input from outside: every
// length is checked against what is left before a byte is taken.

#include <string>
#include <vector>

#include "core/Bytes.h"
#include "crypto/Digest.h"
#include "sitefiles/AgentTransform.h"
#include "text/Exceptions.h"

class InvalidSTDFileMetadata : public ExceptionPL {
public:
  using ExceptionPL::ExceptionPL;
};

// Version 1 for a SHA-1 hash, version 2 with the algorithm's name for any other.
std::string WriteSTDFileMetadata(const STDFileTransform& transform, unsigned long long size,
                                 const OpenSSLHashValue& hash);

// Fills the outputs as it reads, so after an error the transform (and the size, once read) may hold new
// values. InvalidSTDFileMetadata or InvalidSTDFileTransform for a record that is not one; an unknown
// algorithm name fails as OpenSSLHashValue fails for it.
void ReadSTDFileMetadata(ConstData data, STDFileTransform& transform, unsigned long long& size,
                         std::vector<OpenSSLHashValue>& hashes);
