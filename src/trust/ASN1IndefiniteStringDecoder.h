#pragma once

// The encrypted content of a streamed PKCS#7 envelope: a [0] IMPLICIT OCTET STRING in constructed form with
// an indefinite length (A0 80), its bytes in primitive OCTET STRING chunks (04, a DER length, the bytes),
// closed by 00 00. The chunks' bytes are read straight into the caller's buffer, so a chunk of any length
// costs no memory of its own.

#include <cstdint>

#include "core/Bytes.h"
#include "core/Streams.h"

class ASN1IndefiniteStringDecoder : public DataReader {
public:
  // Unbound: finished, and gives nothing.
  ASN1IndefiniteStringDecoder() = default;
  ASN1IndefiniteStringDecoder(const ASN1IndefiniteStringDecoder&) = delete;
  ASN1IndefiniteStringDecoder& operator=(const ASN1IndefiniteStringDecoder&) = delete;

  // Reads A0 80 and the first chunk header. FormatError for other opening bytes or a chunk tag other than 04
  // or the end-of-contents 00 00; the source's NoMoreData when it ends; ASN1Decode_Failed for a chunk length
  // the DER length reader refuses.
  DataReader& operator()(DataReader& source);

  void Reset() override {}
  // After the closing 00 00; the source then stands right behind it. Empty chunks (04 00) are skipped.
  bool Finished() const override { return left_ == 0; }
  // Reads the smaller of the room and the chunk's rest, then the next chunk header once the chunk is used up.
  DataReader& operator>>(Buffer& target) override;
  using DataReader::operator>>;

private:
  void ReadHeader();

  uint32_t left_ = 0;
  DataReader* source_ = nullptr;
};
