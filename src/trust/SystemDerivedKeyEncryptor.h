#pragma once

// Short secrets (stored passwords and tokens) turned into Base64 text that only this machine turns back. The
// AES-256-CBC key and IV are never stored: each process derives them from the machine's salt, the fixed key
// base and the host name (trust/SystemDerivedKeyMaterial.h). A host name can change, so decryption through
// an instance falls back on the earlier host names of the IV history.
//
// The plain text before encryption is "QRN1", the Base64 of 9 fresh random bytes (12 characters) and the
// text; the stored form is the Base64 of the cipher text. Both constants are shared with the other
// components of the machine: changing them makes the stored values unreadable.

#include "core/Text.h"
#include "core/UString.h"
#include "crypto/OpenSSLError.h"
#include "crypto/SymmetricCipher.h"

// The deciphered bytes are fewer than 4 (no marker).
class NoPrefixInDecryptedString : public OpenSSLError {};
// Fewer than 16 (marker and random part).
class DecryptedStringHasNoSaltAndPrefix : public OpenSSLError {};
// The first 4 are not the marker.
class PlainTextPrefixDoesNotMatch : public OpenSSLError {};

class SystemDerivedKeyEncryptor {
public:
  // The process-wide instance, built on the first call and kept to process exit. Construction runs once
  // across threads; when it throws, the exception passes, nothing is kept and the next call tries again.
  static SystemDerivedKeyEncryptor& The();

  // Derives key and IV from GetSalt(), GetKeyBase() and GetIVBase(), called in this order: the id files are
  // made when missing and the host name is recorded in the IV history.
  SystemDerivedKeyEncryptor();
  // As the default, with the given IV base in place of the host name when not empty; the host name is still
  // recorded.
  explicit SystemDerivedKeyEncryptor(const UStringRef<UTF8>& ivBase);
  // From the three texts; touches no file.
  SystemDerivedKeyEncryptor(const UStringRef<UTF8>& salt, const UStringRef<UTF8>& keyBase,
                            const UStringRef<UTF8>& ivBase);
  SystemDerivedKeyEncryptor(const SystemDerivedKeyEncryptor&) = delete;
  SystemDerivedKeyEncryptor& operator=(const SystemDerivedKeyEncryptor&) = delete;
  // Wipes key and IV.
  virtual ~SystemDerivedKeyEncryptor();

  // With this instance's key and IV.
  virtual AutoUString<UTF8> EncryptUString(const UStringRef<UTF8>& text);
  // With this instance's key and IV, then with each host name of the IV history in order; when all fail,
  // the first failure is raised again. An error reading the history or deriving a key passes instead.
  virtual AutoUString<UTF8> DecryptUString(const UStringRef<UTF8>& text);
  virtual AutoUString<UTF8> GetSalt() const;
  virtual AutoUString<UTF8> GetKeyBase() const;
  virtual AutoUString<UTF8> GetIVBase() const;

  // The transformations for a given key and IV, without fallback. Decryption skips characters outside the
  // Base64 alphabet; a cipher text that does not decipher raises the cipher's OpenSSLError, a plain text
  // without marker and random part the exceptions above.
  static AutoUString<UTF8> EncryptUString(const UStringRef<UTF8>& text, const SymmetricKeyAndIV& keyAndIV);
  static AutoUString<UTF8> DecryptUString(const UStringRef<UTF8>& text, const SymmetricKeyAndIV& keyAndIV);

  // Key: the first 32 bytes of SHA-512 of key base and salt; IV: the first 16 of SHA-512 of the IV text
  // (the IV base given at construction, else ivBase) and salt.
  void CreateSystemDerivedKey(const UStringRef<UTF8>& salt, const UStringRef<UTF8>& keyBase,
                              const UStringRef<UTF8>& ivBase);

  const SymmetricKeyAndIV& KeyAndIV() const noexcept { return keyAndIV_; }
  // The text the IV was derived from: the IV base followed by the salt.
  UStringRef<UTF8> IVText() const noexcept { return ivText_.Ref(); }

private:
  SymmetricKeyAndIV keyAndIV_;
  CopiedUString<UTF8> ivText_;
};
