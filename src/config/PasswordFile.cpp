#include "config/PasswordFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/IniParser.h"
#include "config/internal/ConfigText.h"
#include "platform/FileLocation.h"
#include "platform/FileOperations.h"
#include "platform/Mutex.h"
#include "text/CharacterSet.h"
#include "text/ProcessEncodings.h"

namespace {

constexpr const char* kPaths[] = {
    "/var/opt/QRNRelay/qrnrelay.obf",
    "/var/opt/QRNWebLedgersServer/qrnwebledgers.obf",
    "/var/opt/QRNClient/qrnclient.obf",
    "/var/opt/QRNKeystage/qrnrelay.obf",
};
constexpr int kFiles = 4;

struct DictionaryDeleter {
  void operator()(dictionary* d) const noexcept { iniparser_freedict(d); }
};

struct PasswordFiles {
  AccessLock lock; // loads of the cached dictionaries and every write
  std::unique_ptr<dictionary, DictionaryDeleter> cached[kFiles];
};

PasswordFiles& Files() {
  static PasswordFiles* files = new PasswordFiles;
  return *files;
}

struct Obfuscator {
  std::mutex mutex;
  configobfuscator::TextTransform obfuscate;
  configobfuscator::TextTransform unobfuscate;
};

Obfuscator& TheObfuscator() {
  static Obfuscator* obfuscator = new Obfuscator;
  return *obfuscator;
}

bool IsAscii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
  return true;
}

// Names and values go into the file in the deployment's content-file encoding unless both are US-ASCII.
std::string ForFile(std::string_view text, bool convert) {
  if (!convert)
    return std::string(text);
  const Transcoder<IANANamedTextEncoding, UTF8> toContent(GetVDFNamedTextEncoding());
  const auto converted = toContent(ConfigText::Ref(text), CharacterSet::StopOnInvalidCharacter);
  return std::string(reinterpret_cast<const char*>(converted.begin()),
                     static_cast<std::size_t>(converted.end() - converted.begin()));
}

bool ReplaceFile(const dictionary* d, const FileLocation& path) {
  const auto target = path.LibPath();
  struct stat before {};
  if (::stat(target.CString(), &before) != 0)
    return false;
  CopiedUString<UTF8> temporaryText(path.PathRef());
  temporaryText += U8(".tmp");
  const auto temporary = FileLocation(temporaryText.Ref()).LibPath();
  const int fd =
      ::open(temporary.CString(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, before.st_mode & 07777);
  if (fd < 0)
    return false;
  // The mask may have narrowed the bits; the copy gets exactly the old file's.
  bool ok = ::fchmod(fd, before.st_mode & 07777) == 0;
  ok = ok && iniparser_dump_ini(d, fd) == 0;
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temporary.CString(), target.CString()) == 0;
  if (!ok) {
    ::unlink(temporary.CString());
    return false;
  }
  struct stat after {};
  if (::stat(target.CString(), &after) == 0 &&
      (after.st_uid != before.st_uid || after.st_gid != before.st_gid))
    UnixPlatform::Chown(path, static_cast<int32_t>(before.st_uid), static_cast<int32_t>(before.st_gid));
  return true;
}

} // namespace

namespace configobfuscator {

void SetTextObfuscator(TextTransform obfuscate, TextTransform unobfuscate) {
  Obfuscator& o = TheObfuscator();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.obfuscate = std::move(obfuscate);
  o.unobfuscate = std::move(unobfuscate);
}

bool HasTextObfuscator() {
  Obfuscator& o = TheObfuscator();
  std::lock_guard<std::mutex> lock(o.mutex);
  return static_cast<bool>(o.obfuscate);
}

CopiedUString<UTF8> ObfuscateText(const UStringRef<UTF8>& text) {
  TextTransform obfuscate;
  {
    Obfuscator& o = TheObfuscator();
    std::lock_guard<std::mutex> lock(o.mutex);
    obfuscate = o.obfuscate;
  }
  if (!obfuscate)
    throw TextObfuscatorNotInstalled();
  return obfuscate(text);
}

CopiedUString<UTF8> UnobfuscateText(const UStringRef<UTF8>& text) {
  TextTransform unobfuscate;
  {
    Obfuscator& o = TheObfuscator();
    std::lock_guard<std::mutex> lock(o.mutex);
    unobfuscate = o.unobfuscate;
  }
  if (!unobfuscate)
    throw TextObfuscatorNotInstalled();
  return unobfuscate(text);
}

bool UpdatePasswordFile(ConfigObfuscatorFile file, const UStringRef<UTF8>& key,
                        const UStringRef<UTF8>& value) {
  if (file < 0 || file >= kFiles || key.IsEmpty())
    return false;
  PasswordFiles& files = Files();
  AccessLocker locked(files.lock);
  try {
    const FileLocation path = UnixPlatform::SystemLocation(ConfigText::Ref(kPaths[file]));
    auto& cached = files.cached[file];
    if (!cached) {
      const auto local = path.LibPath();
      struct stat status {};
      if (::stat(local.CString(), &status) != 0) {
        const int fd = ::open(local.CString(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
          return false;
        const bool made = ::fchmod(fd, 0600) == 0;
        if (::close(fd) != 0 || !made)
          return false;
      }
      cached.reset(iniparser_load(local.CString()));
      if (!cached)
        return false;
    }
    const bool convert = !IsAscii(ConfigText::View(key)) || !IsAscii(ConfigText::View(value));
    const std::string section = ForFile(ConfigText::View(key), convert);
    const std::string entry = section + ForFile(":value", convert);
    const std::string text = ForFile(ConfigText::View(value), convert);
    if (entry.size() > kIniMaxKeyBytes || text.size() > kIniMaxValueBytes)
      return false;
    dictionary* d = cached.get();
    const bool hadSection = iniparser_find_entry(d, section);
    const std::string* old = iniparser_getstr(d, entry);
    const std::optional<std::string> previous = old ? std::optional<std::string>(*old) : std::nullopt;
    if (!hadSection)
      iniparser_setstr(d, section, std::nullopt);
    iniparser_setstr(d, entry, std::string_view(text));
    if (ReplaceFile(d, path))
      return true;
    // What is not on disk is not kept: a later write of another entry must not bring it in.
    iniparser_setstr(d, entry, previous ? std::optional<std::string_view>(*previous) : std::nullopt);
    return false;
  } catch (...) {
    return false;
  }
}

bool UpdateComponentPasswordFile(const UStringRef<UTF8>& key, const UStringRef<UTF8>& value) {
  return UpdatePasswordFile(ConfigObfuscatorRelay, key, value);
}

} // namespace configobfuscator

namespace PasswordFileTesting {

void Reset() {
  PasswordFiles& files = Files();
  AccessLocker locked(files.lock);
  for (auto& cached : files.cached)
    cached.reset();
}

} // namespace PasswordFileTesting
