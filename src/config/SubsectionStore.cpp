#include "config/SubsectionStore.h"

#include "config/ConfigurationRegistry.h"

CopiedUString<UTF8> SubsectionStore::GetStringWithDefault(const UStringRef<UTF8>& name,
                                                          const UStringRef<UTF8>& defaultValue) {
  bool exists = false;
  CopiedUString<UTF8> value = GetString(name, exists, nullptr);
  return exists ? value : CopiedUString<UTF8>(defaultValue);
}

uint32_t SubsectionStore::GetUInt32WithDefault(const UStringRef<UTF8>& name, uint32_t defaultValue) {
  bool exists = false;
  const uint32_t value = GetUInt32(name, exists);
  return exists ? value : defaultValue;
}

uint32_t SubsectionStore::GetUInt32WithMinMaxDefault(const UStringRef<UTF8>& name, uint32_t min, uint32_t max,
                                                     uint32_t defaultValue) {
  bool exists = false;
  const uint32_t value = GetUInt32(name, exists);
  return exists && min <= value && value <= max ? value : defaultValue;
}

uint64_t SubsectionStore::GetUInt64WithDefault(const UStringRef<UTF8>& name, uint64_t defaultValue,
                                               int flags) {
  bool exists = false;
  const uint64_t value = GetUInt64(name, exists, flags);
  return exists ? value : defaultValue;
}

uint64_t SubsectionStore::GetUInt64WithMinMaxDefault(const UStringRef<UTF8>& name, uint64_t min, uint64_t max,
                                                     uint64_t defaultValue, int flags) {
  bool exists = false;
  const uint64_t value = GetUInt64(name, exists, flags);
  return exists && min <= value && value <= max ? value : defaultValue;
}

int64_t SubsectionStore::GetInt64WithDefault(const UStringRef<UTF8>& name, int64_t defaultValue, int flags) {
  bool exists = false;
  const int64_t value = GetInt64(name, exists, flags);
  return exists ? value : defaultValue;
}

int64_t SubsectionStore::GetInt64WithMinMaxDefault(const UStringRef<UTF8>& name, int64_t min, int64_t max,
                                                   int64_t defaultValue, int flags) {
  bool exists = false;
  const int64_t value = GetInt64(name, exists, flags);
  return exists && min <= value && value <= max ? value : defaultValue;
}

bool SubsectionStore::GetBoolWithDefault(const UStringRef<UTF8>& name, bool defaultValue) {
  bool exists = false;
  const bool value = GetBool(name, exists);
  return exists ? value : defaultValue;
}

FileLocation SubsectionStore::GetFileLocationWithDefault(const UStringRef<UTF8>& name,
                                                         const FileLocation& defaultValue,
                                                         bool storeDefault) {
  bool exists = false;
  FileLocation value = GetFileLocation(name, exists);
  if (exists)
    return value;
  if (storeDefault && !defaultValue.IsEmpty())
    SetFileLocation(name, defaultValue);
  return defaultValue;
}

namespace UnixPlatform {

UnixQRNSubsectionStore::UnixQRNSubsectionStore(const UStringRef<UTF8>& keyPath, int root)
    : root_(root), keyPath_(keyPath) {}

CopiedUString<UTF8> UnixQRNSubsectionStore::GetString(const UStringRef<UTF8>& name, bool& exists,
                                                      unsigned long* platformFlags) {
  CopiedUString<UTF8> text;
  bool inClient = false;
  exists = GetRegString(root_, keyPath_, name, text, &inClient);
  if (exists && platformFlags != nullptr)
    *platformFlags = inClient ? 1 : 0;
  return text;
}

bool UnixQRNSubsectionStore::SetString(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) {
  return SetStringValueOnly(name, text);
}

bool UnixQRNSubsectionStore::SetStringValueOnly(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) {
  return SetRegString(root_, keyPath_, name, text);
}

uint32_t UnixQRNSubsectionStore::GetUInt32(const UStringRef<UTF8>& name, bool& exists) {
  uint32_t number = 0;
  exists = GetRegUint32(root_, keyPath_, name, number);
  return exists ? number : 0;
}

bool UnixQRNSubsectionStore::SetUInt32(const UStringRef<UTF8>& name, uint32_t number) {
  return SetRegUint32(root_, keyPath_, name, number);
}

uint64_t UnixQRNSubsectionStore::GetUInt64(const UStringRef<UTF8>& name, bool& exists, int) {
  uint64_t number = 0;
  exists = GetRegUint64(root_, keyPath_, name, number);
  return exists ? number : 0;
}

bool UnixQRNSubsectionStore::SetUInt64(const UStringRef<UTF8>& name, uint64_t number) {
  return SetRegUint64(root_, keyPath_, name, number);
}

int64_t UnixQRNSubsectionStore::GetInt64(const UStringRef<UTF8>& name, bool& exists, int flags) {
  int64_t number = 0;
  exists = GetRegInt64(root_, keyPath_, name, number);
  if (!exists && (flags & kUnsignedAsSigned) != 0) {
    uint64_t bits = 0;
    exists = GetRegUint64(root_, keyPath_, name, bits);
    number = static_cast<int64_t>(bits);
  }
  return exists ? number : 0;
}

bool UnixQRNSubsectionStore::SetInt64(const UStringRef<UTF8>& name, int64_t number) {
  return SetRegInt64(root_, keyPath_, name, number);
}

bool UnixQRNSubsectionStore::GetBool(const UStringRef<UTF8>& name, bool& exists) {
  uint32_t number = 0;
  exists = GetRegUint32(root_, keyPath_, name, number);
  return exists && number > 0;
}

bool UnixQRNSubsectionStore::SetBool(const UStringRef<UTF8>& name, bool flag) {
  return SetRegUint32(root_, keyPath_, name, flag ? 1 : 0);
}

::FileLocation UnixQRNSubsectionStore::GetFileLocation(const UStringRef<UTF8>& name, bool& exists) {
  CopiedUString<UTF8> text;
  exists = GetRegString(root_, keyPath_, name, text);
  return exists ? ::FileLocation(text.Ref()) : ::FileLocation();
}

bool UnixQRNSubsectionStore::SetFileLocation(const UStringRef<UTF8>& name, const ::FileLocation& location) {
  return SetRegString(root_, keyPath_, name, location.PathRef());
}

bool UnixQRNSubsectionStore::Flush(const UStringRef<UTF8>&) {
  return true;
}
bool UnixQRNSubsectionStore::Flush() {
  return true;
}
bool UnixQRNSubsectionStore::ResetDates() {
  return true;
}

SubsectionStore& QRNGlobalOptionStore() {
  static UnixQRNSubsectionStore store(U8("Software\\Kelvar\\ZuzederidoZaziza\\GlobalOptions"));
  return store;
}

SubsectionStore& QRNServerClientRegister() {
  static UnixQRNSubsectionStore store(U8("Software\\Kelvar\\ZuzederidoZaziza\\ClientRegister"));
  return store;
}

SubsectionStore& GatherServiceSettingStore() {
  static UnixQRNSubsectionStore store(U8("Software\\Kelvar\\Razedaredu Riraro\\GatherService"));
  return store;
}

SubsectionStore& PropServerSettingStore() {
  static UnixQRNSubsectionStore store(U8("Software\\Kelvar\\Razedaredu Riraro\\PropServer"));
  return store;
}

} // namespace UnixPlatform
