// Bytes from clients into the streamed PKCS#7 decryptor, with fixed credentials (b, then a): either the input
// as a message, or the built-in two-recipient message changed and cut where the input says. Each message is
// decrypted twice, once from a whole buffer into 64 KiB reads and once from a source that gives 1 to 9
// bytes at a time into reads of random sizes; both must end alike (the same plaintext, or the same failure,
// one of the decryptor's named classes), and no allocation of the program may pass 64 KiB and a little. The
// header check of EncryptedTextHasAllRecipients must agree with the decryptor's. Crypto comes from
// QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "DecryptionFuzzSupport.h"
#include "FuzzSupport.h"
#include "core/StreamReaders.h"
#include "crypto/ASN1Decoding.h"
#include "crypto/ASN1Reading.h"
#include "crypto/PEMText.h"
#include "crypto/PKCS7.h"
#include "crypto/X509Stack.h"
#include "formats/FormatError.h"
#include "support/LargestAllocation.h"
#include "trust/PKCS7Decryptor.h"

namespace {

using FuzzSupport::Check;
using TestSupport::largest;
using TestSupport::watching;

// Test identities of this target only (1024-bit, so that a run spends its time on the parsing).
const char kAKey[] = R"(-----BEGIN PRIVATE KEY-----
MIICeQIBADANBgkqhkiG9w0BAQEFAASCAmMwggJfAgEAAoGBAMZdXwPg63vOKgJC
afuzFNvxUUpVd0ayya8o+7vNvocnjkG7g/Ens/gSkc+qZ/u6GC+LduHolEJUH8vg
HgLtPxYI3q27RuKo0D/ruqW+fhh70waMasY+HvuFMVq3vfQ7DZjLkQYB4fRj8HOk
4k1r4FSS4LxL6PFWSuw2bTg3RjZFAgMBAAECgYEAlWXXXOV2lc0laIQ6rD4pNKmg
btrFtbKMIec9CSohGEvbYXhoHCWp7umVdhFCtZ1n/88LH4P6vaX8OKG4GL40Zv+C
C2spAszvCLC2QyP9PpQuzXbNL6Bse5S/Tgr0eyBmhBWDAm4WisPPa4HwCjpEizAo
3ua1NebM1ScWz3k+7cECQQD78dEt5XuN70sLi5mhHBiMXadGosxEIq0kWtRHHUX9
sz04T8b5iMT4iYHEll1JPKxT9uWmiB7lei8kqHc+7mvRAkEAyY7EwsHzEWNou500
NyW1gyBTbxKXoIntr3Ht13fGO6SteEI6DZY9yhtDDE5tO1v6QDsBuNUIVrFBvYD7
81ikNQJBAPZQC/mbCZhSAkRfTus71KQmS4u7TYivfia0xiRgcjT+LzQGirkbBbcW
eFAB0WHwd2n/T7XoDoy7T6u/KBXWcoECQQCfbHKLTZcx0LxdcUmEuSnp7p6vwzf1
fkNnOykR/aXpNScUcOW0K3ryKkANMtdJVUYKmeGRzcbLs2a5OpWOdDVlAkEA5LUI
Iv95KaTPzACFpCq9NsfXJvB1vx5Jz7gHlcZKKomjQKT3A6+B2unDybKHiUbsNM+f
QhsMtHYrRhb8HrbkGw==
-----END PRIVATE KEY-----
)";
const char kACertificate[] = R"(-----BEGIN CERTIFICATE-----
MIICAjCCAWugAwIBAgIUMpiM109dsJnCLje/j8z36jIKw7EwDQYJKoZIhvcNAQEL
BQAwEjEQMA4GA1UEAwwHZnV6eiBmYTAgFw0yNjEyMjcxMTAwMzNaGA8yMTI2MTIw
MzExMDAzM1owEjEQMA4GA1UEAwwHZnV6eiBmYTCBnzANBgkqhkiG9w0BAQEFAAOB
jQAwgYkCgYEAxl1fA+Dre84qAkJp+7MU2/FRSlV3RrLJryj7u82+hyeOQbuD8Sez
+BKRz6pn+7oYL4t24eiUQlQfy+AeAu0/FgjerbtG4qjQP+u6pb5+GHvTBoxqxj4e
+4UxWre99DsNmMuRBgHh9GPwc6TiTWvgVJLgvEvo8VZK7DZtODdGNkUCAwEAAaNT
MFEwHQYDVR0OBBYEFKhYlBEV8OM9OkLk6zImukAwvXhBMB8GA1UdIwQYMBaAFKhY
lBEV8OM9OkLk6zImukAwvXhBMA8GA1UdEwEB/wQFMAMBAf8wDQYJKoZIhvcNAQEL
BQADgYEAlSXFEzPL3SAtlTSitQzRjbBZnsRhyUCE/jhSMjVEkGt4TzDX7QgIiUA5
ATCKBwl2IXI+jhFnMuh11axkTJVNDOMiDsgpJULd52zaDFs8ZQB/b8am0upawPIF
oqKpRspARPDYtB+jv+fJ7TpwUVR/diJAxwqpc1XnHuoRYe1hHcY=
-----END CERTIFICATE-----
)";
const char kBKey[] = R"(-----BEGIN PRIVATE KEY-----
MIICeAIBADANBgkqhkiG9w0BAQEFAASCAmIwggJeAgEAAoGBAOKB6CvlLiNIG+vJ
cQ49yaNXr5/dVY7E3bunFW0ziW7W9OlJINV3Z2p7T20RAJaVc//PUC8JfkcHv1Hm
bqXKt3QdHP7qabn3M1iKR4t1COC9IdQ8WzBrXc0jQ6BO6dsCCIq0Q7MGRDwmOud7
1Fbul9+kgvaRttI6u8pTAvVBhTi5AgMBAAECgYAwefEAg/oN3v7qxaAGlj6zUK7r
nekTtxplcOrrBh6htCuSSe5XAUkGxwFGrF7d23qKAwp8JqH5/bR6iMChhvMf5Xz7
rJCzJ0IMLMpFE3WJggtyyxl8AQ5kkRg/ill46FKANz4d9vQuGe7iZ0kqwpRsxio3
MtqqqN4a1gejBmkMiQJBAPo98Z3KMQgp2esOBA0IxzP4jiAvne9B5OZ6jqNv1i0Q
Qx+sJLUUttcAIrilYA6N6IPHAyBOOCX4Vo76j/OqelcCQQDnuCeEZNeZj2Z6T7m/
7SxXwR0bQKayrLlW8ZOTSvFXvJYavJ8gMfJ9Y4Ah6xEW4dwRYnSldxpKVj0eCskk
BRtvAkEA7paiyJPfve3RNRhu6lKFQ1rnf26HAXhtGwac+t0Fcn+/z/HcKb5vOXyK
nkwm0pmgqAvWQjXxuNoXBUmGeIcBDwJBAIJ0CsteeoLZWLhDai/DNtOwxNIy86Zj
13Q7TPn/lx/t7BPhXTSi6gHtopV14YkgXuTqqQD+rK5tHrtrFxJQTcECQQCCeoZD
sm2831ks/D+OpEkxgUsCDZo3YIo2vKw/eey7M1HT4bkzcuaa9vgmtRm2FXX0CyMN
MgWrdeuoDX2DXGXB
-----END PRIVATE KEY-----
)";
const char kBCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIICAjCCAWugAwIBAgIUfdmvf1wZ5O2n8BIJA7RRSewErycwDQYJKoZIhvcNAQEL
BQAwEjEQMA4GA1UEAwwHZnV6eiBmYjAgFw0yNjEyMjcxMTAwMzNaGA8yMTI2MTIw
MzExMDAzM1owEjEQMA4GA1UEAwwHZnV6eiBmYjCBnzANBgkqhkiG9w0BAQEFAAOB
jQAwgYkCgYEA4oHoK+UuI0gb68lxDj3Jo1evn91VjsTdu6cVbTOJbtb06Ukg1Xdn
antPbREAlpVz/89QLwl+Rwe/UeZupcq3dB0c/uppufczWIpHi3UI4L0h1DxbMGtd
zSNDoE7p2wIIirRDswZEPCY653vUVu6X36SC9pG20jq7ylMC9UGFOLkCAwEAAaNT
MFEwHQYDVR0OBBYEFDUqncHp18fIugXMsyIOm8I20GC7MB8GA1UdIwQYMBaAFDUq
ncHp18fIugXMsyIOm8I20GC7MA8GA1UdEwEB/wQFMAMBAf8wDQYJKoZIhvcNAQEL
BQADgYEAebz1HiMlArPSXzayCofF7wZ7mYm4LeGA2weF5fQ+hMLux8YLU4ROTxMG
twMgaVJRVlDHlVxPG3eU0HXErhbsdu4euqSsq4LspJUd4+S3fK6t50ap7kjyfTBH
N9csJm8PLaTYJJLC3Gjl0CHULKbeGQzlwy+BEwhYijaecvWnYWM=
-----END CERTIFICATE-----
)";
// 39 bytes of content for a, then b.
const char kMessageHex[] =
    "308006092a864886f70d010703a0803080020100318201883081c1020100302a30123110300e06035504030c0766757a7a20"
    "6661021432988cd74f5db099c22e37bf8fccf7ea320ac3b1300d06092a864886f70d0101010500048180c526280cc9b22d0a"
    "f8cb2084f83ecfa7be8bd35565c03ae1fc0fc4a688a11d2b2cc9b55514f05d73d52e537de2b3cdf1fd46e6005957b7679574"
    "f36439de6b6074baf1949caf2a73de3c1e9bd6ed2e7c111695ed089c7be1dd3ef2240f232fe8c44ceac1733a17d7d6823579"
    "d9225a715b3c82af515f383b9080ff0eb379d8593081c1020100302a30123110300e06035504030c0766757a7a2066620214"
    "7dd9af7f5c19e4eda7f0120903b45149ec04af27300d06092a864886f70d01010105000481804b2c2f43581a76a23303bcf6"
    "8dbea095c68e27a051de8aef995bffdecd9f130ae2dd042cdf8206b270c8d6503a718f854ef5f28804b19c7bb9db7c3882b5"
    "32ffbf5a6ed4016ba9757b2e18c80068503b1b394fd67d2a2292e172b4558e50924b22a096cfe74ceab7be15cc755d28f320"
    "7e5edb69f2cc3ce68896d48e26debbcd308006092a864886f70d010701301d060960864801650304012a041002a4c74b48ed"
    "cf5d70c57baa4e7b1815a0800420144a1890a825d54aca4cfc85b1878ecbba1b7de70a62d9f7f4aa20c3d7e681a90410b370"
    "a0dd17d2b3accb2879a4babc6ef900000000000000000000";
std::string FromHex(const char* hex) {
  std::string out;
  for (const char* p = hex; p[0] != '\0' && p[1] != '\0'; p += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
  return out;
}

ConstData View(const std::string& s) {
  return ConstData(s.data(), static_cast<uint32_t>(s.size()));
}

struct Fixture {
  std::vector<EncryptionCredentials> credentials;
  AutoX509Stack both = CreateX509Stack();
  std::string message = FromHex(kMessageHex);
  std::vector<unsigned char> room = std::vector<unsigned char>(65536);
};

const Fixture& TheFixture() {
  static const Fixture* fixture = [] {
    auto* f = new Fixture;
    f->credentials.push_back(FuzzSupport::ReadCredentials(kBKey, kBCertificate));
    f->credentials.push_back(FuzzSupport::ReadCredentials(kAKey, kACertificate));
    PushX509(f->both, f->credentials[0].certificate.Get());
    PushX509(f->both, f->credentials[1].certificate.Get());
    return f;
  }();
  return *fixture;
}

struct Outcome {
  std::string failure; // empty for a message read to its end
  uint64_t count = 0;
  uint64_t hash = 1469598103934665603ull;
};

// One read of the message to its end or its failure; the plaintext counted and hashed, not kept.
template <class Rooms>
Outcome Decrypt(DataReader& source, Rooms rooms) {
  const Fixture& f = TheFixture();
  Outcome outcome;
  auto* room = const_cast<unsigned char*>(f.room.data());
  outcome.failure = FuzzSupport::DecryptionFailure([&] {
    PKCS7Decryptor decryptor;
    FuzzSupport::ReadInPieces(decryptor(f.credentials, source), room, rooms, [&](const Buffer& b) {
      for (const unsigned char c : b.Written())
        outcome.hash = (outcome.hash ^ c) * 1099511628211ull;
      outcome.count += b.WrittenLength();
    });
    Check(decryptor.Finished());
  });
  return outcome;
}

// Whether the library decrypts with the content key the message carries for the chosen recipient. When the
// key does not decrypt to one of the cipher's length, the library takes a random one instead (its defence
// against padding oracles), and whether the last block's padding passes is chance: then two reads may
// differ in that alone.
bool ContentKeyIsSound(ConstData message) {
  const Fixture& f = TheFixture();
  ConstDataReader reader(message);
  ASN1_OBJECT* type = nullptr;
  ASN1_STRING* version = nullptr;
  STACK_OF(PKCS7_RECIP_INFO)* recipients = nullptr;
  ASN1_OBJECT* contentType = nullptr;
  X509_ALGOR* algorithm = nullptr;
  bool sound = true;
  try {
    BufferOfSize<4> fixed;
    reader >> Data(fixed.Next(), 2);
    ASN1Decode<ASN1_OBJECT>(reader, type, PKCS7Decryptor::kMostHeaderElement);
    reader >> Data(fixed.Next(), 4);
    ASN1Decode<ASN1_STRING>(reader, version, PKCS7Decryptor::kMostHeaderElement);
    ASN1DecodeSet<PKCS7_RECIP_INFO>(reader, recipients, PKCS7Decryptor::kMostHeaderElement);
    reader >> Data(fixed.Next(), 2);
    ASN1Decode<ASN1_OBJECT>(reader, contentType, PKCS7Decryptor::kMostHeaderElement);
    ASN1Decode<X509_ALGOR>(reader, algorithm, PKCS7Decryptor::kMostHeaderElement);
  } catch (...) {
    // Such a header fails the same way every time.
  }
  const EVP_CIPHER* cipher = algorithm == nullptr ? nullptr : ::EVP_get_cipherbyobj(algorithm->algorithm);
  const EncryptionCredentials* chosen = nullptr;
  PKCS7_RECIP_INFO* info = nullptr;
  for (int i = 0; cipher != nullptr && chosen == nullptr && i < sk_PKCS7_RECIP_INFO_num(recipients); ++i) {
    info = sk_PKCS7_RECIP_INFO_value(recipients, i);
    for (const EncryptionCredentials& c : f.credentials)
      if (chosen == nullptr &&
          ::X509_NAME_cmp(info->issuer_and_serial->issuer, ::X509_get_issuer_name(c.certificate.Get())) ==
              0 &&
          ::ASN1_STRING_cmp(info->issuer_and_serial->serial, ::X509_get_serialNumber(c.certificate.Get())) ==
              0)
        chosen = &c;
  }
  if (chosen != nullptr) {
    EVP_PKEY_CTX* context = ::EVP_PKEY_CTX_new(chosen->privateKey.Get(), nullptr);
    std::size_t length = 0;
    sound = context != nullptr && ::EVP_PKEY_decrypt_init(context) > 0 &&
            ::EVP_PKEY_decrypt(context, nullptr, &length, info->enc_key->data,
                               static_cast<std::size_t>(info->enc_key->length)) > 0;
    std::vector<unsigned char> key(length);
    sound = sound &&
            ::EVP_PKEY_decrypt(context, key.data(), &length, info->enc_key->data,
                               static_cast<std::size_t>(info->enc_key->length)) > 0 &&
            length == static_cast<std::size_t>(::EVP_CIPHER_get_key_length(cipher));
    ::EVP_PKEY_CTX_free(context);
  }
  ::ASN1_OBJECT_free(type);
  ::ASN1_INTEGER_free(version);
  sk_PKCS7_RECIP_INFO_pop_free(recipients, ::PKCS7_RECIP_INFO_free);
  ::ASN1_OBJECT_free(contentType);
  ::X509_ALGOR_free(algorithm);
  ::ERR_clear_error();
  return sound;
}

std::string HeaderCheck(ConstData message) {
  try {
    return EncryptedTextHasAllRecipients(TheFixture().both.Get(), message) ? "all" : "not all";
  } catch (const FormatError&) {
    return "format";
  } catch (const NoMoreData&) {
    return "end";
  } catch (const ASN1Decode_Failed&) {
    return "decode";
  }
}

void Run(const std::string& message, uint32_t seed) {
  const ConstData bytes = View(message);
  largest = 0;
  watching = true;
  ConstDataReader whole(bytes);
  const Outcome first = Decrypt(whole, [] { return 65536u; });
  FuzzSupport::PieceReader pieces(bytes, seed);
  const Outcome second =
      Decrypt(pieces, [&] { return 1 + pieces.Next() % (pieces.Next() % 2 ? 16 : 65536); });
  const std::string header = HeaderCheck(bytes);
  watching = false;
  uint32_t wholeRest = 0;
  for (unsigned char b = 0; !whole.Finished(); ++wholeRest)
    whole >> Data(&b, 1);

  Check(largest.load() <= PKCS7Decryptor::kMostHeaderElement + 64);
  if (!ContentKeyIsSound(bytes)) {
    // A random content key: the padding passes or not by chance, the rest as it would.
    Check(first.failure == second.failure || first.failure == "cipher" || second.failure == "cipher");
  } else {
    Check(first.failure == second.failure);
  }
  if (first.failure.empty() && second.failure.empty() && ContentKeyIsSound(bytes)) {
    Check(first.count == second.count && first.hash == second.hash);
    // Both stopped right behind the message.
    Check(pieces.Taken() + wholeRest == bytes.Length());
  }
  // The header reads the same way for both.
  if (header == "format" || header == "end" || header == "decode")
    Check(first.failure == header);
  else if (header == "all")
    Check(first.failure != "recipient");
  if (first.failure.empty() || first.failure == "cipher" || first.failure == "setup")
    Check(header == "all" || header == "not all");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::InitializeCrypto();
  TheFixture();
  if (size < 1 || size > (1u << 20))
    return 0;
  const uint32_t seed = data[0] * 2654435761u + 1;
  if ((data[0] & 1) == 0) {
    Run(std::string(reinterpret_cast<const char*>(data + 1), size - 1), seed);
    return 0;
  }
  // The built-in message: cut at the first two bytes' position (none past its end), then three bytes per
  // change, a position and a new value.
  std::string message = TheFixture().message;
  FuzzSupport::CutAndChange(message, data + 1, size - 1);
  Run(message, seed);
  return 0;
}
