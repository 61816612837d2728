/*
 * Checks Basic credentials against a configured password and then against a file of passwords that
 * each work once. VerifyManualKeyExchangeCredentials does the parsing and takes the mutex;
 * ConsumeOneTimePassword reads the file, has RemoveOneTimePassword build the shortened text and
 * puts that in place. False means refused, while file errors leave as exceptions, so a caller has
 * to handle both.
 */
#include "diagnostics/OneTimePasswords.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/TextView.h"
#include "net/BasicAuthentication.h"
#include "platform/FileErrors.h"
#include "platform/OwnedDescriptor.h"
#include "platform/TemporaryFile.h"

namespace {

using TextView::StdView;

// Whole, or nothing when the file is missing.
std::optional<std::string> ReadPasswordFile(const FileLocation& file) {
  const auto path = file.LibPath();
  OwnedDescriptor fd(::open(path.CString(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno == ENOENT)
      return std::nullopt;
    ThrowFileError(file, errno);
  }
  std::string content;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      ThrowFileError(file, errno);
    }
    if (n == 0)
      break;
    if (content.size() + static_cast<std::size_t>(n) > kMaximumOneTimePasswordFile)
      throw OneTimePasswordFileTooLarge();
    content.append(chunk, static_cast<std::size_t>(n));
  }
  return content;
}

void WriteAll(int fd, std::string_view bytes, const FileLocation& file) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      ThrowFileError(file, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A temporary beside the file (0600, never a readable moment), fsynced, renamed over it, the directory
// fsynced so that the rename survives a crash too.
void ReplacePasswordFile(const FileLocation& file, std::string_view content) {
  const FileLocation directory = file.Parent();
  const FileLocation temporary = CreateUniqueFileLocation(directory, U8("KeyExchangePasswords."));
  const auto temporaryPath = temporary.LibPath();
  bool renamed = false;
  try {
    // Without O_CREAT this relies on CreateUniqueFileLocation having made the file already.
    // O_NOFOLLOW refuses a symbolic link found under that name.
    OwnedDescriptor fd(::open(temporaryPath.CString(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (fd.Get() < 0)
      ThrowFileError(temporary, errno);
    if (::fchmod(fd.Get(), 0600) != 0)
      ThrowFileError(temporary, errno);
    WriteAll(fd.Get(), content, temporary);
    // Has to come before the rename: otherwise a crash could leave the real name pointing at
    // content that never reached the disk.
    if (::fsync(fd.Get()) != 0)
      ThrowFileError(temporary, errno);
    if (fd.Close() != 0)
      ThrowFileError(temporary, errno);
    if (::rename(temporaryPath.CString(), file.LibPath().CString()) != 0)
      ThrowFileError(file, errno);
    renamed = true;
  } catch (...) {
    if (!renamed)
      ::unlink(temporaryPath.CString());
    throw;
  }
  // Failures are ignored from here on. The new file is already in place, so throwing would refuse
  // a login whose password has just been used up.
  OwnedDescriptor dir(::open(directory.LibPath().CString(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0)
    (void)::fsync(dir.Get());
}

} // namespace

OneTimePasswordFileTooLarge::OneTimePasswordFileTooLarge()
    : ExceptionPL(U8("The one-time password file is larger than 16 MiB")) {}

bool ConstantTimeEquals(std::string_view expected, std::string_view given) noexcept {
  // Starts at 1 for unequal lengths because the loop reads missing bytes as 0: "ab" against "ab"
  // plus a zero byte shows no differing byte, yet must not match. Differences are gathered with
  // OR, without an early exit, over the longer length.
  unsigned char difference = expected.size() == given.size() ? 0 : 1;
  const std::size_t n = expected.size() > given.size() ? expected.size() : given.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char e = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= static_cast<unsigned char>(e ^ g);
  }
  return difference == 0;
}

// For the content "a\r\nb\na" and the password "a", both "a" lines go and kept is "b\n". A last
// line without a break is handled like the others, and blank lines are kept unless the password is
// empty, which ConsumeOneTimePassword rules out beforehand.
OneTimePasswordScan RemoveOneTimePassword(std::string_view content, std::string_view password) {
  OneTimePasswordScan scan;
  scan.kept.reserve(content.size());
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // Every line is compared, a match or not, so that the time tells nothing about where a match lies.
    if (ConstantTimeEquals(line, password)) {
      scan.found = true;
      continue;
    }
    scan.kept.append(line);
    scan.kept.push_back('\n');
  }
  return scan;
}

bool ConsumeOneTimePassword(const FileLocation& file, std::string_view password) {
  if (password.empty())
    return false;
  const std::optional<std::string> content = ReadPasswordFile(file);
  if (!content)
    return false;
  OneTimePasswordScan scan = RemoveOneTimePassword(*content, password);
  if (!scan.found)
    return false;
  // The password counts only once the shortened file is in place. If this throws, true is never
  // returned.
  ReplacePasswordFile(file, scan.kept);
  return true;
}

bool VerifyManualKeyExchangeCredentials(std::string_view authorization, std::string_view configured,
                                        const FileLocation& file, std::mutex& fileMutex) {
  constexpr std::string_view kScheme = "Basic ";
  if (authorization.size() > kMaximumAuthorizationField || authorization.substr(0, kScheme.size()) != kScheme)
    return false;
  authorization.remove_prefix(kScheme.size());
  const NullOr<BasicAuthCredentials> credentials = ParseBasicAuth(TextView::Ref(authorization));
  if (credentials.IsNull())
    return false;
  if (StdView(credentials.Value().user.Ref()) != kManualKeyExchangeUser)
    return false;
  const std::string_view password = StdView(credentials.Value().password.Ref());
  // The empty check is needed: with no configured password, an empty one from the client would
  // compare equal.
  if (!configured.empty() && ConstantTimeEquals(configured, password))
    return true;
  // Taken this late so that malformed fields, other users and the configured password neither wait
  // for the file nor read it.
  std::scoped_lock lock(fileMutex);
  return ConsumeOneTimePassword(file, password);
}
