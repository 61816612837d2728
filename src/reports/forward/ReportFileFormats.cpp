/*
 * Puts a report's content behind its 8-byte signature as it is pushed, and for the encrypted form
 * opens it again as it is pulled. Binding a writer sets where its bytes go and must come before
 * Start; Start emits the signature, Receive handles each block as it comes and ReceiveEnd closes
 * the output. The plain writer keeps a running checksum beside the content, while the encrypting
 * one sends content through its encryptor and an appender into the same output.
 */
#include "reports/forward/ReportFileFormats.h"

#include "core/ByteOrder.h"
#include "formats/FormatError.h"

namespace {
constexpr unsigned char kUncompressedSignature[8] = {'#', '#', 'S', 'N', '0', '0', '1', 0};
constexpr unsigned char kEncryptedSignature[8] = {'#', '#', 'S', 'E', '0', '0', '1', 0};
constexpr unsigned char kZeroCRC[4] = {0, 0, 0, 0};
// The field follows the 8 signature bytes: a file begun at offset 100 has its CRC at 108 to 111
// and its content from 112.
constexpr unsigned long long kCRCOffset = 8;
} // namespace

ConstData UncompressedFileSignature() noexcept {
  return ConstData(kUncompressedSignature, 8u);
}

ConstData EncryptedFileSignature() noexcept {
  return ConstData(kEncryptedSignature, 8u);
}

// ---- UncompressedFileWriter -------------------------------------------------

DataReceiver& UncompressedFileWriter::operator()(const FileWritingPath& path, unsigned long long start) {
  // Only the address is kept, so the path must stay valid until ReceiveEnd has patched the field.
  path_ = &path;
  start_ = start;
  out_ = &sink_(path, start);
  return *this;
}

DataReceiver& UncompressedFileWriter::operator()(DataReceiver& out) {
  // A null path makes ReceiveEnd skip the patch, even if a file was bound before.
  path_ = nullptr;
  start_ = 0;
  out_ = &out;
  return *this;
}

void UncompressedFileWriter::Start() {
  if (out_ == nullptr)
    throw ReportFileWriterUnbound();
  checksum_.Start();
  out_->Start();
  out_->Receive(UncompressedFileSignature());
  out_->Receive(ConstData(kZeroCRC, 4u));
}

void UncompressedFileWriter::Receive(ConstData bytes) {
  checksum_.Receive(bytes);
  out_->Receive(bytes);
}

void UncompressedFileWriter::ReceiveEnd() {
  if (path_ != nullptr) {
    // Before the sink's end, which flushes the file to disk.
    unsigned char field[4];
    Data(field, 4u) << BigEndian<4u, const uint32_t>(checksum_.Checksum());
    FileWriter patch(*path_, start_ + kCRCOffset);
    patch << ConstData(field, 4u);
  }
  out_->ReceiveEnd();
}

// ---- EncryptedFileWriter ----------------------------------------------------

DataReceiver& EncryptedFileWriter::operator()(DataReceiver& out, X509* recipient, const EVP_CIPHER* cipher) {
  AutoX509Stack recipients = CreateX509Stack();
  PushX509(recipients, recipient);
  recipients_ = std::move(recipients);
  out_ = &out;
  appender_(out);
  encryptor_(appender_, recipients_.Get(), cipher);
  return *this;
}

void EncryptedFileWriter::Start() {
  if (out_ == nullptr)
    throw ReportFileWriterUnbound();
  out_->Start();
  out_->Receive(EncryptedFileSignature());
  // Through the appender: the output is started and ended here only.
  encryptor_.Start();
}

void EncryptedFileWriter::Receive(ConstData bytes) {
  encryptor_.Receive(bytes);
}

void EncryptedFileWriter::ReceiveEnd() {
  // Must come first: a block cipher's last padded block can be written only once the content is
  // complete, and the output has to be open for it.
  encryptor_.ReceiveEnd();
  out_->ReceiveEnd();
}

// ---- EncryptedFileReader ----------------------------------------------------

DataReader& EncryptedFileReader::operator()(const std::vector<EncryptionCredentials>& keys,
                                            DataReader& source) {
  unsigned char signature[8];
  source >> Data(signature, 8u);
  if (!(ConstData(signature, 8u) == EncryptedFileSignature()))
    throw FormatError();
  return decryptor_(keys, source);
}
