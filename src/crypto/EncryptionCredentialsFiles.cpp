#include "crypto/EncryptionCredentialsFiles.h"

#include "crypto/BIO.h"
#include "crypto/FileBIO.h"
#include "crypto/Keys.h"
#include "crypto/OpenSSLInitialization.h"
#include "crypto/PEMText.h"
#include "crypto/X509Certificate.h"
#include "crypto/internal/KeyFileReplacement.h"

namespace {

void RaiseWritePrivateKeyFailed() {
  throw WritePrivateKeyFailed();
}

} // namespace

EncryptionCredentials ReadEncryptionCredentials(const FileLocation& location) {
  CheckOpenSSLInitialized();
  AutoBIO bio = NewFileReadBIO(location);
  EncryptionCredentials credentials;
  credentials.privateKey = ReadPrivateKey(bio, ConstData());
  credentials.certificate = PEMReadX509(bio);
  return credentials;
}

void WriteEncryptionCredentials(const EncryptionCredentials& credentials, const FileLocation& location) {
  CheckOpenSSLInitialized();
  KeyFiles::WipedString text(WritePrivateKeyString(credentials.privateKey));
  text.Text() += PEMWriteX509String(credentials.certificate);
  KeyFiles::ReplaceKeyFileAs(text.Bytes(), location, U8("kelvar"), &RaiseWritePrivateKeyFailed);
}
