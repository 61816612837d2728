#pragma once

// Decryption of a PKCS#7 enveloped-data message while it streams in, the reading side of the encrypted
// reports: the header is read element by element from another reader, the recipient is chosen among the
// credentials held, and the content comes out decrypted as the encrypted chunks are pulled. The message is
// BER with indefinite lengths for the outer structures (30 80, A0 80, 30 80, ..., 30 80, A0 80 chunks, then
// five 00 00 pairs), as the streaming encryptors write it, so neither side needs the content's length.
//
// The cipher has no integrity check of its own: what comes out is only known sound once Finished() answers
// true, after the last block's padding checked out and the closing pairs were read. A consumer acts on the
// content only then.

#include <openssl/x509.h>

#include <cstdint>
#include <exception>
#include <vector>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "crypto/BIO.h"
#include "crypto/EncryptionCredentials.h"
#include "trust/ASN1IndefiniteStringDecoder.h"

class NoMatchingRecipient : public DebuggableException {};

class PKCS7Decryptor : public DataReader {
public:
  // Encrypted reports come from clients: no definite header element may be longer than this.
  static constexpr uint32_t kMostHeaderElement = 64 * 1024;

  PKCS7Decryptor() = default;
  PKCS7Decryptor(const PKCS7Decryptor&) = delete;
  PKCS7Decryptor& operator=(const PKCS7Decryptor&) = delete;
  ~PKCS7Decryptor() override;

  // Reads the header and sets up decryption with the first recipient info, in the message's order, whose
  // issuer and serial number are those of a credential's certificate (the first such credential). Returns
  // with the source at the first content chunk. FormatError for a byte of the fixed layout or a content type
  // other than enveloped data, ASN1Decode_Failed for a definite element that is refused or too long, the
  // source's NoMoreData, NoMatchingRecipient (the source then right after the header), and
  // PKCS7DataDecodeFailed when the chosen credential's key is not its certificate's or the library cannot set
  // up decryption. After a failure every later read or Finished() raises it again.
  PKCS7Decryptor& operator()(const std::vector<EncryptionCredentials>& credentials, DataReader& source);

  void Reset() override {}
  // True once the last plaintext byte was handed out, the last block's padding checked out and the four
  // closing pairs were read (the source then stands right behind the message). BIOReadFailed when the cipher
  // text ends without sound padding; FormatError, NoMoreData or ASN1Decode_Failed for damaged or missing
  // content or closing pairs. An unbound decryptor is finished.
  bool Finished() const override;
  // Gives at least one plaintext byte unless finished; fails as Finished does.
  DataReader& operator>>(Buffer& out) override;
  using DataReader::operator>>;

private:
  // The chain's source: the content decoder, whose failures the library's BIO would turn into a bare -1, is
  // read through this so that they come out as they were.
  class ContentReader : public DataReader {
  public:
    explicit ContentReader(DataReader& inner) noexcept : inner_(inner) {}
    void Reset() override {}
    bool Finished() const override { return inner_.Finished(); }
    DataReader& operator>>(Buffer& buffer) override;
    using DataReader::operator>>;

    std::exception_ptr failure;

  private:
    DataReader& inner_;
  };

  // One read from the chain: the count (at least 1), or 0 at the end of a sound cipher text, after the
  // closing pairs were read.
  uint32_t ReadChain(unsigned char* into, uint32_t size) const;

  DataReader* source_ = nullptr;
  ASN1IndefiniteStringDecoder decoder_;
  mutable ContentReader content_{decoder_};
  AutoBIODeque chain_;
  mutable unsigned char lookahead_ = 0;
  mutable bool lookaheadHeld_ = false;
  mutable bool ended_ = false;
  // The first failure of binding or reading, raised again by every later call: nothing after it is sound.
  mutable std::exception_ptr failure_;
};

// Whether every certificate of the stack is among the recipients of the message held whole (true for an
// empty or null stack). A header that does not read raises its exception.
bool EncryptedTextHasAllRecipients(STACK_OF(X509) * certificates, ConstData message);
