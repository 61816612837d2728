/*
 * Loads a TLS client identity from three files and keeps the parsed result for later callers. The
 * free loaders differ in which files they choose and in whether a damaged one raises or is logged;
 * they share Load. The cache stamps the three paths by file status and calls Load again only when
 * a path or stamp differs from its entry's. One mutex covers both entries and is held through a
 * reload, so callers arriving together wait for one parse. Replacing an entry leaves a set that a
 * caller still holds untouched.
 */
#include "trust/ClientAuthCredentials.h"

#include "config/InstallDirectories.h"
#include "crypto/PrivateKeyFiles.h"
#include "crypto/X509Files.h"
#include "log/NamedLog.h"
#include "platform/FileItem.h"
#include "text/Exceptions.h"

namespace {

bool Exists(const FileLocation& location) {
  UnixPlatform::UnixFileInfo info;
  // A status call that fails counts as no file, so an unreachable directory looks the same as a
  // missing credential.
  return !location.IsEmpty() && info.Set(location) == 0 && info.Exists();
}

// Raise lets the reader's exception reach the caller; LogAsNone ends in a null set.
enum class Damaged { Raise, LogAsNone };

// False when the read failed and was logged.
template <typename Read>
bool ReadPart(Damaged damaged, const char* what, const FileLocation& location, Read read) {
  if (damaged == Damaged::Raise) {
    read();
    return true;
  }
  try {
    read();
    return true;
  } catch (...) {
    if (IsLogging(U8("critical")))
      LogStreamHandler(U8("critical"), U8(""))
          << "Error reading " << what << " file " << EncodingCast<std::string>(location.PathRef()) << ": "
          << EncodingCast<std::string>(MakeDiagnosticMessage().Ref());
    return false;
  }
}

std::unique_ptr<ClientAuthCredentials> Load(const FileLocation& certificate,
                                            const FileLocation& caCertificate, const FileLocation& key,
                                            Damaged damaged) {
  // All three are checked before any is read, so a set installed only in part gives null in both
  // modes, with nothing raised or logged.
  if (!Exists(certificate) || !Exists(caCertificate) || !Exists(key))
    return nullptr;
  auto credentials = std::make_unique<ClientAuthCredentials>();
  ClientAuthCredentials& c = *credentials;
  // The first part that fails ends the chain, so of several damaged files only the first is
  // logged. Parts already read are released with credentials on return.
  if (!ReadPart(damaged, "client certificate", certificate,
                [&] { c.certificate = ReadX509File(certificate); }) ||
      !ReadPart(damaged, "client CA certificate", caCertificate,
                [&] { c.caCertificate = ReadX509File(caCertificate); }) ||
      !ReadPart(damaged, "client private key", key, [&] { c.privateKey = ReadSecurePrivateKey(key, false); }))
    return nullptr;
  return credentials;
}

// Certificate, CA certificate, key: the legacy pair only when both of its files are there.
void LegacyFiles(const ClientAuthCredentialsCache::Files& located, FileLocation (&files)[3]) {
  // The pair is taken whole: with only one legacy file present both paths are the current ones, so
  // certificates of the two generations are not mixed. The choice is made anew at each call, and
  // the cache notices a switch because the paths differ.
  const bool legacy = Exists(located.legacyCertificate) && Exists(located.legacyCACertificate);
  files[0] = legacy ? located.legacyCertificate : located.certificate;
  files[1] = legacy ? located.legacyCACertificate : located.caCertificate;
  files[2] = located.key;
}

ClientAuthCredentialsCache::FileStamp Stamp(const FileLocation& location) {
  ClientAuthCredentialsCache::FileStamp stamp;
  UnixPlatform::UnixFileInfo info;
  if (location.IsEmpty() || info.Set(location) != 0 || !info.Exists())
    return stamp;
  const struct stat& s = info.TargetStatus();
  stamp.exists = true;
  stamp.device = s.st_dev;
  stamp.inode = s.st_ino;
  stamp.size = s.st_size;
  stamp.modified = s.st_mtim;
  stamp.changed = s.st_ctim;
  return stamp;
}

} // namespace

std::unique_ptr<ClientAuthCredentials> LoadClientAuthCredentials() {
  return Load(ClientCertificateLocation(), ClientCACertificateLocation(), ClientKeyLocation(),
              Damaged::Raise);
}

std::unique_ptr<ClientAuthCredentials> LoadUsableClientAuthCredentials() {
  return Load(ClientCertificateLocation(), ClientCACertificateLocation(), ClientKeyLocation(),
              Damaged::LogAsNone);
}

std::unique_ptr<ClientAuthCredentials> LoadLegacyClientAuthCredentials() {
  FileLocation files[3];
  LegacyFiles(ClientAuthCredentialsCache::Files(), files);
  return Load(files[0], files[1], files[2], Damaged::Raise);
}

bool ClientAuthCredentialsCache::FileStamp::operator==(const FileStamp& other) const noexcept {
  // The change time catches what the others miss: a file rewritten in place at the same size, with
  // its modification time set back, still differs here.
  return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

ClientAuthCredentialsCache::Files::Files()
    : certificate(ClientCertificateLocation()), caCertificate(ClientCACertificateLocation()),
      key(ClientKeyLocation()), legacyCertificate(ClientCertificateLegacyLocation()),
      legacyCACertificate(ClientCACertificateLegacyLocation()) {}

std::shared_ptr<const ClientAuthCredentials> ClientAuthCredentialsCache::Current() {
  return Current(Files());
}

std::shared_ptr<const ClientAuthCredentials> ClientAuthCredentialsCache::Legacy() {
  return Legacy(Files());
}

std::shared_ptr<const ClientAuthCredentials> ClientAuthCredentialsCache::Current(const Files& located) {
  const FileLocation files[3] = {located.certificate, located.caCertificate, located.key};
  return Get(current_, files);
}

std::shared_ptr<const ClientAuthCredentials> ClientAuthCredentialsCache::Legacy(const Files& located) {
  FileLocation files[3];
  LegacyFiles(located, files);
  return Get(legacy_, files);
}

std::shared_ptr<const ClientAuthCredentials> ClientAuthCredentialsCache::Get(Entry& entry,
                                                                             const FileLocation (&files)[3]) {
  FileStamp stamps[3];
  // The stamps are taken before the files are read. If a file is replaced in between, the entry
  // keeps the older stamp and the next call reads again; stamping afterwards could tie old
  // contents to the new stamp and keep them.
  for (int i = 0; i < 3; ++i)
    stamps[i] = Stamp(files[i]);
  std::scoped_lock lock(mutex_);
  bool same = entry.loaded;
  for (int i = 0; i < 3 && same; ++i)
    same = entry.files[i] == files[i] && entry.stamps[i] == stamps[i];
  // The kept result may be null, which is a valid remembered answer; entry.loaded, not the
  // pointer, tells whether there is one.
  if (same)
    return entry.credentials;
  // A damaged file is kept as no credentials under its stamps, so it is logged once, not per connection.
  entry.loaded = false;
  // The entry stays marked as not loaded until its result, paths and stamps are all in place.
  // Should anything throw on the way, the next call loads again instead of matching a half-updated
  // entry.
  std::shared_ptr<const ClientAuthCredentials> loaded =
      Load(files[0], files[1], files[2], Damaged::LogAsNone);
  entry.credentials = std::move(loaded);
  for (int i = 0; i < 3; ++i) {
    entry.files[i] = files[i];
    entry.stamps[i] = stamps[i];
  }
  entry.loaded = true;
  return entry.credentials;
}
