// The bytes as the relay's password file (in a windows-1252 deployment): a lookup of any key answers the same
// fresh and cached, and only PasswordFileUnreadable (an entry the encoding cannot read) escapes. A rewrite
// that gives every entry its own text back must leave every lookup of the file as it was (unless a name holds
// a "%": names are percent-decoded too, as the other components' files need).

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "config/IniParser.h"
#include "config/PasswordFile.h"
#include "platform/FileLocation.h"
#include "platform/FileOperations.h"
#include "support/FileTestSupport.h"
#include "support/TextTestSupport.h"
#include "text/ProcessEncodings.h"

namespace {

// A system root of its own, on tmpfs where there is one: every rewrite flushes the file to disk.
const std::string& Root() {
  static const std::string& root = []() -> const std::string& {
    const std::string& path = FuzzSupport::ScratchDirectory("qrn-password-fuzz-", true);
    for (const char* d : {"/var", "/var/opt", "/var/opt/QRNRelay"})
      FuzzSupport::Check(::mkdir((path + d).c_str(), 0700) == 0);
    UnixPlatform::FileOperationsTesting::SetSystemRoot(TestSupport::Loc(path));
    InitializeEncoding("windows-1252", false);
    return path;
  }();
  return root;
}

// The answer of a lookup: the text, or nullopt for PasswordFileUnreadable.
std::optional<std::string> Lookup(const std::string& key, bool fresh) {
  try {
    return TestSupport::Str(configobfuscator::RetrievePasswordFromFile(TestSupport::Ref(key), fresh).Ref());
  } catch (const PasswordFileUnreadable&) {
    return std::nullopt;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = Root() + "/var/opt/QRNRelay/qrnrelay.obf";
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::FILE* out = std::fopen(file.c_str(), "wb");
  FuzzSupport::Check(out != nullptr);
  FuzzSupport::Check(std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size());
  FuzzSupport::Check(std::fclose(out) == 0);
  PasswordFileTesting::Reset();

  // The keys to ask for: the file's section names as UTF-8 where they read as windows-1252, and a few more.
  std::set<std::string> keys = {"Proxy_Password", "EmptyKey",
                                "Pr\xc3\xbc"
                                "fwort"};
  dictionary* d = iniparser_load_bytes(bytes);
  // A name with "%" is percent-decoded when a rewrite writes it back, so it may land on another entry's name.
  bool escapedNames = false;
  for (int32_t i = 0; i < d->n; ++i) {
    const std::string& name = d->key[i];
    escapedNames = escapedNames || name.find('%') != std::string::npos;
    if (name.find(':') == std::string::npos && !name.empty() && keys.size() < 64)
      keys.insert(name);
  }
  iniparser_freedict(d);

  std::set<std::pair<std::string, std::optional<std::string>>> before;
  for (const std::string& key : keys) {
    const std::optional<std::string> fresh = Lookup(key, true);
    FuzzSupport::Check(Lookup(key, false) == fresh);
    before.emplace(key, fresh);
  }

  int calls = 0;
  bool unreadable = false;
  try {
    configobfuscator::CheckAndRewritePasswordFile(ConfigObfuscatorRelay, [&](const UStringRef<UTF8>& text) {
      ++calls;
      return CopiedUString<UTF8>(text);
    });
  } catch (const PasswordFileUnreadable&) {
    unreadable = true;
  }
  PasswordFileTesting::Reset();
  // A rewrite that stopped on an entry it cannot read may have rewritten those before it only.
  if (!unreadable && !escapedNames) {
    for (const auto& [key, answer] : before)
      FuzzSupport::Check(Lookup(key, true) == answer);
  }
  (void)calls;
  return 0;
}
