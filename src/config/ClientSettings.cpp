/*
 * Keeps typed settings as text in one setting store shared by the process. A ClientSubsectionStore
 * ties a subsection name to that store: its getters go through Present and then convert the text,
 * while its typed setters all end in SetString, which stamps the current time. The free functions
 * work on the "Client" subsection. The numeric and boolean reads can also write, because a
 * corrected value goes back to the store, and the two date functions go to the setting store
 * directly, past the subsection layer.
 */
#include "config/ClientSettings.h"

#include "config/internal/ConfigText.h"
#include "core/Numerals.h"
#include "text/TimeText.h"

namespace {

// Parses into a local first, so number keeps its old value on any result other than Read.
template <class Number>
bool ReadNumeral(const CopiedUString<UTF8>& text, Number& number) {
  Number read{};
  if (TryReadAsciiDecimalNumeral(EncodingCast<ConstData>(text.Ref()), read) != ReadNumeralResult::Read)
    return false;
  number = read;
  return true;
}

// Each call allocates another store that is never freed, so callers hold the reference in a static
// local. It therefore stays valid during process exit.
SubsectionStore& ClientSubsection(const UStringRef<UTF8>& name) {
  // Built on first use and kept for the process, like the setting store below them.
  return *new ClientSubsectionStore(UnixPlatform::QRNSettingStore(), name);
}

} // namespace

QRNSubsectionSettings<SettingStore<UnixSettingIterator>>::QRNSubsectionSettings(
    SettingStore<UnixSettingIterator>& store, const UStringRef<UTF8>& subsection)
    : store_(store), subsection_(subsection) {}

bool ClientSubsectionStore::Present(const UStringRef<UTF8>& name, CopiedUString<UTF8>& value,
                                    unsigned long* platformFlags) {
  auto item = store_.FindItem(subsection_, name);
  // A deleted record can still be found, so both tests are needed. On false, neither value nor the
  // platform flags have been touched.
  if (!item.Found() || item->Current().Deleted())
    return false;
  value = item->Current().Value();
  if (platformFlags != nullptr)
    *platformFlags = item->PlatformFlags();
  return true;
}

// A missing setting and one holding empty text both return empty text; only exists tells them
// apart.
CopiedUString<UTF8> ClientSubsectionStore::GetString(const UStringRef<UTF8>& name, bool& exists,
                                                     unsigned long* platformFlags) {
  CopiedUString<UTF8> value;
  exists = Present(name, value, platformFlags);
  return exists ? value : CopiedUString<UTF8>();
}

bool ClientSubsectionStore::SetString(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) {
  return store_.Set(subsection_, name, text, Instant::Now(), nullptr);
}

bool ClientSubsectionStore::SetStringValueOnly(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) {
  return store_.SetValueOnly(subsection_, name, text);
}

uint32_t ClientSubsectionStore::GetUInt32(const UStringRef<UTF8>& name, bool& exists) {
  CopiedUString<UTF8> value;
  uint32_t number = 0;
  // Text that is present but does not read as a numeral is also reported as not existing. Only
  // GetString shows the difference.
  exists = Present(name, value, nullptr) && ReadNumeral(value, number);
  return exists ? number : 0;
}

bool ClientSubsectionStore::SetUInt32(const UStringRef<UTF8>& name, uint32_t number) {
  return SetString(name, ConfigText::Ref(ConfigText::Digits(number)));
}

uint64_t ClientSubsectionStore::GetUInt64(const UStringRef<UTF8>& name, bool& exists, int) {
  CopiedUString<UTF8> value;
  unsigned long long number = 0;
  exists = Present(name, value, nullptr) && ReadNumeral(value, number);
  return exists ? number : 0;
}

bool ClientSubsectionStore::SetUInt64(const UStringRef<UTF8>& name, uint64_t number) {
  return SetString(name, ConfigText::Ref(ConfigText::Digits(number)));
}

int64_t ClientSubsectionStore::GetInt64(const UStringRef<UTF8>& name, bool& exists, int flags) {
  CopiedUString<UTF8> value;
  exists = false;
  if (!Present(name, value, nullptr))
    return 0;
  long long number = 0;
  if (ReadNumeral(value, number)) {
    exists = true;
    return number;
  }
  // Second try for values above the signed range, and only when the caller asks for it:
  // 18446744073709551615 fails the signed read, then comes back as -1 through the cast.
  unsigned long long bits = 0;
  if ((flags & kUnsignedAsSigned) != 0 && ReadNumeral(value, bits)) {
    exists = true;
    return static_cast<int64_t>(bits);
  }
  return 0;
}

// Stores the two's complement bits as unsigned digits, so -1 is written as 18446744073709551615.
// Reading a negative number back therefore takes GetInt64 with kUnsignedAsSigned.
bool ClientSubsectionStore::SetInt64(const UStringRef<UTF8>& name, int64_t number) {
  return SetUInt64(name, static_cast<uint64_t>(number));
}

bool ClientSubsectionStore::GetBool(const UStringRef<UTF8>& name, bool& exists) {
  const uint32_t number = GetUInt32(name, exists);
  // A stored 2 counts as no flag at all, not as true.
  if (exists && number > 1)
    exists = false;
  return exists && number == 1;
}

bool ClientSubsectionStore::SetBool(const UStringRef<UTF8>& name, bool flag) {
  return SetUInt32(name, flag ? 1 : 0);
}

::FileLocation ClientSubsectionStore::GetFileLocation(const UStringRef<UTF8>& name, bool& exists) {
  CopiedUString<UTF8> value;
  // exists speaks of the setting, not of a file at that path.
  exists = Present(name, value, nullptr);
  return exists ? ::FileLocation(value.Ref()) : ::FileLocation();
}

bool ClientSubsectionStore::SetFileLocation(const UStringRef<UTF8>& name, const ::FileLocation& location) {
  return SetString(name, location.PathRef());
}

bool ClientSubsectionStore::Flush(const UStringRef<UTF8>& name) {
  return store_.Flush(subsection_, name);
}
bool ClientSubsectionStore::Flush() {
  return store_.Flush(subsection_);
}
bool ClientSubsectionStore::ResetDates() {
  return store_.ResetDates(subsection_);
}

// The static local makes the first call build the store once, even when several threads arrive
// together; later calls return the same object. The four functions below work alike.
SubsectionStore& QRNClientSettingStore() {
  static SubsectionStore& store = ClientSubsection(U8("Client"));
  return store;
}
SubsectionStore& QRNAdministratorsSettingStore() {
  static SubsectionStore& store = ClientSubsection(U8("Administrators"));
  return store;
}
SubsectionStore& QRNAgentInterfacesSettingStore() {
  static SubsectionStore& store = ClientSubsection(U8("AgentInterfaces"));
  return store;
}
SubsectionStore& QRNCustomSiteSettingStore() {
  static SubsectionStore& store = ClientSubsection(U8("CustomSites"));
  return store;
}
SubsectionStore& QRNUserOrMachineSettingStore() {
  static SubsectionStore& store = ClientSubsection(U8("UserOrMachine"));
  return store;
}

bool GetSettingValueString(const UStringRef<UTF8>& name, CopiedUString<UTF8>& text, bool& exists) {
  CopiedUString<UTF8> value = QRNClientSettingStore().GetString(name, exists, nullptr);
  if (exists)
    text = std::move(value);
  return exists;
}

bool SetSettingValueString(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) {
  return QRNClientSettingStore().SetString(name, text);
}

// False means either that the setting is missing or that writing back a correction failed; number
// is set in both cases. The default is returned as given when the setting is missing or blank,
// without being held to min and max.
bool GetSettingValueNumeric(const UStringRef<UTF8>& name, uint64_t& number, uint64_t min, uint64_t max,
                            uint64_t defaultValue) {
  CopiedUString<UTF8> text;
  bool exists = false;
  if (!GetSettingValueString(name, text, exists)) {
    number = defaultValue;
    return false;
  }
  uint64_t n = 0;
  bool corrected = false;
  bool digits = false;
  for (const uint8_t b : text.Ref()) {
    // A zero byte ends the text; whatever follows it is ignored.
    if (b == 0)
      break;
    // Blanks are skipped only before the first digit. In "12 3" the blank falls through to the
    // default below.
    if (b == ' ' && !digits)
      continue;
    if (b >= '0' && b <= '9') {
      digits = true;
      // With max 65535 and text "70000", n is 7000 at the last digit; 7000 exceeds 65535 / 10 =
      // 6553, so n becomes 65535. The second test covers a max below the digit itself, where the
      // subtraction wraps around.
      const uint64_t digit = b - '0';
      // n * 10 + digit > max, without overflowing.
      if (n > (max - digit) / 10 || (max < digit)) {
        n = max;
        corrected = true;
        break;
      }
      n = n * 10 + digit;
      continue;
    }
    // One stray character discards the digits already read: "12x" gives the default, not 12.
    n = defaultValue;
    corrected = true;
    break;
  }
  // Empty or blank text counts as success and is left in the store as it is.
  if (!corrected && !digits) {
    number = defaultValue;
    return true;
  }
  // Also applies after a fallback, so a default below min is raised to min before it is written
  // back.
  if (n < min) {
    n = min;
    corrected = true;
  }
  number = n;
  if (!corrected)
    return true;
  // Value only, because SetString would move the effective date to now merely through a read.
  return QRNClientSettingStore().SetStringValueOnly(name, ConfigText::Ref(ConfigText::Digits(n)));
}

bool SetSettingValueNumeric(const UStringRef<UTF8>& name, uint64_t number) {
  return SetSettingValueString(name, ConfigText::Ref(ConfigText::Digits(number)));
}

// The bounds 0 and 1 turn a stored 7 into true and rewrite it as 1, unlike GetBool, which rejects
// it. If that rewrite fails, flag is the default and not the corrected value.
bool GetSettingValueBoolean(const UStringRef<UTF8>& name, bool& flag, bool defaultValue) {
  uint64_t n = 0;
  if (GetSettingValueNumeric(name, n, 0, 1, defaultValue ? 1 : 0)) {
    flag = n == 1;
    return true;
  }
  flag = defaultValue;
  return false;
}

bool SetSettingValueBoolean(const UStringRef<UTF8>& name, bool flag) {
  return SetSettingValueNumeric(name, flag ? 1 : 0);
}

bool GetSettingValueFileLocation(const UStringRef<UTF8>& name, ::FileLocation& location,
                                 const ::FileLocation& defaultValue) {
  bool exists = false;
  ::FileLocation found = QRNClientSettingStore().GetFileLocation(name, exists);
  location = exists ? found : defaultValue;
  return exists;
}

bool SetSettingValueFileLocation(const UStringRef<UTF8>& name, const ::FileLocation& location) {
  return QRNClientSettingStore().SetFileLocation(name, location);
}

// A false result with exists true means the setting is there but has no date, or its date could
// not be rendered.
bool GetSettingDateString(const UStringRef<UTF8>& name, CopiedUString<UTF8>& text, bool& exists) {
  exists = false;
  // Deleted records are not filtered out here, so exists can be true for a setting that
  // GetSettingValueString reports as missing.
  auto item = UnixPlatform::QRNSettingStore().FindItem(U8("Client"), name);
  if (!item.Found())
    return false;
  exists = true;
  if (!item->Current().HasDate())
    return false;
  try {
    const auto rendered = TimeToText(item->Current().Date(), TimeZone(0));
    text = UStringRef<UTF8>(rendered.begin(), rendered.end());
    return true;
  } catch (...) {
    return false;
  }
}

bool SetSettingDateString(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) {
  // Parsed before the lookup, so malformed text throws even when the setting does not exist, and
  // nothing has been changed by then.
  const Instant date(TextToTime(text));
  auto item = UnixPlatform::QRNSettingStore().FindItem(U8("Client"), name);
  if (!item.Found())
    return false;
  // Changes the date alone; the stored value stays.
  return UnixPlatform::QRNSettingStore().SetDateOnly(U8("Client"), name, date);
}
