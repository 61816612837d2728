#pragma once
// The process-wide registry of the installation's base directories. Start-up code sets them once, on the
// main thread, before anything reads them; the rest of the system asks here instead of building fixed paths,
// so tests point the whole system at a temporary root by setting them. No base has a built-in default: the
// storage directory comes from the settings. Fixed system paths (/var/opt, /var/log, /var/tmp) come from
// UnixPlatform::SystemLocation (platform/FileOperations.h), whose root tests move the same way.
//
// Every other well-known location is derived from a base by a fixed name and cached at its first request:
// data already on disk is found under these names, and a derived location never changes once handed out,
// even when its base is set again later.
#include <cstdint>

#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/Time.h"
#include "platform/FileLocation.h"

class UnsetStorageLocation : public DebuggableException {};
class UnsetLibLocation : public DebuggableException {};
class UnsetExecutableLocation : public DebuggableException {};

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

  // Derived locations, cached at the first request that finds their base set (a request that throws
  // because the base is unset caches nothing). References stay valid for the life of the process.
  // Beside the executable location (UnsetExecutableLocation while it is unset).
  static const FileLocation& GetUIAppLocation();
  static const FileLocation& GetUITriggerAppLocation();
  // Below the library location.
  static const FileLocation& GetUIReferenceLocation();
  // storage / "__QRNData", and the folders below it.
  static const FileLocation& GetDataLocation();
  static const FileLocation& GetTemporaryLocation();
  static const FileLocation& GetGlobalLocation();
  static const FileLocation& GetUISupportLocation();
  static const FileLocation& GetUICacheLocation();
  static const FileLocation& DeprecatedGetUISessionLocation();
  // Below the global location.
  static const FileLocation& GetGlobalOptionsFileLocation();
  static const FileLocation& GetTemporaryBitmapFileLocation();
  static const FileLocation& GetLogLocation();
  static const FileLocation& GetActionHistoryLocation();
  static const FileLocation& GetPowerHistoryLocation();
  static const FileLocation& GetUserSettingsLocation();
  static const FileLocation& GetRelayChainLocation();

  // Each makes sure the directory exists (with its parents, retried) and returns it; anything already at the
  // path, even a file, is left as it is.
  static const FileLocation& CreateDataLocation();
  static const FileLocation& CreateGlobalLocation();
  static const FileLocation& CreateLogLocation();
  static const FileLocation& CreateRelayChainLocation();
  // The four above in order; false, with the rest skipped, at the first that throws.
  static bool Create();
  // Removes the tree only when it is the data location or lies below it; nothing there is no error.
  static void DeleteIfEqualToOrBelowDataLocation(const FileLocation& location);

  // The date as year (at least 4 digits), month and day (at least 2 each): 20260307.
  static AutoUString<UTF8> GetLogFileBaseName(const DateRecord& date);
  // log location / (base name + ".log") and (base name + ".bkg").
  static FileLocation GetLogFileLocation(const DateRecord& date);
  static FileLocation GetBackupLogFileLocation(const DateRecord& date);
  // The last name cut at its last "." read as a decimal number N: year N / 10000, month and day the next
  // two digit pairs, without calendar checks. False, the outputs unchanged, when that is no numeral.
  static bool GetDateFromNameInFileLocation(const FileLocation& location, uint32_t& year, uint32_t& month,
                                            uint32_t& day);
  // data location / name / "_clientui.ico".
  static FileLocation GetUIImageLocation(const UStringRef<UTF8>& name);

  // A name is reserved when it begins with "__", unless it begins with "__ok" (case ignored).
  static bool IsReservedFileLocation(const FileLocation& location);
  // directory / (the file's name before its last "." + ".tmp"), and the same with ".dat".
  static FileLocation GetTempNotationFileLocation(const FileLocation& directory, const FileLocation& file);
  static FileLocation GetNotationFileLocation(const FileLocation& directory, const FileLocation& file);
  // directory / "__ofile.htm".
  static FileLocation TempProfileFileLocation(const FileLocation& directory);
  // The temporary name of a file made in a folder: directory / ("__" + name).
  static FileLocation MakeTempFileLocation(const FileLocation& directory, const UStringRef<UTF8>& name);
  // directory / name.
  static FileLocation StageLocation(const FileLocation& directory, const FileName& name);
  // A view into the text: one trailing NUL dropped, then what follows the first "/" or "\" (the whole text
  // when there is none).
  static UStringRef<UTF8> ConditionNameComponent(const UStringRef<UTF8>& text);
};
