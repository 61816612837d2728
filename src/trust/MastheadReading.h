#pragma once

// Taking a masthead file apart: the outer multipart/signed message, its signed content (the masthead
// header, possibly wrapped in further multipart/signed layers whose signatures are dropped unread), and the
// multipart/related part list whose parts are located as byte ranges of the file. ReadMasthead runs the
// whole chain, verifies the outer signatures and authorises the signers under the caller's policy.
// Mastheads come from the parent: signed layers nest 8 deep at most, in the content and inside a part.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Numerals.h"
#include "core/Streams.h"
#include "core/UString.h"
#include "formats/ContentType.h"
#include "formats/MessageMaker.h"
#include "formats/Multipart.h"
#include "formats/StructuredField.h"
#include "platform/FileLocation.h"
#include "trust/MastheadHeaderSet.h"
#include "trust/PKCS7SignatureSet.h"

// The signed content is no masthead (wrong or missing type), or signed layers nest too deep.
class NotAMasthead : public DebuggableException {};
// A part lies beyond 32-bit offsets, or a part to be read whole is too large: RequiredValueWouldOverflow.

// Byte ranges [first, last) of the masthead file; first == last is absent. A part ends where its last line
// ends: the line break before the next delimiter belongs to the delimiter.
struct MastheadPart {
  uint32_t first = 0;
  uint32_t last = 0;
  bool Present() const noexcept { return first != last; }
  uint32_t Length() const noexcept { return last - first; }
  friend bool operator==(const MastheadPart&, const MastheadPart&) = default;
};

struct MastheadPartSet {
  MastheadPart icon;
  MastheadPart description;
  MastheadPart operatorList;
  MastheadPart encryptionCertificate;

  void Clear() noexcept { *this = MastheadPartSet(); }
  friend bool operator==(const MastheadPartSet&, const MastheadPartSet&) = default;
};

// One multipart/signed body read without its signature: the first part, parsed as a message, goes to the
// receiver; the signature part is dropped unexamined.
class UnverifiedSignedLayer {
public:
  UnverifiedSignedLayer(MessageReceiver& receiver, const UStringRef<UTF8>& boundary)
      : messages_(receiver), remover_(messages_), splitter_(remover_, boundary) {}
  UnverifiedSignedLayer(const UnverifiedSignedLayer&) = delete;
  UnverifiedSignedLayer& operator=(const UnverifiedSignedLayer&) = delete;

  LineReceiver& Lines() noexcept { return splitter_; }

private:
  MessageMaker messages_;
  SignatureRemover remover_;
  MultipartSplitter splitter_;
};

// The signed content of a masthead: every header field but Content-Type to the header receiver (which is
// reset at the start of each nested layer, so it ends up with the innermost layer's fields), the body of a
// multipart/related masthead to the body receiver split into its parts, and a multipart/signed body opened
// as one more layer. Any other type throws NotAMasthead at the body.
class MastheadMaker : public MessageReceiver {
public:
  static constexpr uint32_t kMaximumSignedLayers = 8;

  MastheadMaker() = default;
  MastheadMaker(const MastheadMaker&) = delete;
  MastheadMaker& operator=(const MastheadMaker&) = delete;

  MessageReceiver& operator()(MastheadHeaderReceiver& headers, LineReceiver& body);

  void Start(unsigned long long position) override;
  DataReceiver& StartField(unsigned long long position, ConstData name) override;
  void EndField(unsigned long long) override {}
  LineReceiver& StartBody(unsigned long long position) override;
  void ReceiveEnd(unsigned long long position) override;

private:
  // What one open message made for its body.
  struct Frame {
    std::unique_ptr<UnverifiedSignedLayer> layer;
    std::unique_ptr<MultipartSplitter> parts;
  };

  MastheadHeaderReceiver* headers_ = nullptr;
  LineReceiver* body_ = &LineReceiver::Ignore();
  MIMEType::Type current_ = MIMEType::unrecognised;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker fieldMaker_;
  std::vector<Frame> frames_;
};

// Each part of the masthead's part list, classified by type and Content-ID into the part set: the operator
// list, the encryption certificate, the description (the last other text part), the icon. A multipart/signed
// part is opened without its signature and its first part classified the same way.
class MastheadPartLocator : public MessageReceiver {
public:
  static constexpr uint32_t kMaximumSignedLayers = 8;
  static constexpr uint32_t kContentIDCapacity = 256;

  MastheadPartLocator() = default;
  MastheadPartLocator(const MastheadPartLocator&) = delete;
  MastheadPartLocator& operator=(const MastheadPartLocator&) = delete;

  // Clears the set.
  MessageReceiver& operator()(MastheadPartSet& parts);

  static ConstData OperatorListContentID();
  static ConstData EncryptionCertificateContentID();

  void Start(unsigned long long position) override;
  DataReceiver& StartField(unsigned long long position, ConstData name) override;
  void EndField(unsigned long long) override {}
  LineReceiver& StartBody(unsigned long long position) override;
  void ReceiveEnd(unsigned long long position) override;

private:
  struct Frame {
    MIMEType::Type type = MIMEType::textPlain;
    unsigned long long start = 0;
    std::unique_ptr<UnverifiedSignedLayer> layer;
  };

  MastheadPartSet* parts_ = nullptr;
  MIMEType::Type current_ = MIMEType::unrecognised;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker fieldMaker_;
  BufferOfSize<kContentIDCapacity> contentID_;
  BufferFiller contentIDFiller_;
  std::vector<Frame> frames_;
};

// Reads the masthead through the chain, verifies the outer signatures over the signed content and
// authorises each verified signer under the policy; throws unless one signer is verified and authorised.
// The policy may read what the header receiver was given. Positions are byte offsets from the source's
// start.
void ReadMasthead(DataReader& source, MastheadHeaderReceiver& headers, MessageReceiver& parts,
                  SignatureSet& signatures, const SignatureAcceptancePolicy& policy);
void ReadMasthead(const FileLocation& file, MastheadHeaderReceiver& headers, MessageReceiver& parts,
                  SignatureSet& signatures, const SignatureAcceptancePolicy& policy);
void ReadMasthead(const std::string& bytes, MastheadHeaderReceiver& headers, MessageReceiver& parts,
                  SignatureSet& signatures, const SignatureAcceptancePolicy& policy);
void ReadMasthead(const UStringRef<UTF8>& text, MastheadHeaderReceiver& headers, MessageReceiver& parts,
                  SignatureSet& signatures, const SignatureAcceptancePolicy& policy);
