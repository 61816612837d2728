/*
 * Renders the DNS and IP entries of a certificate's subject alternative name as one
 * comma-separated text, in the certificate's order. Entries of other kinds are skipped, but a DNS
 * or IP entry that cannot be read throws GetSubjectAltName_Failed, so the caller gets no partial
 * list.
 */
#include "trust/SubjectAltName.h"

#include <openssl/x509v3.h>

#include <cstring>

#include "crypto/CryptoFunctions.h"
#include "net/IPAddress.h"

namespace {

struct DisposeGeneralNames {
  void Dispose(GENERAL_NAMES* names) const noexcept {
    if (names != nullptr)
      CryptoLib::GENERAL_NAMES_free(names);
  }
};
using AutoGeneralNames = Owned<GENERAL_NAMES*, DisposeGeneralNames>;

// For text that OpenSSL allocated: it has to go back through OpenSSL's own allocator, not through
// delete.
struct DisposeCryptoBytes {
  void Dispose(unsigned char* bytes) const noexcept {
    if (bytes != nullptr)
      CryptoLib::CRYPTO_free(bytes, OPENSSL_FILE, OPENSSL_LINE);
  }
};
using AutoCryptoBytes = Owned<unsigned char*, DisposeCryptoBytes>;

void AppendEntry(AutoUString<UTF8>& text, const UStringRef<UTF8>& prefix, ConstData value) {
  if (!text.IsEmpty())
    text += U8(",");
  text += prefix;
  const auto* b = reinterpret_cast<const uint8_t*>(value.Start());
  text += UStringRef<UTF8>(b, b + value.Length());
}

// The length alone decides the family: 4 bytes are IPv4, 16 are IPv6, and any other length throws.
IPAddressUnified AddressOf(const ASN1_OCTET_STRING* bytes) {
  const int length = CryptoLib::ASN1_STRING_length(bytes);
  const unsigned char* b = CryptoLib::ASN1_STRING_get0_data(bytes);
  if (length == 4)
    return IPAddressUnified(b[0], b[1], b[2], b[3]);
  if (length == 16) {
    uint16_t groups[8];
    // Groups are stored high byte first: the bytes 0x20 and 0x01 become 0x2001.
    for (int i = 0; i < 8; ++i)
      groups[i] = static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
    return IPAddressUnified(groups[0], groups[1], groups[2], groups[3], groups[4], groups[5], groups[6],
                            groups[7]);
  }
  throw GetSubjectAltName_Failed();
}

} // namespace

AutoUString<UTF8> SubjectAltName(X509* certificate) {
  AutoUString<UTF8> text;
  if (certificate == nullptr)
    return text;
  AutoGeneralNames names(static_cast<GENERAL_NAMES*>(
      CryptoLib::X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  if (names.Get() == nullptr) {
    // An extension that is absent and one that does not decode both read as none.
    CryptoLib::ERR_clear_error();
    return text;
  }
  auto* plain = reinterpret_cast<OPENSSL_STACK*>(names.Get());
  const int count = CryptoLib::OPENSSL_sk_num(plain);
  for (int i = 0; i < count; ++i) {
    const auto* name = static_cast<const GENERAL_NAME*>(CryptoLib::OPENSSL_sk_value(plain, i));
    if (name == nullptr)
      throw GetSubjectAltName_Failed();
    if (name->type == GEN_DNS) {
      unsigned char* raw = nullptr;
      const int length = CryptoLib::ASN1_STRING_to_UTF8(&raw, name->d.dNSName);
      // Owned before the checks, so that the throw below does not leak it.
      AutoCryptoBytes converted(raw);
      // A zero byte inside the name is refused: three bytes with a zero in the middle have length
      // 3 but strlen 1, and code that reads the name as a C string would see only its beginning.
      if (length < 0 || converted.Get() == nullptr ||
          std::strlen(reinterpret_cast<const char*>(converted.Get())) != static_cast<std::size_t>(length))
        throw GetSubjectAltName_Failed();
      AppendEntry(text, U8("DNS:"), ConstData(converted.Get(), static_cast<uint32_t>(length)));
    } else if (name->type == GEN_IPADD) {
      const auto address = IPAddressToText(AddressOf(name->d.iPAddress));
      AppendEntry(text, U8("IP:"), address);
    }
  }
  return text;
}
