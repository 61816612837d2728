#pragma once

// One DER element pulled from a stream, and nothing past it: the streaming decoders of large PKCS#7
// envelopes take their message apart element by element and hand each whole element to the library's
// decoder. Only definite lengths of at most four length octets are read.
//
// The declared length is not trusted for allocation: the buffer grows by what actually arrives, in reads of
// at most 64 KiB, so a length field of 84 FF FF FF FF costs nothing until 4 GiB of content really follow.

#include "core/Bytes.h"
#include "core/Streams.h"
#include "crypto/OpenSSLError.h"

// An indefinite length, a length field of more than four octets, or an element the buffer cannot hold.
class ASN1Decode_Failed : public OpenSSLError {};

// Appends identifier, length and content octets to the buffer. The end of the reader's data raises the
// reader's own error (NoMoreData); the buffer then holds the bytes read so far, in whole reads.
void ReadASN1(DataReader& reader, ExpandableBufferBase& buffer);
// One length field alone.
unsigned long ReadASN1Length(DataReader& reader);
