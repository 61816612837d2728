/*
 * Wires a streaming signed message to its consumers. When the body starts, the multipart splitter
 * feeds a signature splitter, which sends the first part to the content reader and the digests,
 * and later parts to SignatureMaker. That one picks the transfer decoder, and PKCS7SignatureMaker
 * collects the decoded bytes and adds the parsed signature to the set. Verification waits for the
 * end, when digests and signatures are complete.
 */
#include "trust/SignedMessageMaker.h"

#include <algorithm>

#include "core/Text.h"
#include "crypto/BIO.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/PKCS7.h"

// The swap gives the memory back; clear() would keep the capacity, which HeldBytes reports.
void PKCS7SignatureMaker::Release() noexcept {
  std::vector<unsigned char>().swap(der_);
}

void PKCS7SignatureMaker::Start() {
  Release();
  tooLarge_ = false;
}

void PKCS7SignatureMaker::Receive(ConstData bytes) {
  if (tooLarge_)
    return;
  // The subtraction cannot wrap, as der_ never exceeds the limit. With 1,048,000 bytes held, 576
  // more fit and 577 do not.
  if (bytes.Length() > kMaximumSignatureBytes - der_.size()) {
    tooLarge_ = true;
    Release();
    return;
  }
  // Example: with a capacity of 700,000 and 700,001 bytes needed, doubling gives 1,400,000, which
  // is cut to 1,048,576.
  const size_t needed = der_.size() + bytes.Length();
  // Grown by hand so that the capacity, too, stays within the limit.
  if (needed > der_.capacity())
    der_.reserve(std::min<size_t>(kMaximumSignatureBytes, std::max(needed, 2 * der_.capacity())));
  der_.insert(der_.end(), bytes.begin(), bytes.end());
}

void PKCS7SignatureMaker::ReceiveEnd() {
  if (tooLarge_ || der_.empty() || signatures_ == nullptr) {
    Release();
    return;
  }
  AutoPKCS7 signature;
  try {
    const AutoBIO bio = NewBIO(ConstData(der_.data(), static_cast<uint32_t>(der_.size())));
    signature = ReadPKCS7(bio.Get());
  } catch (const ReadPKCS7Failed&) {
    // Unreadable: no signer, no error; the message then fails ThrowAuthorizationError. The parser's reasons
    // must not reach the text of a later, unrelated failure.
    CryptoLib::ERR_clear_error();
  }
  Release();
  // The set keeps only a detached signedData and drops anything else.
  if (signature.Get() != nullptr)
    signatures_->Add(std::move(signature));
}

void SignatureMaker::Start(unsigned long long) {
  // Reset for each part, so that one without these fields does not inherit the previous part's; as
  // text/plain it is skipped.
  contentType_.Reset(MIMEType::textPlain);
  encoding_.Reset();
}

DataReceiver& SignatureMaker::StartField(unsigned long long, ConstData name) {
  if (name == ConstData("content-type"))
    return fieldMaker_(contentType_);
  if (name == ConstData("content-transfer-encoding"))
    return encodingFiller_(encoding_, copy_);
  return DataReceiver::Ignore();
}

LineReceiver& SignatureMaker::StartBody(unsigned long long) {
  if (contentType_.type != MIMEType::applicationPKCS7Signature || signatures_ == nullptr)
    return LineReceiver::Ignore();
  return decoder_(encoding_.Written(), signature_(*signatures_));
}

void SignedMessageMaker::Start(unsigned long long) {
  if (signatures_ != nullptr)
    signatures_->Clear();
  // Without digests ReceiveEnd verifies nothing, which covers a message whose body never starts.
  hashes_.reset();
  contentType_.Reset(MIMEType::textPlain);
}

DataReceiver& SignedMessageMaker::StartField(unsigned long long, ConstData name) {
  if (name == ConstData("content-type"))
    return fieldMaker_(contentType_);
  return DataReceiver::Ignore();
}

LineReceiver& SignedMessageMaker::StartBody(unsigned long long) {
  if (contentType_.type != MIMEType::multipartSigned || signatures_ == nullptr)
    throw NotASignedMessage();
  hashes_ = std::make_unique<HashSet>();
  // A signer whose digest is not among those micalg names finds no receiver later and is left out.
  DataReceiver& digests = (*hashes_)(contentType_.micalg);
  signatureMaker_(*signatures_);
  signatureParts_(signatureMaker_);
  splitter_(*content_, digests, signatureParts_);
  return multipart_(splitter_, EncodingCast<UStringRef<UTF8>>(contentType_.boundary.Written()));
}

void SignedMessageMaker::ReceiveEnd(unsigned long long) {
  if (signatures_ != nullptr && hashes_ != nullptr)
    signatures_->VerifySigners(*hashes_);
}
