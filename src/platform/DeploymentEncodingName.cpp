#include "platform/DeploymentEncodingName.h"

#include "text/ProcessEncodings.h"

namespace {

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
