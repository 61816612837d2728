#pragma once

// The stored forms of the secrets kept in settings and password files. A stored value begins with a marker
// that names its form: "{aes,1}" then the process encryptor's text of the value (trust/
// SystemDerivedKeyEncryptor.h), written and read; or "{obf}" then the Base64 of the value's UTF-8 bytes, an
// older form that is only read and moved to the current one. A text without a marker at its start is plain.
//
// The marker counts only at the start: a plain password may well contain "{obf}" or "{aes,1}" somewhere.
// No exception raised here carries a value or its stored form.

#include "core/Text.h"
#include "core/UString.h"
#include "text/Exceptions.h"

namespace textobfuscator {

// 0 plain, 1 the current form, 2 the older form.
enum ObfuscationStatus : int {
  NotObfuscated = 0,
  AESObfuscated = 1,
  LegacyObfuscated = 2,
};

// Obfuscate of a value in the older form: it must be upgraded (CheckAndUpgradeObfuscation) instead.
class LegacyObfuscationException : public ExceptionPL {
public:
  LegacyObfuscationException();
};

// One stored form: its marker test, the making of the form and the recovery of the value.
class ObfuscationMethod {
public:
  virtual ~ObfuscationMethod() = default;
  virtual bool IsMarked(const UStringRef<UTF8>& text) const = 0;
  virtual AutoUString<UTF8> Obfuscate(const UStringRef<UTF8>& text) const = 0;
  // The text carries this method's marker.
  virtual AutoUString<UTF8> Unobfuscate(const UStringRef<UTF8>& text) const = 0;
};

ObfuscationStatus GetObfuscationStatus(const UStringRef<UTF8>& text);
bool IsObfuscated(const UStringRef<UTF8>& text);

// The current stored form of a plain text; a current form comes back unchanged, an older one raises
// LegacyObfuscationException. Two calls give two different forms of one value.
AutoUString<UTF8> Obfuscate(const UStringRef<UTF8>& text);
// The value of a stored form; a plain text comes back unchanged. A current form that the process's key does
// not decrypt raises ExceptionPL "Unable to decrypt {aes,1} encrypted string" (CheckAndReencryptPassword
// first recovers values of an earlier host name).
AutoUString<UTF8> Unobfuscate(const UStringRef<UTF8>& text);
// The value of an older form; any other text unchanged.
AutoUString<UTF8> LegacyUnobfuscate(const UStringRef<UTF8>& text);

// The rewrites of one stored value, run over the password files at start-up: empty when the value is to be
// kept as it is.
// The current form of an older-form value.
AutoUString<UTF8> CheckAndUpgradeObfuscation(const UStringRef<UTF8>& text);
// A current-form value that only the key of an earlier host name of the IV history decrypts, encrypted
// again with the process's key. Empty as well for a value that no key decrypts. Errors reading the history
// or deriving a key pass.
AutoUString<UTF8> CheckAndReencryptPassword(const UStringRef<UTF8>& text);

} // namespace textobfuscator
