#include "trust/MastheadHeaders.h"

#include <cstring>

#include "core/Streams.h"
#include "formats/MessageMaker.h"
#include "formats/Multipart.h"
#include "platform/FileHelpers.h"
#include "trust/MastheadHeaderSet.h"
#include "trust/MastheadItem.h"
#include "trust/MastheadReading.h"

namespace {

// Bytes into lines, the outer message split without its signature, the signed content read as a masthead
// whose header fields fill a set of its own; the body is ignored.
class UnverifiedMastheadHeaderReader : public DataReceiver {
public:
  explicit UnverifiedMastheadHeaderReader(MastheadEncodingHeaders& out) : out_(out), headerMaker_(guard_) {
    content_(masthead_(headerMaker_(set_, kExpectedMastheadVersion), LineReceiver::Ignore()));
    ignorer_(content_);
    splitter_(ignorer_);
    outer_(splitter_);
    lines_(outer_);
  }

  void Start() override { lines_.Start(); }
  void Receive(ConstData bytes) override { lines_.Receive(bytes); }
  void ReceiveEnd() override {
    lines_.ReceiveEnd();
    out_.vdfCharset = set_.vdfCharset.Ref();
    out_.reportCharset = set_.reportCharset.Ref();
    out_.requireFIPSCryptography = set_.requireFIPSCryptography;
  }
  using DataReceiver::Receive;

private:
  MastheadEncodingHeaders& out_;
  GuardReceiverBase guard_;
  MastheadHeaderSet set_;
  MastheadHeaderSetMaker headerMaker_;
  MastheadMaker masthead_;
  MessageMaker content_;
  MultipartSignedSignatureIgnorer ignorer_;
  MultipartSignedSplitter splitter_;
  MessageMaker outer_;
  LineMaker lines_;
};

template <uint32_t N>
UStringRef<UTF8> TextOf(const HeaderText<N>& text) {
  return text.Ref();
}

// The fields whose value is kept as text.
UStringRef<UTF8> TextField(const MastheadHeaderSet& set, ConstData name) {
  struct Entry {
    const char* name;
    UStringRef<UTF8> (*get)(const MastheadHeaderSet&);
  };
  static const Entry kFields[] = {
      {"x-organization-common-name",
       [](const MastheadHeaderSet& s) { return TextOf(s.organizationCommonName); }},
      {"organization", [](const MastheadHeaderSet& s) { return TextOf(s.organization); }},
      {"from", [](const MastheadHeaderSet& s) { return TextOf(s.from); }},
      {"subject", [](const MastheadHeaderSet& s) { return TextOf(s.subject); }},
      {"x-web-page", [](const MastheadHeaderSet& s) { return TextOf(s.webPage); }},
      {"x-vendik-site-bbs", [](const MastheadHeaderSet& s) { return TextOf(s.siteBulletinBoard); }},
      {"x-vendik-site-location", [](const MastheadHeaderSet& s) { return TextOf(s.siteLocation); }},
      {"x-vendik-site-gather-url", [](const MastheadHeaderSet& s) { return TextOf(s.gatherURL); }},
      {"x-vendik-site-name", [](const MastheadHeaderSet& s) { return TextOf(s.siteName); }},
      {"x-site-location-absolute-directory",
       [](const MastheadHeaderSet& s) { return TextOf(s.siteLocationAbsoluteDirectory); }},
      {"date", [](const MastheadHeaderSet& s) { return TextOf(s.date); }},
      {"x-vendik-site-assertion", [](const MastheadHeaderSet& s) { return TextOf(s.siteAssertion); }},
      {"x-vendik-site-codicil", [](const MastheadHeaderSet& s) { return TextOf(s.siteCodicil); }},
      {"x-vendik-site-report-url", [](const MastheadHeaderSet& s) { return TextOf(s.reportURL); }},
      {"x-qrn-mirror-gather-url", [](const MastheadHeaderSet& s) { return TextOf(s.mirrorGatherURL); }},
      {"x-qrn-mirror-download-url", [](const MastheadHeaderSet& s) { return TextOf(s.mirrorDownloadURL); }},
      {"x-vendik-site-registration-url",
       [](const MastheadHeaderSet& s) { return TextOf(s.registrationURL); }},
      {"x-relevant-when", [](const MastheadHeaderSet& s) { return s.relevance.Ref(); }},
      {"x-qrn-action-lock-controller",
       [](const MastheadHeaderSet& s) { return TextOf(s.actionLockController); }},
      {"x-qrn-action-lock-initial",
       [](const MastheadHeaderSet& s) { return TextOf(s.actionLockInitialState); }},
      {"x-qrn-tls-ciphers", [](const MastheadHeaderSet& s) { return s.tlsCiphers.Ref(); }},
      {"x-qrn-vdf-charset", [](const MastheadHeaderSet& s) { return TextOf(s.vdfCharset); }},
      {"x-qrn-report-charset", [](const MastheadHeaderSet& s) { return TextOf(s.reportCharset); }},
      {"x-qrn-minimum-supported-client-level",
       [](const MastheadHeaderSet& s) { return TextOf(s.minimumSupportedClientLevel); }},
      {"x-qrn-minimum-supported-relay-level",
       [](const MastheadHeaderSet& s) { return TextOf(s.minimumSupportedRelayLevel); }},
      {"x-qrn-fallback-server", [](const MastheadHeaderSet& s) { return TextOf(s.fallbackServer); }},
  };
  for (const Entry& entry : kFields)
    if (name.Length() == std::strlen(entry.name) && std::memcmp(name.begin(), entry.name, name.Length()) == 0)
      return entry.get(set);
  return UStringRef<UTF8>();
}

} // namespace

std::unique_ptr<DataReceiver> MakeUnverifiedMastheadHeaderReader(MastheadEncodingHeaders& out) {
  return std::make_unique<UnverifiedMastheadHeaderReader>(out);
}

AutoUString<UTF8> LoadVerifiedMastheadHeaderField(const FileLocation& location, uint32_t acceptedTypes,
                                                  const UStringRef<UTF8>& field) {
  MastheadItem item;
  item.Load(location, acceptedTypes);
  return MakeUString<UTF8>(
      TextField(item.HeaderSet(), ConstData(field.begin(), static_cast<uint32_t>(field.SizeInUnits()))));
}

void GetEncodingNamesFromMasthead(const FileLocation& masthead, std::string& reportEncodingName,
                                  std::string& vdfEncodingName) {
  MastheadEncodingHeaders headers;
  std::unique_ptr<DataReceiver> reader = MakeUnverifiedMastheadHeaderReader(headers);
  ReadFile(masthead, *reader, 0, nullptr);
  vdfEncodingName = EncodingCast<std::string>(headers.vdfCharset.Ref());
  reportEncodingName = EncodingCast<std::string>(headers.reportCharset.Ref());
}
