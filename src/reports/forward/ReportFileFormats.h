#pragma once

// The wrappers in which reports travel between clients, relays and the root server. Each file opens with an
// 8-byte signature that tells how the rest is wrapped:
//   "##SN001" 00, a CRC-32 of the content (big-endian; zero when written to a stream), the content as it is;
//   "##SE001" 00, a streamed PKCS#7 enveloped-data message whose content is the document
//     (reports/forward/PKCS7Encryptor.h);
//   "##SC001" 00, the compressed file of sitefiles/CompressedFile.h.
// Writers and readers stream: no content is held whole, whatever its size.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

#include "core/Bytes.h"
#include "core/Checksum.h"
#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "crypto/EncryptionCredentials.h"
#include "crypto/X509Stack.h"
#include "platform/FileWriter.h"
#include "reports/forward/PKCS7Encryptor.h"
#include "trust/PKCS7Decryptor.h"

// A writer was started before it was bound.
class ReportFileWriterUnbound : public DebuggableException {};

// "##SN001" and a zero byte.
ConstData UncompressedFileSignature() noexcept;
// "##SE001" and a zero byte.
ConstData EncryptedFileSignature() noexcept;

// Writes "##SN001" files: the signature, the CRC field, the content unchanged. Bound to an open file, the
// CRC-32/BZIP2 of the content is patched into the field at the end; bound to a stream, where nothing can be
// patched, the field stays 00 00 00 00. Each Start begins a new file (the CRC starts again).
class UncompressedFileWriter : public DataReceiver {
public:
  UncompressedFileWriter() noexcept = default;
  UncompressedFileWriter(const UncompressedFileWriter&) = delete;
  UncompressedFileWriter& operator=(const UncompressedFileWriter&) = delete;

  // Into the open file from `start` on; its sink flushes the file to disk at the end.
  DataReceiver& operator()(const FileWritingPath& path, unsigned long long start);
  DataReceiver& operator()(DataReceiver& out);

  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

private:
  DataReceiver* out_ = nullptr;
  const FileWritingPath* path_ = nullptr;
  unsigned long long start_ = 0;
  FileDataSink sink_;
  ChecksumReceiver checksum_;
};

// Writes "##SE001" files encrypted for one certificate: the signature, then the envelope. The output sees one
// Start and one ReceiveEnd. Errors of the output and of the library reach the caller with the output partly
// written; the caller discards it.
class EncryptedFileWriter : public DataReceiver {
public:
  EncryptedFileWriter() noexcept = default;
  EncryptedFileWriter(const EncryptedFileWriter&) = delete;
  EncryptedFileWriter& operator=(const EncryptedFileWriter&) = delete;

  // Keeps a copy of the certificate; the cipher is the library's (AES-256-CBC for the reports).
  DataReceiver& operator()(DataReceiver& out, X509* recipient, const EVP_CIPHER* cipher);

  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

private:
  AutoX509Stack recipients_;
  PKCS7Encryptor encryptor_;
  DataAppender appender_;
  DataReceiver* out_ = nullptr;
};

// Reads "##SE001" files: the decrypted content, pulled.
class EncryptedFileReader {
public:
  EncryptedFileReader() = default;
  EncryptedFileReader(const EncryptedFileReader&) = delete;
  EncryptedFileReader& operator=(const EncryptedFileReader&) = delete;

  // Reads exactly 8 bytes (NoMoreData when the source is shorter) and FormatError unless they are the
  // signature; then the envelope's header, with the decryptor's failures (NoMatchingRecipient when no
  // credential is a recipient). The reader returned gives the content; it is only known sound once it
  // answers Finished() (PKCS7Decryptor).
  DataReader& operator()(const std::vector<EncryptionCredentials>& keys, DataReader& source);

private:
  PKCS7Decryptor decryptor_;
};
