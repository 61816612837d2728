#pragma once

// The components' password files: INI files beside their configuration, one section per secret setting
// holding its stored (obfuscated) text under "value". The settings store keeps secrets here instead of in
// the configuration file. The text is opaque to this layer; making it is the business of the text
// obfuscator, which lives above the settings store and is installed through SetTextObfuscator at start-up.

#include <functional>

#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/UString.h"

// Which password file: the relay's, the WebLedgers server's, the local agent's, the plug-in portal's.
enum ConfigObfuscatorFile : int {
  ConfigObfuscatorRelay = 0,
  ConfigObfuscatorWebLedgers = 1,
  ConfigObfuscatorClient = 2,
  ConfigObfuscatorPortal = 3,
};

// Thrown by ObfuscateText / UnobfuscateText while no obfuscator is installed.
class TextObfuscatorNotInstalled : public DebuggableException {};

namespace configobfuscator {

using TextTransform = std::function<CopiedUString<UTF8>(const UStringRef<UTF8>&)>;

// Installs the obfuscator's two directions (empty functions uninstall it); called once at start-up.
void SetTextObfuscator(TextTransform obfuscate, TextTransform unobfuscate);
bool HasTextObfuscator();
// The stored form of a secret and back; TextObfuscatorNotInstalled when none is installed.
CopiedUString<UTF8> ObfuscateText(const UStringRef<UTF8>& text);
CopiedUString<UTF8> UnobfuscateText(const UStringRef<UTF8>& text);

// Stores value as the entry of key in the password file and replaces the file through "<name>.tmp" (mode
// and owner of the file it replaces; a new file is 0600). True when the file was replaced; false for a file
// value other than 0 to 3, an empty key, or any failure, and then the file and the cached entry are as they
// were.
bool UpdatePasswordFile(ConfigObfuscatorFile file, const UStringRef<UTF8>& key,
                        const UStringRef<UTF8>& value);
// The same on the relay's own password file.
bool UpdateComponentPasswordFile(const UStringRef<UTF8>& key, const UStringRef<UTF8>& value);

} // namespace configobfuscator

namespace PasswordFileTesting {
// Drops the cached dictionaries (after a test moved the system root). For tests only.
void Reset();
} // namespace PasswordFileTesting
