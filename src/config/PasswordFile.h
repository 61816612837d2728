#pragma once

// The components' password files: INI files beside their configuration, one section per secret setting
// holding its stored (obfuscated) text under "value". The settings store keeps secrets here instead of in
// the configuration file. The text is opaque to this layer; making it is the business of the text
// obfuscator, which lives above the settings store and is installed through SetTextObfuscator at start-up.
//
// Each file has one dictionary cached for the life of the process, loaded on first use; one lock guards the
// loads, every write and every lookup in a cached dictionary (a write changes the dictionary a lookup reads).

#include <functional>

#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/UString.h"

// Which password file: the relay's, the WebLedgers server's, the local agent's, the plug-in portal's. The
// server's file ("/var/opt/QRNServer/qrnserver.obf") has no value: it is only searched.
enum ConfigObfuscatorFile : int {
  ConfigObfuscatorRelay = 0,
  ConfigObfuscatorWebLedgers = 1,
  ConfigObfuscatorClient = 2,
  ConfigObfuscatorPortal = 3,
};

// Thrown by ObfuscateText / UnobfuscateText while no obfuscator is installed.
class TextObfuscatorNotInstalled : public DebuggableException {};
// A password file exists but cannot be read (or an entry in it cannot be decoded). Lookups raise it rather
// than answer empty text: an empty password can mean "no login needed" to the caller.
class PasswordFileUnreadable : public DebuggableException {};
// Thrown by PurgeKeySourceHistory while no purge is installed.
class KeySourceHistoryPurgerNotInstalled : public DebuggableException {};

namespace configobfuscator {

using TextTransform = std::function<CopiedUString<UTF8>(const UStringRef<UTF8>&)>;

// Installs the obfuscator's two directions (empty functions uninstall it); called once at start-up.
void SetTextObfuscator(TextTransform obfuscate, TextTransform unobfuscate);
bool HasTextObfuscator();
// The stored form of a secret and back; TextObfuscatorNotInstalled when none is installed.
CopiedUString<UTF8> ObfuscateText(const UStringRef<UTF8>& text);
CopiedUString<UTF8> UnobfuscateText(const UStringRef<UTF8>& text);

// The stored text of the first file, in the order client, server, relay, WebLedgers server, that holds a
// non-empty entry for key; empty text when none does (a missing file or entry, an empty key). The portal's
// file is never searched. fresh reads each file anew for this call; otherwise the cached dictionaries are
// used, except that a file deleted since is not consulted. PasswordFileUnreadable for a file that exists
// but cannot be read.
AutoUString<UTF8> RetrievePasswordFromFile(const UStringRef<UTF8>& key, bool fresh);
// Whether the client's file, read anew, holds a non-empty entry for key; PasswordFileUnreadable as above.
bool ExistClientObfuscatedKey(const UStringRef<UTF8>& key);
// Whether the file of value 0, 1 or 2 exists; false for any other value.
bool ExistsObfuscatorFile(ConfigObfuscatorFile file);

// Stores value as the entry of key in the password file and replaces the file through "<name>.tmp" (mode
// and owner of the file it replaces; a new file is 0600). True when the file was replaced; false for a file
// value other than 0 to 3, an empty key, or any failure (a file that cannot be read among them), and then
// the file and the cached entry are as they were.
bool UpdatePasswordFile(ConfigObfuscatorFile file, const UStringRef<UTF8>& key,
                        const UStringRef<UTF8>& value);
// The same on the relay's own password file.
bool UpdateComponentPasswordFile(const UStringRef<UTF8>& key, const UStringRef<UTF8>& value);

// Passes every stored text of the file (0 to 3; others: nothing) to transform, as read anew from disk; a
// non-empty answer replaces the entry (UpdatePasswordFile). A missing or unreadable file does nothing. What
// the transform or the decoding of an entry throws passes on.
void CheckAndRewritePasswordFile(ConfigObfuscatorFile file, const TextTransform& transform);

// The purge of the key sources' history (the host names that stored secrets were protected under) that the
// start-up runs once the relay's file has been re-encrypted; installed by the start-up.
void SetKeySourceHistoryPurger(std::function<void()> purge);
// Runs the installed purge; KeySourceHistoryPurgerNotInstalled when none is.
void PurgeKeySourceHistory();

} // namespace configobfuscator

namespace PasswordFileTesting {
// Drops the cached dictionaries (after a test moved the system root). For tests only.
void Reset();
} // namespace PasswordFileTesting
