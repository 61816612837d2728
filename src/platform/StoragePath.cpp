#include "platform/StoragePath.h"

#include <mutex>
#include <optional>
#include <string>

#include "core/Numerals.h"
#include "platform/FileItem.h"
#include "platform/FileName.h"
#include "platform/FileOperationsWithRetry.h"
#include "platform/WellKnownNames.h"
#include "text/StringUtilities.h"

namespace {

// Released at process exit with the other statics.
std::optional<FileLocation>& ExecutableLocation() {
  static std::optional<FileLocation> location;
  return location;
}
std::optional<FileLocation>& StorageLocation() {
  static std::optional<FileLocation> location;
  return location;
}
std::optional<FileLocation>& LibLocation() {
  static std::optional<FileLocation> location;
  return location;
}

// The derived slots are filled at most once; the lock keeps two first requests on different threads
// from filling one slot twice (a reference handed out must never be replaced). Recursive: a slot is made
// from the slot it derives from.
std::recursive_mutex& SlotMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

template <class Make>
const FileLocation& Derived(std::optional<FileLocation>& slot, Make make) {
  std::lock_guard<std::recursive_mutex> lock(SlotMutex());
  if (!slot)
    slot = make(); // a base getter that throws leaves the slot empty
  return *slot;
}

FileLocation ChildOf(const FileLocation& base, const UStringRef<UTF8>& name) {
  return base.Child(FileName(name));
}

// Beside the executable: its directory's child.
FileLocation ExecutableSibling(const UStringRef<UTF8>& name) {
  const FileLocation* executable = StoragePath::GetExecutableLocation();
  if (executable == nullptr)
    throw UnsetExecutableLocation();
  return ChildOf(executable->Parent(), name);
}

#define QRN_DERIVED(function, make)                                                                          \
  const FileLocation& StoragePath::function() {                                                              \
    static std::optional<FileLocation> slot;                                                                 \
    return Derived(slot, [] { return make; });                                                               \
  }

const FileLocation& CreateIfNothingThere(const FileLocation& location) {
  UnixPlatform::UnixFileInfo info;
  info.Set(location);
  if (!info.Exists())
    ForceDirectoryExistenceWithRetry(location, FileRetryLog());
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
  const std::optional<FileLocation>& location = ExecutableLocation();
  return location ? &*location : nullptr;
}

const FileLocation& StoragePath::GetStorageLocation() {
  if (!StorageLocation())
    throw UnsetStorageLocation();
  return *StorageLocation();
}

const FileLocation& StoragePath::GetLibLocation() {
  if (!LibLocation())
    throw UnsetLibLocation();
  return *LibLocation();
}

QRN_DERIVED(GetUIAppLocation, ExecutableSibling(cRESERVED_FILENAME_UIAPP))
QRN_DERIVED(GetUITriggerAppLocation, ExecutableSibling(cRESERVED_FILENAME_UITRIGGERAPP))
QRN_DERIVED(GetUIReferenceLocation, ChildOf(GetLibLocation(), cRESERVED_DIRECTORY_UIREFERENCE))
QRN_DERIVED(GetDataLocation, ChildOf(GetStorageLocation(), cRESERVED_DIRECTORY_DATA))
QRN_DERIVED(GetTemporaryLocation, GetDataLocation())
QRN_DERIVED(GetGlobalLocation, ChildOf(GetDataLocation(), cRESERVED_DIRECTORY_GLOBAL))
QRN_DERIVED(GetUISupportLocation, ChildOf(GetDataLocation(), cRESERVED_DIRECTORY_UISUPPORT))
QRN_DERIVED(GetUICacheLocation, ChildOf(GetDataLocation(), cRESERVED_DIRECTORY_UICACHE))
QRN_DERIVED(DeprecatedGetUISessionLocation, ChildOf(GetDataLocation(), cRESERVED_DIRECTORY_UISESSION))
QRN_DERIVED(GetGlobalOptionsFileLocation, ChildOf(GetGlobalLocation(), cRESERVED_FILENAME_GLOBAL_OPTIONS))
QRN_DERIVED(GetTemporaryBitmapFileLocation, ChildOf(GetGlobalLocation(), cRESERVED_FILENAME_TEMPORARY_BITMAP))
QRN_DERIVED(GetLogLocation, ChildOf(GetGlobalLocation(), cRESERVED_DIRECTORY_LOGGING))
QRN_DERIVED(GetActionHistoryLocation, ChildOf(GetGlobalLocation(), cRESERVED_DIRECTORY_ACTIONHISTORY))
QRN_DERIVED(GetPowerHistoryLocation, ChildOf(GetGlobalLocation(), cRESERVED_DIRECTORY_POWERHISTORY))
QRN_DERIVED(GetUserSettingsLocation, ChildOf(GetGlobalLocation(), cRESERVED_DIRECTORY_USERSETTINGS))
QRN_DERIVED(GetRelayChainLocation, ChildOf(GetGlobalLocation(), cRESERVED_DIRECTORY_RELAYCHAIN))

#undef QRN_DERIVED

const FileLocation& StoragePath::CreateDataLocation() {
  return CreateIfNothingThere(GetDataLocation());
}

const FileLocation& StoragePath::CreateGlobalLocation() {
  return CreateIfNothingThere(GetGlobalLocation());
}

const FileLocation& StoragePath::CreateLogLocation() {
  return CreateIfNothingThere(GetLogLocation());
}

const FileLocation& StoragePath::CreateRelayChainLocation() {
  return CreateIfNothingThere(GetRelayChainLocation());
}

bool StoragePath::Create() {
  try {
    CreateDataLocation();
    CreateGlobalLocation();
    CreateLogLocation();
    CreateRelayChainLocation();
    return true;
  } catch (...) {
    return false;
  }
}

void StoragePath::DeleteIfEqualToOrBelowDataLocation(const FileLocation& location) {
  location.RequireNonEmpty();
  if (EqualOrDescendant(GetDataLocation(), location))
    ForceDeleteRecursive(location);
}

AutoUString<UTF8> StoragePath::GetLogFileBaseName(const DateRecord& date) {
  std::string text = MakeAsciiDecimalNumeral(date.year, 4).CString();
  text += MakeAsciiDecimalNumeral(static_cast<uint32_t>(date.month), 2).CString();
  text += MakeAsciiDecimalNumeral(date.day, 2).CString();
  return MakeUString<UTF8>(EncodingCast<UStringRef<UTF8>>(text));
}

FileLocation StoragePath::GetLogFileLocation(const DateRecord& date) {
  AutoUString<UTF8> name = GetLogFileBaseName(date);
  name += cRESERVED_FILE_EXTENSION_SITE_LOG_FILE;
  return GetLogLocation().Child(FileName(name));
}

FileLocation StoragePath::GetBackupLogFileLocation(const DateRecord& date) {
  AutoUString<UTF8> name = GetLogFileBaseName(date);
  name += cRESERVED_FILE_EXTENSION_SITE_BACKUP_LOG_FILE;
  return GetLogLocation().Child(FileName(name));
}

bool StoragePath::GetDateFromNameInFileLocation(const FileLocation& location, uint32_t& year, uint32_t& month,
                                                uint32_t& day) {
  const AutoUString<UTF8> base = location.Name().BaseNameString();
  unsigned long long n = 0;
  if (TryReadAsciiDecimalNumeral(EncodingCast<ConstData>(base.Ref()), n) != ReadNumeralResult::Read)
    return false;
  const unsigned long long y = n / 10000;
  const unsigned long long m = (n - y * 10000) / 100;
  year = static_cast<uint32_t>(y);
  month = static_cast<uint32_t>(m);
  day = static_cast<uint32_t>(n - y * 10000 - m * 100);
  return true;
}

FileLocation StoragePath::GetUIImageLocation(const UStringRef<UTF8>& name) {
  return ChildOf(ChildOf(GetDataLocation(), name), cRESERVED_UIIMAGE_FILENAME);
}

bool StoragePath::IsReservedFileLocation(const FileLocation& location) {
  const FileName name = location.Name();
  return name.HasPrefix(cRESERVED_MARKER, true) && !name.HasPrefix(cRESERVED_EXCEPTION_PREFIX, true);
}

FileLocation StoragePath::GetTempNotationFileLocation(const FileLocation& directory,
                                                      const FileLocation& file) {
  AutoUString<UTF8> name = file.Name().BaseNameString();
  name += cRESERVED_FILE_EXTENSION_NOTATION_TEMP;
  return directory.Child(FileName(name));
}

FileLocation StoragePath::GetNotationFileLocation(const FileLocation& directory, const FileLocation& file) {
  AutoUString<UTF8> name = file.Name().BaseNameString();
  name += cRESERVED_FILE_EXTENSION_NOTATION;
  return directory.Child(FileName(name));
}

FileLocation StoragePath::TempProfileFileLocation(const FileLocation& directory) {
  return ChildOf(directory, cRESERVED_PROFILE_TEMPNAME);
}

FileLocation StoragePath::MakeTempFileLocation(const FileLocation& directory, const UStringRef<UTF8>& name) {
  AutoUString<UTF8> temporaryName = cRESERVED_MARKER + name;
  return directory.Child(FileName(temporaryName));
}

FileLocation StoragePath::StageLocation(const FileLocation& directory, const FileName& name) {
  return directory.Child(name);
}

UStringRef<UTF8> StoragePath::ConditionNameComponent(const UStringRef<UTF8>& text) {
  const uint8_t* begin = text.begin();
  const uint8_t* end = begin + text.SizeInUnits();
  if (begin != end && end[-1] == 0)
    --end;
  for (const uint8_t* p = begin; p != end; ++p)
    if (*p == '/' || *p == '\\')
      return UStringRef<UTF8>(p + 1, end);
  return UStringRef<UTF8>(begin, end);
}
