#include "text/ProcessEncodings.h"

#include <clocale>
#include <memory>

#include "text/CharacterSet.h"
#include "text/CharacterSetNames.h"

namespace {

struct ProcessEncoding {
  explicit ProcessEncoding(const char* initial)
      : name(initial), encoding(ConstData(name.data(), name.data() + name.size())) {}
  void Set(const std::string& value) {
    // The names set here are short standard names; one longer than an encoding value holds throws before
    // either field changes, so that the two never disagree.
    IANANamedTextEncoding fresh(ConstData(value.data(), value.data() + value.size()));
    name = value;
    encoding = fresh;
  }
  std::string name;
  IANANamedTextEncoding encoding;
};

ProcessEncoding& VDF() {
  static ProcessEncoding value("US-ASCII");
  return value;
}
ProcessEncoding& Local() {
  static ProcessEncoding value("US-ASCII");
  return value;
}
ProcessEncoding& UTF8Encoding() {
  static ProcessEncoding value("UTF-8");
  return value;
}

const std::set<CopiedUString<UTF8>>& ValidEncodings() {
  static const std::set<CopiedUString<UTF8>> names = {
      U8("windows-1250"), U8("windows-1251"), U8("windows-1252"), U8("windows-1253"), U8("windows-1254"),
      U8("windows-1255"), U8("windows-1256"), U8("windows-1257"), U8("windows-1258"), U8("windows-874"),
      U8("windows-932"),  U8("windows-936"),  U8("windows-949"),  U8("windows-950"),
  };
  return names;
}
// Filled before main, as the set is read without a lock afterwards.
[[maybe_unused]] const auto& validEncodingsAtStart = ValidEncodings();

// The standard name of the character set ICU opens for name (the default converter for the empty name), or
// the default converter's name when it cannot be opened.
std::string ProbeCharacterSetName(const std::string& name) {
  try {
    CharacterSet set(name, CharacterSet::StopOnInvalidCharacter, false);
    return set.Name();
  } catch (...) {
    return GetDefaultCharacterSetName();
  }
}

} // namespace

bool IsValidEncoding(const UStringRef<UTF8>& name) {
  return ValidEncodings().count(CopiedUString<UTF8>(name)) != 0;
}

void GetValidEncodings(std::set<CopiedUString<UTF8>>& out) {
  out = ValidEncodings();
}

void InitializeEncoding(const std::string& name, bool useUTF8Locale) {
  VDF().Set(ProbeCharacterSetName(name));
  std::string local = ProbeCharacterSetName(std::string());
  if (useUTF8Locale && std::setlocale(LC_ALL, "en_US.UTF-8") != nullptr)
    local = "utf-8";
  Local().Set(local);
}

const std::string& GetVDFEncodingName() {
  return VDF().name;
}
const IANANamedTextEncoding& GetVDFNamedTextEncoding() {
  return VDF().encoding;
}
const std::string& GetLocalEncodingName() {
  return Local().name;
}
const IANANamedTextEncoding& GetLocalEncoding() {
  return Local().encoding;
}
const std::string& GetUTF8EncodingName() {
  return UTF8Encoding().name;
}
const IANANamedTextEncoding& GetUTF8Encoding() {
  return UTF8Encoding().encoding;
}
