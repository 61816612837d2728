/*
 * Builds a signed message in three stages. Normalise turns the line breaks into CR LF and feeds
 * the same bytes to the digests; OpenSSLUtility::Sign makes the signature from the finished
 * digests; WriteMessage lays out the text and the base64 signature between boundary rows.
 * SignAndWrite runs them in this order for every MIMESignString form, while the other functions of
 * the namespace offer single steps to callers that sign on their own. The bytes digested and the
 * bytes written must stay identical, or the signature no longer matches the text.
 */
#include "crypto/SMIMEMessage.h"

#include <vector>

#include "core/Ascii.h"
#include "core/Hex.h"
#include "core/TextView.h"
#include "crypto/BIO.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/Digest.h"
#include "crypto/OpenSSLInitialization.h"
#include "crypto/PKCS7.h"
#include "crypto/SecureRandom.h"
#include "text/TextReceiver.h"

namespace {

using TextView::Bytes;

// "----" and the 16 random bytes as 32 upper-case hex digits.
std::string NewBoundary() {
  const std::vector<unsigned char> random = SecureRandomBytes(16);
  const std::string hex = HexEncode(ConstData(random.data(), static_cast<uint32_t>(random.size())));
  return "----" + Ascii::RaiseCase(Bytes(hex));
}

// Boundary and micalg are made before Start, so a failure there leaves the receiver untouched. The
// text follows the first boundary row directly, so whatever part header it has must be in the text
// itself, where the signature covers it too.
void WriteMessage(DataReceiver& receiver, ConstData text, PKCS7* signature,
                  const HashAlgorithmSet& algorithms) {
  const std::string boundary = NewBoundary();
  const std::string micalg = OpenSSLUtility::GetHashAlgorithmString(algorithms);
  const std::string head =
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/signed; protocol=\"application/x-pkcs7-signature\"; micalg=\"" +
      micalg + "\"; boundary=\"" + boundary +
      "\"\r\n"
      "\r\n"
      "This is an S/MIME signed message\r\n"
      "\r\n"
      "--" +
      boundary + "\r\n";
  // By the MIME rules the CR LF ahead of the boundary belongs to the delimiter, not to the signed
  // text, so it is not among the digested bytes.
  const std::string signatureHead = "\r\n--" + boundary +
                                    "\r\n"
                                    "Content-Type: application/x-pkcs7-signature; name=\"smime.p7s\"\r\n"
                                    "Content-Transfer-Encoding: base64\r\n"
                                    "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n"
                                    "\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  receiver.Start();
  receiver << Bytes(head);
  receiver << text;
  receiver << Bytes(signatureHead);
  OpenSSLUtility::WriteBase64(receiver, signature);
  receiver << Bytes(tail);
  receiver.ReceiveEnd();
}

// The chain is built from its end, as each stage needs the one it passes to: lines, flattener,
// tee, then the digests and the labelled builder side by side. The text "a", LF, "b" reaches both
// as four bytes: a, CR, LF, b.
template <class Encoding>
AutoUString<Encoding> Normalise(const UStringRef<Encoding>& text, DataReceiver& digests) {
  UStringBuilder<Encoding> builder;
  TextEncodingDataLabeller<Encoding> labeller(text.Encoding(), builder);
  DataTee<2> tee;
  tee(digests, labeller);
  LineFlattener flattener(LineFlattener::crlf, tee);
  LineMaker lines(flattener);
  StartReceiveAndEnd(lines, Bytes(text));
  return builder.Finish();
}

// The algorithms are collected once from the signers and serve twice, for the digests to compute
// and for the micalg value, so the two cannot disagree.
template <class Encoding>
AutoUString<Encoding>
SignAndWrite(const UStringRef<Encoding>& text, const OpenSSLUtility::SignerList& signers, EVP_PKEY* key,
             STACK_OF(X509) * extra, const UStringRef<UTF8>& intendedSite, bool omitCertificates) {
  CheckOpenSSLInitialized();
  const HashAlgorithmSet algorithms = OpenSSLUtility::CollectHashAlgorithms(signers);
  HashSet digests;
  digests(algorithms);
  // One pass gives the CR LF text and its digest under every algorithm.
  const AutoUString<Encoding> normalised = Normalise(text, digests);
  AutoPKCS7 signature = OpenSSLUtility::Sign(signers, key, digests, extra, intendedSite, omitCertificates);
  UStringBuilder<Encoding> builder;
  TextEncodingDataLabeller<Encoding> labeller(text.Encoding(), builder);
  // Writes the normalised text, not the caller's: a bare LF in the original would not fit the
  // digest.
  WriteMessage(labeller, Bytes(normalised.Ref()), signature, algorithms);
  return builder.Finish();
}

} // namespace

namespace OpenSSLUtility {

// No line break is changed here: the text must already be the one the signature was made over,
// such as the result of MIMEProduceHashAndNormString.
void WriteMIMESignedString(DataReceiver& receiver, const UStringRef<UTF8>& text, PKCS7* signature,
                           HashAlgorithmSet algorithms) {
  WriteMessage(receiver, Bytes(text), signature, algorithms);
}

void WriteMIMESignedString(DataReceiver& receiver, const UStringRef<Local8Bit>& text, PKCS7* signature,
                           HashAlgorithmSet algorithms) {
  WriteMessage(receiver, Bytes(text), signature, algorithms);
}

void WriteMIMESignedString(DataReceiver& receiver, const UStringRef<IANANamedTextEncoding>& text,
                           PKCS7* signature, HashAlgorithmSet algorithms) {
  WriteMessage(receiver, Bytes(text), signature, algorithms);
}

void WriteBase64(DataReceiver& receiver, PKCS7* signature) {
  // The base64 filter stands in front of the BIO that writes to the receiver, so the DER bytes
  // pass through it on their way out.
  AutoBIODeque chain(NewBIO(CryptoLib::BIO_f_base64()));
  chain.PushBack(NewWritingBIO(receiver));
  WritePKCS7(chain, signature);
  // The filter holds back an incomplete row until it is flushed; without this the end of the
  // signature could be lost.
  FlushBIO(chain);
}

std::string GetHashAlgorithmString(HashAlgorithmSet algorithms) {
  std::string value;
  if (algorithms.Contains(HashAlgorithmNID::kSHA1))
    value = CryptoLib::OBJ_nid2sn(CryptoLib::EVP_MD_get_type(SHA1()));
  if (algorithms.Contains(HashAlgorithmNID::kSHA256)) {
    if (!value.empty())
      value += ",";
    value += CryptoLib::OBJ_nid2sn(CryptoLib::EVP_MD_get_type(SHA256()));
  }
  return value;
}

AutoUString<UTF8> MIMEProduceHashAndNormString(const UStringRef<UTF8>& text, DataReceiver& digests) {
  return Normalise(text, digests);
}

AutoUString<IANANamedTextEncoding> MIMEProduceHashAndNormString(const UStringRef<IANANamedTextEncoding>& text,
                                                                DataReceiver& digests) {
  return Normalise(text, digests);
}

AutoUString<UTF8> MIMESignString(const UStringRef<UTF8>& text, const SignerList& signers, EVP_PKEY* key,
                                 STACK_OF(X509) * extra, const UStringRef<UTF8>& intendedSite,
                                 bool omitCertificates) {
  return SignAndWrite(text, signers, key, extra, intendedSite, omitCertificates);
}

AutoUString<IANANamedTextEncoding>
MIMESignString(const UStringRef<IANANamedTextEncoding>& text, const SignerList& signers, EVP_PKEY* key,
               STACK_OF(X509) * extra, const UStringRef<UTF8>& intendedSite, bool omitCertificates) {
  return SignAndWrite(text, signers, key, extra, intendedSite, omitCertificates);
}

AutoUString<UTF8> MIMESignString(const UStringRef<UTF8>& text, X509* certificate, EVP_PKEY* key,
                                 STACK_OF(X509) * extra, const UStringRef<UTF8>& intendedSite,
                                 bool omitCertificates, HashAlgorithmSet algorithms) {
  // One certificate becomes a signer list of one entry, so both forms share the same path.
  return SignAndWrite(text, SignerList{{certificate, algorithms}}, key, extra, intendedSite,
                      omitCertificates);
}

AutoUString<IANANamedTextEncoding> MIMESignString(const UStringRef<IANANamedTextEncoding>& text,
                                                  X509* certificate, EVP_PKEY* key, STACK_OF(X509) * extra,
                                                  const UStringRef<UTF8>& intendedSite, bool omitCertificates,
                                                  HashAlgorithmSet algorithms) {
  return SignAndWrite(text, SignerList{{certificate, algorithms}}, key, extra, intendedSite,
                      omitCertificates);
}

} // namespace OpenSSLUtility
