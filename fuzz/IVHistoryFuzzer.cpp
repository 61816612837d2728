// The bytes as the IV history file: whatever loads must save and load again to the same list, with unique
// host names and non-empty, repeat-free component lists; the only failure is the reader's FormatError. The
// same bytes as a stored secret: decryption fails only with the crypto library's named errors.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "formats/FormatError.h"
#include "platform/FileLocation.h"
#include "support/FileTestSupport.h"
#include "support/TextTestSupport.h"
#include "trust/IVHistory.h"
#include "trust/SystemDerivedKeyEncryptor.h"

namespace {

bool Same(const UStringRef<UTF8>& a, const UStringRef<UTF8>& b) {
  return a.SizeInBytes() == b.SizeInBytes() &&
         (a.IsEmpty() || std::memcmp(a.begin(), b.begin(), a.SizeInBytes()) == 0);
}

void CheckWellFormed(const std::list<IVHistory>& list) {
  std::set<std::string> hosts;
  for (const IVHistory& entry : list) {
    FuzzSupport::Check(hosts.insert(TestSupport::Str(entry.hostName.Ref())).second);
    FuzzSupport::Check(!entry.components.empty());
    std::set<std::string> components;
    for (const auto& component : entry.components)
      FuzzSupport::Check(components.insert(TestSupport::Str(component.Ref())).second);
  }
}

bool SameLists(const std::list<IVHistory>& a, const std::list<IVHistory>& b) {
  if (a.size() != b.size())
    return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (!Same(x->hostName.Ref(), y->hostName.Ref()) || x->components.size() != y->components.size())
      return false;
    for (std::size_t i = 0; i < x->components.size(); ++i)
      if (!Same(x->components[i].Ref(), y->components[i].Ref()))
        return false;
  }
  return true;
}

const std::string& Directory() {
  return FuzzSupport::ScratchDirectory("qrn-ivhistory-fuzz-");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::InitializeCrypto();
  static const SystemDerivedKeyEncryptor encryptor(U8("1234"), U8("key base"), U8("host"));
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const FileLocation in = TestSupport::Loc(Directory() + "/in");
  const FileLocation out = TestSupport::Loc(Directory() + "/out");
  FILE* file = std::fopen((Directory() + "/in").c_str(), "wb");
  FuzzSupport::Check(file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
  std::fclose(file);

  std::list<IVHistory> loaded;
  bool parsed = true;
  try {
    IVHistory::LoadIVs(in, loaded);
  } catch (const FormatError&) {
    parsed = false;
  }
  if (parsed) {
    CheckWellFormed(loaded);
    IVHistory::SaveIVs(out, loaded);
    std::list<IVHistory> again;
    IVHistory::LoadIVs(out, again);
    FuzzSupport::Check(SameLists(loaded, again));
  }

  try {
    const AutoUString<UTF8> plain =
        SystemDerivedKeyEncryptor::DecryptUString(TestSupport::Ref(bytes), encryptor.KeyAndIV());
    (void)plain;
  } catch (const OpenSSLError&) {
    // NoPrefixInDecryptedString, DecryptedStringHasNoSaltAndPrefix, PlainTextPrefixDoesNotMatch or the
    // cipher's padding failure.
  }
  return 0;
}
