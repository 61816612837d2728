// Whole multipart/signed messages through a SignedMessageMaker, cut into pieces as the first input byte says.
// The seed is "openssl smime -sign -md sha256" of kContent by a throw-away P-256 signer (certificate inside).
// What must hold: no crash or leak; only the reading failures of the Content-Type field and NotASignedMessage
// escape; a signature part holds at most 1 MiB; a signer verifies only over the genuine content.
// Crypto comes from QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "core/DebuggableException.h"
#include "formats/MessageMaker.h"
#include "formats/Multipart.h"
#include "text/Exceptions.h"
#include "trust/PKCS7SignatureSet.h"
#include "trust/SignedMessageMaker.h"

namespace {

using FuzzSupport::Check;

// The seed's signed content, with the CR LF breaks that were digested.
const char kContent[] = "Content-Type: text/plain\r\n\r\nmasthead line 1\r\nmasthead line 2";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::InitializeCrypto();
  if (size < 1 || size > 65536)
    return 0;
  const uint32_t piece = 1 + data[0] % 64;
  std::string text;
  StringReceiver content(text);
  LineFlattener flattener(LineFlattener::crlf, content);
  SignatureSet signatures;
  SignedMessageMaker maker;
  MessageMaker message;
  LineMaker lines(message(maker(flattener, signatures)));
  try {
    lines.Start();
    for (size_t at = 1; at < size; at += piece) {
      const size_t n = std::min<size_t>(piece, size - at);
      lines.Receive(ConstData(data + at, static_cast<uint32_t>(n)));
      Check(maker.Signatures().Signature().HeldBytes() <= PKCS7SignatureMaker::kMaximumSignatureBytes);
    }
    lines.ReceiveEnd();
  } catch (const NotASignedMessage&) {
    Check(signatures.VerifiedSignerCount() == 0);
    return 0;
  } catch (const DebuggableException&) {
    // InvalidMIMEData or DataOverflow from a Content-Type field, a decoder's refusal.
    return 0;
  } catch (const ExceptionPL&) {
    return 0;
  }
  if (signatures.VerifiedSignerCount() != 0)
    Check(text == kContent);
  return 0;
}
