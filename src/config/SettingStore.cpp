#include "config/SettingStore.h"

#include "config/ClientObfSettingMapping.h"
#include "config/PasswordFile.h"
#include "text/TimeText.h"

namespace {

CopiedUString<UTF8> Join(const UStringRef<UTF8>& a, const UStringRef<UTF8>& b) {
  CopiedUString<UTF8> joined(a);
  joined += U8("\\");
  joined += b;
  return joined;
}

CopiedUString<UTF8> LocalTimeText(Instant date) {
  const auto text = TimeToText(date, TimeZone::Local());
  return CopiedUString<UTF8>(UStringRef<UTF8>(text.begin(), text.end()));
}

const uint8_t* LastBackslash(const UStringRef<UTF8>& text) {
  for (const uint8_t* p = text.end(); p > text.begin();)
    if (*--p == '\\')
      return p;
  return nullptr;
}

bool StartsWith(const UStringRef<UTF8>& text, const UStringRef<UTF8>& prefix) {
  return text.SizeInUnits() >= prefix.SizeInUnits() &&
         UStringRef<UTF8>(text.begin(), text.begin() + prefix.SizeInUnits()) == prefix;
}

bool HasBackslash(const UStringRef<UTF8>& text) {
  return LastBackslash(text) != nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------

const UStringRef<UTF8> RegImpSetting::cValueString = U8("value");
const UStringRef<UTF8> RegImpSetting::cEffectiveDateString = U8("effective date");

RegImpSetting::RegImpSetting(int root, const UStringRef<UTF8>& parentKeyPath, const UStringRef<UTF8>& name)
    : root_(root), keyPath_(Join(parentKeyPath, name)), name_(name) {}

RegImpSetting::~RegImpSetting() = default;

UStringRef<UTF8> RegImpSetting::Value() {
  if (valueState_ == kUnknown) {
    if (LoadValue()) {
      valueState_ = kYes;
    } else {
      valueState_ = kNo;
      value_ = CopiedUString<UTF8>();
    }
  }
  return value_.Ref();
}

Instant RegImpSetting::Date() {
  if (dateState_ == kUnknown) {
    if (LoadDate()) {
      dateState_ = kYes;
    } else {
      dateState_ = kNo;
      date_ = Instant::Earliest();
    }
  }
  return date_;
}

bool RegImpSetting::HasDate() {
  Date();
  return dateState_ == kYes;
}

bool RegImpSetting::Exists() {
  if (exists_ == kUnknown) {
    exists_ = kYes;
    LoadUncachedValueAndDate();
    if (valueState_ == kNo && dateState_ == kNo)
      exists_ = kNo;
  }
  return exists_ == kYes;
}

bool RegImpSetting::Deleted() {
  if (deleted_ == kUnknown) {
    LoadUncachedValueAndDate();
    deleted_ = valueState_ == kNo && dateState_ == kYes ? kYes : kNo;
  }
  return deleted_ == kYes;
}

bool RegImpSetting::SetValue(const UStringRef<UTF8>& value, Instant date, bool* olderIgnored) {
  if (HasDate() && date < date_) {
    if (olderIgnored != nullptr)
      *olderIgnored = true;
    return false;
  }
  if (olderIgnored != nullptr)
    *olderIgnored = false;
  const CopiedUString<UTF8> copy(value);
  if (!SetRegString(root_, keyPath_, cValueString, copy))
    return false;
  const bool dated = SetRegString(root_, keyPath_, cEffectiveDateString, LocalTimeText(date));
  value_ = copy;
  valueState_ = kYes;
  if (dated) {
    date_ = date;
    dateState_ = kYes;
  } else {
    dateState_ = kUnknown;
  }
  exists_ = kYes;
  deleted_ = kNo;
  return dated;
}

bool RegImpSetting::SetValueOnly(const UStringRef<UTF8>& value) {
  return SetRegString(root_, keyPath_, cValueString, value);
}

bool RegImpSetting::SetDateOnly(Instant date) {
  return SetRegString(root_, keyPath_, cEffectiveDateString, LocalTimeText(date));
}

bool RegImpSetting::Delete(Instant date, bool* olderIgnored) {
  if (HasDate() && date < date_) {
    if (olderIgnored != nullptr)
      *olderIgnored = true;
    return true;
  }
  if (olderIgnored != nullptr)
    *olderIgnored = false;
  if (!DeleteValueInternal())
    return false;
  value_ = CopiedUString<UTF8>();
  valueState_ = kNo;
  if (SetRegString(root_, keyPath_, cEffectiveDateString, LocalTimeText(date))) {
    date_ = date;
    dateState_ = kYes;
    exists_ = kYes;
    deleted_ = kYes;
    return true;
  }
  date_ = Instant::Earliest();
  dateState_ = kUnknown;
  exists_ = kUnknown;
  deleted_ = kUnknown;
  return false;
}

// ---------------------------------------------------------------------------------------------------------------

bool UnixSetting::LoadValue() {
  CopiedUString<UTF8> text;
  bool inClient = false;
  if (!GetRegString(root_, keyPath_, cValueString, text, &inClient))
    return false;
  value_ = std::move(text);
  inClientFile_ = inClient;
  return true;
}

bool UnixSetting::LoadDate() {
  try {
    CopiedUString<UTF8> text;
    if (!GetRegString(root_, keyPath_, cEffectiveDateString, text) || text.IsEmpty())
      return false;
    date_ = Instant(TextToTime(text.Ref()));
    return true;
  } catch (...) {
    return false;
  }
}

void UnixSetting::LoadUncachedValueAndDate() {
  Value();
  Date();
}

bool UnixSetting::DeleteValueInternal() {
  return DeleteRegString(root_, keyPath_, cValueString);
}

bool UnixSetting::DeleteValueInternal(const RegStringBulkDeleter& bulk) {
  return bulk.DeleteRegStringBulk(root_, keyPath_, cValueString);
}

bool UnixSetting::ResetDate() {
  return DeleteRegString(root_, keyPath_, cEffectiveDateString);
}

bool UnixSetting::ResetDate(const RegStringBulkDeleter& bulk) {
  return bulk.DeleteRegStringBulk(root_, keyPath_, cEffectiveDateString);
}

CopiedUString<UTF8> UnixSetting::ParentKeyPath() const {
  const UStringRef<UTF8> path = keyPath_.Ref();
  const uint8_t* slash = LastBackslash(path);
  return slash == nullptr ? CopiedUString<UTF8>()
                          : CopiedUString<UTF8>(UStringRef<UTF8>(path.begin(), slash));
}

bool UnixSetting::Remove() {
  const bool date = ResetDate();
  const bool value = DeleteValueInternal();
  const bool entry = DeleteRegString(root_, ParentKeyPath(), name_);
  if (date && value && entry)
    exists_ = kNo;
  return date && value && entry;
}

bool UnixSetting::Remove(const RegStringBulkDeleter& bulk) {
  const bool date = ResetDate(bulk);
  const bool value = DeleteValueInternal(bulk);
  const bool entry = bulk.DeleteRegStringBulk(root_, ParentKeyPath(), name_);
  if (date && value && entry)
    exists_ = kNo;
  return date && value && entry;
}

bool UnixSetting::IsInClientConfigFile() {
  Value();
  return inClientFile_;
}

// ---------------------------------------------------------------------------------------------------------------

UnixSettingIterator::UnixSettingIterator(int root, const UStringRef<UTF8>& storePath,
                                         const UStringRef<UTF8>& subsection, bool singleItem,
                                         bool allSettings)
    : root_(root), storePath_(storePath), subsection_(subsection), singleItem_(singleItem),
      allSettings_(allSettings), current_(root, U8(""), U8("")) {}

UnixSettingIterator UnixSettingIterator::ForSection(int root, const UStringRef<UTF8>& storePath,
                                                    const UStringRef<UTF8>& subsection) {
  UnixSettingIterator iterator(root, storePath, subsection, false, false);
  ++iterator;
  return iterator;
}

UnixSettingIterator UnixSettingIterator::ForAllSettings(int root, const UStringRef<UTF8>& storePath) {
  UnixSettingIterator iterator(root, storePath, U8(""), false, true);
  ++iterator;
  return iterator;
}

UnixSettingIterator UnixSettingIterator::ForSingleItem(int root, const UStringRef<UTF8>& storePath,
                                                       const UStringRef<UTF8>& subsection,
                                                       const UStringRef<UTF8>& name) {
  UnixSettingIterator iterator(root, storePath, subsection, true, false);
  iterator.current_ = UnixSetting(root, Join(storePath, subsection), name);
  iterator.end_ = !iterator.current_.Exists();
  return iterator;
}

UnixSettingIterator& UnixSettingIterator::operator++() {
  if (singleItem_) {
    end_ = true;
    return *this;
  }
  CopiedUString<UTF8> prefix = allSettings_ ? storePath_ : Join(storePath_, subsection_);
  prefix += U8("\\");
  CopiedUString<UTF8> section;
  while (GetRegNextSectionName(cursor_, section)) {
    const UStringRef<UTF8> name = section.Ref();
    if (!StartsWith(name, prefix))
      continue;
    const UStringRef<UTF8> rest(name.begin() + prefix.SizeInUnits(), name.end());
    const uint8_t* slash = LastBackslash(rest);
    if (rest.IsEmpty())
      continue;
    if (allSettings_) {
      // "<subsection>\<name>", exactly one backslash, neither part empty.
      if (slash == nullptr || slash == rest.begin() || slash + 1 == rest.end() ||
          HasBackslash(UStringRef<UTF8>(rest.begin(), slash)))
        continue;
      current_ =
          UnixSetting(root_, UStringRef<UTF8>(name.begin(), slash), UStringRef<UTF8>(slash + 1, name.end()));
    } else {
      if (slash != nullptr)
        continue;
      current_ =
          UnixSetting(root_, UStringRef<UTF8>(name.begin(), name.begin() + prefix.SizeInUnits() - 1), rest);
    }
    return *this;
  }
  end_ = true;
  return *this;
}

uint32_t UnixSettingIterator::PlatformFlags() {
  return current_.IsInClientConfigFile() ? 1u : 0u;
}

// ---------------------------------------------------------------------------------------------------------------

namespace UnixPlatform {

UnixSettingStore::UnixSettingStore(int root, const UStringRef<UTF8>& storePath)
    : root_(root), storePath_(storePath) {}

UnixSetting UnixSettingStore::SettingOf(const UStringRef<UTF8>& subsection,
                                        const UStringRef<UTF8>& name) const {
  return UnixSetting(root_, Join(storePath_, subsection), name);
}

UnixSettingIterator UnixSettingStore::IteratorForSection(const UStringRef<UTF8>& subsection) {
  return UnixSettingIterator::ForSection(root_, storePath_, subsection);
}

UnixSettingIterator UnixSettingStore::IteratorForSingleItem(const UStringRef<UTF8>& subsection,
                                                            const UStringRef<UTF8>& name) {
  return UnixSettingIterator::ForSingleItem(root_, storePath_, subsection, name);
}

UnixSettingIterator UnixSettingStore::IteratorForAllSettings() {
  return UnixSettingIterator::ForAllSettings(root_, storePath_);
}

bool UnixSettingStore::StoreSecret(const UStringRef<UTF8>& name, const UStringRef<UTF8>& value) {
  try {
    if (!configobfuscator::HasTextObfuscator())
      return false;
    const CopiedUString<UTF8> stored = configobfuscator::ObfuscateText(value);
    return configobfuscator::UpdatePasswordFile(ConfigObfuscatorClient,
                                                ClientObfSettingMapping::The().GetObfKeyName(name), stored);
  } catch (...) {
    return false;
  }
}

bool UnixSettingStore::Set(const UStringRef<UTF8>& subsection, const UStringRef<UTF8>& name,
                           const UStringRef<UTF8>& value, Instant date, bool* olderIgnored) {
  UnixSetting setting = SettingOf(subsection, name);
  if (!ClientObfSettingMapping::The().DoesRequireObfuscation(name))
    return setting.SetValue(value, date, olderIgnored);
  // A late change must not reach the password file, and the configuration keeps its text until the secret
  // is safely stored.
  if (setting.HasDate() && date < setting.Date()) {
    if (olderIgnored != nullptr)
      *olderIgnored = true;
    return false;
  }
  if (!StoreSecret(name, value)) {
    if (olderIgnored != nullptr)
      *olderIgnored = false;
    return false;
  }
  return setting.SetValue(U8(""), date, olderIgnored);
}

bool UnixSettingStore::SetValueOnly(const UStringRef<UTF8>& subsection, const UStringRef<UTF8>& name,
                                    const UStringRef<UTF8>& value) {
  return SettingOf(subsection, name).SetValueOnly(value);
}

bool UnixSettingStore::SetDateOnly(const UStringRef<UTF8>& subsection, const UStringRef<UTF8>& name,
                                   Instant date) {
  return SettingOf(subsection, name).SetDateOnly(date);
}

bool UnixSettingStore::Clear(const UStringRef<UTF8>& subsection, const UStringRef<UTF8>& name, Instant date,
                             bool* olderIgnored) {
  UnixSetting setting = SettingOf(subsection, name);
  if (ClientObfSettingMapping::The().DoesRequireObfuscation(name)) {
    if (setting.HasDate() && date < setting.Date()) {
      if (olderIgnored != nullptr)
        *olderIgnored = true;
      return true;
    }
    if (!StoreSecret(name, U8("")))
      return false;
  }
  return setting.Delete(date, olderIgnored);
}

bool UnixSettingStore::Flush(const UStringRef<UTF8>&, const UStringRef<UTF8>&) {
  return true;
}
bool UnixSettingStore::Flush(const UStringRef<UTF8>&) {
  return true;
}
bool UnixSettingStore::Flush() {
  return true;
}

std::vector<UnixSetting> UnixSettingStore::Collect(UnixSettingIterator iterator,
                                                   const UStringRef<UTF8>& prefix) {
  std::vector<UnixSetting> settings;
  for (; !iterator.AtEnd(); ++iterator)
    if (StartsWith(iterator.Name(), prefix))
      settings.push_back(iterator.Current());
  return settings;
}

bool UnixSettingStore::ResetDates() {
  RegStringBulkDeleter bulk;
  bool all = true;
  for (UnixSetting& setting : Collect(IteratorForAllSettings(), U8("")))
    all = setting.ResetDate(bulk) && all;
  return bulk.Commit() && all;
}

bool UnixSettingStore::ResetDates(const UStringRef<UTF8>& subsection) {
  bool all = true;
  for (UnixSetting& setting : Collect(IteratorForSection(subsection), U8("")))
    all = setting.ResetDate() && all;
  return all;
}

bool UnixSettingStore::RemoveSettings() {
  bool all = true;
  for (UnixSetting& setting : Collect(IteratorForAllSettings(), U8("")))
    all = setting.Remove() && all;
  return all;
}

bool UnixSettingStore::RemoveSettings(const UStringRef<UTF8>& subsection) {
  return RemoveSettingsWithPrefix(subsection, U8(""));
}

bool UnixSettingStore::RemoveSettingsWithPrefix(const UStringRef<UTF8>& subsection,
                                                const UStringRef<UTF8>& prefix) {
  RegStringBulkDeleter bulk;
  bool all = true;
  for (UnixSetting& setting : Collect(IteratorForSection(subsection), prefix))
    all = setting.Remove(bulk) && all;
  return bulk.Commit() && all;
}

bool UnixSettingStore::RemoveSetting(const UStringRef<UTF8>& subsection, const UStringRef<UTF8>& name) {
  UnixSettingIterator found = IteratorForSingleItem(subsection, name);
  return found.AtEnd() || found.Current().Remove();
}

UnixSettingStore& QRNSettingStore() {
  static UnixSettingStore store(0, U8("Software\\Kelvar\\ZuzederidoZaziza\\Settings"));
  return store;
}

UnixSettingStore& QRNSitesStore() {
  static UnixSettingStore store(0, U8("Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Sites"));
  return store;
}

} // namespace UnixPlatform
