#include "platform/StoragePath.h"

#include "core/Holders.h"
#include "platform/FileName.h"
#include "platform/WellKnownNames.h"
#include "text/StringUtilities.h"

namespace {

// Released at process exit with the other statics.
NullOr<FileLocation>& ExecutableLocation() {
  static NullOr<FileLocation> location;
  return location;
}
NullOr<FileLocation>& StorageLocation() {
  static NullOr<FileLocation> location;
  return location;
}
NullOr<FileLocation>& LibLocation() {
  static NullOr<FileLocation> location;
  return location;
}

} // namespace

void StoragePath::SetExecutableLocation(const FileLocation& location) {
  ExecutableLocation() = location;
}

void StoragePath::SetStorageLocation(const FileLocation& location) {
  StorageLocation() = location;
}

void StoragePath::SetLibLocation(const FileLocation& location) {
  LibLocation() = location;
}

const FileLocation* StoragePath::GetExecutableLocation() noexcept {
  return ExecutableLocation().operator->();
}

const FileLocation& StoragePath::GetStorageLocation() {
  if (StorageLocation().IsNull())
    throw UnsetStorageLocation();
  return StorageLocation().Value();
}

const FileLocation& StoragePath::GetLibLocation() {
  if (LibLocation().IsNull())
    throw UnsetLibLocation();
  return LibLocation().Value();
}

bool StoragePath::IsReservedFileLocation(const FileLocation& location) {
  const FileName name = location.Name();
  return name.HasPrefix(cRESERVED_MARKER, true) && !name.HasPrefix(cRESERVED_EXCEPTION_PREFIX, true);
}

FileLocation StoragePath::MakeTempFileLocation(const FileLocation& directory, const UStringRef<UTF8>& name) {
  AutoUString<UTF8> temporaryName = cRESERVED_MARKER + name;
  return directory.Child(FileName(temporaryName));
}
