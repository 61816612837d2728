#include "config/ConfigurationRegistry.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/internal/ConfigText.h"
#include "core/Ascii.h"
#include "core/Numerals.h"
#include "platform/FileItem.h"
#include "platform/FileOperations.h"
#include "platform/FileOperationsWithRetry.h"
#include "platform/Mutex.h"
#include "platform/SystemRootGeneration.h"
#include "text/PercentEncoding.h"

namespace {

enum Component : int { kClient = 0, kRelay, kKeystage, kServer, kWebLedgers, kWebUI, kComponents };

struct ComponentFile {
  const char* path;
  int precedence;
};

// Table order is load and lookup order.
constexpr ComponentFile kFiles[kComponents] = {
    {"/var/opt/QRNClient/qrnclient.config", 0},
    {"/var/opt/QRNRelay/qrnrelay.config", 1},
    {"/var/opt/QRNKeystage/qrnkeystage.config", 4},
    {"/var/opt/QRNServer/qrnserver.config", 2},
    {"/var/opt/QRNWebLedgersServer/qrnwebledgers.config", 3},
    {"/var/opt/QRNWebUI/qrnwebuiservice.config", 3},
};
constexpr int kNotFound = 99;

struct DictionaryDeleter {
  void operator()(dictionary* d) const noexcept { iniparser_freedict(d); }
};
using Dictionary = std::unique_ptr<dictionary, DictionaryDeleter>;

struct Registry {
  AccessLock lock;
  Dictionary dictionaries[kComponents];
  Instant recorded[kComponents];
  bool parsed = false;
  uint32_t rewrites = 0;
  // Moves on whenever what a read could find may have changed.
  std::atomic<uint64_t> generation{0};
  // The files' paths for system calls, made again only when the system root moved: every access checks
  // all six files, and converting a path to the local encoding costs more than the stat.
  CopiedUString<UTF8> pathTexts[kComponents];
  std::string localPaths[kComponents];
  // Watches on every directory from "/" down to each file (as far as they exist), each with the name below
  // it that leads to a file. While they report nothing about those names, no file changed and a read needs
  // no stat at all. Watching is off (every read looks at all six files) where it cannot be relied on.
  int watchFd = -1;
  bool watching = false;
  uint64_t watchedRoot = 0;
  uint64_t watchedForks = 0;
  std::vector<std::pair<int, std::string>> interests; // watch descriptor, name of interest
  // What a read found for each key path and value name while the generation stayed where it is: the
  // look-up builds the section name and searches up to six dictionaries twice, a page of settings reads
  // the same few hundred names again and again. Emptied when the generation moves and when full.
  struct Answer {
    bool found = false;
    bool inClientFile = false;
    std::string text;
  };
  uint64_t answersGeneration = ~uint64_t{0};
  std::unordered_map<std::string, Answer> answers;
  std::string answerKey; // reused under the lock
};

constexpr std::size_t kMaxAnswers = 4096;

Registry& State() {
  static Registry* registry = new Registry; // lives to the end: settings may be read during exit
  return *registry;
}

// Messages meant for standard error while the lock is held wait here until this thread lets it go.
thread_local int t_lockDepth = 0;
thread_local std::string t_pendingMessages;

void TakeLock() {
  State().lock.Lock();
  ++t_lockDepth;
}

// The outermost release prints what waited for it.
void ReleaseLock() {
  std::string messages;
  if (--t_lockDepth == 0)
    messages.swap(t_pendingMessages);
  State().lock.Unlock();
  if (!messages.empty())
    std::fputs(messages.c_str(), stderr);
}

class Locked {
public:
  Locked() { TakeLock(); }
  ~Locked() { ReleaseLock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

FileLocation PathOf(int component) {
  return UnixPlatform::SystemLocation(ConfigText::Ref(kFiles[component].path));
}

FileLocation WithSuffix(const FileLocation& path, const char* suffix) {
  CopiedUString<UTF8> text(path.PathRef());
  text += ConfigText::Ref(suffix);
  return FileLocation(text.Ref());
}

const std::string& LocalPathOf(Registry& registry, int component) {
  const FileLocation path = PathOf(component);
  if (!(path.PathRef() == registry.pathTexts[component].Ref()) || registry.localPaths[component].empty()) {
    registry.localPaths[component] = path.LibPath().CString();
    registry.pathTexts[component] = path.PathRef();
  }
  return registry.localPaths[component];
}

bool IsSymbolicLink(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// A forked child shares the parent's watch queue: whichever reads it takes the events from the other, so a
// child never uses the queue it inherited.
std::atomic<uint64_t> g_forks{0};

uint64_t Forks() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { ++g_forks; });
    return true;
  }();
  (void)registered;
  return g_forks.load();
}

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

void StopWatching(Registry& registry) {
  if (registry.watchFd >= 0)
    ::close(registry.watchFd);
  registry.watchFd = -1;
  registry.watching = false;
  registry.interests.clear();
}

// Watches are set before the files are looked at, so that a change after that look leaves an event.
// Links are not followed by the watches: a file or directory that is a link turns watching off.
void WatchFiles(Registry& registry) {
  StopWatching(registry);
  registry.watchedRoot = UnixPlatform::SystemRootGeneration();
  registry.watchedForks = Forks();
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0)
    return;
  registry.watchFd = fd;
  for (int c = 0; c < kComponents; ++c) {
    const std::string& path = LocalPathOf(registry, c);
    if (path.empty() || path[0] != '/')
      return StopWatching(registry);
    std::size_t from = 1;
    std::string directory = "/";
    for (;;) {
      const std::size_t slash = path.find('/', from);
      const std::string name =
          path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
      const int wd = ::inotify_add_watch(fd, directory.c_str(), kWatchMask);
      if (wd < 0) {
        // A directory made meanwhile, or one this process may not watch.
        if (errno == ENOENT)
          break;
        return StopWatching(registry);
      }
      registry.interests.emplace_back(wd, name);
      const std::string below = directory == "/" ? "/" + name : directory + "/" + name;
      if (IsSymbolicLink(below))
        return StopWatching(registry);
      if (slash == std::string::npos)
        break;
      struct stat status {};
      if (::stat(below.c_str(), &status) != 0)
        break; // its parent's watch reports when it appears
      directory = below;
      from = slash + 1;
    }
  }
  registry.watching = true;
}

// Whether the watches tell for certain that no file changed since they were set; the events read are used up.
bool SurelyUnchanged(Registry& registry) {
  if (!registry.watching || registry.watchedRoot != UnixPlatform::SystemRootGeneration() ||
      registry.watchedForks != g_forks.load())
    return false;
  bool unchanged = true;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(registry.watchFd, buffer, sizeof buffer);
    if (n < 0)
      return unchanged && errno == EAGAIN;
    if (n == 0)
      return false;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        unchanged = false;
        continue;
      }
      const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
      for (const auto& [wd, interest] : registry.interests)
        if (wd == event->wd && name == interest)
          unchanged = false;
    }
  }
}

// The file's modification time in whole seconds (links followed); none when the file is not there.
std::optional<Instant> Modified(const std::string& local) {
  struct stat status {};
  if (::stat(local.c_str(), &status) != 0)
    return std::nullopt;
  return Instant(TimeArithmetic::SaturatingAdd(
      Instant::FromSeconds(static_cast<int64_t>(status.st_mtim.tv_sec)).Microseconds(),
      static_cast<int64_t>(status.st_mtim.tv_nsec / 1000)));
}

std::string Display(const FileLocation& path) {
  return ConfigText::String(path.GetDisplayPath().Ref());
}

std::string SectionName(const UStringRef<UTF8>& keyPath) {
  return ConfigText::String(PercentEncodeUTF8(keyPath, SafeByteSet()).Ref());
}

std::string EntryKey(const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName) {
  std::string key = SectionName(keyPath);
  key.push_back(':');
  key.append(ConfigText::StdView(valueName));
  return key;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return CompareIgnoreCase(ConfigText::Ref(a), ConfigText::Ref(b)) == 0;
}

// The component loader: false only for a missing relay file.
bool LoadComponent(Registry& registry, int component) {
  const bool ownFile = component == kRelay;
  const FileLocation path = PathOf(component);
  UnixPlatform::UnixFileInfo info;
  int error = info.Set(path);
  bool fromDefault = false;
  if (ownFile && !info.Exists()) {
    const FileLocation copy = WithSuffix(path, ".default");
    UnixPlatform::UnixFileInfo copyInfo;
    if (copyInfo.Set(copy) == 0 && copyInfo.Exists()) {
      try {
        ::CopyFile(copy, path);
        fromDefault = true;
      } catch (...) {
        t_pendingMessages += "Error copying default config file\n";
      }
    } else {
      t_pendingMessages += "No default config file found: " + Display(copy) + "\n";
    }
    error = info.Set(path);
  }
  if (info.Exists()) {
    // To the microsecond: an edit in the same second as the relay's own rewrite is still a change.
    const Instant modified = info.PreciseModificationTime();
    if (modified != registry.recorded[component]) {
      ++registry.generation;
      registry.recorded[component] = modified;
      registry.dictionaries[component].reset();
      registry.dictionaries[component].reset(iniparser_load(path.LibPath().CString()));
    }
    // Only a file made from the shipped copy is opened up to everyone; an existing file keeps its mode.
    if (fromDefault) {
      const auto local = path.LibPath();
      struct stat status {};
      if (::stat(local.CString(), &status) != 0 ||
          ::chmod(local.CString(), (status.st_mode & 07777) | 0444) != 0)
        ThrowFileError(path, errno);
    }
    return true;
  }
  if (registry.dictionaries[component] || registry.recorded[component] != Instant(0))
    ++registry.generation;
  registry.recorded[component] = Instant(0);
  registry.dictionaries[component].reset();
  if (!ownFile)
    return true;
  t_pendingMessages += "Could not find config file '" + Display(path) +
                       "': " + std::strerror(error != 0 ? error : ENOENT) + "\n";
  return false;
}

// The first dictionary (table order) holding a value for the key; its component, or -1.
int FindValue(const Registry& registry, const std::string& key, const std::string** value) {
  for (int c = 0; c < kComponents; ++c) {
    if (const std::string* found = iniparser_getstr(registry.dictionaries[c].get(), key)) {
      *value = found;
      return c;
    }
  }
  return -1;
}

bool Lookup(const Registry& registry, const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName,
            std::string& text, bool& inClientFile) {
  static const std::string_view kValue = "value";
  static const std::string_view kDate = "effective date";
  const std::string_view name = ConfigText::StdView(valueName);
  const std::string* value = nullptr;
  const bool paired = EqualsIgnoringCase(name, kValue) || EqualsIgnoringCase(name, kDate);
  const int found = FindValue(registry, EntryKey(keyPath, valueName), &value);
  if (found < 0)
    return false;
  if (paired) {
    const std::string* partnerValue = nullptr;
    const std::string_view partner = EqualsIgnoringCase(name, kValue) ? kDate : kValue;
    const int partnerFound = FindValue(registry, EntryKey(keyPath, ConfigText::Ref(partner)), &partnerValue);
    const int partnerPrecedence = partnerFound < 0 ? kNotFound : kFiles[partnerFound].precedence;
    if (kFiles[found].precedence > partnerPrecedence)
      return false;
  }
  text = *value;
  inClientFile = found == kClient;
  return true;
}

// Lookup's answer, from the answers of this generation when it was asked before. The key holds the key
// path's length, so that no two pairs of texts make one key.
const Registry::Answer& RememberedLookup(Registry& registry, const UStringRef<UTF8>& keyPath,
                                         const UStringRef<UTF8>& valueName) {
  const uint64_t generation = registry.generation.load();
  if (registry.answersGeneration != generation || registry.answers.size() >= kMaxAnswers) {
    registry.answers.clear();
    registry.answersGeneration = generation;
  }
  const std::string_view path = ConfigText::StdView(keyPath);
  const std::string_view name = ConfigText::StdView(valueName);
  std::string& key = registry.answerKey;
  key.assign(std::to_string(path.size()));
  key.push_back(':');
  key.append(path);
  key.append(name);
  const auto [at, made] = registry.answers.try_emplace(key);
  if (made) {
    try {
      Registry::Answer& answer = at->second;
      answer.found = Lookup(registry, keyPath, valueName, answer.text, answer.inClientFile);
    } catch (...) {
      registry.answers.erase(at);
      throw;
    }
  }
  return at->second;
}

} // namespace

// Restores entries of the relay dictionary after a rewrite that failed, so that readers never see a change
// that is not on disk.
class RegistryUndo {
public:
  void Remember(const dictionary* d, const std::string& key) {
    const std::string* old = iniparser_getstr(d, key);
    entries_.emplace_back(key, old ? std::optional<std::string>(*old) : std::nullopt);
  }
  void Apply(dictionary* d) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      dictionary_set(d, it->first, it->second ? std::optional<std::string_view>(*it->second) : std::nullopt);
    entries_.clear();
  }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> entries_;
};

namespace {

using Undo = RegistryUndo;

bool RewriteRelay(Registry& registry, Undo& undo) {
  // The dictionary changed, whether the file follows or the change is undone.
  ++registry.generation;
  if (dump_config_file(registry.dictionaries[kRelay].get(), PathOf(kRelay))) {
    // The file now holds what the dictionary holds: the write itself is no change to load again.
    if (const std::optional<Instant> modified = Modified(LocalPathOf(registry, kRelay)))
      registry.recorded[kRelay] = *modified;
    return true;
  }
  undo.Apply(registry.dictionaries[kRelay].get());
  ++registry.generation;
  return false;
}

bool StoreValue(const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName,
                std::optional<std::string_view> text) {
  Registry& registry = State();
  dictionary* relay = registry.dictionaries[kRelay].get();
  if (relay == nullptr)
    return false;
  const std::string section = SectionName(keyPath);
  const std::string key = EntryKey(keyPath, valueName);
  if (key.size() > kIniMaxKeyBytes || (text && text->size() > kIniMaxValueBytes))
    return false;
  if (!iniparser_find_entry(relay, section))
    iniparser_setstr(relay, section, std::nullopt);
  Undo undo;
  undo.Remember(relay, key);
  iniparser_setstr(relay, key, text);
  return RewriteRelay(registry, undo);
}

// The settings interface reports failures as false; callers of the typed numbers want the digits. None
// when the value is missing or not wholly a numeral.
template <class Number>
std::optional<Number> ReadNumber(int root, const UStringRef<UTF8>& keyPath,
                                 const UStringRef<UTF8>& valueName) {
  CopiedUString<UTF8> text;
  if (!GetRegString(root, keyPath, valueName, text))
    return std::nullopt;
  Number read{};
  if (TryReadAsciiDecimalNumeral(EncodingCast<ConstData>(text.Ref()), read) != ReadNumeralResult::Read)
    return std::nullopt;
  return read;
}

} // namespace

const ByteSet& SafeByteSet() {
  static const ByteSet set = [] {
    ByteSet s = Ascii::Alphanumeric_();
    s.Add(' ').Add('-').Add('[').Add('\\').Add(']');
    return s;
  }();
  return set;
}

bool ConfigFileIsNewer(const FileLocation& path, Instant recorded) {
  UnixPlatform::UnixFileInfo info;
  info.Set(path);
  if (info.Exists())
    return info.PreciseModificationTime() > recorded;
  return recorded >= Instant(1);
}

bool AnyConfigIsNewer() {
  Registry& registry = State();
  Locked locked;
  for (int c = 0; c < kComponents; ++c) {
    const std::optional<Instant> modified = Modified(LocalPathOf(registry, c));
    if (modified ? *modified > registry.recorded[c] : registry.recorded[c] >= Instant(1))
      return true;
  }
  return false;
}

void SetConfigFileToReparse() {
  Locked locked;
  if (AnyConfigIsNewer())
    State().parsed = false;
}

Instant GetLastConfigParsedTime() {
  Registry& registry = State();
  Locked locked;
  Instant latest = registry.recorded[0];
  for (int c = 1; c < kComponents; ++c)
    if (registry.recorded[c] > latest)
      latest = registry.recorded[c];
  return latest;
}

uint64_t ConfigurationGeneration() noexcept {
  return State().generation.load();
}

namespace {

// The read scopes alive on this thread, and the system root when the outermost began.
thread_local int t_readScopes = 0;
thread_local uint64_t t_readScopeRoot = 0;

// Reads inside a read scope take the files as the scope found them (this process's writes and other
// threads' reloads still show). Writes always look first: they rewrite the whole relay file.
void ReparseUnlessScoped() {
  if (t_readScopes > 0) {
    Locked locked;
    if (State().parsed && t_readScopeRoot == UnixPlatform::SystemRootGeneration())
      return;
  }
  ReparseConfigFile();
}

} // namespace

ConfigurationReadScope::ConfigurationReadScope() {
  if (t_readScopes == 0) {
    ReparseConfigFile();
    t_readScopeRoot = UnixPlatform::SystemRootGeneration();
  }
  ++t_readScopes;
}

ConfigurationReadScope::~ConfigurationReadScope() {
  --t_readScopes;
}

void ReparseConfigFile() {
  Registry& registry = State();
  Locked locked;
  if (registry.parsed && SurelyUnchanged(registry))
    return;
  WatchFiles(registry);
  SetConfigFileToReparse();
  if (registry.parsed)
    return;
  registry.parsed = true;
  for (int c = 0; c < kComponents; ++c) {
    // The server file stands in for a relay file that is not there.
    if (c == kServer && registry.dictionaries[kRelay])
      continue;
    if (!LoadComponent(registry, c))
      break;
  }
}

bool RegKeyExists(int, const UStringRef<UTF8>& keyPath) {
  ReparseConfigFile();
  Registry& registry = State();
  Locked locked;
  const std::string section = SectionName(keyPath);
  for (const int c : {kClient, kRelay, kKeystage, kServer, kWebLedgers, kWebUI})
    if (iniparser_find_entry(registry.dictionaries[c].get(), section))
      return true;
  return false;
}

bool RegKeyClientExists(const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName) {
  Registry& registry = State();
  Locked locked;
  try {
    return iniparser_getstr(registry.dictionaries[kClient].get(), EntryKey(keyPath, valueName)) != nullptr;
  } catch (...) {
    return false;
  }
}

bool RegKeyForComponentExists(const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName,
                              CopiedUString<UTF8>& text) {
  Registry& registry = State();
  Locked locked;
  try {
    if (const std::string* value =
            iniparser_getstr(registry.dictionaries[kRelay].get(), EntryKey(keyPath, valueName))) {
      text = ConfigText::Ref(*value);
      return true;
    }
  } catch (...) {
  }
  text = CopiedUString<UTF8>();
  return false;
}

bool GetRegString(int, const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName,
                  CopiedUString<UTF8>& text, bool* inClientFile) {
  text = CopiedUString<UTF8>();
  ReparseUnlessScoped();
  Registry& registry = State();
  Locked locked;
  try {
    const Registry::Answer& answer = RememberedLookup(registry, keyPath, valueName);
    if (!answer.found)
      return false;
    text = ConfigText::Ref(answer.text);
    if (inClientFile != nullptr)
      *inClientFile = answer.inClientFile;
    return true;
  } catch (...) {
    text = CopiedUString<UTF8>();
    return false;
  }
}

bool GetRegUint32(int root, const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName,
                  uint32_t& number) {
  const std::optional<uint32_t> value = ReadNumber<uint32_t>(root, keyPath, valueName);
  if (!value)
    return false;
  number = *value;
  return true;
}

bool GetRegInt64(int root, const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName,
                 int64_t& number) {
  const std::optional<long long> value = ReadNumber<long long>(root, keyPath, valueName);
  if (!value)
    return false;
  number = *value;
  return true;
}

bool GetRegUint64(int root, const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName,
                  uint64_t& number) {
  const std::optional<unsigned long long> value = ReadNumber<unsigned long long>(root, keyPath, valueName);
  if (!value)
    return false;
  number = *value;
  return true;
}

bool SetRegString(int, const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName,
                  const UStringRef<UTF8>& text) {
  ReparseConfigFile();
  Locked locked;
  try {
    return StoreValue(keyPath, valueName, ConfigText::StdView(text));
  } catch (...) {
    return false;
  }
}

bool SetRegUint32(int root, const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName,
                  uint32_t number, bool) {
  return SetRegString(root, keyPath, valueName, ConfigText::Ref(ConfigText::Digits(number)));
}

bool SetRegInt64(int root, const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName,
                 int64_t number) {
  return SetRegString(root, keyPath, valueName, ConfigText::Ref(ConfigText::Digits(number)));
}

bool SetRegUint64(int root, const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName,
                  uint64_t number) {
  return SetRegString(root, keyPath, valueName, ConfigText::Ref(ConfigText::Digits(number)));
}

bool DeleteRegString(int, const UStringRef<UTF8>& keyPath, const UStringRef<UTF8>& valueName) {
  ReparseConfigFile();
  Locked locked;
  return StoreValue(keyPath, valueName, std::nullopt);
}

int DeleteRegSectionInternal(dictionary* d, std::string_view section) {
  if (d == nullptr)
    return -1;
  std::string prefix(section);
  prefix.push_back(':');
  for (int32_t i = 0; i < d->n; ++i)
    if (d->key[i].size() >= prefix.size() &&
        EqualsIgnoringCase(std::string_view(d->key[i]).substr(0, prefix.size()), prefix))
      d->val[i].reset();
  return 0;
}

bool DeleteRegSection(int, const UStringRef<UTF8>& keyPath) {
  ReparseConfigFile();
  Registry& registry = State();
  Locked locked;
  dictionary* relay = registry.dictionaries[kRelay].get();
  if (relay == nullptr)
    return false;
  const std::string section = SectionName(keyPath);
  const std::string prefix = section + ":";
  Undo undo;
  for (int32_t i = 0; i < relay->n; ++i)
    if (relay->val[i] && relay->key[i].size() >= prefix.size() &&
        EqualsIgnoringCase(std::string_view(relay->key[i]).substr(0, prefix.size()), prefix))
      undo.Remember(relay, relay->key[i]);
  DeleteRegSectionInternal(relay, section);
  if (!RewriteRelay(registry, undo))
    return false;
  // The emptied section leaves the dictionary only with a fresh load of the file just written.
  registry.recorded[kRelay] = Instant(0);
  SetConfigFileToReparse();
  return true;
}

bool GetRegNextSectionName(int32_t& cursor, CopiedUString<UTF8>& name) {
  ReparseConfigFile();
  Registry& registry = State();
  Locked locked;
  const int relayOrServer = registry.dictionaries[kRelay] ? kRelay : kServer;
  int32_t base = 0;
  for (const int c : {static_cast<int>(kClient), relayOrServer, static_cast<int>(kWebLedgers),
                      static_cast<int>(kKeystage)}) {
    const dictionary* d = registry.dictionaries[c].get();
    if (d == nullptr)
      continue;
    if (cursor < base + d->n) {
      const int32_t local = cursor < base ? -1 : cursor - base;
      const int32_t next = iniparser_getnextsection(d, local);
      if (next >= 0) {
        cursor = base + next;
        name = PercentDecodeUTF8(ConfigText::Ref(d->key[next])).Ref();
        return true;
      }
    }
    base += d->n;
  }
  return false;
}

RegStringBulkDeleter::RegStringBulkDeleter() : undo_(std::make_unique<RegistryUndo>()) {
  TakeLock();
  try {
    ReparseConfigFile();
  } catch (...) {
    --t_lockDepth;
    State().lock.Unlock();
    throw;
  }
}

bool RegStringBulkDeleter::DeleteRegStringBulk(int, const UStringRef<UTF8>& keyPath,
                                               const UStringRef<UTF8>& valueName) const {
  dictionary* relay = State().dictionaries[kRelay].get();
  if (relay == nullptr)
    return false;
  const std::string key = EntryKey(keyPath, valueName);
  if (iniparser_getstr(relay, key) == nullptr)
    return true;
  undo_->Remember(relay, key);
  iniparser_setstr(relay, key, std::nullopt);
  // Reads on this thread (which holds the lock) see the deletion before the commit.
  ++State().generation;
  return true;
}

bool RegStringBulkDeleter::Commit() {
  if (!committed_) {
    committed_ = true;
    result_ = RewriteRelay(State(), *undo_);
  }
  return result_;
}

RegStringBulkDeleter::~RegStringBulkDeleter() {
  try {
    Commit();
  } catch (...) {
  }
  undo_.reset();
  ReleaseLock();
}

namespace {

bool ReadWholeFile(const char* path, std::string& text) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  std::array<char, 65536> chunk{};
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

} // namespace

bool dump_config_file(const dictionary* d, const FileLocation& path) {
  if (d == nullptr || path.IsEmpty())
    return false;
  const auto target = path.LibPath();
  const FileLocation temporary = WithSuffix(path, ".tmp");
  const auto local = temporary.LibPath();
  struct stat replaced {};
  const bool replacing = ::stat(target.CString(), &replaced) == 0;
  const int fd = ::open(local.CString(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return false;
  bool ok = true;
  if (replacing) {
    // The new file takes the place of the old one: never wider open, never someone else's.
    ok = ::fchmod(fd, replaced.st_mode & 07777) == 0;
    if (ok && (replaced.st_uid != ::geteuid() || replaced.st_gid != ::getegid()))
      ok = ::fchown(fd, replaced.st_uid, replaced.st_gid) == 0;
  }
  // Over the old text, so that the operator's comments and layout survive the relay's own writes.
  std::string previous;
  const bool kept = replacing && ReadWholeFile(target.CString(), previous);
  ok = ok && (kept ? iniparser_dump_ini_over(d, previous, fd) : iniparser_dump_ini(d, fd)) == 0;
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(local.CString(), target.CString()) == 0;
  if (!ok) {
    ::unlink(local.CString());
    return false;
  }
  const auto directory = path.Parent().LibPath();
  const int dirFd = ::open(directory.CString(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd); // best effort: the rename is already in place
    ::close(dirFd);
  }
  ++State().rewrites;
  return true;
}

namespace ConfigurationRegistryTesting {

void Reset() {
  Registry& registry = State();
  Locked locked;
  for (int c = 0; c < kComponents; ++c) {
    registry.dictionaries[c].reset();
    registry.recorded[c] = Instant(0);
  }
  registry.parsed = false;
  ++registry.generation;
}

uint32_t RewriteCount() {
  Locked locked;
  return State().rewrites;
}

} // namespace ConfigurationRegistryTesting
