#pragma once

// The status of one location: what kind of entry is there, its type, size and times (whole seconds, 64-bit),
// with a content checksum and a settable modification time.

#include <sys/stat.h>

#include <cstdint>

#include "core/Time.h"
#include "platform/FileLocation.h"
#include "platform/FileName.h"

class FileRetryLog;

namespace UnixPlatform {

// An Instant counts microseconds, and so does a file time here: the conversions keep the value.
constexpr int64_t InstantToFileTime(const Instant& instant) noexcept {
  return instant.Microseconds();
}
constexpr Instant FileTimeToInstant(int64_t fileTime) noexcept {
  return Instant(fileTime);
}

class UnixFileInfo {
public:
  // What lstat (and, for a link, stat) found.
  enum Kind : uint32_t {
    kNotALink = 0,     // an entry that is no symbolic link
    kLink = 1,         // a symbolic link whose target exists
    kDanglingLink = 2, // a symbolic link whose target cannot be read
    kNothing = 3,      // lstat failed
  };

  // Kind 3, both records zero.
  UnixFileInfo() noexcept;

  // Reads the location's status; 0, or the errno of the lstat (kind 3) or of the link's stat (kind 2).
  int Set(const UnixPlatform::FileLocation& location);

  uint32_t GetKind() const noexcept { return kind_; }
  bool Exists() const noexcept { return kind_ != kNothing; }
  // The entry's own status (the link's status for a link), and that of what it stands for (zero for kinds
  // 2 and 3).
  const struct stat& LinkStatus() const noexcept { return link_; }
  const struct stat& TargetStatus() const noexcept { return target_; }

  // Of the target status: whole seconds times 1,000,000.
  Instant ModificationTime() const noexcept;
  // To the microsecond: tells apart two changes within one second.
  Instant PreciseModificationTime() const noexcept;
  Instant AccessTime() const noexcept;
  // The stored value only, in whole seconds (cut toward zero).
  void SetModificationTime(const Instant& time) noexcept;
  uint64_t Size() const noexcept { return static_cast<uint64_t>(target_.st_size); }

  // False when either side has kind 3; else the kinds and both records are equal byte for byte.
  bool operator==(const UnixFileInfo& other) const noexcept;

private:
  uint32_t kind_;
  struct stat target_;
  struct stat link_;
};

class FileItem {
public:
  // Nothing read yet: kind 3, the empty location.
  FileItem() noexcept = default;
  // Reads the status; errors are left to HandleGetError (see Get).
  explicit FileItem(const UnixPlatform::FileLocation& location) { Get(location); }

  // Stores the location and reads its status; returns what UnixFileInfo::Set returned.
  int Get(const UnixPlatform::FileLocation& location);

  // True unless the entry is a dangling link and dangling links are tolerated.
  bool MustReportError(bool tolerateDangling) const noexcept;
  // When MustReportError: ThrowFileError for the error (nothing for 0).
  void HandleGetError(int error, bool tolerateDangling) const;
  bool HandleTryToGetError(bool tolerateDangling) const noexcept {
    return !MustReportError(tolerateDangling);
  }

  // FileItemError (code 0) for kind 3; false for a dangling link; else the target's type, so that a link to
  // a directory is a directory.
  bool IsFile() const;
  bool IsDirectory() const;
  // FileItemError (code 0) for kind 3.
  Instant ModificationTime() const;
  Instant AccessTime() const;
  uint64_t Size() const;

  // Sets the stored time and the entry's (in whole seconds; its access time kept). InvalidStats for kind 3.
  void SetModificationTime(const Instant& time);

  // The file system keeps whole seconds, and file times are microseconds: nothing to round or shift.
  static Instant RoundToFileSystem(const Instant& time) noexcept {
    return FileTimeToInstant(InstantToFileTime(time));
  }
  static int64_t GetTimeBias() noexcept { return 0; }

  uint32_t GetKind() const noexcept { return info_.GetKind(); }
  bool Exists() const noexcept { return info_.Exists(); }
  const UnixFileInfo& Info() const noexcept { return info_; }
  const ::FileLocation& Location() const noexcept { return location_; }

protected:
  UnixFileInfo info_;
  ::FileLocation location_;
};

} // namespace UnixPlatform

class FileItem : public UnixPlatform::FileItem {
public:
  FileItem() noexcept = default;
  // FileNotFoundError for a missing entry; for a dangling link the error of reading its target.
  explicit FileItem(const FileLocation& location);
  FileItem(const UnixPlatform::FileItem& item) : UnixPlatform::FileItem(item) {} // NOLINT: implicit

  FileName Name() const { return Location().Name(); }
  // CRC-32/BZIP2 of the whole file.
  uint32_t Checksum() const;
  // SetModificationTime under the short retry policy ("SetModificationTime", the item's location).
  void SetModificationTimeWithRetry(const Instant& time, const FileRetryLog& log);
};
