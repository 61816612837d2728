#pragma once

// The client settings that hold passwords and tokens, with the key under which each is kept in the
// password file instead of the configuration file.

#include <map>

#include "core/Text.h"
#include "core/UString.h"

class ClientObfSettingMapping {
public:
  // Built once, on first use, whichever threads ask first.
  static const ClientObfSettingMapping& The();

  // Exact, case-sensitive comparison of the name.
  bool DoesRequireObfuscation(const UStringRef<UTF8>& name) const;
  // The password-file key of a listed setting; empty text for any other name.
  CopiedUString<UTF8> GetObfKeyName(const UStringRef<UTF8>& name) const;

private:
  ClientObfSettingMapping();
  std::map<CopiedUString<UTF8>, CopiedUString<UTF8>> keys_;
};
