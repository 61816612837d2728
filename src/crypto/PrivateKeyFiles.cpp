#include "crypto/PrivateKeyFiles.h"

#include <string.h>
#include <sys/stat.h>

#include "core/Streams.h"
#include "crypto/BIO.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/FileBIO.h"
#include "crypto/Keys.h"
#include "crypto/OpenSSLInitialization.h"
#include "crypto/PEMText.h"
#include "crypto/internal/KeyFileReplacement.h"
#include "platform/FileErrors.h"
#include "platform/FileHelpers.h"
#include "platform/FileOperations.h"
#include "platform/FileWriter.h"
#include "platform/TemporaryFile.h"
#include "text/NativeText.h"

namespace KeyFiles {

WipedString::~WipedString() {
  if (!text_.empty())
    ::explicit_bzero(text_.data(), text_.size());
}

void ReplaceKeyFile(ConstData bytes, const FileLocation& target, const UStringRef<UTF8>& prefix,
                    Attributes attributes) {
  const FileLocation temporary = CreateUniqueFileLocation(target.Parent(), prefix);
  UnixPlatform::FileWritingPath path;
  try {
    if (attributes == Attributes::KeepTarget) {
      struct stat old = {};
      const AutoNullTerminated<Local8Bit> name = target.LibPath();
      if (::stat(name.CString(), &old) != 0)
        ThrowFileError(target, errno);
      struct stat made = {};
      const AutoNullTerminated<Local8Bit> temporaryName = temporary.LibPath();
      if (::stat(temporaryName.CString(), &made) != 0)
        ThrowFileError(temporary, errno);
      // The owner first: a change of owner may clear mode bits.
      if (made.st_uid != old.st_uid || made.st_gid != old.st_gid)
        UnixPlatform::Chown(temporary, static_cast<int32_t>(old.st_uid), static_cast<int32_t>(old.st_gid));
      UnixPlatform::Chmod(temporary, old.st_mode & 07777);
    } else {
      UnixPlatform::Chmod(temporary, 0600);
    }
    path.OpenExisting(temporary);
    UnixPlatform::FileWriter writer(path, 0);
    writer.Write(bytes);
    path.Flush();
    path.Close();
    UnixPlatform::ForceMoveFile(temporary, target);
  } catch (...) {
    try {
      if (path.IsOpen())
        path.Close();
      UnixPlatform::DeleteFile(temporary);
    } catch (...) {
      // A temporary that cannot be removed stays; the first failure is the one to report.
    }
    throw;
  }
}

void ReplaceKeyFileAs(ConstData bytes, const FileLocation& target, const UStringRef<UTF8>& prefix,
                      void (*raiseWriteFailed)()) {
  // The name is reserved first, so that "cannot open" stays apart from a failed write.
  try {
    ReplaceKeyFile(bytes, target, prefix, Attributes::Private);
  } catch (const CreateUniqueFileLocationFailed&) {
    throw BIO_write_filenameFailed();
  } catch (const EmptyFileLocationError&) {
    throw BIO_write_filenameFailed();
  } catch (const FileIOError&) {
    raiseWriteFailed();
  }
}

} // namespace KeyFiles

namespace {

using KeyFiles::WipedString;

void RaiseWritePrivateKeyFailed() {
  throw WritePrivateKeyFailed();
}

AutoEVP_PKEY ReadKeyFile(const FileLocation& location, ConstData passPhrase) {
  AutoBIO bio = NewFileReadBIO(location);
  return ReadPrivateKey(bio, passPhrase);
}

// The encrypted PKCS#8 text of the key, made in memory before any file is touched.
std::string EncryptedKeyText(EVP_PKEY* key, const UStringRef<UTF8>& passPhrase) {
  std::string text;
  StringReceiver receiver(text);
  {
    AutoBIO bio = NewWritingBIO(receiver);
    WritePrivateKey(bio, key, CryptoLib::EVP_aes_256_cbc(), passPhrase);
  }
  return text;
}

} // namespace

AutoEVP_PKEY ReadEVP_PKEY(const FileLocation& location, const UStringRef<UTF8>& passPhrase) {
  CheckOpenSSLInitialized();
  try {
    return ReadKeyFile(location, ConstData(passPhrase.begin(), passPhrase.end()));
  } catch (...) {
  }
  // Other tools take the phrase in the locale's 8-bit encoding.
  AutoUString<Local8Bit> local = UnixPlatform::ToLocal8Bit(passPhrase);
  struct Wipe {
    AutoUString<Local8Bit>& text;
    ~Wipe() {
      if (text.end() != text.begin())
        ::explicit_bzero(text.begin(), static_cast<std::size_t>(text.end() - text.begin()));
    }
  } wipe{local};
  return ReadKeyFile(location, ConstData(local.begin(), local.end()));
}

void WritePrivateKey(EVP_PKEY* key, const FileLocation& location, const UStringRef<UTF8>& passPhrase) {
  CheckOpenSSLInitialized();
  WipedString text(EncryptedKeyText(key, passPhrase));
  KeyFiles::ReplaceKeyFileAs(text.Bytes(), location, U8("kelvar"), &RaiseWritePrivateKeyFailed);
}

namespace OpenSSLUtility {

bool IsValidPrivateKeyPassword(const FileLocation& location, const UStringRef<UTF8>& passPhrase) {
  AutoEVP_PKEY key = ReadEVP_PKEY(location, passPhrase);
  return key.Get() != nullptr;
}

bool TryIsValidPrivateKeyPassword(const FileLocation& location, const UStringRef<UTF8>& passPhrase) noexcept {
  try {
    return IsValidPrivateKeyPassword(location, passPhrase);
  } catch (...) {
    return false;
  }
}

void ChangePrivateKeyPassword(const FileLocation& location, const UStringRef<UTF8>& oldPassPhrase,
                              const UStringRef<UTF8>& newPassPhrase) {
  CheckOpenSSLInitialized();
  AutoEVP_PKEY key = ReadEVP_PKEY(location, oldPassPhrase);
  WipedString text(EncryptedKeyText(key, newPassPhrase));
  KeyFiles::ReplaceKeyFile(text.Bytes(), location, U8("kelvar"), KeyFiles::Attributes::KeepTarget);
}

} // namespace OpenSSLUtility

void WriteSecurePrivateKey(EVP_PKEY* key, const FileLocation& target, bool) {
  WipedString text(WritePrivateKeyString(key));
  KeyFiles::ReplaceKeyFile(text.Bytes(), target, U8("TempSecurePrivateKey"), KeyFiles::Attributes::Private);
}

AutoEVP_PKEY ReadSecurePrivateKey(const FileLocation& file, bool) {
  WipedString text(ReadFileIntoRawString(file));
  return ReadPrivateKeyString(text.Bytes());
}
