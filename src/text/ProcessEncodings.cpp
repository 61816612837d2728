#include "text/ProcessEncodings.h"

#include <clocale>
#include <memory>

#include "platform/FileReader.h"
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

// The view points into s, so a temporary string is refused.
UStringRef<UTF8> AsUTF8(std::string&&) = delete;
UStringRef<UTF8> AsUTF8(const std::string& s) {
  return EncodingCast<UStringRef<UTF8>>(s);
}

// A name an unverified masthead may choose: one of the deployment encodings or UTF-8, ASCII case aside.
bool AcceptableUnverifiedName(const std::string& name) {
  std::string folded = name;
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
  return IsValidEncoding(AsUTF8(folded)) || folded == "utf-8";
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

std::string GetDeploymentEncodingName(NullOr<FileLocation> mastheadLocation,
                                      const DeploymentEncodingSources& sources) {
  std::string result;
  try {
    const FileLocation location =
        mastheadLocation.IsNull() ? sources.mastheadLocation() : mastheadLocation.Value();
    if (!sources.cryptoInitialized()) {
      std::string unverified = sources.unverifiedVdfCharset(location);
      if (AcceptableUnverifiedName(unverified))
        result = unverified;
    } else {
      result = sources.verifiedVdfCharset(location);
    }
  } catch (...) {
    // No location, an unreadable file, not a masthead or a failed verification: the settings decide.
    result.clear();
  }
  if (result.empty()) {
    const CopiedUString<UTF8> deployment = sources.clientSetting(U8("DeploymentEncoding"), U8(""));
    const CopiedUString<UTF8> vdf = sources.clientSetting(U8("VdfEncoding"), deployment);
    result = EncodingCast<std::string>(vdf.Ref());
  }
  if (result.empty())
    result = sources.defaultName();
  return result;
}
