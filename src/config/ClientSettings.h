#pragma once

// The typed face of the client setting records: one subsection of the setting store seen as a
// SubsectionStore (numbers as unsigned decimal digits, flags as 0 and 1, every typed write dated now), the
// five process-wide subsections, and by-name access to the "Client" subsection with defaults, bounds and
// write-back of corrected values.

#include <cstdint>

#include "config/SettingStore.h"
#include "config/SubsectionStore.h"

template <class Store>
class QRNSubsectionSettings;

template <>
class QRNSubsectionSettings<SettingStore<UnixSettingIterator>> : public SubsectionStore {
public:
  QRNSubsectionSettings(SettingStore<UnixSettingIterator>& store, const UStringRef<UTF8>& subsection);

  CopiedUString<UTF8> GetString(const UStringRef<UTF8>& name, bool& exists,
                                unsigned long* platformFlags) override;
  bool SetString(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) override;
  bool SetStringValueOnly(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) override;
  uint32_t GetUInt32(const UStringRef<UTF8>& name, bool& exists) override;
  bool SetUInt32(const UStringRef<UTF8>& name, uint32_t number) override;
  uint64_t GetUInt64(const UStringRef<UTF8>& name, bool& exists, int flags) override;
  bool SetUInt64(const UStringRef<UTF8>& name, uint64_t number) override;
  int64_t GetInt64(const UStringRef<UTF8>& name, bool& exists, int flags) override;
  bool SetInt64(const UStringRef<UTF8>& name, int64_t number) override;
  // Only 0 and 1 are flags.
  bool GetBool(const UStringRef<UTF8>& name, bool& exists) override;
  bool SetBool(const UStringRef<UTF8>& name, bool flag) override;
  ::FileLocation GetFileLocation(const UStringRef<UTF8>& name, bool& exists) override;
  bool SetFileLocation(const UStringRef<UTF8>& name, const ::FileLocation& location) override;
  bool Flush(const UStringRef<UTF8>& name) override;
  bool Flush() override;
  bool ResetDates() override;

private:
  // The value of a present (found, not deleted) setting.
  bool Present(const UStringRef<UTF8>& name, CopiedUString<UTF8>& value, unsigned long* platformFlags);

  SettingStore<UnixSettingIterator>& store_;
  CopiedUString<UTF8> subsection_;
};

using ClientSubsectionStore = QRNSubsectionSettings<SettingStore<UnixSettingIterator>>;

SubsectionStore& QRNClientSettingStore();
SubsectionStore& QRNAdministratorsSettingStore();
SubsectionStore& QRNAgentInterfacesSettingStore();
SubsectionStore& QRNCustomSiteSettingStore();
SubsectionStore& QRNUserOrMachineSettingStore();

// By name in the "Client" subsection. The text is replaced only when the setting is present.
bool GetSettingValueString(const UStringRef<UTF8>& name, CopiedUString<UTF8>& text, bool& exists);
bool SetSettingValueString(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text);
// Leading blanks, then digits, capped at max and raised to min; anything else gives the default. A corrected
// value is written back (effective date kept) and the write's result returned.
bool GetSettingValueNumeric(const UStringRef<UTF8>& name, uint64_t& number, uint64_t min, uint64_t max,
                            uint64_t defaultValue);
bool SetSettingValueNumeric(const UStringRef<UTF8>& name, uint64_t number);
bool GetSettingValueBoolean(const UStringRef<UTF8>& name, bool& flag, bool defaultValue);
bool SetSettingValueBoolean(const UStringRef<UTF8>& name, bool flag);
bool GetSettingValueFileLocation(const UStringRef<UTF8>& name, ::FileLocation& location,
                                 const ::FileLocation& defaultValue);
bool SetSettingValueFileLocation(const UStringRef<UTF8>& name, const ::FileLocation& location);
// The effective date as GMT time text; exists tells whether the setting was found.
bool GetSettingDateString(const UStringRef<UTF8>& name, CopiedUString<UTF8>& text, bool& exists);
// The text must be a time text (TextToTime throws otherwise); false when the setting is not found.
bool SetSettingDateString(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text);
