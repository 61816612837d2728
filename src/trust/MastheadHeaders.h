#pragma once

// What lower layers need of mastheads: their two encoding header fields and the FIPS requirement, read either
// from a verified masthead item (MastheadItem.h) or straight from the file without any signature check.

#include <cstdint>
#include <memory>
#include <string>

#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "core/UString.h"
#include "platform/FileLocation.h"
#include "trust/MastheadTypes.h"

// The header fields "x-qrn-vdf-charset" and "x-qrn-report-charset" (empty when absent), and the number of
// "x-qrn-require-fips-cryptography" (0 when absent or not a clean decimal number).
struct MastheadEncodingHeaders {
  CopiedUString<UTF8> vdfCharset;
  CopiedUString<UTF8> reportCharset;
  uint32_t requireFIPSCryptography = 0;
};

// A receiver for the bytes of a masthead file: splits it as a multipart/signed message, drops the signature
// part unchecked, parses the signed part as a message, checks that it is a masthead (else NotAMasthead) and
// stores its recognised header fields in out by the time ReceiveEnd returns. Parse errors are thrown.
std::unique_ptr<DataReceiver> MakeUnverifiedMastheadHeaderReader(MastheadEncodingHeaders& out);

// Loads the masthead at location with MastheadItem::Load, verifying its signatures and certificate chain for
// the accepted types (MastheadTypes bits), and returns the text of the header field (empty when absent).
// Every failure is thrown.
AutoUString<UTF8> LoadVerifiedMastheadHeaderField(const FileLocation& location, uint32_t acceptedTypes,
                                                  const UStringRef<UTF8>& field);

// Reads the masthead file without checking its signatures; each string is replaced by the field's value
// (empty when absent) only after the whole file was read and parsed. Read and parse errors are thrown.
void GetEncodingNamesFromMasthead(const FileLocation& masthead, std::string& reportEncodingName,
                                  std::string& vdfEncodingName);
