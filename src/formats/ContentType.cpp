#include "formats/ContentType.h"

#include "core/Ascii.h"
#include "text/Lexer.h"

namespace {

// Sorted in byte order for bisection; aliases share their index; the last row holds the index of an
// unrecognised subtype.
constexpr TokenTableAssociation<uint32_t> kTextSubtypes[] = {
    {"enriched", 4},
    {"html", 3},
    {"plain", 0},
    {"rfc822-headers", 5},
    {"richtext", 1},
    {"rtf", 6},
    {"tab-separated-values", 2},
    {nullptr, 7},
};

constexpr TokenTableAssociation<uint32_t> kImageSubtypes[] = {
    {"g3fax", 2}, {"gif", 1}, {"ief", 3}, {"jpeg", 0}, {"tiff", 4}, {"x-bmp", 6}, {"x-pict", 5}, {nullptr, 7},
};

constexpr TokenTableAssociation<uint32_t> kAudioSubtypes[] = {
    {"basic", 0}, {"x-aiff", 1}, {"x-midi", 4}, {"x-mpeg", 3}, {"x-wav", 2}, {nullptr, 5},
};

constexpr TokenTableAssociation<uint32_t> kVideoSubtypes[] = {
    {"mpeg", 0}, {"quicktime", 1}, {"x-mpeg", 0}, {"x-msvideo", 2}, {nullptr, 3},
};

constexpr TokenTableAssociation<uint32_t> kApplicationSubtypes[] = {
    {"activemessage", 9},
    {"andrew-inset", 4},
    {"applefile", 11},
    {"atomicmail", 3},
    {"dca-rft", 8},
    {"dec-dx", 7},
    {"mac-binhex40", 12},
    {"macwriteii", 18},
    {"msword", 19},
    {"news-message-id", 13},
    {"news-transmission", 14},
    {"octet-stream", 0},
    {"oda", 2},
    {"pdf", 16},
    {"pgp-encrypted", 21},
    {"pgp-keys", 22},
    {"pgp-signature", 23},
    {"pkcs7-signature", 24},
    {"postscript", 1},
    {"remote-printing", 20},
    {"rtf", 10},
    {"slate", 5},
    {"vnd.ms-excel", 25},
    {"wita", 6},
    {"wordperfect5.1", 15},
    {"x-applescript", 26},
    {"x-compress", 30},
    {"x-compressed", 30},
    {"x-excel", 25},
    {"x-gzip", 27},
    {"x-hqx", 12},
    {"x-kelvar-analysis-template", 37},
    {"x-kelvar-itclient-action", 38},
    {"x-kelvar-itclient-analysis", 39},
    {"x-kelvar-itclient-property", 40},
    {"x-kelvar-itclient-property-reference", 41},
    {"x-kelvar-kvastinstructions", 47},
    {"x-macbinary", 29},
    {"x-pdf", 16},
    {"x-pkcs7-signature", 24},
    {"x-python", 43},
    {"x-sh", 42},
    {"x-stuffit", 28},
    {"x-tar", 31},
    {"x-vendik-module", 45},
    {"x-vendik-windows-edit", 34},
    {"x-vendik-windows-findfile", 32},
    {"x-vendik-windows-powershell", 44},
    {"x-vendik-windows-registry", 35},
    {"x-vendik-windows-script", 36},
    {"x-vendik-windows-shell", 33},
    {"x-x509-user-cert", 46},
    {"x-zip", 17},
    {"zip", 17},
    {nullptr, 48},
};

constexpr TokenTableAssociation<uint32_t> kMultipartSubtypes[] = {
    {"alternative", 1}, {"appledouble", 4}, {"byteranges", 5},     {"digest", 2},        {"encrypted", 7},
    {"form-data", 8},   {"header-set", 6},  {"mixed", 0},          {"parallel", 3},      {"related", 9},
    {"report", 10},     {"signed", 11},     {"voice-message", 12}, {"x-directory2", 13}, {nullptr, 14},
};

constexpr TokenTableAssociation<uint32_t> kMessageSubtypes[] = {
    {"delivery-status", 5}, {"external-body", 2}, {"http", 4},  {"news", 3},
    {"partial", 1},         {"rfc822", 0},        {nullptr, 6},
};

constexpr TokenTableAssociation<MIMEMajorType::Type> kMajorTypes[] = {
    {"application", MIMEMajorType::application},
    {"audio", MIMEMajorType::audio},
    {"image", MIMEMajorType::image},
    {"message", MIMEMajorType::message},
    {"multipart", MIMEMajorType::multipart},
    {"text", MIMEMajorType::text},
    {"video", MIMEMajorType::video},
    {nullptr, MIMEMajorType::unrecognised},
};

const ByteSet& ContentTypeSpecials() {
  static const ByteSet set = ByteSet().Add('/').Add('=');
  return set;
}

const ByteSet& ContentTypeAtomCharacters() {
  static const ByteSet set = ByteSet().Add('.');
  return set;
}

} // namespace

MIMEMajorType::Type MIMEMajorType::Lookup(ConstData name) {
  static const TokenTable<MIMEMajorType::Type> table(kMajorTypes);
  return table[name];
}

MIMEType::Type MIMEType::Lookup(MIMEMajorType::Type major, ConstData name) {
  static const TokenTable<uint32_t> tables[] = {
      TokenTable<uint32_t>(kTextSubtypes),        TokenTable<uint32_t>(kImageSubtypes),
      TokenTable<uint32_t>(kAudioSubtypes),       TokenTable<uint32_t>(kVideoSubtypes),
      TokenTable<uint32_t>(kApplicationSubtypes), TokenTable<uint32_t>(kMultipartSubtypes),
      TokenTable<uint32_t>(kMessageSubtypes),
  };
  if (major >= MIMEMajorType::unrecognised)
    return MIMEType::unrecognised;
  return Make(major, tables[major][name]);
}

void HashAlgorithmReceiver::Start() {
  token_.Reset();
  target_->Clear();
}

void HashAlgorithmReceiver::Receive(ConstData bytes) {
  for (const unsigned char c : bytes) {
    if (c == ',') {
      AddToken();
    } else if (c > 32) {
      // Buffer::Put throws DataOverflow on the 21st byte.
      token_.Put(static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    }
  }
}

void HashAlgorithmReceiver::ReceiveEnd() {
  AddToken();
}

void HashAlgorithmReceiver::AddToken() {
  const ConstData name = token_.Written();
  target_->Insert(LookupHashAlgorithmNID(UStringRef<UTF8>(name.Start(), name.Start() + name.Length())));
  token_.Reset();
}

ContentTypeReceiver::ContentTypeReceiver()
    : StructuredFieldReceiver(ContentTypeSpecials(), ContentTypeAtomCharacters()) {}

void ContentTypeReceiver::Reset(MIMEType::Type defaultType) {
  type = defaultType;
  majorType = MIMEType::MajorOf(defaultType);
  boundary.Reset();
  typeParameter.Reset();
  charset.Reset();
  protocol.Reset();
  micalg.Clear();
  token_.Reset();
  lastSpecial_ = ' ';
}

void ContentTypeReceiver::Start() {
  Reset(MIMEType::textPlain);
}

void ContentTypeReceiver::Interpret() {
  switch (lastSpecial_) {
  case ' ':
    majorType = MIMEMajorType::Lookup(token_.Written());
    return;
  case '/':
    type = MIMEType::Lookup(majorType, token_.Written());
    return;
  case ';':
  case '=':
    return;
  default:
    throw InvalidMIMEData();
  }
}

void ContentTypeReceiver::ReceiveSpecialCharacter(unsigned char c) {
  Interpret();
  lastSpecial_ = c;
}

DataReceiver& ContentTypeReceiver::StartAtom() {
  switch (lastSpecial_) {
  case '=':
    return StartAttribute(token_.Written());
  case ' ':
  case '/':
  case ';':
    return filler_(token_, Ascii::LowerCase());
  default:
    throw InvalidMIMEData();
  }
}

void ContentTypeReceiver::ReceiveEnd() {
  Interpret();
}

DataReceiver& ContentTypeReceiver::StartAttribute(ConstData name) {
  if (name == ConstData("boundary"))
    return filler_(boundary, DataFilter::copy);
  if (name == ConstData("type"))
    return filler_(typeParameter, DataFilter::copy);
  if (name == ConstData("charset"))
    return filler_(charset, Ascii::LowerCase());
  if (name == ConstData("micalg"))
    return micalgReceiver_(micalg);
  if (name == ConstData("protocol"))
    return filler_(protocol, DataFilter::copy);
  return DataReceiver::Ignore();
}

UStringRef<UTF8> ContentTypeReceiver::CharacterSet() const {
  const ConstData written = charset.Written();
  if (written.IsEmpty())
    return U8("iso-8859-1");
  return UStringRef<UTF8>(written.Start(), written.Start() + written.Length());
}
