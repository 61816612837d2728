#include "trust/MastheadReading.h"

#include <cstring>

#include "core/Ascii.h"
#include "core/StreamReaders.h"
#include "core/Text.h"
#include "formats/MessageReading.h"
#include "platform/FileReader.h"
#include "trust/SignedMessageMaker.h"

namespace {

constexpr MIMEType::Type kMessageRFC822 = MakeMIMEType(MIMEMajorType::message, 0);
constexpr MIMEType::Type kImageBMP = MakeMIMEType(MIMEMajorType::image, 6);

MIMEType::Type DefaultType(MIMEType::Type previous) {
  return previous == MIMEType::multipartDigest ? kMessageRFC822 : MIMEType::textPlain;
}

UStringRef<UTF8> Boundary(const ContentTypeReceiver& contentType) {
  return EncodingCast<UStringRef<UTF8>>(contentType.boundary.Written());
}

uint32_t Offset(unsigned long long position) {
  if (position > 0xFFFFFFFFull)
    throw RequiredValueWouldOverflow();
  return static_cast<uint32_t>(position);
}

} // namespace

MessageReceiver& MastheadMaker::operator()(MastheadHeaderReceiver& headers, LineReceiver& body) {
  current_ = kMessageRFC822;
  contentType_.Reset(MIMEType::textPlain);
  frames_.clear();
  headers_ = &headers;
  body_ = &body;
  headers.Reset();
  return *this;
}

void MastheadMaker::Start(unsigned long long) {
  // Each layer is its own message; a layer beyond the limit never gets here.
  if (frames_.size() > kMaximumSignedLayers)
    throw NotAMasthead();
  frames_.emplace_back();
  contentType_.Reset(DefaultType(current_));
  if (headers_ != nullptr)
    headers_->Reset();
}

DataReceiver& MastheadMaker::StartField(unsigned long long position, ConstData name) {
  if (name == ConstData("content-type"))
    return fieldMaker_(contentType_);
  if (headers_ == nullptr)
    return DataReceiver::Ignore();
  return headers_->StartField(position, name);
}

LineReceiver& MastheadMaker::StartBody(unsigned long long) {
  if (frames_.empty())
    throw NotAMasthead();
  Frame& frame = frames_.back();
  current_ = contentType_.type;
  if (contentType_.type == MIMEType::multipartRelated) {
    if (!Ascii::EqualIgnoringCase(contentType_.typeParameter.Written(),
                                  ConstData("Application/x-Vendik-Site-Masthead")))
      throw NotAMasthead();
    frame.parts = std::make_unique<MultipartSplitter>(*body_, Boundary(contentType_));
    return *frame.parts;
  }
  if (contentType_.type == MIMEType::multipartSigned) {
    if (frames_.size() > kMaximumSignedLayers)
      throw NotAMasthead();
    frame.layer = std::make_unique<UnverifiedSignedLayer>(*this, Boundary(contentType_));
    return frame.layer->Lines();
  }
  throw NotAMasthead();
}

void MastheadMaker::ReceiveEnd(unsigned long long) {
  // The inner layers have ended already; this message's own parsers are no longer in use.
  if (!frames_.empty())
    frames_.pop_back();
  current_ = MIMEType::multipartSigned;
}

MessageReceiver& MastheadPartLocator::operator()(MastheadPartSet& parts) {
  parts.Clear();
  parts_ = &parts;
  current_ = kMessageRFC822;
  contentType_.Reset(MIMEType::textPlain);
  contentID_.Reset();
  frames_.clear();
  return *this;
}

ConstData MastheadPartLocator::OperatorListContentID() {
  return ConstData("Operator-List");
}

ConstData MastheadPartLocator::EncryptionCertificateContentID() {
  return ConstData("Encryption-Certificate");
}

void MastheadPartLocator::Start(unsigned long long) {
  if (frames_.size() > kMaximumSignedLayers)
    throw NotAMasthead();
  frames_.emplace_back();
  contentType_.Reset(DefaultType(current_));
}

DataReceiver& MastheadPartLocator::StartField(unsigned long long, ConstData name) {
  if (name == ConstData("content-type"))
    return fieldMaker_(contentType_);
  if (name == ConstData("content-id"))
    return contentIDFiller_(contentID_, Ascii::LowerCase());
  return DataReceiver::Ignore();
}

LineReceiver& MastheadPartLocator::StartBody(unsigned long long position) {
  if (frames_.empty())
    throw NotAMasthead();
  Frame& frame = frames_.back();
  frame.type = contentType_.type;
  frame.start = position;
  current_ = contentType_.type;
  if (contentType_.type == MIMEType::multipartSigned) {
    if (frames_.size() > kMaximumSignedLayers)
      throw NotAMasthead();
    frame.layer = std::make_unique<UnverifiedSignedLayer>(*this, Boundary(contentType_));
    return frame.layer->Lines();
  }
  return LineReceiver::Ignore();
}

void MastheadPartLocator::ReceiveEnd(unsigned long long position) {
  if (frames_.empty())
    return;
  const Frame& frame = frames_.back();
  const MastheadPart part{Offset(frame.start), Offset(position)};
  const MIMEType::Type type = frame.type;
  frames_.pop_back();
  current_ = MIMEType::multipartSigned;
  if (parts_ == nullptr)
    return;
  if (type == MIMEType::textPlain) {
    const ConstData id = contentID_.Written();
    if (Ascii::EqualIgnoringCase(id, OperatorListContentID()))
      parts_->operatorList = part;
    else if (Ascii::EqualIgnoringCase(id, EncryptionCertificateContentID()))
      parts_->encryptionCertificate = part;
    else
      parts_->description = part;
    contentID_.Reset();
  } else if (type == kImageBMP) {
    parts_->icon = part;
  }
}

void ReadMasthead(DataReader& source, MastheadHeaderReceiver& headers, MessageReceiver& parts,
                  SignatureSet& signatures, const SignatureAcceptancePolicy& policy) {
  MessageMaker partMessages(parts);
  MastheadMaker masthead;
  MessageMaker content(masthead(headers, partMessages));
  SignedMessageMaker outer;
  ReadReader(source, outer(content, signatures));
  signatures.AuthorizeSigners(policy);
  signatures.ThrowAuthorizationError();
}

void ReadMasthead(const FileLocation& file, MastheadHeaderReceiver& headers, MessageReceiver& parts,
                  SignatureSet& signatures, const SignatureAcceptancePolicy& policy) {
  const FileReadingPath path(file, false);
  FileReader reader(path, 0);
  ReadMasthead(reader, headers, parts, signatures, policy);
}

void ReadMasthead(const std::string& bytes, MastheadHeaderReceiver& headers, MessageReceiver& parts,
                  SignatureSet& signatures, const SignatureAcceptancePolicy& policy) {
  ConstDataReader reader(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())));
  ReadMasthead(reader, headers, parts, signatures, policy);
}

void ReadMasthead(const UStringRef<UTF8>& text, MastheadHeaderReceiver& headers, MessageReceiver& parts,
                  SignatureSet& signatures, const SignatureAcceptancePolicy& policy) {
  ConstDataReader reader(ConstData(text.begin(), static_cast<uint32_t>(text.SizeInUnits())));
  ReadMasthead(reader, headers, parts, signatures, policy);
}
