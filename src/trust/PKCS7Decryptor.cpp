/*
 * Streams the plaintext out of an enveloped message in two phases. Binding with operator() parses
 * the header from the source, picks a credential and builds a BIO chain that pulls from content_,
 * which pulls from decoder_, which pulls from the source. Reading then goes through ReadChain,
 * which at the end of the cipher text checks the padding and consumes the closing pairs. Finished
 * may have to read a byte ahead to know its answer, and keeps that byte for the next read. The
 * first failure is stored and raised again until the next binding.
 */
#include "trust/PKCS7Decryptor.h"

#include <climits>

#include "core/StreamReaders.h"
#include "crypto/ASN1Decoding.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/PKCS7.h"
#include "crypto/X509Stack.h"
#include "formats/FormatError.h"

namespace {

constexpr std::optional<uint32_t> kMost = PKCS7Decryptor::kMostHeaderElement;

void Expect(DataReader& source, unsigned char expected) {
  unsigned char b = 0;
  source >> Data(&b, 1);
  if (b != expected)
    throw FormatError();
}

void ExpectAll(DataReader& source, std::initializer_list<unsigned char> bytes) {
  for (unsigned char b : bytes)
    Expect(source, b);
}

// Positions 1 to 9 of the message: everything before the encrypted content.
AutoPKCS7 ReadHeader(DataReader& source) {
  // Tag 30 is a SEQUENCE, A0 the explicit context tag 0, and 80 the length byte for an indefinite
  // length. This function opens four such structures, and ReadChain reads their ends.
  ExpectAll(source, {0x30, 0x80});
  AutoPKCS7 p7 = CreatePKCS7();
  ASN1Decode<ASN1_OBJECT>(source, p7.Get()->type, kMost);
  if (CryptoLib::OBJ_obj2nid(p7.Get()->type) != NID_pkcs7_enveloped)
    throw FormatError();
  ExpectAll(source, {0xA0, 0x80, 0x30, 0x80});
  PKCS7_ENVELOPE* envelope = CryptoLib::PKCS7_ENVELOPE_new();
  if (envelope == nullptr)
    throw PKCS7ContentNewFailed();
  // Freed with the structure from here on: its type says what the union holds.
  p7.Get()->d.enveloped = envelope;
  ASN1Decode<ASN1_STRING>(source, envelope->version, kMost);
  ASN1DecodeSet<PKCS7_RECIP_INFO>(source, envelope->recipientinfo, kMost);
  ExpectAll(source, {0x30, 0x80});
  ASN1Decode<ASN1_OBJECT>(source, envelope->enc_data->content_type, kMost);
  ASN1Decode<X509_ALGOR>(source, envelope->enc_data->algorithm, kMost);
  return p7;
}

// OPENSSL_sk_num gives -1 for a null stack, so the loops over recipients then do not run.
int RecipientCount(PKCS7* p7) {
  return CryptoLib::OPENSSL_sk_num(reinterpret_cast<const OPENSSL_STACK*>(p7->d.enveloped->recipientinfo));
}

PKCS7_RECIP_INFO* RecipientAt(PKCS7* p7, int index) {
  return static_cast<PKCS7_RECIP_INFO*>(CryptoLib::OPENSSL_sk_value(
      reinterpret_cast<const OPENSSL_STACK*>(p7->d.enveloped->recipientinfo), index));
}

// A serial number is unique only within one issuer, so both have to agree.
bool Matches(PKCS7_RECIP_INFO* recipient, X509* certificate) {
  if (recipient == nullptr || certificate == nullptr || recipient->issuer_and_serial == nullptr ||
      recipient->issuer_and_serial->issuer == nullptr || recipient->issuer_and_serial->serial == nullptr)
    return false;
  X509_NAME* issuer = CryptoLib::X509_get_issuer_name(certificate);
  const ASN1_INTEGER* serial = CryptoLib::X509_get_serialNumber(certificate);
  return issuer != nullptr && serial != nullptr &&
         CryptoLib::X509_NAME_cmp(recipient->issuer_and_serial->issuer, issuer) == 0 &&
         CryptoLib::ASN1_STRING_cmp(recipient->issuer_and_serial->serial, serial) == 0;
}

// The message's order of recipients comes before the order of the credentials.
const EncryptionCredentials* ChooseRecipient(PKCS7* p7,
                                             const std::vector<EncryptionCredentials>& credentials) {
  const int count = RecipientCount(p7);
  for (int i = 0; i < count; ++i) {
    PKCS7_RECIP_INFO* recipient = RecipientAt(p7, i);
    for (const EncryptionCredentials& candidate : credentials)
      if (Matches(recipient, candidate.certificate.Get()))
        return &candidate;
  }
  return nullptr;
}

} // namespace

// The exception still goes on to the caller; the copy in failure is what ReadChain raises once
// BIO_read has returned.
DataReader& PKCS7Decryptor::ContentReader::operator>>(Buffer& buffer) {
  try {
    inner_ >> buffer;
  } catch (...) {
    failure = std::current_exception();
    throw;
  }
  return *this;
}

PKCS7Decryptor::~PKCS7Decryptor() {
  // The chain reads from the decoder: it goes first.
  chain_ = AutoBIO();
}

PKCS7Decryptor& PKCS7Decryptor::operator()(const std::vector<EncryptionCredentials>& credentials,
                                           DataReader& source) {
  // The old chain reads through content_ and decoder_, so it goes before they are used anew.
  // Clearing both failures lets a decryptor that failed be bound again.
  chain_ = AutoBIO();
  content_.failure = nullptr;
  failure_ = nullptr;
  lookaheadHeld_ = false;
  ended_ = false;
  source_ = &source;
  try {
    AutoPKCS7 header = ReadHeader(source);
    const EncryptionCredentials* chosen = ChooseRecipient(header.Get(), credentials);
    if (chosen == nullptr)
      throw NoMatchingRecipient();
    // With a key that is not the certificate's, the library decrypts with a random content key instead (its
    // defence against padding oracles), which would surface only at the last block, if at all.
    if (chosen->privateKey.Get() == nullptr ||
        CryptoLib::X509_check_private_key(chosen->certificate.Get(), chosen->privateKey.Get()) != 1)
      throw PKCS7DataDecodeFailed();
    // Bound after the recipient is chosen, which leaves the source right behind the header if none
    // matches, and before the chain is built over content_, which reads from it.
    decoder_(source);
    chain_ = PKCS7DataDecode(header.Get(), chosen->privateKey.Get(), content_, chosen->certificate.Get());
  } catch (...) {
    failure_ = std::current_exception();
    throw;
  }
  return *this;
}

uint32_t PKCS7Decryptor::ReadChain(unsigned char* into, uint32_t size) const {
  const int count =
      CryptoLib::BIO_read(chain_.Get(), into, static_cast<int>(size > INT_MAX ? INT_MAX : size));
  // Tested before the count, so a failure of the reader wins even over bytes that the same read
  // delivered.
  if (content_.failure)
    std::rethrow_exception(content_.failure);
  if (count > 0)
    return static_cast<uint32_t>(count);
  // The cipher filter answers a plain 0 also when the last block's padding fails: only its status tells.
  BIO* cipher = CryptoLib::BIO_find_type(chain_.Get(), BIO_TYPE_CIPHER);
  if (count < 0 || !decoder_.Finished() || cipher == nullptr ||
      CryptoLib::BIO_ctrl(cipher, BIO_C_GET_CIPHER_STATUS, 0L, nullptr) != 1)
    throw BIOReadFailed();
  // Of the five pairs that end the message, the decoder consumes the one closing the content
  // chunks; these four close the structures opened in ReadHeader.
  for (int pair = 0; pair < 4; ++pair) {
    unsigned char closing[2] = {1, 1};
    *source_ >> Data(closing, 2);
    if (closing[0] != 0 || closing[1] != 0)
      throw FormatError();
  }
  ended_ = true;
  return 0;
}

bool PKCS7Decryptor::Finished() const {
  if (failure_)
    std::rethrow_exception(failure_);
  if (ended_ || chain_.IsEmpty())
    return true;
  // A held byte, or bytes already decrypted in the chain, answer the question without reading from
  // the source.
  if (lookaheadHeld_ || CryptoLib::BIO_ctrl(chain_.Get(), BIO_CTRL_PENDING, 0L, nullptr) != 0)
    return false;
  try {
    if (ReadChain(&lookahead_, 1) == 0)
      return true;
  } catch (...) {
    failure_ = std::current_exception();
    throw;
  }
  lookaheadHeld_ = true;
  return false;
}

DataReader& PKCS7Decryptor::operator>>(Buffer& out) {
  if (failure_)
    std::rethrow_exception(failure_);
  if (ended_ || chain_.IsEmpty() || out.IsFull())
    return *this;
  if (lookaheadHeld_) {
    out.Put(lookahead_);
    lookaheadHeld_ = false;
  }
  try {
    // With room for 1 byte and one held, the buffer is full by now. A read of 0 bytes would return
    // 0, which ReadChain takes for the end of the cipher text.
    if (!out.IsFull())
      out.Advance(ReadChain(out.Next(), out.FreeLength()));
  } catch (...) {
    failure_ = std::current_exception();
    throw;
  }
  // At the end the closing pairs go at once, so that the source stands behind the message.
  Finished();
  return *this;
}

// Only the header is parsed and nothing is decrypted, so no key is needed. It is read before the
// certificates are counted, so a damaged header raises even when there are none to look for.
bool EncryptedTextHasAllRecipients(STACK_OF(X509) * certificates, ConstData message) {
  ConstDataReader reader(message);
  AutoPKCS7 header = ReadHeader(reader);
  const int count = RecipientCount(header.Get());
  const int wanted = X509StackCount(certificates);
  for (int c = 0; c < wanted; ++c) {
    X509* certificate = X509StackAt(certificates, c);
    bool found = false;
    for (int i = 0; i < count && !found; ++i)
      found = Matches(RecipientAt(header.Get(), i), certificate);
    if (!found)
      return false;
  }
  return true;
}
