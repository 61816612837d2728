#include "reports/forward/PKCS7Encryptor.h"

#include <openssl/obj_mac.h>

#include <vector>

#include "crypto/CryptoFunctions.h"
#include "crypto/DERSetOf.h"

namespace {

// The library's two-pass encoding: the length first, then exactly that many bytes.
template <class T, class Encoder>
SizedAutoArray<unsigned char> Encode(T* object, Encoder encode) {
  if (object == nullptr)
    throw ASN1Encode_Failed();
  const int length = encode(object, nullptr);
  if (length < 1)
    throw ASN1Encode_Failed();
  SizedAutoArray<unsigned char> bytes = CreateArray<unsigned char>(static_cast<uint32_t>(length));
  unsigned char* at = bytes.Start();
  if (encode(object, &at) < 1)
    throw ASN1Encode_Failed();
  return bytes;
}

ConstData View(const SizedAutoArray<unsigned char>& bytes) {
  return ConstData(bytes.Start(), bytes.Count());
}

const unsigned char kIndefinite[2] = {0xA0, 0x80};
const unsigned char kSequence[2] = {0x30, 0x80};
const unsigned char kEndOfContents[2] = {0x00, 0x00};

} // namespace

template <>
SizedAutoArray<unsigned char> ASN1Encode<ASN1_OBJECT>(ASN1_OBJECT* object) {
  return Encode(object,
                [](ASN1_OBJECT* o, unsigned char** out) { return CryptoLib::i2d_ASN1_OBJECT(o, out); });
}

template <>
SizedAutoArray<unsigned char> ASN1Encode<ASN1_INTEGER>(ASN1_INTEGER* object) {
  return Encode(object,
                [](ASN1_INTEGER* o, unsigned char** out) { return CryptoLib::i2d_ASN1_INTEGER(o, out); });
}

template <>
SizedAutoArray<unsigned char> ASN1Encode<X509_ALGOR>(X509_ALGOR* object) {
  return Encode(object, [](X509_ALGOR* o, unsigned char** out) { return CryptoLib::i2d_X509_ALGOR(o, out); });
}

template <>
SizedAutoArray<unsigned char> ASN1EncodeSet<PKCS7_RECIP_INFO>(STACK_OF(PKCS7_RECIP_INFO) * set) {
  if (set == nullptr)
    throw ASN1Encode_Failed();
  const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(set);
  const int count = CryptoLib::OPENSSL_sk_num(stack);
  std::vector<SizedAutoArray<unsigned char>> encoded;
  std::vector<ConstData> elements;
  encoded.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i) {
    auto* info = static_cast<PKCS7_RECIP_INFO*>(CryptoLib::OPENSSL_sk_value(stack, i));
    encoded.push_back(Encode(info, [](PKCS7_RECIP_INFO* o, unsigned char** out) {
      return CryptoLib::i2d_PKCS7_RECIP_INFO(o, out);
    }));
    elements.push_back(View(encoded.back()));
  }
  const uint32_t size = DERSetOf::WrittenSize(elements);
  SizedAutoArray<unsigned char> bytes = CreateArray<unsigned char>(size);
  Buffer buffer(Data(bytes.Start(), size));
  DERSetOf::Write(buffer, std::move(elements), DERSetOf::kUniversalSet);
  return bytes;
}

// ---- ASN1IndefiniteStringEncoder --------------------------------------------

void ASN1IndefiniteStringEncoder::Start() {
  held_ = 0;
  out_->Start();
  out_->Receive(ConstData(kIndefinite, 2u));
}

void ASN1IndefiniteStringEncoder::Receive(ConstData bytes) {
  ConstBuffer in(bytes);
  while (!in.IsEmpty()) {
    const uint32_t n = in.RemainingLength() < kChunkSize - held_ ? in.RemainingLength() : kChunkSize - held_;
    Data(store_ + kHeaderRoom + held_, n) << in.Remaining();
    in.Advance(n);
    held_ += n;
    if (held_ == kChunkSize)
      Flush();
  }
}

void ASN1IndefiniteStringEncoder::Flush() {
  if (held_ == 0)
    return;
  // The shortest DER length, right in front of the bytes; a chunk holds at most 1024.
  unsigned char* header = store_ + kHeaderRoom;
  if (held_ > 0xFF) {
    *--header = static_cast<unsigned char>(held_);
    *--header = static_cast<unsigned char>(held_ >> 8);
    *--header = 0x82;
  } else if (held_ > 0x7F) {
    *--header = static_cast<unsigned char>(held_);
    *--header = 0x81;
  } else {
    *--header = static_cast<unsigned char>(held_);
  }
  *--header = 0x04;
  const ConstData chunk(header, store_ + kHeaderRoom + held_);
  // Emptied first: a failing output does not get the same chunk again.
  held_ = 0;
  out_->Receive(chunk);
}

void ASN1IndefiniteStringEncoder::ReceiveEnd() {
  Flush();
  out_->Receive(ConstData(kEndOfContents, 2u));
  out_->ReceiveEnd();
}

// ---- PKCS7Encryptor ---------------------------------------------------------

PKCS7Encryptor::CapturingWriter& PKCS7Encryptor::CapturingWriter::operator<<(ConstData bytes) {
  try {
    inner_.Receive(bytes);
  } catch (...) {
    if (!failure)
      failure = std::current_exception();
    throw;
  }
  return *this;
}

void PKCS7Encryptor::GatheringAppender::Bind(DataReceiver& out) {
  out_ = &out;
  held_ = 0;
  if (!store_)
    store_ = std::make_unique<unsigned char[]>(kSize);
}

void PKCS7Encryptor::GatheringAppender::Receive(ConstData bytes) {
  if (held_ + bytes.Length() > kSize)
    Flush();
  if (bytes.Length() >= kSize) {
    out_->Receive(bytes);
    return;
  }
  Data(store_.get() + held_, bytes.Length()) << bytes;
  held_ += bytes.Length();
}

void PKCS7Encryptor::GatheringAppender::Flush() {
  if (held_ == 0)
    return;
  const ConstData gathered(store_.get(), held_);
  // Emptied first: a failing output does not get the same bytes again.
  held_ = 0;
  out_->Receive(gathered);
}

PKCS7Encryptor::~PKCS7Encryptor() {
  // The chain writes into the encoder: it goes first.
  chain_ = AutoBIODeque();
}

DataReceiver& PKCS7Encryptor::operator()(DataReceiver& out, STACK_OF(X509) * recipients,
                                         const EVP_CIPHER* cipher) noexcept {
  out_ = &out;
  recipients_ = recipients;
  cipher_ = cipher;
  return *this;
}

void PKCS7Encryptor::RaiseCaptured() {
  if (sink_.failure) {
    std::exception_ptr failure = sink_.failure;
    sink_.failure = nullptr;
    std::rethrow_exception(failure);
  }
}

void PKCS7Encryptor::Start() {
  chain_ = AutoBIODeque();
  sink_.failure = nullptr;
  p7_ = CreatePKCS7();
  SetType(p7_.Get(), NID_pkcs7_enveloped);
  SetCipher(p7_.Get(), cipher_);
  AddRecipients(p7_.Get(), recipients_);
  appender_.Bind(*out_);
  encoder_(appender_);
  // Makes the content key and IV, and the recipient infos with the key encrypted for each.
  chain_ = PKCS7DataInit(p7_.Get(), sink_);

  PKCS7* p7 = p7_.Get();
  PKCS7_ENVELOPE* envelope = GetEnveloped(p7);
  out_->Start();
  out_->Receive(ConstData(kSequence, 2u));
  out_->Receive(View(ASN1Encode(p7->type)));
  out_->Receive(ConstData(kIndefinite, 2u));
  out_->Receive(ConstData(kSequence, 2u));
  out_->Receive(View(ASN1Encode(envelope->version)));
  out_->Receive(View(ASN1EncodeSet<PKCS7_RECIP_INFO>(envelope->recipientinfo)));
  out_->Receive(ConstData(kSequence, 2u));
  out_->Receive(View(ASN1Encode(envelope->enc_data->content_type)));
  out_->Receive(View(ASN1Encode(envelope->enc_data->algorithm)));
  encoder_.Start();
}

void PKCS7Encryptor::Receive(ConstData bytes) {
  if (chain_.IsEmpty())
    throw BIOWriteFailed();
  try {
    chain_.Get() << bytes;
  } catch (...) {
    RaiseCaptured();
    throw;
  }
  appender_.Flush();
}

void PKCS7Encryptor::ReceiveEnd() {
  if (chain_.IsEmpty())
    throw FlushBIOFailed();
  try {
    // The last block with its padding.
    FlushBIO(chain_.Get());
  } catch (...) {
    RaiseCaptured();
    throw;
  }
  encoder_.ReceiveEnd();
  appender_.Flush();
  for (int pair = 0; pair < 4; ++pair)
    out_->Receive(ConstData(kEndOfContents, 2u));
  out_->ReceiveEnd();
}
