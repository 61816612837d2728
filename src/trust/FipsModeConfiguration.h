#pragma once

// Whether the crypto library is to be set up in FIPS mode. The decision is needed before the library is
// loaded, so the masthead's requirement is read straight from the masthead file, without the crypto library
// and without checking its signature; the client setting "_QRNClient_Cryptography_FipsMode" can force FIPS
// on or off over it. The masthead update asks again with a new masthead and compares with the running mode.

#include <cstdint>

#include "platform/FileLocation.h"

enum FipsModeConfiguration : uint32_t {
  FipsRequiredBySetting = 0,
  FipsDisabledBySetting = 1,
  FipsRequiredByMasthead = 2,
  FipsNotRequired = 3,
};

// The setting decides when it is "required" or "none" (ASCII case ignored, nothing trimmed); otherwise the
// masthead's requirement does.
FipsModeConfiguration ClientFipsModeConfiguration(bool mastheadRequiresFIPS);
// The same with the requirement of the masthead file; a location that is not a regular file (absent, a
// directory) requires nothing. The file is read before the setting, so its errors surface either way.
FipsModeConfiguration ClientFipsModeConfiguration(const FileLocation& masthead);

// Whether the masthead's header "x-qrn-require-fips-cryptography" holds a non-zero number. Read and parse
// errors are thrown (NotASignedMessage for a file that is not multipart/signed).
bool MastheadRequiresFIPSCryptography(const FileLocation& masthead);

// Set-up in FIPS mode follows for these two answers.
inline bool FipsModeWanted(FipsModeConfiguration configuration) {
  return configuration == FipsRequiredBySetting || configuration == FipsRequiredByMasthead;
}
