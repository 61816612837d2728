#include "config/RegistryImplementation.h"

#include "config/ConfigurationRegistry.h"
#include "config/internal/ConfigText.h"
#include "core/Numerals.h"

namespace RegistryImplementation {

namespace {

constexpr int kRoot = 0;

bool IsClientType(ConfigurationType type) {
  return type == ConfigurationTypeClient || type == ConfigurationTypeClientExtended;
}

bool IsPlainType(ConfigurationType type) {
  return type == ConfigurationType0 || type == ConfigurationTypeNative;
}

template <class Number>
void ReadNumber(ConfigurationType type, const UStringRef<UTF8>& application, const UStringRef<UTF8>& section,
                const UStringRef<UTF8>& name, Number& number) {
  if (IsClientType(type)) {
    CopiedUString<UTF8> text;
    if (!ReadString(type, application, section, name, text) || text.IsEmpty())
      return;
    Number read{};
    if (TryReadAsciiDecimalNumeral(EncodingCast<ConstData>(text.Ref()), read) == ReadNumeralResult::Read)
      number = read;
    return;
  }
  CopiedUString<UTF8> keyPath;
  CopiedUString<UTF8> valueName;
  if (!IsPlainType(type) || !MakeKeyName(type, application, section, name, keyPath, valueName))
    return;
  if constexpr (sizeof(Number) == 4) {
    GetRegUint32(kRoot, keyPath, valueName, number);
  } else {
    uint64_t read = number;
    if (GetRegUint64(kRoot, keyPath, valueName, read))
      number = read;
  }
}

template <class Number>
bool WriteNumber(ConfigurationType type, const UStringRef<UTF8>& application, const UStringRef<UTF8>& section,
                 const UStringRef<UTF8>& name, Number number) {
  if (type == ConfigurationTypeClient)
    return WriteString(type, application, section, name, ConfigText::Ref(ConfigText::Digits(number)));
  CopiedUString<UTF8> keyPath;
  CopiedUString<UTF8> valueName;
  if (!IsPlainType(type) || !MakeKeyName(type, application, section, name, keyPath, valueName))
    return false;
  if constexpr (sizeof(Number) == 4)
    return SetRegUint32(kRoot, keyPath, valueName, number);
  else
    return SetRegUint64(kRoot, keyPath, valueName, number);
}

} // namespace

bool MakeKeyName(ConfigurationType type, const UStringRef<UTF8>& application, const UStringRef<UTF8>& section,
                 const UStringRef<UTF8>& name, CopiedUString<UTF8>& keyPath, CopiedUString<UTF8>& valueName) {
  if (IsPlainType(type)) {
    CopiedUString<UTF8> path(U8("Software\\Kelvar\\"));
    path += application;
    if (!section.IsEmpty()) {
      path += U8("\\");
      path += section;
    }
    keyPath = std::move(path);
    valueName = name;
    return true;
  }
  if (!IsClientType(type))
    return false;
  CopiedUString<UTF8> path(U8("Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_"));
  if (type == ConfigurationTypeClientExtended)
    path += U8("_");
  path += application;
  path += U8("_");
  path += section;
  path += U8("_");
  path += name;
  keyPath = std::move(path);
  valueName = U8("value");
  return true;
}

bool ReadString(ConfigurationType type, const UStringRef<UTF8>& application, const UStringRef<UTF8>& section,
                const UStringRef<UTF8>& name, CopiedUString<UTF8>& text) {
  CopiedUString<UTF8> keyPath;
  CopiedUString<UTF8> valueName;
  if (!MakeKeyName(type, application, section, name, keyPath, valueName))
    return false;
  CopiedUString<UTF8> read;
  if (!GetRegString(kRoot, keyPath, valueName, read))
    return false;
  text = std::move(read);
  return true;
}

bool WriteString(ConfigurationType type, const UStringRef<UTF8>& application, const UStringRef<UTF8>& section,
                 const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) {
  CopiedUString<UTF8> keyPath;
  CopiedUString<UTF8> valueName;
  if (!MakeKeyName(type, application, section, name, keyPath, valueName))
    return false;
  return SetRegString(kRoot, keyPath, valueName, text);
}

void ReadInteger(ConfigurationType type, const UStringRef<UTF8>& application, const UStringRef<UTF8>& section,
                 const UStringRef<UTF8>& name, uint32_t& number) {
  ReadNumber(type, application, section, name, number);
}

void ReadInteger64(ConfigurationType type, const UStringRef<UTF8>& application,
                   const UStringRef<UTF8>& section, const UStringRef<UTF8>& name, uint64_t& number) {
  ReadNumber(type, application, section, name, number);
}

bool WriteInteger(ConfigurationType type, const UStringRef<UTF8>& application,
                  const UStringRef<UTF8>& section, const UStringRef<UTF8>& name, uint32_t number) {
  return WriteNumber(type, application, section, name, number);
}

bool WriteInteger64(ConfigurationType type, const UStringRef<UTF8>& application,
                    const UStringRef<UTF8>& section, const UStringRef<UTF8>& name, uint64_t number) {
  return WriteNumber(type, application, section, name, number);
}

void ReadFileLocation(ConfigurationType type, const UStringRef<UTF8>& application,
                      const UStringRef<UTF8>& section, const UStringRef<UTF8>& name, FileLocation& location) {
  try {
    CopiedUString<UTF8> text;
    ReadString(type, application, section, name, text);
    location = FileLocation(text.Ref());
  } catch (...) {
  }
}

bool WriteFileLocation(ConfigurationType type, const UStringRef<UTF8>& application,
                       const UStringRef<UTF8>& section, const UStringRef<UTF8>& name,
                       const FileLocation& location) {
  return WriteString(type, application, section, name, location.PathRef());
}

bool ExistClientString(ConfigurationType type, const UStringRef<UTF8>& application,
                       const UStringRef<UTF8>& section, const UStringRef<UTF8>& name) {
  CopiedUString<UTF8> keyPath;
  CopiedUString<UTF8> valueName;
  return MakeKeyName(type, application, section, name, keyPath, valueName) &&
         RegKeyClientExists(keyPath, valueName);
}

bool ExistsComponentString(ConfigurationType type, const UStringRef<UTF8>& application,
                           const UStringRef<UTF8>& section, const UStringRef<UTF8>& name,
                           CopiedUString<UTF8>& text) {
  CopiedUString<UTF8> keyPath;
  CopiedUString<UTF8> valueName;
  return MakeKeyName(type, application, section, name, keyPath, valueName) &&
         RegKeyForComponentExists(keyPath, valueName, text);
}

} // namespace RegistryImplementation
