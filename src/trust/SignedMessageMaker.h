#pragma once

// Reading a multipart/signed message (mastheads, site file lists) as it streams: the first part goes as
// lines to the caller's content reader while its digests are computed, each signature part is decoded into
// PKCS#7 signatures of the caller's set, and at the end of the message the signers are verified against the
// digests. The caller then authorises them (SignatureSet::AuthorizeSigners) and calls
// ThrowAuthorizationError.
//
// The content reaches the caller BEFORE any signer is verified: a reader must keep what it reads aside, and
// act on it only once ThrowAuthorizationError has returned.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "crypto/Digest.h"
#include "formats/ContentType.h"
#include "formats/MessageMaker.h"
#include "formats/Multipart.h"
#include "formats/StructuredField.h"
#include "formats/TransferDecoding.h"
#include "trust/PKCS7SignatureSet.h"

// The DER bytes of one signature: at its end, a detached signedData is added to the set; anything that does
// not parse as one is dropped without error. Signature parts come from the parent, so the bytes are
// collected up to 1 MiB only: a larger part is dropped as it streams and adds no signer.
class PKCS7SignatureMaker : public DataReceiver {
public:
  static constexpr uint32_t kMaximumSignatureBytes = 1024 * 1024;

  PKCS7SignatureMaker() = default;
  PKCS7SignatureMaker(const PKCS7SignatureMaker&) = delete;
  PKCS7SignatureMaker& operator=(const PKCS7SignatureMaker&) = delete;

  DataReceiver& operator()(PKCS7SignatureSet& signatures) {
    signatures_ = &signatures;
    return *this;
  }

  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

  // What the current signature holds so far (0 once it grew too large).
  size_t HeldBytes() const noexcept { return der_.capacity(); }

private:
  void Release() noexcept;

  PKCS7SignatureSet* signatures_ = nullptr;
  std::vector<unsigned char> der_;
  bool tooLarge_ = false;
};

// One signature part (from a MessageMaker): an application/pkcs7-signature body (or its alias
// x-pkcs7-signature) goes through the decoder its Content-Transfer-Encoding names, spelled exactly as the
// decoders know it ("base64", not "Base64"), into a PKCS7SignatureMaker. A part of any other type is skipped.
class SignatureMaker : public MessageReceiver {
public:
  static constexpr uint32_t kEncodingNameCapacity = 32;

  SignatureMaker() = default;
  SignatureMaker(const SignatureMaker&) = delete;
  SignatureMaker& operator=(const SignatureMaker&) = delete;

  MessageReceiver& operator()(PKCS7SignatureSet& signatures) {
    signatures_ = &signatures;
    return *this;
  }

  void Start(unsigned long long position) override;
  DataReceiver& StartField(unsigned long long position, ConstData name) override;
  void EndField(unsigned long long) override {}
  LineReceiver& StartBody(unsigned long long position) override;
  void ReceiveEnd(unsigned long long) override {}

  const PKCS7SignatureMaker& Signature() const noexcept { return signature_; }

private:
  PKCS7SignatureSet* signatures_ = nullptr;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker fieldMaker_;
  BufferOfSize<kEncodingNameCapacity> encoding_;
  DataFilter copy_;
  BufferFiller encodingFiller_;
  PKCS7SignatureMaker signature_;
  TransferDecodingDataMaker decoder_;
};

// The MessageReceiver of a whole multipart/signed message; anything else throws NotASignedMessage at its
// body, before a body line is read. Only the "content-type" field is read: its boundary splits the body, its
// micalg names the digests computed over the first part. Every later part is read as a signature part.
class SignedMessageMaker : public MessageReceiver {
public:
  SignedMessageMaker() = default;
  SignedMessageMaker(const SignedMessageMaker&) = delete;
  SignedMessageMaker& operator=(const SignedMessageMaker&) = delete;

  MessageReceiver& operator()(LineReceiver& content, SignatureSet& signatures) {
    content_ = &content;
    signatures_ = &signatures;
    return *this;
  }

  // Clears the set.
  void Start(unsigned long long position) override;
  DataReceiver& StartField(unsigned long long position, ConstData name) override;
  void EndField(unsigned long long) override {}
  LineReceiver& StartBody(unsigned long long position) override;
  // Verifies the collected signers against the digests; failures are kept in the set, never thrown.
  void ReceiveEnd(unsigned long long position) override;

  // The digests of the current message's first part; null before its body.
  const HashSet* Digests() const noexcept { return hashes_.get(); }
  const SignatureMaker& Signatures() const noexcept { return signatureMaker_; }

private:
  SignatureSet* signatures_ = nullptr;
  LineReceiver* content_ = &LineReceiver::Ignore();
  ContentTypeReceiver contentType_;
  StructuredFieldMaker fieldMaker_;
  // A fresh set per message: a HashSet takes its algorithms once.
  std::unique_ptr<HashSet> hashes_;
  SignatureMaker signatureMaker_;
  MessageMaker signatureParts_;
  SignatureSplitter splitter_;
  MultipartSplitter multipart_;
};
