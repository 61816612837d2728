#include "trust/MastheadHeaderSet.h"

#include <algorithm>
#include <array>

#include "core/TextView.h"

namespace {

using TextView::Ref;

enum class Field {
  OrganizationCommonName,
  Organization,
  From,
  Subject,
  WebPage,
  SiteBulletinBoard,
  SiteLocation,
  GatherURL,
  SiteName,
  UpdateFrequency,
  SiteLocationAbsoluteDirectory,
  Date,
  SiteAssertion,
  SiteCodicil,
  ReportURL,
  MirrorGatherURL,
  MirrorDownloadURL,
  RegistrationURL,
  Relevance,
  ActionLockController,
  ActionLockInitialState,
  ActionLockOmitSite,
  DownloadHashAlgorithms,
  SignatureHashAlgorithms,
  TLSCiphers,
  SerialNumber,
  MastheadVersion,
  UniqueSiteID,
  RequireFIPSCryptography,
  RequireTLS12,
  ArchiveAllowUTF8,
  VDFCharset,
  ReportCharset,
  MinimumSupportedClientLevel,
  MinimumSupportedRelayLevel,
  FallbackServer,
};

struct FieldName {
  std::string_view name;
  Field field;
};

// Sorted once by name in byte order, then searched by bisection.
const std::vector<FieldName>& FieldTable() {
  static const std::vector<FieldName> table = [] {
    std::vector<FieldName> t = {
        {"x-organization-common-name", Field::OrganizationCommonName},
        {"organization", Field::Organization},
        {"from", Field::From},
        {"subject", Field::Subject},
        {"x-web-page", Field::WebPage},
        {"x-vendik-site-bbs", Field::SiteBulletinBoard},
        {"x-vendik-site-location", Field::SiteLocation},
        {"x-vendik-site-gather-url", Field::GatherURL},
        {"x-vendik-site-name", Field::SiteName},
        {"x-vendik-site-update-frequency", Field::UpdateFrequency},
        {"x-site-location-absolute-directory", Field::SiteLocationAbsoluteDirectory},
        {"date", Field::Date},
        {"x-vendik-site-assertion", Field::SiteAssertion},
        {"x-vendik-site-codicil", Field::SiteCodicil},
        {"x-vendik-site-report-url", Field::ReportURL},
        {"x-qrn-mirror-gather-url", Field::MirrorGatherURL},
        {"x-qrn-mirror-download-url", Field::MirrorDownloadURL},
        {"x-vendik-site-registration-url", Field::RegistrationURL},
        {"x-relevant-when", Field::Relevance},
        {"x-qrn-action-lock-controller", Field::ActionLockController},
        {"x-qrn-action-lock-initial", Field::ActionLockInitialState},
        {"x-qrn-action-lock-omit-site", Field::ActionLockOmitSite},
        {"x-vendik-site-download-hash-algorithms", Field::DownloadHashAlgorithms},
        {"x-vendik-site-signature-hash-algorithms", Field::SignatureHashAlgorithms},
        {"x-qrn-tls-ciphers", Field::TLSCiphers},
        {"x-vendik-site-serial-number", Field::SerialNumber},
        {"x-vendik-site-masthead-version", Field::MastheadVersion},
        {"x-vendik-site-unique-site-id", Field::UniqueSiteID},
        {"x-qrn-require-fips-cryptography", Field::RequireFIPSCryptography},
        {"x-qrn-require-tls12", Field::RequireTLS12},
        {"x-qrn-archive-allow-utf-8", Field::ArchiveAllowUTF8},
        {"x-qrn-vdf-charset", Field::VDFCharset},
        {"x-qrn-report-charset", Field::ReportCharset},
        {"x-qrn-minimum-supported-client-level", Field::MinimumSupportedClientLevel},
        {"x-qrn-minimum-supported-relay-level", Field::MinimumSupportedRelayLevel},
        {"x-qrn-fallback-server", Field::FallbackServer},
    };
    std::sort(t.begin(), t.end(), [](const FieldName& a, const FieldName& b) { return a.name < b.name; });
    return t;
  }();
  return table;
}

const FieldName* FindField(std::string_view name) {
  const std::vector<FieldName>& t = FieldTable();
  auto it = std::lower_bound(t.begin(), t.end(), name,
                             [](const FieldName& e, std::string_view n) { return e.name < n; });
  return it != t.end() && it->name == name ? &*it : nullptr;
}

struct Period {
  std::string_view word;
  int64_t seconds;
};

// Sorted by word; the last entry, past the words, holds the fall-back of one day.
const std::vector<Period>& PeriodTable() {
  static const std::vector<Period> table = [] {
    std::vector<Period> t = {{"fifteen minutes", 900}, {"half hour", 1800},    {"hour", 3600},
                             {"eight hours", 28800},   {"half day", 43200},    {"day", 86400},
                             {"two days", 172800},     {"week", 604800},       {"two weeks", 1209600},
                             {"month", 2592000},       {"two months", 5184000}};
    std::sort(t.begin(), t.end(), [](const Period& a, const Period& b) { return a.word < b.word; });
    t.push_back({"", 86400});
    return t;
  }();
  return table;
}

int64_t PeriodSeconds(std::string_view word) {
  const std::vector<Period>& t = PeriodTable();
  auto end = t.end() - 1;
  auto it =
      std::lower_bound(t.begin(), end, word, [](const Period& p, std::string_view w) { return p.word < w; });
  return it != end && it->word == word ? it->seconds : end->seconds;
}

HashAlgorithms ParseList(const std::string& text) {
  DelimitedStringLoop loop;
  loop.Start(ConstData(text.data(), static_cast<uint32_t>(text.size())), ';', U8(""));
  HashAlgorithms list;
  for (const CopiedUString<UTF8>& name : loop.GetAllStringItems())
    list.push_back(name.Ref());
  return list;
}

bool HoldsExactSHA1(const HashAlgorithms& list) {
  return std::any_of(list.begin(), list.end(),
                     [](const CopiedUString<UTF8>& name) { return name.Ref() == U8("sha1"); });
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------

void MastheadHeaderSet::Reset() {
  *this = MastheadHeaderSet();
}

void MastheadHeaderSet::MoveCurrentOmitSite() const {
  if (actionLockOmitSite.IsEmpty())
    return;
  if (actionLockOmitSites.size() < kMastheadOmittedSiteLimit)
    actionLockOmitSites.emplace_back(actionLockOmitSite.Ref());
  actionLockOmitSite.Clear();
}

void MastheadHeaderSet::StartOmitSite() {
  std::scoped_lock lock(guard_.mutex);
  MoveCurrentOmitSite();
}

unsigned long MastheadHeaderSet::GetOmitCount() const {
  std::scoped_lock lock(guard_.mutex);
  MoveCurrentOmitSite();
  return actionLockOmitSites.size();
}

UStringRef<UTF8> MastheadHeaderSet::GetOmit(unsigned long index) const {
  std::scoped_lock lock(guard_.mutex);
  return actionLockOmitSites.at(index).Ref();
}

namespace {

const HashAlgorithms& LazyList(std::string& text, HashAlgorithms& list) {
  if (!text.empty()) {
    // A bad name throws before the text goes, so the next query throws again.
    HashAlgorithms parsed = ParseList(text);
    list = std::move(parsed);
    text.clear();
  }
  if (list.empty()) {
    list.push_back(U8("sha256"));
    list.push_back(U8("sha1"));
  }
  return list;
}

} // namespace

const HashAlgorithms& MastheadHeaderSet::GetDownloadHashAlgorithmList() const {
  std::scoped_lock lock(guard_.mutex);
  return LazyList(downloadHashAlgorithmsText, downloadHashAlgorithms);
}

const HashAlgorithms& MastheadHeaderSet::GetSignatureHashAlgorithmList() const {
  std::scoped_lock lock(guard_.mutex);
  return LazyList(signatureHashAlgorithmsText, signatureHashAlgorithms);
}

bool MastheadHeaderSet::DisableSHA1Downloads() const {
  return !HoldsExactSHA1(GetDownloadHashAlgorithmList());
}

bool MastheadHeaderSet::DisableSHA1Signatures() const {
  return !HoldsExactSHA1(GetSignatureHashAlgorithmList());
}

// ---------------------------------------------------------------------------------------------------------------

void DelimitedStringLoop::Start(ConstData text, uint8_t delimiter, const UStringRef<UTF8>& substitute) {
  delimiter_ = delimiter;
  remaining_ = MakeString(TrimAsciiWhitespace(text));
  if (remaining_.empty())
    remaining_.assign(reinterpret_cast<const char*>(substitute.begin()), substitute.SizeInUnits());
}

UStringRef<UTF8> DelimitedStringLoop::GetStringItem() const {
  std::size_t end = remaining_.find(static_cast<char>(delimiter_));
  if (end == std::string::npos)
    end = remaining_.size();
  while (end > 0 && remaining_[end - 1] == ' ')
    --end;
  const auto* b = reinterpret_cast<const uint8_t*>(remaining_.data());
  return UStringRef<UTF8>(b, b + end);
}

void DelimitedStringLoop::Next() {
  const std::size_t at = remaining_.find(static_cast<char>(delimiter_));
  if (at == std::string::npos) {
    remaining_.clear();
    return;
  }
  remaining_ = MakeString(
      TrimAsciiWhitespace(ConstData(remaining_.data() + at + 1, remaining_.data() + remaining_.size())));
}

std::vector<CopiedUString<UTF8>> DelimitedStringLoop::GetAllStringItems() {
  std::vector<CopiedUString<UTF8>> items;
  while (!remaining_.empty()) {
    items.emplace_back(GetStringItem());
    Next();
  }
  return items;
}

// ---------------------------------------------------------------------------------------------------------------

void MastheadPeriodMaker::Start() {
  size_ = 0;
}

void MastheadPeriodMaker::Receive(ConstData bytes) {
  for (uint32_t i = 0; i < bytes.Length() && size_ < sizeof(buffer_); ++i) {
    char c = static_cast<char>(bytes.Start()[i]);
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    buffer_[size_++] = c;
  }
}

void MastheadPeriodMaker::ReceiveEnd() {
  if (target_ != nullptr)
    *target_ = TimeInterval(PeriodSeconds(std::string_view(buffer_, size_)) * 1000000);
}

void VersionComparisonMaker::ReceiveEnd() {
  number_.ReceiveEnd();
  if (target_ == nullptr || !number_.IsValid())
    return;
  if (number_.Value() == expected_)
    *target_ = 2;
  else if (*target_ == 0)
    *target_ = number_.Value() < expected_ ? 1 : 3;
}

// ---------------------------------------------------------------------------------------------------------------

// Restarts its text at each occurrence and copies up to the capacity.
class MastheadHeaderSetMaker::TextFiller : public DataReceiver {
public:
  template <uint32_t N>
  DataReceiver& operator()(HeaderText<N>& text) {
    bytes_ = text.bytes;
    capacity_ = N;
    size_ = &text.size;
    return *this;
  }
  void Start() override {
    if (size_ != nullptr)
      *size_ = 0;
  }
  void Receive(ConstData bytes) override {
    if (size_ == nullptr)
      return;
    const uint32_t n = std::min(bytes.Length(), capacity_ - *size_);
    std::memcpy(bytes_ + *size_, bytes.Start(), n);
    *size_ += n;
  }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;

private:
  char* bytes_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t* size_ = nullptr;
};

// Clears its string at each occurrence and appends up to the limit of long values.
class MastheadHeaderSetMaker::StringFiller : public DataReceiver {
public:
  DataReceiver& operator()(std::string& text) {
    text_ = &text;
    copy_ = nullptr;
    return *this;
  }
  // The value, taken as UTF-8, lands in the string at the end.
  DataReceiver& operator()(CopiedUString<UTF8>& text) {
    text_ = &own_;
    copy_ = &text;
    return *this;
  }
  void Start() override {
    text_->clear();
    if (copy_ != nullptr)
      *copy_ = U8("");
  }
  void Receive(ConstData bytes) override {
    const std::size_t n = std::min<std::size_t>(bytes.Length(), kMastheadLongValueLimit - text_->size());
    text_->append(reinterpret_cast<const char*>(bytes.Start()), n);
  }
  void ReceiveEnd() override {
    if (copy_ != nullptr) {
      *copy_ = Ref(own_);
      own_.clear();
    }
  }
  using DataReceiver::Receive;

private:
  std::string* text_ = nullptr;
  CopiedUString<UTF8>* copy_ = nullptr;
  std::string own_;
};

// The relevance goes to the guard as it arrives, and into the set's relevance string.
class MastheadHeaderSetMaker::RelevanceReceiver : public DataReceiver {
public:
  RelevanceReceiver(GuardReceiverBase& guard, StringFiller& copy) : guard_(guard), copy_(copy) {}
  DataReceiver& operator()(CopiedUString<UTF8>& text) {
    copy_(text);
    return *this;
  }
  void Start() override {
    guard_.Start();
    copy_.Start();
  }
  void Receive(ConstData bytes) override {
    guard_.Receive(bytes);
    copy_.Receive(bytes);
  }
  void ReceiveEnd() override {
    guard_.ReceiveEnd();
    copy_.ReceiveEnd();
  }
  using DataReceiver::Receive;

private:
  GuardReceiverBase& guard_;
  StringFiller& copy_;
};

MastheadHeaderSetMaker::MastheadHeaderSetMaker(GuardReceiverBase& guard)
    : guard_(guard), text_(std::make_unique<TextFiller>()), string_(std::make_unique<StringFiller>()),
      relevance_(std::make_unique<RelevanceReceiver>(guard, *string_)) {}

MastheadHeaderSetMaker::~MastheadHeaderSetMaker() = default;

MastheadHeaderReceiver& MastheadHeaderSetMaker::operator()(MastheadHeaderSet& set,
                                                           unsigned long expectedVersion) {
  set.expectedMastheadVersion = static_cast<uint32_t>(expectedVersion);
  set_ = &set;
  return *this;
}

void MastheadHeaderSetMaker::Reset() {
  guard_.Reset();
  if (set_ == nullptr)
    return;
  const uint32_t expected = set_->expectedMastheadVersion;
  set_->Reset();
  set_->expectedMastheadVersion = expected;
}

bool MastheadHeaderSetMaker::TestRelevance() {
  guard_.Test();
  return guard_.IsRelevant();
}

DataReceiver& MastheadHeaderSetMaker::StartField(unsigned long long, ConstData name) {
  const FieldName* entry =
      set_ == nullptr
          ? nullptr
          : FindField(std::string_view(reinterpret_cast<const char*>(name.Start()), name.Length()));
  if (entry == nullptr)
    return DataReceiver::Ignore();
  MastheadHeaderSet& s = *set_;
  switch (entry->field) {
  case Field::OrganizationCommonName:
    return (*text_)(s.organizationCommonName);
  case Field::Organization:
    return (*text_)(s.organization);
  case Field::From:
    return (*text_)(s.from);
  case Field::Subject:
    return (*text_)(s.subject);
  case Field::WebPage:
    return (*text_)(s.webPage);
  case Field::SiteBulletinBoard:
    return (*text_)(s.siteBulletinBoard);
  case Field::SiteLocation:
    return (*text_)(s.siteLocation);
  case Field::GatherURL:
    return (*text_)(s.gatherURL);
  case Field::SiteName:
    return (*text_)(s.siteName);
  case Field::UpdateFrequency:
    return period_(s.updateFrequency);
  case Field::SiteLocationAbsoluteDirectory:
    return (*text_)(s.siteLocationAbsoluteDirectory);
  case Field::Date:
    return (*text_)(s.date);
  case Field::SiteAssertion:
    return (*text_)(s.siteAssertion);
  case Field::SiteCodicil:
    return (*text_)(s.siteCodicil);
  case Field::ReportURL:
    return (*text_)(s.reportURL);
  case Field::MirrorGatherURL:
    return (*text_)(s.mirrorGatherURL);
  case Field::MirrorDownloadURL:
    return (*text_)(s.mirrorDownloadURL);
  case Field::RegistrationURL:
    return (*text_)(s.registrationURL);
  case Field::Relevance:
    return (*relevance_)(s.relevance);
  case Field::ActionLockController:
    return (*text_)(s.actionLockController);
  case Field::ActionLockInitialState:
    return (*text_)(s.actionLockInitialState);
  case Field::ActionLockOmitSite:
    s.StartOmitSite();
    return (*text_)(s.actionLockOmitSite);
  case Field::DownloadHashAlgorithms:
    return (*string_)(s.downloadHashAlgorithmsText);
  case Field::SignatureHashAlgorithms:
    return (*string_)(s.signatureHashAlgorithmsText);
  case Field::TLSCiphers:
    return (*string_)(s.tlsCiphers);
  case Field::SerialNumber:
    return integer_(s.serialNumber);
  case Field::MastheadVersion:
    return version_(s.expectedMastheadVersion, s.mastheadVersionComparison);
  case Field::UniqueSiteID:
    return integer_(s.uniqueSiteID);
  case Field::RequireFIPSCryptography:
    return integer_(s.requireFIPSCryptography);
  case Field::RequireTLS12:
    return integer_(s.requireTLS12);
  case Field::ArchiveAllowUTF8:
    return integer_(s.archiveAllowUTF8);
  case Field::VDFCharset:
    return (*text_)(s.vdfCharset);
  case Field::ReportCharset:
    return (*text_)(s.reportCharset);
  case Field::MinimumSupportedClientLevel:
    return (*text_)(s.minimumSupportedClientLevel);
  case Field::MinimumSupportedRelayLevel:
    return (*text_)(s.minimumSupportedRelayLevel);
  case Field::FallbackServer:
    return (*text_)(s.fallbackServer);
  }
  return DataReceiver::Ignore();
}
