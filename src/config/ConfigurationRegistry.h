#pragma once

// The registry emulation over the components' configuration files. A setting is addressed by a key path
// (backslash-separated, "Software\Kelvar\...") and a value name; it lives in one of six INI files, which are
// read in the order client, relay, keystage, server, webledgers, webui, the first that holds the setting
// winning. Only the relay's own file is ever written, always whole, through a temporary file that is renamed
// over it. Every call (but reads inside a ConfigurationReadScope) re-checks the files' modification times
// and reloads what changed, all under one recursive settings lock; while watches on the files' directories
// report nothing about them, that check costs one read of the watch queue instead of six stats. What a read
// found is kept until the generation moves.
//
// Nothing here logs: the logging thread takes its own mutex and then reads settings, so a log line written
// under the settings lock could deadlock. The loader's messages go to standard error once the lock is free.

#include <cstdint>
#include <memory>
#include <string_view>

#include "config/IniParser.h"
#include "core/Bytes.h"
#include "core/Time.h"
#include "core/UString.h"
#include "platform/FileLocation.h"

// Reload pass: reloads every file whose modification time changed, when any did.
void ReparseConfigFile();
// Changes whenever a file is loaded, reloaded or dropped and whenever a setting is written: after
// ReparseConfigFile, an unchanged answer means every setting reads as it did, so a reader may keep what
// it derived from them.
uint64_t ConfigurationGeneration() noexcept;
// While one lives on a thread, that thread's reads look at the files only once, when the outermost is made:
// a page that reads a hundred settings reads them from one version of the files at the cost of one check.
// This process's writes and reloads made by other threads meanwhile still show; writes look at the files
// as always. Scopes nest.
class ConfigurationReadScope {
public:
  ConfigurationReadScope();
  ~ConfigurationReadScope();
  ConfigurationReadScope(const ConfigurationReadScope&) = delete;
  ConfigurationReadScope& operator=(const ConfigurationReadScope&) = delete;
};
// Clears the parsed flag when AnyConfigIsNewer.
void SetConfigFileToReparse();
bool AnyConfigIsNewer();
// True when the file exists with a later modification time than recorded, or is gone while recorded >= 1.
bool ConfigFileIsNewer(const FileLocation& path, Instant recorded);
// The latest modification time recorded for the six files.
Instant GetLastConfigParsedTime();
// The bytes kept as they are when a key path becomes a section name: 0-9, A-Z, a-z, "_", " ", "-", "[", "\"
// and "]"; all others become "%" and two lower-case hexadecimal digits.
const ByteSet& SafeByteSet();

// The leading int (a root selector) has no effect.
bool RegKeyExists(int root, const UStringRef<UTF8>& keyPath);
bool RegKeyClientExists(const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName);
bool RegKeyForComponentExists(const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName,
                              CopiedUString<UTF8>& text);
// The setting's text from the first file that holds it; inClientFile tells whether that was the client
// file. A "value" and an "effective date" of one key path are reported only when the partner entry comes
// from no file of higher precedence.
bool GetRegString(int root, const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName,
                  CopiedUString<UTF8>& text, bool* inClientFile = nullptr);
// The whole text as a decimal numeral of the type; the number is changed only on success.
bool GetRegUint32(int root, const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName,
                  uint32_t& number);
bool GetRegInt64(int root, const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName,
                 int64_t& number);
bool GetRegUint64(int root, const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName,
                  uint64_t& number);
// Stores the value in the relay's dictionary and rewrites the relay file; true when it was rewritten. A
// value longer than kIniMaxValueBytes (which no reader would take back) is refused and changes nothing.
bool SetRegString(int root, const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName,
                  const UStringRef<UTF8>& text);
bool SetRegUint32(int root, const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName,
                  uint32_t number, bool unused = false);
bool SetRegInt64(int root, const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName,
                 int64_t number);
bool SetRegUint64(int root, const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName,
                  uint64_t number);
// Removes the value from the relay's dictionary (later files may still hold one) and rewrites the file.
bool DeleteRegString(int root, const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName);
// Removes every value of the section from the relay's dictionary and rewrites the file.
bool DeleteRegSection(int root, const UStringRef<UTF8>& keyPath);
// The next section name (percent-decoded) of the client, relay (or server), webledgers and keystage files;
// cursor starts at -1. The same name comes once per file that holds it.
bool GetRegNextSectionName(int32_t& cursor, CopiedUString<UTF8>& name);

class RegistryUndo;

// Deletes many settings with one rewrite; holds the settings lock for its whole life.
class RegStringBulkDeleter {
public:
  RegStringBulkDeleter();
  ~RegStringBulkDeleter();
  RegStringBulkDeleter(const RegStringBulkDeleter&) = delete;
  RegStringBulkDeleter& operator=(const RegStringBulkDeleter&) = delete;

  // Clears one value in the relay's dictionary; false when there is none.
  bool DeleteRegStringBulk(int root, const UStringRef<UTF8>& keyPath,
                           const UStringRef<UTF8>& valueName) const;
  // Whether the final rewrite succeeded (after destruction the result is lost; for callers that ask first).
  bool Commit();

private:
  std::unique_ptr<RegistryUndo> undo_;
  bool committed_ = false;
  bool result_ = false;
};

// Replaces the file with the dictionary's contents: a temporary "<path>.tmp" with the mode and owner of the
// file it replaces is written, flushed to disk and renamed over the path; it is removed after any failure.
bool dump_config_file(const dictionary* d, const FileLocation& path);
// Removes the values of every setting of the section; -1 for a null dictionary, else 0.
int DeleteRegSectionInternal(dictionary* d, std::string_view section);

namespace ConfigurationRegistryTesting {
// Forgets every loaded dictionary and recorded time, so that the next call loads afresh (after a test moved
// the system root). For tests only.
void Reset();
// Rewrites of the relay file so far.
uint32_t RewriteCount();
} // namespace ConfigurationRegistryTesting
