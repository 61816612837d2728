#pragma once

// One DER element pulled from a stream, and nothing past it: the streaming decoders of large PKCS#7
// envelopes take their message apart element by element and hand each whole element to the library's
// decoder. Only definite lengths of at most four length octets are read.
//
// The declared length is not trusted for allocation: the buffer grows by what actually arrives, in reads of
// at most 64 KiB, so a length field of 84 FF FF FF FF costs nothing until 4 GiB of content really follow.

#include <cstdint>
#include <optional>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "crypto/OpenSSLError.h"

// An indefinite length, a length field of more than four octets, or an element the buffer cannot hold.
class ASN1Decode_Failed : public OpenSSLError {};

// Appends identifier, length and content octets to the buffer. The end of the reader's data raises the
// reader's own error (NoMoreData); the buffer then holds the bytes read so far, in whole reads.
// With a maximum, the whole element (identifier, length and content octets) may be at most that long: a
// longer one fails with ASN1Decode_Failed as soon as its identifier or length shows it, before its content
// is read or room made for it. Readers of peer input pass one.
void ReadASN1(DataReader& reader, ExpandableBufferBase& buffer,
              std::optional<uint32_t> maximum = std::nullopt);
// One length field alone.
unsigned long ReadASN1Length(DataReader& reader);
