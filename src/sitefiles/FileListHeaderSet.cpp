#include "sitefiles/FileListHeaderSet.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "text/TimeText.h"

FileListHeaderSet::FileListHeaderSet(const FileListHeaderSet& other) {
  *this = other;
}

FileListHeaderSet& FileListHeaderSet::operator=(const FileListHeaderSet& other) {
  if (this == &other)
    return *this;
  version = other.version;
  fullSiteURLText = other.fullSiteURLText;
  fullSiteURLSize = other.fullSiteURLSize;
  relevance = other.relevance;
  siteDifferenceBaseURLText = other.siteDifferenceBaseURLText;
  siteDifferenceListText = other.siteDifferenceListText;
  uniqueID = other.uniqueID;
  sourceVersions = other.sourceVersions;
  actionSiteEpochText = other.actionSiteEpochText;
  siteDisplayName = other.siteDisplayName;
  std::scoped_lock lock(epochLock_, other.epochLock_);
  actionSiteEpoch_ = other.actionSiteEpoch_;
  actionSiteEpochParsed_.store(other.actionSiteEpochParsed_.load());
  return *this;
}

void FileListHeaderSet::Clear() {
  version = 0;
  fullSiteURLText.Reset();
  fullSiteURLSize = 0;
  relevance = CopiedUString<UTF8>();
  siteDifferenceBaseURLText.Reset();
  siteDifferenceListText.Reset();
  uniqueID = 0;
  sourceVersions = ManyVersionOfSize<128u>();
  actionSiteEpochText = CopiedUString<UTF8>();
  siteDisplayName = CopiedUString<UTF8>();
  std::scoped_lock lock(epochLock_);
  actionSiteEpoch_ = TimeObject();
  actionSiteEpochParsed_.store(false);
}

ConstData FileListHeaderSet::FullSiteURLText() const noexcept {
  return fullSiteURLText.IsFull() ? ConstData() : fullSiteURLText.Written();
}

URL FileListHeaderSet::FullSiteURL() const {
  const ConstData text = FullSiteURLText();
  return text.IsEmpty() ? URL() : URL(text);
}

ConstData FileListHeaderSet::SiteDifferenceBaseURL() const noexcept {
  return siteDifferenceBaseURLText.IsFull() ? ConstData() : siteDifferenceBaseURLText.Written();
}

URL FileListHeaderSet::SiteDifferenceURL(uint32_t fromVersion) const {
  const ConstData base = SiteDifferenceBaseURL();
  if (base.IsEmpty() || fromVersion == 0 || version == 0 || fromVersion >= version)
    return URL();
  // The list's n-th character says whether the difference from version - n exists.
  const uint32_t distance = version - fromVersion;
  const ConstData list = SiteDifferenceList();
  if (list.Length() < distance || list[distance - 1] != '1')
    return URL();
  std::string text(base.begin(), base.end());
  text += std::to_string(fromVersion);
  return URL(ConstData(text.data(), static_cast<uint32_t>(text.size())));
}

bool FileListHeaderSet::UseActionSiteEpochFlag() const {
  if (actionSiteEpochParsed_.load(std::memory_order_acquire))
    return true;
  std::scoped_lock lock(epochLock_);
  if (!actionSiteEpochParsed_.load(std::memory_order_relaxed) && !actionSiteEpochText.IsEmpty()) {
    actionSiteEpoch_ = TextToTime(actionSiteEpochText.Ref());
    actionSiteEpochParsed_.store(true, std::memory_order_release);
  }
  return actionSiteEpochParsed_.load(std::memory_order_relaxed);
}

FileListHeaderReceiver::~FileListHeaderReceiver() = default;

FileListHeaderSetMaker::~FileListHeaderSetMaker() = default;

void FileListHeaderSetMaker::Reset() {
  if (target_ != nullptr)
    target_->Clear();
}

namespace {

enum class Field {
  Version,
  FullSiteURL,
  FullSiteURLSize,
  SiteDiffBaseURL,
  SiteDiffList,
  UniqueID,
  SourceVersions,
  ActionSiteEpoch,
  Relevance,
  SiteDisplayName,
};

struct FieldName {
  std::string_view name;
  Field field;
};

// Sorted by name; the message parser has lower-cased the names already.
constexpr std::array<FieldName, 10> kFields = {{
    {"actionsiteepoch", Field::ActionSiteEpoch},
    {"fullsiteurl", Field::FullSiteURL},
    {"fullsiteurlsize", Field::FullSiteURLSize},
    {"sitediffbaseurl", Field::SiteDiffBaseURL},
    {"sitedifflist", Field::SiteDiffList},
    {"sitedisplayname", Field::SiteDisplayName},
    {"source-versions", Field::SourceVersions},
    {"unique-id", Field::UniqueID},
    {"version", Field::Version},
    {"x-relevant-when", Field::Relevance},
}};

static_assert(std::is_sorted(kFields.begin(), kFields.end(),
                             [](const FieldName& a, const FieldName& b) { return a.name < b.name; }));

const FieldName* FindField(std::string_view name) {
  const auto* it = std::lower_bound(kFields.begin(), kFields.end(), name,
                                    [](const FieldName& e, std::string_view n) { return e.name < n; });
  return it != kFields.end() && it->name == name ? it : nullptr;
}

} // namespace

DataReceiver& FileListHeaderSetMaker::StartField(unsigned long long, ConstData name) {
  const FieldName* found =
      target_ == nullptr
          ? nullptr
          : FindField(std::string_view(reinterpret_cast<const char*>(name.Start()), name.Length()));
  if (found == nullptr)
    return DataReceiver::Ignore();
  FileListHeaderSet& set = *target_;
  switch (found->field) {
  case Field::Version:
    return integer_(set.version);
  case Field::UniqueID:
    return integer_(set.uniqueID);
  case Field::FullSiteURLSize:
    return uint64_(set.fullSiteURLSize);
  case Field::FullSiteURL:
    return filler_(set.fullSiteURLText, DataFilter::copy);
  case Field::SiteDiffBaseURL:
    return filler_(set.siteDifferenceBaseURLText, DataFilter::copy);
  case Field::SiteDiffList:
    return filler_(set.siteDifferenceListText, DataFilter::copy);
  case Field::SourceVersions:
    // The maker writes only the parts it reads: a later, shorter occurrence must not keep the earlier tail.
    set.sourceVersions = ManyVersionOfSize<128u>();
    return versions_(set.sourceVersions);
  case Field::ActionSiteEpoch:
    return transcoder_(UTF8(), text_(set.actionSiteEpochText));
  case Field::Relevance:
    return transcoder_(UTF8(), text_(set.relevance));
  case Field::SiteDisplayName:
    return transcoder_(UTF8(), text_(set.siteDisplayName));
  }
  return DataReceiver::Ignore();
}
