#include "httpserver/GeneratedServerCredentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "crypto/PEMText.h"
#include "crypto/X509Certificate.h"
#include "platform/OwnedDescriptor.h"

namespace {

// A key and a certificate in PEM are a few kilobytes; anything much larger is not the file written here.
constexpr off_t kLargestFile = 64 * 1024;

std::string Path(const FileLocation& location) {
  return std::string(location.LibPath().CString());
}

// Moves all size bytes with move(at, left), a read(2) or write(2); again after an interruption. False on an
// error, or an end of file before the last byte.
template <class Byte, class Move>
bool MoveWhole(Byte* bytes, std::size_t size, Move move) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = move(bytes + done, size - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadWhole(int fd, off_t size, std::string& bytes) {
  bytes.resize(static_cast<std::size_t>(size));
  return MoveWhole(bytes.data(), bytes.size(),
                   [fd](char* at, std::size_t left) { return ::read(fd, at, left); });
}

bool ReadStored(const std::string& path, EncryptionCredentials& credentials) {
  const OwnedDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat status {};
  if (fd.Get() < 0 || ::fstat(fd.Get(), &status) != 0)
    return false;
  // A key others could read or change is no longer this server's secret.
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0 ||
      status.st_size <= 0 || status.st_size > kLargestFile)
    return false;
  std::string bytes;
  if (!ReadWhole(fd.Get(), status.st_size, bytes))
    return false;
  try {
    const ConstData data(bytes.data(), static_cast<uint32_t>(bytes.size()));
    AutoEVP_PKEY key = ReadPrivateKeyString(data);
    AutoX509 certificate = PEMReadX509String(data);
    if (key.Get() == nullptr || certificate.Get() == nullptr)
      return false;
    if (!CertificateMatchesPrivateKey(certificate.Get(), key.Get()) || !IsValidNow(certificate.Get()))
      return false;
    credentials.certificate = certificate;
    credentials.privateKey = key;
    return true;
  } catch (...) {
    return false;
  }
}

bool WriteAll(int fd, const std::string& bytes) {
  return MoveWhole(bytes.data(), bytes.size(),
                   [fd](const char* at, std::size_t left) { return ::write(fd, at, left); });
}

void Store(const std::string& path, const EncryptionCredentials& credentials) noexcept {
  try {
    const std::string bytes = WritePrivateKeyString(credentials.privateKey.Get()) +
                              PEMWriteX509String(credentials.certificate.Get());
    std::string temporary = path + ".XXXXXX";
    // mkstemp makes the file 0600 whatever the mask.
    const OwnedDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.Get() < 0)
      return;
    const bool written = ::fchmod(fd.Get(), 0600) == 0 && WriteAll(fd.Get(), bytes) && ::fsync(fd.Get()) == 0;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0)
      ::unlink(temporary.c_str());
  } catch (...) {
  }
}

} // namespace

EncryptionCredentials StoredGeneratedCredentials(const FileLocation& file, ConstData commonName, bool& made,
                                                 const std::function<bool()>& goOn) {
  const std::string path = file.IsEmpty() ? std::string() : Path(file);
  EncryptionCredentials credentials;
  if (!path.empty() && ReadStored(path, credentials)) {
    made = false;
    return credentials;
  }
  credentials = GenericEncryptionCredentials(commonName, goOn);
  made = true;
  if (!path.empty())
    Store(path, credentials);
  return credentials;
}
