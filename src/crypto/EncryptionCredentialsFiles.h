#pragma once

// Credentials files: the private key as a clear PKCS#8 block, then the certificate's PEM block, the form the
// report code's "*.pvk" decryption keys take.

#include "crypto/EncryptionCredentials.h"
#include "platform/FileLocation.h"

// The first PEM private key (read without a pass phrase), then the next certificate; text after it is not
// read. OpenSSLNotInitialized before set-up, BIO_read_filenameFailed, ReadPrivateKeyFailed (a certificate
// first, an encrypted key), PEMReadX509Failed.
EncryptionCredentials ReadEncryptionCredentials(const FileLocation& location);
// Replaces the file whole, mode 0600. BIO_write_filenameFailed when no temporary file can be made beside it,
// WritePrivateKeyFailed / PEMWriteX509Failed for a part that cannot be encoded, WritePrivateKeyFailed for a
// failed write or move.
void WriteEncryptionCredentials(const EncryptionCredentials& credentials, const FileLocation& location);
