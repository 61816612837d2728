#pragma once

// The writing side of the encrypted reports: a PKCS#7 enveloped-data message written as a stream. The header
// goes out before the content arrives, the content is encrypted block by block, and the outer structures use
// BER's indefinite lengths, so no length is ever needed in advance:
//   30 80, the envelopedData OID, A0 80, 30 80, version 0, the SET OF recipient infos, 30 80, the data OID,
//   the content-encryption algorithm, A0 80, the cipher text in OCTET STRING chunks of at most 1024 bytes,
//   00 00, and four more 00 00 pairs.
// trust/PKCS7Decryptor reads exactly this layout back.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <exception>
#include <memory>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "crypto/BIO.h"
#include "crypto/OpenSSLError.h"
#include "crypto/PKCS7.h"

class ASN1Encode_Failed : public OpenSSLError {};

// The DER encoding of one object; ASN1Encode_Failed when the library cannot encode it.
template <class T>
SizedAutoArray<unsigned char> ASN1Encode(T* object);
template <>
SizedAutoArray<unsigned char> ASN1Encode<ASN1_OBJECT>(ASN1_OBJECT* object);
template <>
SizedAutoArray<unsigned char> ASN1Encode<ASN1_INTEGER>(ASN1_INTEGER* object);
template <>
SizedAutoArray<unsigned char> ASN1Encode<X509_ALGOR>(X509_ALGOR* object);

// A universal SET OF (31) of the elements' DER encodings, in DER order; ASN1Encode_Failed when an element
// cannot be encoded.
template <class T>
SizedAutoArray<unsigned char> ASN1EncodeSet(STACK_OF(PKCS7_RECIP_INFO) * set);
template <>
SizedAutoArray<unsigned char> ASN1EncodeSet<PKCS7_RECIP_INFO>(STACK_OF(PKCS7_RECIP_INFO) * set);

// Wraps what it receives as a [0] IMPLICIT OCTET STRING of indefinite length: A0 80, primitive chunks
// 04 L bytes of at most 1024 bytes each (every chunk but the last full), 00 00. No empty chunk is written,
// so an empty content is A0 80 00 00. Holds at most one chunk; can be started again after its end.
class ASN1IndefiniteStringEncoder : public DataReceiver {
public:
  static constexpr uint32_t kChunkSize = 1024;

  ASN1IndefiniteStringEncoder() noexcept = default;
  ASN1IndefiniteStringEncoder(const ASN1IndefiniteStringEncoder&) = delete;
  ASN1IndefiniteStringEncoder& operator=(const ASN1IndefiniteStringEncoder&) = delete;

  DataReceiver& operator()(DataReceiver& out) noexcept {
    out_ = &out;
    return *this;
  }

  // Starts the output and writes A0 80.
  void Start() override;
  void Receive(ConstData bytes) override;
  // The last chunk, 00 00, and the output's end.
  void ReceiveEnd() override;
  using DataReceiver::Receive;

  // Writes what is held as one chunk (nothing when nothing is held).
  void Flush();

private:
  // Room for the longest chunk header (04 82 H L) in front of the chunk, so that a chunk leaves in one
  // piece.
  static constexpr uint32_t kHeaderRoom = 4;

  DataReceiver* out_ = nullptr;
  unsigned char store_[kHeaderRoom + kChunkSize] = {};
  uint32_t held_ = 0;
};

// Encrypts what it receives for the recipients into the streamed layout above. Bind, Start (the random
// content key and IV are made and the header is written), any number of Receive, one ReceiveEnd (the last
// block with its padding, and the closing bytes). The output sees one Start and one ReceiveEnd.
//
// Failures of the crypto library raise their OpenSSLError subclasses; a failure of the output reaches the
// caller as the output raised it, with the output partly written. Nothing is retried.
class PKCS7Encryptor : public DataReceiver {
public:
  PKCS7Encryptor() noexcept = default;
  PKCS7Encryptor(const PKCS7Encryptor&) = delete;
  PKCS7Encryptor& operator=(const PKCS7Encryptor&) = delete;
  ~PKCS7Encryptor() override;

  // Nothing is written yet; the stack and the cipher must outlive the encryption.
  DataReceiver& operator()(DataReceiver& out, STACK_OF(X509) * recipients, const EVP_CIPHER* cipher) noexcept;

  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

private:
  // The chain's sink. The library's BIO turns an exception of its writer into a bare failure, so the
  // exception is kept here and raised again once the library call returns.
  class CapturingWriter : public DataWriter {
  public:
    explicit CapturingWriter(DataReceiver& inner) noexcept : inner_(inner) {}
    CapturingWriter& operator<<(ConstData bytes) override;

    std::exception_ptr failure;

  private:
    DataReceiver& inner_;
  };

  // Between the encoder and the output: the chunks of one Receive leave together, in pieces of up to
  // 64 KiB, rather than one output call (for a file, one write) per 1024 bytes. Nothing stays gathered
  // between calls.
  class GatheringAppender : public DataReceiver {
  public:
    static constexpr uint32_t kSize = 64 * 1024;

    void Bind(DataReceiver& out);
    void Start() override {}
    void Receive(ConstData bytes) override;
    void ReceiveEnd() override {}
    using DataReceiver::Receive;
    void Flush();

  private:
    DataReceiver* out_ = nullptr;
    std::unique_ptr<unsigned char[]> store_;
    uint32_t held_ = 0;
  };

  void RaiseCaptured();

  STACK_OF(X509) * recipients_ = nullptr;
  const EVP_CIPHER* cipher_ = nullptr;
  AutoPKCS7 p7_;
  DataReceiver* out_ = nullptr;
  GatheringAppender appender_;
  ASN1IndefiniteStringEncoder encoder_;
  CapturingWriter sink_{encoder_};
  // Last: it writes into the members above and goes first.
  AutoBIODeque chain_;
};
