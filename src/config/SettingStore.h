#pragma once

// Client setting records: each setting of a store is a value with an effective date, and a deleted setting
// keeps the date of its deletion, so that a change that arrives late (with an older date) is refused. A
// setting lives in the section "<store path>\<subsection>\<name>" of the configuration files, with the
// entries "value" and "effective date". Secret settings (ClientObfSettingMapping) keep their text in the
// local agent's password file and an empty "value" here.

#include <cstdint>
#include <vector>

#include "config/ConfigurationRegistry.h"
#include "core/Text.h"
#include "core/Time.h"
#include "core/UString.h"

// The iterator of a store wrapped so that its end flag answers "was the setting found".
template <class Iterator>
class WrappedSettingIterator {
public:
  explicit WrappedSettingIterator(Iterator iterator) : iterator_(std::move(iterator)) {}
  bool Found() const { return !iterator_.AtEnd(); }
  Iterator& Get() { return iterator_; }
  Iterator* operator->() { return &iterator_; }

private:
  Iterator iterator_;
};

template <class Iterator>
class SettingStore {
public:
  virtual ~SettingStore() = default;
  virtual Iterator IteratorForSection(const UStringRef<UTF8>& subsection) = 0;
  virtual Iterator IteratorForSingleItem(const UStringRef<UTF8>& subsection,
                                         const UStringRef<UTF8>& name) = 0;
  virtual bool Set(const UStringRef<UTF8>& subsection, const UStringRef<UTF8>& name,
                   const UStringRef<UTF8>& value, Instant date, bool* olderIgnored) = 0;
  virtual bool SetValueOnly(const UStringRef<UTF8>& subsection, const UStringRef<UTF8>& name,
                            const UStringRef<UTF8>& value) = 0;
  virtual bool SetDateOnly(const UStringRef<UTF8>& subsection, const UStringRef<UTF8>& name,
                           Instant date) = 0;
  virtual bool Clear(const UStringRef<UTF8>& subsection, const UStringRef<UTF8>& name, Instant date,
                     bool* olderIgnored) = 0;
  virtual bool Flush(const UStringRef<UTF8>& subsection, const UStringRef<UTF8>& name) = 0;
  virtual bool Flush(const UStringRef<UTF8>& subsection) = 0;
  virtual bool Flush() = 0;
  virtual bool ResetDates(const UStringRef<UTF8>& subsection) = 0;
  virtual bool ResetDates() = 0;
  virtual bool RemoveSetting(const UStringRef<UTF8>& subsection, const UStringRef<UTF8>& name) = 0;
  virtual bool RemoveSettingsWithPrefix(const UStringRef<UTF8>& subsection,
                                        const UStringRef<UTF8>& prefix) = 0;
  virtual bool RemoveSettings(const UStringRef<UTF8>& subsection) = 0;
  virtual bool RemoveSettings() = 0;
  virtual Iterator IteratorForAllSettings() = 0;

  WrappedSettingIterator<Iterator> FindItem(const UStringRef<UTF8>& subsection,
                                            const UStringRef<UTF8>& name) {
    return WrappedSettingIterator<Iterator>(IteratorForSingleItem(subsection, name));
  }
};

// One setting record with lazily loaded, cached state; reflects the files as of its first use.
class RegImpSetting {
public:
  static const UStringRef<UTF8> cValueString;         // "value"
  static const UStringRef<UTF8> cEffectiveDateString; // "effective date"

  RegImpSetting(int root, const UStringRef<UTF8>& parentKeyPath, const UStringRef<UTF8>& name);
  virtual ~RegImpSetting();

  virtual bool ResetDate() = 0;
  virtual bool Remove() = 0;
  virtual bool LoadValue() = 0;
  virtual bool LoadDate() = 0;
  virtual void LoadUncachedValueAndDate() = 0;
  virtual bool DeleteValueInternal() = 0;

  UStringRef<UTF8> Value();
  // Instant::Earliest() when there is none.
  Instant Date();
  bool HasDate();
  bool Exists();
  bool Deleted();
  // False, with olderIgnored true, for a date before the stored one.
  bool SetValue(const UStringRef<UTF8>& value, Instant date, bool* olderIgnored);
  bool SetValueOnly(const UStringRef<UTF8>& value);
  bool SetDateOnly(Instant date);
  // True, with olderIgnored true and nothing changed, for a date before the stored one.
  bool Delete(Instant date, bool* olderIgnored);

  UStringRef<UTF8> Name() const { return name_.Ref(); }
  UStringRef<UTF8> KeyPath() const { return keyPath_.Ref(); }

protected:
  enum State : uint8_t { kUnknown = 0, kYes = 1, kNo = 2 };

  int root_;
  CopiedUString<UTF8> keyPath_;
  CopiedUString<UTF8> name_;
  State exists_ = kUnknown;
  State deleted_ = kUnknown;
  State valueState_ = kUnknown;
  CopiedUString<UTF8> value_;
  State dateState_ = kUnknown;
  Instant date_ = Instant::Earliest();
};

class UnixSetting : public RegImpSetting {
public:
  using RegImpSetting::RegImpSetting;

  bool ResetDate() override;
  bool Remove() override;
  bool LoadValue() override;
  bool LoadDate() override;
  void LoadUncachedValueAndDate() override;
  bool DeleteValueInternal() override;
  virtual bool ResetDate(const RegStringBulkDeleter& bulk);
  virtual bool Remove(const RegStringBulkDeleter& bulk);
  virtual bool DeleteValueInternal(const RegStringBulkDeleter& bulk);

  bool IsInClientConfigFile();

private:
  // The key path without its last component, where the setting's own entry lies.
  CopiedUString<UTF8> ParentKeyPath() const;

  bool inClientFile_ = false;
};

class UnixSettingIterator {
public:
  // The settings of one subsection, or of every subsection.
  static UnixSettingIterator ForSection(int root, const UStringRef<UTF8>& storePath,
                                        const UStringRef<UTF8>& subsection);
  static UnixSettingIterator ForAllSettings(int root, const UStringRef<UTF8>& storePath);
  static UnixSettingIterator ForSingleItem(int root, const UStringRef<UTF8>& storePath,
                                           const UStringRef<UTF8>& subsection, const UStringRef<UTF8>& name);

  bool AtEnd() const { return end_; }
  UnixSettingIterator& operator++();
  UnixSetting& Current() { return current_; }
  UStringRef<UTF8> Name() const { return current_.Name(); }
  // 1 when the current setting's value came from the client configuration file.
  uint32_t PlatformFlags();

private:
  UnixSettingIterator(int root, const UStringRef<UTF8>& storePath, const UStringRef<UTF8>& subsection,
                      bool singleItem, bool allSettings);

  int root_;
  int32_t cursor_ = -1;
  CopiedUString<UTF8> storePath_;
  CopiedUString<UTF8> subsection_;
  bool singleItem_;
  bool allSettings_;
  bool end_ = false;
  UnixSetting current_;
};

namespace UnixPlatform {

class UnixSettingStore : public SettingStore<UnixSettingIterator> {
public:
  UnixSettingStore(int root, const UStringRef<UTF8>& storePath);

  UnixSettingIterator IteratorForSection(const UStringRef<UTF8>& subsection) override;
  UnixSettingIterator IteratorForSingleItem(const UStringRef<UTF8>& subsection,
                                            const UStringRef<UTF8>& name) override;
  bool Set(const UStringRef<UTF8>& subsection, const UStringRef<UTF8>& name, const UStringRef<UTF8>& value,
           Instant date, bool* olderIgnored) override;
  bool SetValueOnly(const UStringRef<UTF8>& subsection, const UStringRef<UTF8>& name,
                    const UStringRef<UTF8>& value) override;
  bool SetDateOnly(const UStringRef<UTF8>& subsection, const UStringRef<UTF8>& name, Instant date) override;
  bool Clear(const UStringRef<UTF8>& subsection, const UStringRef<UTF8>& name, Instant date,
             bool* olderIgnored) override;
  bool Flush(const UStringRef<UTF8>& subsection, const UStringRef<UTF8>& name) override;
  bool Flush(const UStringRef<UTF8>& subsection) override;
  bool Flush() override;
  bool ResetDates(const UStringRef<UTF8>& subsection) override;
  bool ResetDates() override;
  bool RemoveSetting(const UStringRef<UTF8>& subsection, const UStringRef<UTF8>& name) override;
  bool RemoveSettingsWithPrefix(const UStringRef<UTF8>& subsection, const UStringRef<UTF8>& prefix) override;
  bool RemoveSettings(const UStringRef<UTF8>& subsection) override;
  bool RemoveSettings() override;
  UnixSettingIterator IteratorForAllSettings() override;

private:
  UnixSetting SettingOf(const UStringRef<UTF8>& subsection, const UStringRef<UTF8>& name) const;
  // Writes the secret's stored form to the password file; false when that is not possible.
  static bool StoreSecret(const UStringRef<UTF8>& name, const UStringRef<UTF8>& value);
  static std::vector<UnixSetting> Collect(UnixSettingIterator iterator, const UStringRef<UTF8>& prefix);

  int root_;
  CopiedUString<UTF8> storePath_;
};

// "Software\Kelvar\ZuzederidoZaziza\Settings" and its "\Sites" below.
UnixSettingStore& QRNSettingStore();
UnixSettingStore& QRNSitesStore();

} // namespace UnixPlatform
