// Random texts as stored secrets, through every function of the text obfuscator. The first byte picks the
// form: the rest as it is, behind "{aes,1}" or "{obf}", or behind "{aes,1}" as the Base64 of the rest
// enciphered under the process's key or under the key of an earlier host name of the history (so that the
// framing checks and the re-encryption see real cipher texts). Only LegacyObfuscationException (from
// Obfuscate of an older form) and the ExceptionPL "Unable to decrypt {aes,1} encrypted string" may come
// out; a plain text always comes back from its stored form, and every rewrite yields a form that reads
// back to the same value. The machine's key files and history lie in a temporary system root.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/Base64.h"
#include "crypto/SymmetricCipher.h"
#include "platform/FileOperations.h"
#include "support/FileTestSupport.h"
#include "support/TextTestSupport.h"
#include "trust/IVHistory.h"
#include "trust/SystemDerivedKeyEncryptor.h"
#include "trust/TextObfuscator.h"

namespace {

using FuzzSupport::Check;
using TestSupport::Ref;
using TestSupport::Str;
using namespace textobfuscator;

const std::string kAES = "{aes,1}";
const std::string kLegacy = "{obf}";
const std::string kDecryptFailure = "Unable to decrypt {aes,1} encrypted string";
const char* const kEarlierHost = "earlier-host.example";

SystemDerivedKeyEncryptor& Earlier() {
  static SystemDerivedKeyEncryptor* earlier = [] {
    const std::string& root = FuzzSupport::ScratchDirectory("qrn-obfuscator-fuzz-");
    Check(::mkdir((root + "/var").c_str(), 0755) == 0);
    Check(::mkdir((root + "/var/opt").c_str(), 0755) == 0);
    UnixPlatform::FileOperationsTesting::SetSystemRoot(TestSupport::Loc(root));
    SystemDerivedKeyEncryptor::The();
    AddIVToFile(Ref(kEarlierHost), Ref("Relay"));
    // Kept to process exit, as the process's own instance is.
    return new SystemDerivedKeyEncryptor(Ref(kEarlierHost));
  }();
  return *earlier;
}

std::string Enciphered(const std::string& plain, const SymmetricKeyAndIV& key) {
  const std::vector<unsigned char> cipher =
      Encrypt(ConstData(plain.data(), static_cast<uint32_t>(plain.size())), key);
  return Str(Base64EncodeU(ConstData(cipher.data(), static_cast<uint32_t>(cipher.size()))));
}

bool StartsWith(const std::string& text, const std::string& marker) {
  return text.compare(0, marker.size(), marker) == 0;
}

// The value of a stored form, or nothing when Unobfuscate refuses it (with the one permitted failure).
std::optional<std::string> Value(const std::string& stored) {
  try {
    return Str(Unobfuscate(Ref(stored)));
  } catch (const LegacyObfuscationException&) {
    Check(false);
  } catch (const ExceptionPL& e) {
    Check(Str(e.uwhat()) == kDecryptFailure);
    Check(GetObfuscationStatus(Ref(stored)) == AESObfuscated);
  }
  return std::nullopt;
}

void Run(const std::string& text) {
  const int status = GetObfuscationStatus(Ref(text));
  Check(status == (StartsWith(text, kAES) ? 1 : StartsWith(text, kLegacy) ? 2 : 0));
  Check(IsObfuscated(Ref(text)) == (status != 0));

  const std::string legacy = Str(LegacyUnobfuscate(Ref(text)));
  if (status != 2)
    Check(legacy == text);

  const std::optional<std::string> value = Value(text);
  if (status == 0)
    Check(value && *value == text);
  if (status == 2)
    Check(value && *value == legacy);

  bool refused = false;
  try {
    const std::string stored = Str(Obfuscate(Ref(text)));
    if (status == 1) {
      Check(stored == text);
    } else {
      Check(GetObfuscationStatus(Ref(stored)) == AESObfuscated);
      const std::optional<std::string> back = Value(stored);
      Check(back && *back == text);
    }
  } catch (const LegacyObfuscationException& e) {
    Check(Str(e.uwhat()) == "Impossible to obfuscate legacy obfusctaed password");
    refused = true;
  }
  Check(refused == (status == 2));

  const std::string upgraded = Str(CheckAndUpgradeObfuscation(Ref(text)));
  if (status != 2) {
    Check(upgraded.empty());
  } else {
    Check(GetObfuscationStatus(Ref(upgraded)) == AESObfuscated);
    const std::optional<std::string> back = Value(upgraded);
    Check(back && *back == legacy);
  }

  const std::string renewed = Str(CheckAndReencryptPassword(Ref(text)));
  if (status != 1 || value) {
    Check(renewed.empty());
  } else if (!renewed.empty()) {
    Check(GetObfuscationStatus(Ref(renewed)) == AESObfuscated);
    const std::optional<std::string> back = Value(renewed);
    Check(back.has_value());
    // The value is what the earlier host name's key reads.
    Check(*back == Str(SystemDerivedKeyEncryptor::DecryptUString(Ref(text.substr(kAES.size())),
                                                                 Earlier().KeyAndIV())));
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::InitializeCrypto();
  if (size < 1 || size > 4096)
    return 0;
  SystemDerivedKeyEncryptor& earlier = Earlier();
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string text;
  switch (data[0] % 5) {
  case 0:
    text = rest;
    break;
  case 1:
    text = kAES + rest;
    break;
  case 2:
    text = kLegacy + rest;
    break;
  case 3:
    text = kAES + Enciphered(rest, SystemDerivedKeyEncryptor::The().KeyAndIV());
    break;
  default:
    text = kAES + Enciphered(rest, earlier.KeyAndIV());
    break;
  }
  try {
    Run(text);
  } catch (...) {
    // Anything else that escapes is a fault.
    Check(false);
  }
  return 0;
}
