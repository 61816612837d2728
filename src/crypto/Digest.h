#pragma once

// Every digest the system computes or keeps: OpenSSLHashValue (the digest bytes with the algorithm that made
// them, shown as lower-case hex), EVPInitializer (the process-wide registry of the six digests), receivers
// that digest what is pushed into them, HashSet for several digests in one pass, and digests of files.

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/Bytes.h"
#include "core/Holders.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "core/UString.h"
#include "crypto/BIO.h"
#include "crypto/HashAlgorithm.h"
#include "crypto/OpenSSLError.h"
#include "platform/FileLocation.h"
#include "text/Exceptions.h"

// "Bad OpenSSLHashValue algorithm NID ({n})".
class OpenSSLBadHashValueAlgorithm : public ExceptionPL {
public:
  explicit OpenSSLBadHashValueAlgorithm(long nid);
};

// "No algorithm specified in OpenSSLHashValue."
class OpenSSLNoAlgorithm : public ExceptionPL {
public:
  OpenSSLNoAlgorithm();
};

class EVP_add_digest_Failed : public OpenSSLError {};

// A plain copyable value. Empty when it has no bytes or no algorithm; an empty value equals nothing, itself
// included. Ordering looks at the bytes only.
class OpenSSLHashValue {
public:
  static constexpr uint32_t kMaxLength = 64;

  OpenSSLHashValue() noexcept = default;
  explicit OpenSSLHashValue(long nid);
  explicit OpenSSLHashValue(const UStringRef<UTF8>& name);
  OpenSSLHashValue(ConstData bytes, long nid);
  OpenSSLHashValue(ConstData bytes, const UStringRef<UTF8>& name);

  // More than 64 bytes leave the value without data.
  void SetData(ConstData bytes) noexcept;
  void SetAlgorithm(long nid);
  void SetAlgorithm(const UStringRef<UTF8>& name);

  // The NID when valid, else OpenSSLBadHashValueAlgorithm (0 included).
  static long SanitizeAlgorithm(long nid);
  static long GetAlgorithmByName(const UStringRef<UTF8>& name);

  // OpenSSLNoAlgorithm when none.
  long GetAlgorithm() const;
  // InvalidHashAlgorithmNID when none.
  AutoUString<UTF8> GetAlgorithmName() const;
  bool IsEmpty() const noexcept { return length_ == 0 || algorithm_ == 0; }
  uint32_t Length() const noexcept { return length_; }

  operator ConstData() const noexcept { return ConstData(data_, length_); } // NOLINT: implicit by design
  AutoUString<UTF8> AsHexUString() const;
  std::string AsHexString() const;

  friend bool operator==(const OpenSSLHashValue& a, const OpenSSLHashValue& b) noexcept;
  friend bool operator!=(const OpenSSLHashValue& a, const OpenSSLHashValue& b) noexcept { return !(a == b); }
  friend bool operator<(const OpenSSLHashValue& a, const OpenSSLHashValue& b) noexcept;

private:
  unsigned char data_[kMaxLength] = {};
  uint32_t length_ = 0;
  long algorithm_ = 0;
};

// Reads a finished digest out of a digest BIO; BIOReadFailed when the BIO gives no bytes.
OpenSSLHashValue MakeOpenSSLHashValue(BIO* digestBIO, long nid);
OpenSSLHashValue MakeOpenSSLHashValue(BIO* digestBIO, const UStringRef<UTF8>& name);
// Strict: the text must be exactly the algorithm's digest in hex digits of either case; InvalidHexDigit
// otherwise, OpenSSLBadHashValueAlgorithm for a bad algorithm (checked first).
OpenSSLHashValue MakeOpenSSLHashValueFromHex(ConstData hex, long nid);
OpenSSLHashValue MakeOpenSSLHashValueFromHex(ConstData hex, const UStringRef<UTF8>& name);
// Absent where the forms above throw.
NullOr<OpenSSLHashValue> TryMakeOpenSSLHashValueFromHex(ConstData hex, long nid);
NullOr<OpenSSLHashValue> TryMakeOpenSSLHashValueFromHex(ConstData hex, const UStringRef<UTF8>& name);

// The six digests, each registered with the library once, on its first request, even under races.
class EVPInitializer {
public:
  // OpenSSLNotInitialized before set-up.
  static const EVPInitializer& The();

  const EVP_MD* MD5() const;
  const EVP_MD* SHA1() const;
  const EVP_MD* SHA224() const;
  const EVP_MD* SHA256() const;
  const EVP_MD* SHA384() const;
  const EVP_MD* SHA512() const;
  // Null for any number but the six.
  const EVP_MD* Get(long nid) const;

  // EVP_add_digest_Failed when the library refuses.
  static const EVP_MD* AddHash(const EVP_MD* digest);

  EVPInitializer(const EVPInitializer&) = delete;
  EVPInitializer& operator=(const EVPInitializer&) = delete;

private:
  EVPInitializer() = default;
  struct Slot {
    mutable std::once_flag once;
    mutable const EVP_MD* digest = nullptr;
  };
  const EVP_MD* Fill(const Slot& slot, const EVP_MD* (*source)()) const;

  Slot md5_, sha1_, sha224_, sha256_, sha384_, sha512_;
};

namespace EVPInitializerTesting {
// How many times the process has registered a digest with the library.
unsigned RegistrationCount();
} // namespace EVPInitializerTesting

const EVP_MD* GetEVP_MD(long nid);
const EVP_MD* GetEVP_MD(const UStringRef<UTF8>& name);
const EVP_MD* MD5();
const EVP_MD* SHA1();
const EVP_MD* SHA224();
const EVP_MD* SHA256();
const EVP_MD* SHA384();
const EVP_MD* SHA512();
// Where no security rests on the digest.
const EVP_MD* DefaultNonSecurityHash();
const char* DefaultNonSecurityHashName();

// Digests what is pushed into it through a digest BIO into a null sink.
class OpenSSLHashReceiver : public DataReceiver {
public:
  OpenSSLHashReceiver() = default;
  OpenSSLHashReceiver(const OpenSSLHashReceiver&) = delete;
  OpenSSLHashReceiver& operator=(const OpenSSLHashReceiver&) = delete;
  ~OpenSSLHashReceiver() override;

  // Chooses the digest; the chain changes at the next Start.
  DataReceiver& operator()(const EVP_MD* digest);
  DataReceiver& operator()(long nid);
  BIO* Bio() const noexcept { return chain_.Get(); }

  // NewDigestBIOFailed without a digest.
  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  // Finalises the digest on first call; cached until the next Start, Receive or ReceiveEnd.
  const OpenSSLHashValue& Value() const;

private:
  const EVP_MD* digest_ = nullptr;
  AutoBIODeque chain_;
  mutable OpenSSLHashValue value_;
};

// Several digests of the same bytes in one pass; owns its receivers.
class HashSet : public DataReceiver {
public:
  HashSet() = default;
  HashSet(const HashSet&) = delete;
  HashSet& operator=(const HashSet&) = delete;
  ~HashSet() override;

  // Call once on a fresh set, before any data.
  DataReceiver& operator()(HashAlgorithmSet algorithms);
  // Null when the algorithm was not asked for.
  const OpenSSLHashReceiver* Get(long nid) const;

  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;

private:
  std::map<long, std::unique_ptr<OpenSSLHashReceiver>> receivers_;
  HashAlgorithmSet algorithms_;
};

// From start to the end of the file; [start, end); the whole file with every algorithm of the set.
OpenSSLHashValue HashFile(const FileLocation& location, const EVP_MD* digest, unsigned long long start);
OpenSSLHashValue HashFile(const FileLocation& location, const EVP_MD* digest, unsigned long long start,
                          unsigned long long end);
void HashFile(const FileLocation& location, const HashAlgorithmSet& algorithms, HashSet& hashSet);
