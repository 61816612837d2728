#include "net/TLSCipherList.h"

#include <cstring>
#include <memory>

#include "crypto/OpenSSLError.h"

namespace {
constexpr char kDefault[] = "HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP";
constexpr char kBroader[] = "HIGH:!ADH:!AECDH:!kDH:!kECDH:!PSK:!SRP";

struct FreeSSL {
  void operator()(SSL* session) const noexcept { SSL_free(session); }
};
} // namespace

const UStringRef<UTF8> TLSCipherList::cDefaultCipherList = U8(kDefault);
const UStringRef<Local8Bit> TLSCipherList::cDefaultCiphersRef(kDefault, kDefault + sizeof kDefault - 1);
const char* const TLSCipherList::cDefaultCiphersCString = kDefault;
const char* const TLSCipherList::cBroaderCiphersCString = kBroader;

std::vector<UStringRef<UTF8>> GetAllTLSCiphers(ssl_ctx_st* context) {
  std::vector<UStringRef<UTF8>> names;
  if (context == nullptr)
    return names;
  std::unique_ptr<SSL, FreeSSL> session(SSL_new(context));
  if (!session)
    throw OpenSSLError();
  STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(session.get());
  const int count = ciphers == nullptr ? 0 : sk_SSL_CIPHER_num(ciphers);
  for (int i = 0; i < count; ++i) {
    const char* name = SSL_get_cipher_list(session.get(), i);
    if (name == nullptr)
      break;
    const auto* b = reinterpret_cast<const uint8_t*>(name);
    names.emplace_back(b, b + std::strlen(name));
  }
  return names;
}
