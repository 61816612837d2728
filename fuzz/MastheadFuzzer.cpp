// Mastheads as a parent sends them, through ReadMasthead (under a policy that takes any chain to the seed's
// root) and through the unverified header reader of the start-up, fed in pieces of the size the first input
// byte says. The seed is "openssl smime -sign -md sha256" of kContent by a throw-away P-256 owner under the
// root below (public certificate only; its key is gone): one wrapping signed layer, then the parts.
// What must hold: no crash or leak; part ranges lie inside the input; an authorised masthead has exactly the
// seed's signed content; the header readers agree on the innermost fields.
// Crypto comes from QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "crypto/X509Files.h"
#include "formats/MessageMaker.h"
#include "formats/Multipart.h"
#include "trust/MastheadHeaders.h"
#include "trust/MastheadReading.h"
#include "trust/PKCS7SignaturePolicy.h"
#include "trust/PKCS7SignatureSet.h"

namespace {

using FuzzSupport::Check;

const char kRoot[] = "-----BEGIN CERTIFICATE-----\n"
                     "MIIBoDCCAUegAwIBAgIUbuyUcWBGJs+O1wrveoCXN0/hLuswCgYIKoZIzj0EAwIw\n"
                     "HTEbMBkGA1UEAwwSRnV6eiBNYXN0aGVhZCBSb290MCAXDTI2MTIyNzE0MjAwOVoY\n"
                     "DzIxMjYxMjAzMTQyMDA5WjAdMRswGQYDVQQDDBJGdXp6IE1hc3RoZWFkIFJvb3Qw\n"
                     "WTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAATKnYhWWHCP1w6MTLWvcOOZch9l1+4M\n"
                     "iHZulTzLuqyE7Tn+tt2GzeE1G49RCTXHD30D88w4sQkx0pCufS53tPM0o2MwYTAd\n"
                     "BgNVHQ4EFgQU6LNVo5pv+qXSFxMG7/CWjrC1mIEwHwYDVR0jBBgwFoAU6LNVo5pv\n"
                     "+qXSFxMG7/CWjrC1mIEwDwYDVR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAoQw\n"
                     "CgYIKoZIzj0EAwIDRwAwRAIgVEcbEAdDDWyz0eTMC2RLGwol9l1i6Yt3s2mujTpU\n"
                     "Fz8CICiLllY0oPQ1GwwMZR99jSPTGwv8oZklth7ZDxlnxkpz\n"
                     "-----END CERTIFICATE-----\n";

// The seed's signed content, with the CR LF breaks that were digested.
const char kContent[] =
    "x-vendik-site-serial-number: 4\r\n"
    "Content-Type: multipart/signed; protocol=\"application/x-pkcs7-signature\"; micalg=sha256; "
    "boundary=\"W1\"\r\n"
    "\r\n"
    "--W1\r\n"
    "x-vendik-site-gather-url: http://host.example:52311/cgi-bin/bfgather.exe/actionsite\r\n"
    "x-vendik-site-name: ActionSite\r\n"
    "x-qrn-vdf-charset: windows-1252\r\n"
    "x-qrn-require-fips-cryptography: 1\r\n"
    "Content-Type: multipart/related; type=\"Application/x-Vendik-Site-Masthead\"; boundary=\"PARTS\"\r\n"
    "\r\n"
    "--PARTS\r\n"
    "Content-Type: text/plain\r\n"
    "Content-ID: Operator-List\r\n"
    "\r\n"
    "version=2\r\n"
    ":seq=7:cn=Op:type=Administrator:dbname=op7:actions=Enable:\r\n"
    "--PARTS\r\n"
    "Content-Type: image/x-BMP\r\n"
    "\r\n"
    "Qk0BAg==\r\n"
    "--PARTS\r\n"
    "Content-Type: multipart/signed; boundary=\"S\"\r\n"
    "\r\n"
    "--S\r\n"
    "Content-Type: text/plain\r\n"
    "Content-ID: Encryption-Certificate\r\n"
    "\r\n"
    "-----BEGIN CERTIFICATE-----\r\n"
    "--S\r\n"
    "\r\n"
    "sig\r\n"
    "--S--\r\n"
    "--PARTS\r\n"
    "\r\n"
    "A site.\r\n"
    "--PARTS--\r\n"
    "\r\n"
    "--W1\r\n"
    "Content-Type: application/x-pkcs7-signature\r\n"
    "\r\n"
    "AAAA\r\n"
    "--W1--\r\n";

class AnyChainPolicy : public PKCS7SignaturePolicy {
public:
  AnyChainPolicy() {
    AutoX509 root = ReadX509String(kRoot);
    AddTrustedCertificate(root.Get());
  }

protected:
  void CheckAuthorization(const PKCS7SignaturePolicyParameter&) const override {}
};

// The first part of the outer message, breaks as CR LF: what the signature covers.
std::string SignedContent(ConstData bytes) {
  std::string text;
  StringReceiver content(text);
  LineFlattener flattener(LineFlattener::crlf, content);
  MultipartSignedSignatureIgnorer ignorer;
  MultipartSignedSplitter splitter;
  MessageMaker message;
  LineMaker lines(message(splitter(ignorer(flattener))));
  lines.Start();
  lines.Receive(bytes);
  lines.ReceiveEnd();
  return text;
}

void CheckInside(const MastheadPart& part, size_t size) {
  Check(part.first <= part.last);
  Check(part.last <= size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::InitializeCrypto();
  if (size < 1 || size > 262144)
    return 0;
  static const AnyChainPolicy policy;
  const uint32_t piece = 1 + data[0] % 64;
  const ConstData bytes(data + 1, static_cast<uint32_t>(size - 1));
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  GuardReceiverBase guard;
  MastheadHeaderSet headers;
  MastheadHeaderSetMaker headerMaker(guard);
  MastheadPartSet parts;
  MastheadPartLocator locator;
  SignatureSet signatures;
  bool authorised = false;
  try {
    ReadMasthead(text, headerMaker(headers, 2), locator(parts), signatures, policy);
    authorised = true;
  } catch (const std::exception&) {
    // Not a masthead, not signed, not verified: every refusal is an exception of the reader.
  }
  CheckInside(parts.icon, size - 1);
  CheckInside(parts.description, size - 1);
  CheckInside(parts.operatorList, size - 1);
  CheckInside(parts.encryptionCertificate, size - 1);
  if (authorised) {
    Check(signatures.AuthorizedSignerCount() > 0);
    Check(SignedContent(bytes) == kContent);
  }

  MastheadEncodingHeaders unverified;
  bool read = false;
  try {
    std::unique_ptr<DataReceiver> reader = MakeUnverifiedMastheadHeaderReader(unverified);
    reader->Start();
    for (uint32_t at = 0; at < bytes.Length(); at += piece) {
      const uint32_t n = std::min(piece, bytes.Length() - at);
      reader->Receive(ConstData(bytes.Start() + at, n));
    }
    reader->ReceiveEnd();
    read = true;
  } catch (const std::exception&) {
  }
  // Both readers see the same innermost header fields of a masthead that verified.
  if (authorised && read) {
    Check(unverified.requireFIPSCryptography == headers.requireFIPSCryptography);
    Check(unverified.vdfCharset.Ref().SizeInUnits() == headers.vdfCharset.size);
  }
  return 0;
}
