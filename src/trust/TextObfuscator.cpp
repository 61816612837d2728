#include "trust/TextObfuscator.h"

#include <string.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <vector>

#include "core/Base64.h"
#include "core/Bytes.h"
#include "trust/IVHistory.h"
#include "trust/SystemDerivedKeyEncryptor.h"

namespace textobfuscator {

namespace {

bool StartsWith(const UStringRef<UTF8>& text, const UStringRef<UTF8>& marker) noexcept {
  const std::size_t n = marker.SizeInBytes();
  return text.SizeInBytes() >= n && std::memcmp(text.begin(), marker.begin(), n) == 0;
}

UStringRef<UTF8> After(const UStringRef<UTF8>& text, const UStringRef<UTF8>& marker) noexcept {
  return UStringRef<UTF8>(text.begin() + marker.SizeInUnits(), text.end());
}

AutoUString<UTF8> Marked(const UStringRef<UTF8>& marker, const UStringRef<UTF8>& rest) {
  AutoUString<UTF8> stored = MakeUString<UTF8>(marker);
  stored += rest;
  return stored;
}

class AESMethod final : public ObfuscationMethod {
public:
  static UStringRef<UTF8> Marker() noexcept { return U8("{aes,1}"); }

  bool IsMarked(const UStringRef<UTF8>& text) const override { return StartsWith(text, Marker()); }

  AutoUString<UTF8> Obfuscate(const UStringRef<UTF8>& text) const override {
    const SystemDerivedKeyEncryptor& encryptor = SystemDerivedKeyEncryptor::The();
    const AutoUString<UTF8> encrypted = SystemDerivedKeyEncryptor::EncryptUString(text, encryptor.KeyAndIV());
    return Marked(Marker(), encrypted.Ref());
  }

  AutoUString<UTF8> Unobfuscate(const UStringRef<UTF8>& text) const override {
    // Errors of the machine's key files are their own; only the decryption's are replaced, since the
    // cipher's and the framing's errors tell nothing a caller can act on.
    const SystemDerivedKeyEncryptor& encryptor = SystemDerivedKeyEncryptor::The();
    try {
      return SystemDerivedKeyEncryptor::DecryptUString(After(text, Marker()), encryptor.KeyAndIV());
    } catch (...) {
    }
    throw ExceptionPL(U8("Unable to decrypt {aes,1} encrypted string"));
  }
};

// Never written: values of this form are only read and upgraded.
class LegacyMethod final : public ObfuscationMethod {
public:
  static UStringRef<UTF8> Marker() noexcept { return U8("{obf}"); }

  bool IsMarked(const UStringRef<UTF8>& text) const override { return StartsWith(text, Marker()); }

  AutoUString<UTF8> Obfuscate(const UStringRef<UTF8>&) const override { throw LegacyObfuscationException(); }

  AutoUString<UTF8> Unobfuscate(const UStringRef<UTF8>& text) const override {
    const UStringRef<UTF8> rest = After(text, Marker());
    std::vector<unsigned char> bytes = Base64Decode(ConstData(rest.begin(), rest.end()));
    AutoUString<UTF8> value = MakeUString<UTF8>(UStringRef<UTF8>(bytes.data(), bytes.data() + bytes.size()));
    if (!bytes.empty())
      ::explicit_bzero(bytes.data(), bytes.size());
    return value;
  }
};

const AESMethod g_aes;
const LegacyMethod g_legacy;
// In status order: the index plus one is the status.
const ObfuscationMethod* const g_methods[] = {&g_aes, &g_legacy};

} // namespace

LegacyObfuscationException::LegacyObfuscationException()
    : ExceptionPL(U8("Impossible to obfuscate legacy obfusctaed password")) {}

ObfuscationStatus GetObfuscationStatus(const UStringRef<UTF8>& text) {
  for (std::size_t i = 0; i < std::size(g_methods); ++i)
    if (g_methods[i]->IsMarked(text))
      return static_cast<ObfuscationStatus>(i + 1);
  return NotObfuscated;
}

bool IsObfuscated(const UStringRef<UTF8>& text) {
  return GetObfuscationStatus(text) != NotObfuscated;
}

AutoUString<UTF8> Obfuscate(const UStringRef<UTF8>& text) {
  switch (GetObfuscationStatus(text)) {
  case LegacyObfuscated:
    throw LegacyObfuscationException();
  case AESObfuscated:
    return MakeUString<UTF8>(text);
  case NotObfuscated:
    break;
  }
  return g_aes.Obfuscate(text);
}

AutoUString<UTF8> Unobfuscate(const UStringRef<UTF8>& text) {
  const ObfuscationStatus status = GetObfuscationStatus(text);
  if (status == NotObfuscated)
    return MakeUString<UTF8>(text);
  return g_methods[status - 1]->Unobfuscate(text);
}

AutoUString<UTF8> LegacyUnobfuscate(const UStringRef<UTF8>& text) {
  if (g_legacy.IsMarked(text))
    return g_legacy.Unobfuscate(text);
  return MakeUString<UTF8>(text);
}

AutoUString<UTF8> CheckAndUpgradeObfuscation(const UStringRef<UTF8>& text) {
  if (GetObfuscationStatus(text) != LegacyObfuscated)
    return AutoUString<UTF8>();
  const AutoUString<UTF8> value = g_legacy.Unobfuscate(text);
  return g_aes.Obfuscate(value.Ref());
}

AutoUString<UTF8> CheckAndReencryptPassword(const UStringRef<UTF8>& text) {
  if (!g_aes.IsMarked(text))
    return AutoUString<UTF8>();
  const UStringRef<UTF8> encrypted = After(text, AESMethod::Marker());
  const SystemDerivedKeyEncryptor& current = SystemDerivedKeyEncryptor::The();
  try {
    (void)SystemDerivedKeyEncryptor::DecryptUString(encrypted, current.KeyAndIV());
    return AutoUString<UTF8>();
  } catch (...) {
    // Perhaps stored under an earlier host name.
  }
  for (const IVHistory& entry : GetIVHistory()) {
    const SystemDerivedKeyEncryptor earlier(entry.hostName.Ref());
    AutoUString<UTF8> value;
    try {
      value = SystemDerivedKeyEncryptor::DecryptUString(encrypted, earlier.KeyAndIV());
    } catch (...) {
      continue;
    }
    return Marked(AESMethod::Marker(),
                  SystemDerivedKeyEncryptor::EncryptUString(value.Ref(), current.KeyAndIV()).Ref());
  }
  return AutoUString<UTF8>();
}

} // namespace textobfuscator
