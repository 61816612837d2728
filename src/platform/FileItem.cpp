/*
 * A location's status is read once into two records, one for the entry itself and one for what it
 * stands for, and later questions are answered from them without asking the system again. Get
 * returns an errno instead of throwing; HandleGetError turns it into an exception, and the global
 * FileItem's constructor does both. Changing the modification time updates the stored record first
 * and the file system second.
 */
#include "platform/FileItem.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "core/Checksum.h"
#include "platform/FileErrors.h"
#include "platform/FileReader.h"
#include "platform/FileRetry.h"

namespace UnixPlatform {

namespace {
constexpr int64_t cMicrosecondsPerSecond = 1000000;
} // namespace

UnixFileInfo::UnixFileInfo() noexcept : kind_(kNothing) {
  std::memset(&target_, 0, sizeof target_);
  std::memset(&link_, 0, sizeof link_);
}

int UnixFileInfo::Set(const UnixPlatform::FileLocation& location) {
  const auto path = location.LibPath();
  // Zeroed first, so that records compare byte for byte whatever the system leaves in padding.
  std::memset(&target_, 0, sizeof target_);
  std::memset(&link_, 0, sizeof link_);
  if (::lstat(path.CString(), &link_) != 0) {
    const int error = errno;
    // A failed call may leave anything in the record; zeroing it keeps the rule that kind 3 has
    // two zero records.
    std::memset(&link_, 0, sizeof link_);
    kind_ = kNothing;
    return error;
  }
  if (!S_ISLNK(link_.st_mode)) {
    // For an entry that is no link, stat would report the same, so a copy saves the second call.
    std::memcpy(&target_, &link_, sizeof target_);
    kind_ = kNotALink;
    return 0;
  }
  // Any failure to follow the link ends here, a loop or a denied directory as well as a missing
  // target. The link's own record stays filled.
  if (::stat(path.CString(), &target_) != 0) {
    const int error = errno;
    std::memset(&target_, 0, sizeof target_);
    kind_ = kDanglingLink;
    return error;
  }
  kind_ = kLink;
  return 0;
}

Instant UnixFileInfo::ModificationTime() const noexcept {
  return Instant::FromSeconds(static_cast<int64_t>(target_.st_mtim.tv_sec));
}

Instant UnixFileInfo::PreciseModificationTime() const noexcept {
  // A time of 5 s and 123456789 ns gives 5123456 microseconds; the last three digits are cut. The
  // addition saturates, so an extreme time cannot overflow.
  return Instant(TimeArithmetic::SaturatingAdd(
      Instant::FromSeconds(static_cast<int64_t>(target_.st_mtim.tv_sec)).Microseconds(),
      static_cast<int64_t>(target_.st_mtim.tv_nsec / 1000)));
}

Instant UnixFileInfo::AccessTime() const noexcept {
  return Instant::FromSeconds(static_cast<int64_t>(target_.st_atim.tv_sec));
}

void UnixFileInfo::SetModificationTime(const Instant& time) noexcept {
  // Division cuts toward zero: 1999999 becomes 1 second and -1500000 becomes -1.
  target_.st_mtim.tv_sec = static_cast<time_t>(time.Microseconds() / cMicrosecondsPerSecond);
  target_.st_mtim.tv_nsec = 0;
}

// Two failed reads are not equal, not even an object and itself. The records include the access
// and status-change times, so a file with unchanged content can still compare unequal.
bool UnixFileInfo::operator==(const UnixFileInfo& other) const noexcept {
  if (kind_ == kNothing || other.kind_ == kNothing)
    return false;
  return kind_ == other.kind_ && std::memcmp(&target_, &other.target_, sizeof target_) == 0 &&
         std::memcmp(&link_, &other.link_, sizeof link_) == 0;
}

// ---------------------------------------------------------------------------------------------------------------

int FileItem::Get(const UnixPlatform::FileLocation& location) {
  // Stored before the read, so that a later error can name the location even when nothing was
  // found.
  location_ = ::FileLocation(location);
  return info_.Set(location_);
}

bool FileItem::MustReportError(bool tolerateDangling) const noexcept {
  return !(info_.GetKind() == UnixFileInfo::kDanglingLink && tolerateDangling);
}

void FileItem::HandleGetError(int error, bool tolerateDangling) const {
  // This is also reached after a successful read, where the error is 0 and ThrowFileError does
  // nothing.
  if (MustReportError(tolerateDangling))
    ThrowFileError(location_, error);
}

bool FileItem::IsFile() const {
  if (!info_.Exists())
    throw FileItemError(location_, 0);
  if (info_.GetKind() == UnixFileInfo::kDanglingLink)
    return false;
  return S_ISREG(info_.TargetStatus().st_mode);
}

bool FileItem::IsDirectory() const {
  if (!info_.Exists())
    throw FileItemError(location_, 0);
  if (info_.GetKind() == UnixFileInfo::kDanglingLink)
    return false;
  return S_ISDIR(info_.TargetStatus().st_mode);
}

Instant FileItem::ModificationTime() const {
  if (!info_.Exists())
    throw FileItemError(location_, 0);
  return info_.ModificationTime();
}

Instant FileItem::AccessTime() const {
  if (!info_.Exists())
    throw FileItemError(location_, 0);
  return info_.AccessTime();
}

// A dangling link passes the check and reads the zeroed target record: its size is 0 and its times
// are zero seconds.
uint64_t FileItem::Size() const {
  if (!info_.Exists())
    throw FileItemError(location_, 0);
  return info_.Size();
}

void FileItem::SetModificationTime(const Instant& time) {
  if (!info_.Exists())
    throw InvalidStats();
  // The stored time stays changed even when the system call below fails.
  info_.SetModificationTime(time);
  struct timeval times[2];
  // utimes sets both times at once, so the access time from the last Get is written back with the
  // new one.
  times[0].tv_sec = static_cast<time_t>(info_.AccessTime().Microseconds() / cMicrosecondsPerSecond);
  times[0].tv_usec = 0;
  times[1].tv_sec = static_cast<time_t>(info_.ModificationTime().Microseconds() / cMicrosecondsPerSecond);
  times[1].tv_usec = 0;
  const auto path = location_.LibPath();
  // utimes follows a symbolic link, which matches the target record the times come from.
  if (::utimes(path.CString(), times) == 0)
    return;
  const int error = errno;
  switch (error) {
  case EACCES:
    throw FilePermissionError(location_, error);
  case ENOENT:
    throw FileNotFoundError(location_, error);
  default: {
    AutoUString<UTF8> shown = location_.GetDisplayPath();
    throw FileIOError(::FileLocation(shown.Ref()), error);
  }
  }
}

} // namespace UnixPlatform

// ---------------------------------------------------------------------------------------------------------------

FileItem::FileItem(const FileLocation& location) {
  const int error = Get(location);
  // Dangling links are not tolerated here, so their error is thrown too.
  HandleGetError(error, false);
}

uint32_t FileItem::Checksum() const {
  ChecksumReceiver checksum;
  ReadFile(Location(), checksum, 0, nullptr);
  // CRC-32/BZIP2 ends by inverting the register, and that last step is done here.
  return ~checksum.Register();
}

void FileItem::SetModificationTimeWithRetry(const Instant& time, const FileRetryLog& log) {
  // The lambda ignores the location it is handed and uses the item's own. Repeating it is
  // harmless: every attempt sends the same two times.
  ShortRetryFileOperation([this, &time](const FileLocation&) { SetModificationTime(time); },
                          U8("SetModificationTime"), Location(), log);
}
