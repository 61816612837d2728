#pragma once

// Private keys in PEM files of their own: pass-phrase protected files (AES-256-CBC encrypted PKCS#8) with
// the check and change of their pass phrase, and the clear "secure" key files. Every writer replaces its
// file whole (a unique temporary beside it, flushed and renamed over it): a failed or interrupted write
// keeps the old file, and a key file made here has mode 0600.

#include "core/Text.h"
#include "crypto/OpenSSLHolders.h"
#include "platform/FileLocation.h"

// The key of a PEM file, in any private-key form the crypto library reads. The pass phrase is tried as its
// UTF-8 bytes, then as its bytes in the local 8-bit encoding (files of other tools); the second attempt's
// failure passes on: ReadPrivateKeyFailed, BIO_read_filenameFailed, a conversion error. OpenSSLNotInitialized
// before set-up.
AutoEVP_PKEY ReadEVP_PKEY(const FileLocation& location, const UStringRef<UTF8>& passPhrase);
// An encrypted PKCS#8 block (label ENCRYPTED PRIVATE KEY) under the phrase's UTF-8 bytes, mode 0600.
// BIO_write_filenameFailed when no temporary file can be made beside the target, WritePrivateKeyFailed when
// the key cannot be encoded (an empty phrase among the causes) or the file not be written.
void WritePrivateKey(EVP_PKEY* key, const FileLocation& location, const UStringRef<UTF8>& passPhrase);

namespace OpenSSLUtility {

// True when ReadEVP_PKEY reads the key; its failure passes on.
bool IsValidPrivateKeyPassword(const FileLocation& location, const UStringRef<UTF8>& passPhrase);
// The same with every failure answered false.
bool TryIsValidPrivateKeyPassword(const FileLocation& location, const UStringRef<UTF8>& passPhrase) noexcept;
// Re-encrypts the file under the new phrase (AES-256-CBC PKCS#8, whatever form it had), keeping its mode and
// owner. A wrong old phrase fails before anything is written; the file errors of the temporary file and of
// the move pass on.
void ChangePrivateKeyPassword(const FileLocation& location, const UStringRef<UTF8>& oldPassPhrase,
                              const UStringRef<UTF8>& newPassPhrase);

} // namespace OpenSSLUtility

// The key as a clear PKCS#8 block, mode 0600, through a temporary "TempSecurePrivateKey??????" beside the
// target. The flag changes nothing. File errors and WritePrivateKeyFailed pass on.
void WriteSecurePrivateKey(EVP_PKEY* key, const FileLocation& target, bool flag);
// The first PEM private key of the file, read without a pass phrase: an encrypted key raises
// ReadPrivateKeyFailed, a file that cannot be read its file error (before any crypto call). The flag changes
// nothing.
AutoEVP_PKEY ReadSecurePrivateKey(const FileLocation& file, bool flag);
