/*
 * Keeps the process-wide cipher text behind a reader-writer lock and lists the suites of a
 * context. SetCipherList does its transcoding first and holds the write lock only to swap a
 * pointer. Readers build their own text under the read lock, and GetCipherList converts that text
 * after the lock is gone, so slow or throwing conversions hold up nobody.
 */
#include "net/TLSCipherList.h"

#include <cstring>
#include <memory>

#include "crypto/OpenSSLError.h"
#include "text/NativeText.h"

namespace {
constexpr char kDefault[] = "HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP";
constexpr char kBroader[] = "HIGH:!ADH:!AECDH:!kDH:!kECDH:!PSK:!SRP";

struct FreeSSL {
  void operator()(SSL* session) const noexcept { SSL_free(session); }
};
} // namespace

const UStringRef<UTF8> TLSCipherList::cDefaultCipherList = U8(kDefault);
// sizeof counts the terminating zero, which the view leaves out.
const UStringRef<Local8Bit> TLSCipherList::cDefaultCiphersRef(kDefault, kDefault + sizeof kDefault - 1);
const char* const TLSCipherList::cDefaultCiphersCString = kDefault;
const char* const TLSCipherList::cBroaderCiphersCString = kBroader;

constinit TLSCipherList TLSCipherList::gTLSCipherList;

void TLSCipherList::SetCipherList(const UStringRef<UTF8>& text) {
  std::unique_ptr<const CopiedUString<Local8Bit>> fresh;
  if (!text.IsEmpty())
    fresh = std::make_unique<const CopiedUString<Local8Bit>>(Transcode<Local8Bit, UTF8>(text));
  {
    WriteLockAquisition writing(lock_);
    list_.swap(fresh);
  }
  // The replaced text is freed here, outside the lock.
}

AutoUString<Local8Bit> TLSCipherList::GetLocalCipherList() const {
  ReadLockAquisition reading(lock_);
  // The array, not cDefaultCiphersRef: that constant may not be initialised yet when another file's static
  // initialiser asks.
  return list_ ? MakeUString(list_->Ref()) : MakeUString(kDefault, kDefault + sizeof kDefault - 1);
}

AutoUString<UTF8> TLSCipherList::GetCipherList() const {
  const AutoUString<Local8Bit> local = GetLocalCipherList();
  return Transcode<UTF8, Local8Bit>(local);
}

std::vector<UStringRef<UTF8>> GetAllTLSCiphers(ssl_ctx_st* context) {
  std::vector<UStringRef<UTF8>> names;
  if (context == nullptr)
    return names;
  // A session is made only to be asked; its owner frees it on every way out, also when the vector
  // throws.
  std::unique_ptr<SSL, FreeSSL> session(SSL_new(context));
  if (!session)
    throw OpenSSLError();
  STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(session.get());
  const int count = ciphers == nullptr ? 0 : sk_SSL_CIPHER_num(ciphers);
  for (int i = 0; i < count; ++i) {
    // The index runs over the same list as the count, and the library answers null past its end.
    const char* name = SSL_get_cipher_list(session.get(), i);
    if (name == nullptr)
      break;
    const auto* b = reinterpret_cast<const uint8_t*>(name);
    names.emplace_back(b, b + std::strlen(name));
  }
  return names;
}
