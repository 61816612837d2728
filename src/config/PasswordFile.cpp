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
#include "text/PercentEncoding.h"
#include "text/ProcessEncodings.h"

namespace {

// The writable files by their ConfigObfuscatorFile value, then the server's, which is only searched.
constexpr const char* kPaths[] = {
    "/var/opt/QRNRelay/qrnrelay.obf",   "/var/opt/QRNWebLedgersServer/qrnwebledgers.obf",
    "/var/opt/QRNClient/qrnclient.obf", "/var/opt/QRNKeystage/qrnrelay.obf",
    "/var/opt/QRNServer/qrnserver.obf",
};
constexpr int kWritableFiles = 4;
constexpr int kServerFile = 4;
constexpr int kFiles = 5;
constexpr int kLookupOrder[] = {ConfigObfuscatorClient, kServerFile, ConfigObfuscatorRelay,
                                ConfigObfuscatorWebLedgers};
constexpr std::string_view kValueSuffix = ":value";

struct DictionaryDeleter {
  void operator()(dictionary* d) const noexcept { iniparser_freedict(d); }
};
using Dictionary = std::unique_ptr<dictionary, DictionaryDeleter>;

struct PasswordFiles {
  AccessLock lock; // loads of the cached dictionaries, lookups in them and every write
  Dictionary cached[kFiles];
};

PasswordFiles& Files() {
  static PasswordFiles* files = new PasswordFiles;
  return *files;
}

struct Obfuscator {
  std::mutex mutex;
  configobfuscator::TextTransform obfuscate;
  configobfuscator::TextTransform unobfuscate;
  std::function<void()> purge;
};

Obfuscator& TheObfuscator() {
  static Obfuscator* obfuscator = new Obfuscator;
  return *obfuscator;
}

FileLocation PathOf(int file) {
  return UnixPlatform::SystemLocation(ConfigText::Ref(kPaths[file]));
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

// The text of a raw value (or name) of a dictionary. The writers put non-ASCII text into the file in the
// content-file encoding, and some put "%" escapes of bytes in that encoding over it; both are read in the
// content-file encoding. (Where the system's locale was that encoding, this was the local 8-bit one; here
// the locale is always UTF-8.) Throws PasswordFileUnreadable for bytes the encoding cannot read.
AutoUString<UTF8> DecodeRaw(std::string_view raw) {
  const bool ascii = IsAscii(raw);
  const bool escaped = raw.find('%') != std::string_view::npos;
  if (ascii && !escaped)
    return MakeUString(ConfigText::Ref(raw));
  try {
    if (escaped)
      return PercentDecodeToUTF8WithEncoding(ConfigText::Ref(raw), GetVDFNamedTextEncoding(),
                                             CharacterSet::StopOnInvalidCharacter);
    const auto* b = reinterpret_cast<const uint8_t*>(raw.data());
    const UStringRef<IANANamedTextEncoding> named(b, b + raw.size(), GetVDFNamedTextEncoding());
    return Transcoder<UTF8, IANANamedTextEncoding>()(named, CharacterSet::StopOnInvalidCharacter);
  } catch (...) {
    throw PasswordFileUnreadable();
  }
}

// Whether the file system knows the path; PasswordFileUnreadable when it cannot tell.
bool Exists(const FileLocation& path) {
  struct stat status {};
  if (::stat(path.LibPath().CString(), &status) == 0)
    return true;
  if (errno == ENOENT || errno == ENOTDIR)
    return false;
  throw PasswordFileUnreadable();
}

// The file's dictionary; null when the file is missing, PasswordFileUnreadable when it exists but cannot be
// read whole. (The INI reader alone would give an empty dictionary for a directory or a failed read.)
Dictionary Load(const FileLocation& path) {
  // Non-blocking: a FIFO in the file's place must not hang the caller.
  const int fd = ::open(path.LibPath().CString(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return nullptr;
    throw PasswordFileUnreadable();
  }
  struct stat status {};
  bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  std::string bytes;
  char block[65536];
  while (ok) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    bytes.append(block, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!ok)
    throw PasswordFileUnreadable();
  return Dictionary(iniparser_load_bytes(bytes));
}

// The dictionary's name of the entry of key: key and ":value", in the content-file encoding unless
// US-ASCII; nullopt when the encoding cannot hold the key (then no file holds the entry).
std::optional<std::string> EntryName(const UStringRef<UTF8>& key) {
  const std::string_view text = ConfigText::StdView(key);
  try {
    return ForFile(text, !IsAscii(text)) + std::string(kValueSuffix);
  } catch (...) {
    return std::nullopt;
  }
}

AutoUString<UTF8> Lookup(const dictionary* d, const std::string& entry) {
  const std::string* raw = iniparser_getstr(d, entry);
  return raw == nullptr ? AutoUString<UTF8>() : DecodeRaw(*raw);
}

// One file's entry for key: empty text for an empty key, a missing file or entry.
AutoUString<UTF8> ReadPasswordEntry(int file, const UStringRef<UTF8>& key, bool fresh) {
  if (key.IsEmpty())
    return AutoUString<UTF8>();
  const FileLocation path = PathOf(file);
  // A deleted file is not answered from a dictionary loaded before.
  if (!Exists(path))
    return AutoUString<UTF8>();
  const std::optional<std::string> entry = EntryName(key);
  if (!entry)
    return AutoUString<UTF8>();
  if (fresh) {
    const Dictionary d = Load(path);
    return d ? Lookup(d.get(), *entry) : AutoUString<UTF8>();
  }
  PasswordFiles& files = Files();
  AccessLocker locked(files.lock);
  Dictionary& cached = files.cached[file];
  if (!cached)
    cached = Load(path);
  return cached ? Lookup(cached.get(), *entry) : AutoUString<UTF8>();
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

bool EndsWithValueSuffix(std::string_view name) {
  if (name.size() <= kValueSuffix.size())
    return false;
  const std::string_view tail = name.substr(name.size() - kValueSuffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != kValueSuffix[i])
      return false;
  }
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

AutoUString<UTF8> RetrievePasswordFromFile(const UStringRef<UTF8>& key, bool fresh) {
  for (const int file : kLookupOrder) {
    AutoUString<UTF8> text = ReadPasswordEntry(file, key, fresh);
    if (!text.IsEmpty())
      return text;
  }
  return AutoUString<UTF8>();
}

bool ExistClientObfuscatedKey(const UStringRef<UTF8>& key) {
  return !ReadPasswordEntry(ConfigObfuscatorClient, key, true).IsEmpty();
}

bool ExistsObfuscatorFile(ConfigObfuscatorFile file) {
  if (file < ConfigObfuscatorRelay || file > ConfigObfuscatorClient)
    return false;
  struct stat status {};
  return ::stat(PathOf(file).LibPath().CString(), &status) == 0;
}

bool UpdatePasswordFile(ConfigObfuscatorFile file, const UStringRef<UTF8>& key,
                        const UStringRef<UTF8>& value) {
  if (file < 0 || file >= kWritableFiles || key.IsEmpty())
    return false;
  PasswordFiles& files = Files();
  AccessLocker locked(files.lock);
  try {
    const FileLocation path = PathOf(file);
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
      // A file that cannot be read whole is not replaced by one holding only the new entry.
      cached = Load(path);
      if (!cached)
        return false;
    }
    const bool convert = !IsAscii(ConfigText::StdView(key)) || !IsAscii(ConfigText::StdView(value));
    const std::string section = ForFile(ConfigText::StdView(key), convert);
    const std::string entry = section + ForFile(kValueSuffix, convert);
    const std::string text = ForFile(ConfigText::StdView(value), convert);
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

void CheckAndRewritePasswordFile(ConfigObfuscatorFile file, const TextTransform& transform) {
  if (file < 0 || file >= kWritableFiles)
    return;
  Dictionary d;
  try {
    d = Load(PathOf(file));
  } catch (const PasswordFileUnreadable&) {
    return;
  }
  if (!d)
    return;
  for (int32_t i = 0; i < d->n; ++i) {
    // Section entries have no value; only the "value" entries of sections are stored texts.
    if (!d->val[i] || !EndsWithValueSuffix(d->key[i]))
      continue;
    const std::string name = d->key[i];
    const std::string raw = *d->val[i];
    const CopiedUString<UTF8> rewritten = transform(DecodeRaw(raw).Ref());
    if (rewritten.IsEmpty())
      continue;
    const AutoUString<UTF8> decodedName = DecodeRaw(name);
    const std::string_view full = ConfigText::StdView(decodedName.Ref());
    if (!EndsWithValueSuffix(full))
      continue;
    UpdatePasswordFile(file, ConfigText::Ref(full.substr(0, full.size() - kValueSuffix.size())),
                       rewritten.Ref());
  }
}

void SetKeySourceHistoryPurger(std::function<void()> purge) {
  Obfuscator& o = TheObfuscator();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.purge = std::move(purge);
}

void PurgeKeySourceHistory() {
  std::function<void()> purge;
  {
    Obfuscator& o = TheObfuscator();
    std::lock_guard<std::mutex> lock(o.mutex);
    purge = o.purge;
  }
  if (!purge)
    throw KeySourceHistoryPurgerNotInstalled();
  purge();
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
