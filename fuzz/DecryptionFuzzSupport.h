#pragma once

// What the targets of the decrypting readers share: credentials read from PEM texts, a read whose failure
// must be one of the readers' named classes, a reader read to its end in pieces, and a message cut and
// changed where the input says.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "core/Streams.h"
#include "crypto/ASN1Reading.h"
#include "crypto/BIO.h"
#include "crypto/EncryptionCredentials.h"
#include "crypto/PEMText.h"
#include "crypto/PKCS7.h"
#include "formats/FormatError.h"
#include "trust/PKCS7Decryptor.h"

namespace FuzzSupport {

inline EncryptionCredentials ReadCredentials(const char* key, const char* certificate) {
  EncryptionCredentials c;
  c.privateKey = ReadPrivateKeyString(ConstData(key, static_cast<uint32_t>(std::strlen(key))));
  c.certificate = PEMReadX509String(ConstData(certificate, static_cast<uint32_t>(std::strlen(certificate))));
  return c;
}

// Runs read: "" when it returns, else the name of the reader's failure it threw (anything else leaves).
template <class Read>
std::string DecryptionFailure(Read&& read) {
  try {
    read();
  } catch (const FormatError&) {
    return "format";
  } catch (const NoMoreData&) {
    return "end";
  } catch (const ASN1Decode_Failed&) {
    return "decode";
  } catch (const NoMatchingRecipient&) {
    return "recipient";
  } catch (const PKCS7DataDecodeFailed&) {
    return "setup";
  } catch (const BIOReadFailed&) {
    return "cipher";
  }
  return "";
}

// Reads content to its end into room, as much at a time as rooms() says, each piece handed to take; every
// read but the last gives at least one byte.
template <class Rooms, class Take>
void ReadInPieces(DataReader& content, unsigned char* room, Rooms&& rooms, Take&& take) {
  while (!content.Finished()) {
    Buffer b(Data(room, rooms()));
    content >> b;
    Check(b.WrittenLength() > 0 || content.Finished());
    take(b);
  }
}

// Cuts the message at the position the first two bytes of steer give (none past its end), then changes it
// three bytes of steer at a time: a position and a new value.
inline void CutAndChange(std::string& message, const unsigned char* steer, std::size_t length) {
  std::size_t at = 0;
  if (length >= 2) {
    const std::size_t cut = static_cast<std::size_t>(steer[0]) << 8 | steer[1];
    if (cut < message.size())
      message.resize(cut);
    at = 2;
  }
  for (; at + 3 <= length && !message.empty(); at += 3) {
    const std::size_t position = (static_cast<std::size_t>(steer[at]) << 8 | steer[at + 1]) % message.size();
    message[position] = static_cast<char>(steer[at + 2]);
  }
}

} // namespace FuzzSupport
