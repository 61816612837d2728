#pragma once
// The process-wide registry of the installation's base directories. Start-up code sets them once, on the
// main thread, before anything reads them; the rest of the system asks here instead of building fixed paths,
// so tests point the whole system at a temporary root by setting them. No base has a built-in default: the
// storage directory comes from the settings. Fixed system paths (/var/opt, /var/log, /var/tmp) come from
// UnixPlatform::SystemLocation (platform/FileOperations.h), whose root tests move the same way.
#include "core/DebuggableException.h"
#include "core/Text.h"
#include "platform/FileLocation.h"

class UnsetStorageLocation : public DebuggableException {};
class UnsetLibLocation : public DebuggableException {};

class StoragePath {
public:
  StoragePath() = delete;

  // Each stores a copy of the argument, replacing an earlier one.
  static void SetExecutableLocation(const FileLocation& location);
  static void SetStorageLocation(const FileLocation& location);
  static void SetLibLocation(const FileLocation& location);

  // Null when it was never set.
  static const FileLocation* GetExecutableLocation() noexcept;
  // UnsetStorageLocation when it was never set.
  static const FileLocation& GetStorageLocation();
  // UnsetLibLocation when it was never set.
  static const FileLocation& GetLibLocation();

  // A name is reserved when it begins with "__", unless it begins with "__ok" (case ignored).
  static bool IsReservedFileLocation(const FileLocation& location);
  // The temporary name of a file made in a folder: directory / ("__" + name).
  static FileLocation MakeTempFileLocation(const FileLocation& directory, const UStringRef<UTF8>& name);
};
