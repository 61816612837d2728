#include "reports/PostResultsConfiguration.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/ConfigurationRegistry.h"
#include "config/ConfigurationString.h"
#include "config/RegistryImplementation.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/X509Certificate.h"
#include "gather/GatherOptionsManager.h"
#include "platform/DirectoryChangeWatcher.h"
#include "platform/FileName.h"
#include "platform/FileOperations.h"
#include "platform/NamedLogLine.h"
#include "relay/DeploymentMasthead.h"
#include "reports/forward/ReportEncryptionKeys.h"
#include "text/Exceptions.h"

namespace {

const UStringRef<UTF8> kKeyPath = U8("Software\\Kelvar\\Razedaredu Riraro\\PostResults");
constexpr int64_t kMicroseconds = 1000000;
constexpr TimeInterval kCertificateLifetime(60 * kMicroseconds);

void Critical(const std::string& line) {
  WriteNamedLogLine(U8("critical"),
                    UStringRef<UTF8>(reinterpret_cast<const uint8_t*>(line.data()),
                                     reinterpret_cast<const uint8_t*>(line.data()) + line.size()));
}

std::string Diagnostic() {
  return EncodingCast<std::string>(MakeDiagnosticMessage().Ref());
}

uint32_t NativeNumber(const UStringRef<UTF8>& name, uint32_t defaultValue) {
  uint32_t value = defaultValue;
  GetRegUint32(ConfigurationTypeNative, kKeyPath, name, value);
  return value;
}

CopiedUString<UTF8> NativeText(const UStringRef<UTF8>& name) {
  CopiedUString<UTF8> text;
  if (!GetRegString(ConfigurationTypeNative, kKeyPath, name, text))
    return CopiedUString<UTF8>();
  return text;
}

uint32_t ClientNumber(const UStringRef<UTF8>& name, uint32_t defaultValue) {
  return ConfigurationNumber(ConfigurationTypeClient, U8("QRNRelay"), U8("PostResults"), name, defaultValue)
      .Value();
}

CopiedUString<UTF8> ClientText(const UStringRef<UTF8>& name) {
  const ConfigurationString setting(ConfigurationTypeClient, U8("QRNRelay"), U8("PostResults"), name, U8(""));
  return CopiedUString<UTF8>(setting.Value());
}

TimeInterval Seconds(uint32_t seconds) {
  return TimeInterval(static_cast<int64_t>(seconds) * kMicroseconds);
}

// The carbon-copy directories tried so far, by setting name: the path last tried and whether it worked. An
// empty path marks an entry invalidated since.
struct CarbonCopyEntry {
  CopiedUString<UTF8> path;
  bool enabled = false;
};

struct CarbonCopyTable {
  std::mutex lock;
  std::map<std::string, CarbonCopyEntry> entries;
};

CarbonCopyTable& TheCarbonCopyTable() {
  static CarbonCopyTable table;
  return table;
}

bool EnableCarbonCopy(const FileLocation& location, const UStringRef<UTF8>& name) {
  CarbonCopyTable& table = TheCarbonCopyTable();
  const std::scoped_lock lock(table.lock);
  const std::string key = EncodingCast<std::string>(name);
  const auto found = table.entries.find(key);
  if (found != table.entries.end() && found->second.path.Ref() == location.PathRef())
    return found->second.enabled;
  bool made = true;
  try {
    ForceReportDirectoryExistence(location);
  } catch (...) {
    Critical("A problem occurred enabling carbon copy: " + Diagnostic());
    made = false;
  }
  // A directory that worked before an invalidation keeps its mark: the next use tries it again.
  if (!made && found != table.entries.end() && found->second.path.Ref().IsEmpty() && found->second.enabled)
    return false;
  table.entries[key] = CarbonCopyEntry{CopiedUString<UTF8>(location.PathRef()), made};
  return made;
}

NullOr<FileLocation> CarbonCopyDirectory(const CopiedUString<UTF8>& path, const UStringRef<UTF8>& name) {
  if (path.Ref().IsEmpty())
    return NullOr<FileLocation>();
  const FileLocation location(path.Ref());
  if (!EnableCarbonCopy(location, name))
    return NullOr<FileLocation>();
  return NullOr<FileLocation>(location);
}

} // namespace

namespace {

constexpr uint32_t kKeysWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                    IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// One kernel watch queue for every keys-directory watch of the process. Closing a queue waits for the
// kernel's grace period (a millisecond and more on a busy machine), and the diagnostics page makes and drops
// a report configuration, with its watch, at every load: here a watch is one watch descriptor added and
// removed. Watches of one directory share the kernel's descriptor, so each event is marked on all of them.
class SharedKeysWatches {
public:
  struct Watch {
    int descriptor = -1; // -1 once the kernel dropped it
    bool changed = false;
  };

  static SharedKeysWatches& The() {
    // Never destroyed: configurations may outlive static destruction.
    static auto* const watches = new SharedKeysWatches;
    return *watches;
  }

  // Null when no queue or no watch can be had.
  std::unique_ptr<Watch> Add(const std::string& path) {
    const std::scoped_lock lock(mutex_);
    if (!tried_) {
      tried_ = true;
      queue_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    if (queue_ < 0)
      return nullptr;
    // What is queued happened before this watch began: it goes to the older watches only.
    Drain();
    const int descriptor = ::inotify_add_watch(queue_, path.c_str(), kKeysWatchMask);
    if (descriptor < 0)
      return nullptr;
    auto watch = std::make_unique<Watch>();
    watch->descriptor = descriptor;
    watches_[descriptor].push_back(watch.get());
    return watch;
  }

  void Remove(Watch& watch) {
    const std::scoped_lock lock(mutex_);
    const auto found = watches_.find(watch.descriptor);
    if (watch.descriptor < 0 || found == watches_.end())
      return;
    std::erase(found->second, &watch);
    if (!found->second.empty())
      return;
    watches_.erase(found);
    ::inotify_rm_watch(queue_, watch.descriptor);
    // The removal's own event, read now so that it cannot reach a later watch given the same number.
    Drain();
  }

  // True when anything happened to the watch's directory since it began or since the last true answer.
  bool ConsumeChange(Watch& watch) {
    const std::scoped_lock lock(mutex_);
    Drain();
    const bool changed = watch.changed;
    watch.changed = false;
    return changed;
  }

private:
  SharedKeysWatches() = default;

  void MarkAll() {
    for (auto& [descriptor, watches] : watches_)
      for (Watch* watch : watches)
        watch->changed = true;
  }

  void Drain() {
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
      const ssize_t got = ::read(queue_, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0 && errno == EAGAIN)
        return;
      if (got <= 0) {
        // Any other failure leaves every watch in doubt: the keys are read again.
        MarkAll();
        return;
      }
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        inotify_event event{};
        std::memcpy(&event, buffer.data() + at, sizeof event);
        at += static_cast<ssize_t>(sizeof event + event.len);
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
          MarkAll();
          continue;
        }
        const auto found = watches_.find(event.wd);
        if (found == watches_.end())
          continue;
        for (Watch* watch : found->second)
          watch->changed = true;
        if ((event.mask & IN_IGNORED) != 0) {
          // The kernel dropped the watch (the directory went): its number may be handed out again.
          for (Watch* watch : found->second)
            watch->descriptor = -1;
          watches_.erase(found);
        }
      }
    }
  }

  std::mutex mutex_;
  bool tried_ = false;
  int queue_ = -1;
  std::map<int, std::vector<Watch*>> watches_;
};

} // namespace

// Whether the keys directory changed since the watch began: one look at the shared watch queue; where no
// watch can be had, a full look at the directory.
class KeysDirectoryWatch {
public:
  explicit KeysDirectoryWatch(const FileLocation& directory) {
    // Set before the keys are loaded, so that a change after that load leaves an event.
    watch_ = SharedKeysWatches::The().Add(EncodingCast<std::string>(directory.PathRef()));
    if (!watch_)
      fallback_ = std::make_unique<UnixPlatform::DirectoryChangeWatcher>(directory, TimeInterval::Second());
  }
  ~KeysDirectoryWatch() {
    if (watch_)
      SharedKeysWatches::The().Remove(*watch_);
  }
  KeysDirectoryWatch(const KeysDirectoryWatch&) = delete;
  KeysDirectoryWatch& operator=(const KeysDirectoryWatch&) = delete;

  // True when anything happened in the directory (or to it) since the watch began or the last true answer.
  bool ConsumeChange() {
    if (fallback_)
      return fallback_->ConsumeChange();
    return SharedKeysWatches::The().ConsumeChange(*watch_);
  }

private:
  std::unique_ptr<SharedKeysWatches::Watch> watch_;
  std::unique_ptr<UnixPlatform::DirectoryChangeWatcher> fallback_;
};

void ForceReportDirectoryExistence(const FileLocation& directory) {
  CreateDirectoryTree(directory, UnixPlatform::DirectoryCreatingInfo(0700));
}

namespace PostResultsConfigurationTesting {
void ClearCarbonCopyTable() {
  CarbonCopyTable& table = TheCarbonCopyTable();
  const std::scoped_lock lock(table.lock);
  table.entries.clear();
}
} // namespace PostResultsConfigurationTesting

namespace {

FileLocation NormalBufferDirectory() {
  const GatherOptionsManager options;
  return options.GetPackDBBufferDir();
}

FileLocation FastBufferDirectory() {
  const GatherOptionsManager options;
  return options.GetPackDBFastBufferDir();
}

FileLocation ForwardingChild(const FileLocation& normal) {
  return normal.Child(FileName(U8("ForwardingBufferDir")));
}

} // namespace

PostResultsConfiguration::PostResultsConfiguration(std::function<TimeMark()> clock)
    : normalDirectory_(NormalBufferDirectory()), fastDirectory_(FastBufferDirectory()),
      normalCounter_(normalDirectory_), fastCounter_(fastDirectory_),
      forwardingCounter_(ForwardingChild(normalDirectory_)), requestTimeout_(Seconds(300)),
      clock_(clock ? std::move(clock) : std::function<TimeMark()>([] { return TimeMark::Now(); })) {
  requestTimeout_ = Seconds(NativeNumber(U8("TimeoutSeconds"), 300));
  if (const NullOr<FileLocation> copies = NormalInputCarbonCopyDirectory())
    normalCounter_.AdvanceToNextIn(*copies);
  if (const NullOr<FileLocation> copies = FastInputCarbonCopyDirectory())
    fastCounter_.AdvanceToNextIn(*copies);
  ReloadDecryptionConfiguration();
  ReloadEncryptionCertFromMasthead();
}

PostResultsConfiguration::~PostResultsConfiguration() = default;

FileLocation PostResultsConfiguration::TemporaryDirectory() const {
  return normalDirectory_.Child(FileName(U8("TemporaryDir")));
}

FileLocation PostResultsConfiguration::NormalCollectionDirectory() const {
  return normalDirectory_;
}

FileLocation PostResultsConfiguration::FastCollectionDirectory() const {
  return fastDirectory_;
}

FileLocation PostResultsConfiguration::ForwardingDirectory() const {
  return ForwardingChild(normalDirectory_);
}

FileLocation PostResultsConfiguration::DebugDirectory() const {
  return normalDirectory_.Child(FileName(U8("Debug")));
}

NullOr<FileLocation> PostResultsConfiguration::NormalInputCarbonCopyDirectory() const {
  return CarbonCopyDirectory(NativeText(U8("CarbonCopyPath")), U8("CarbonCopyPath"));
}

NullOr<FileLocation> PostResultsConfiguration::FastInputCarbonCopyDirectory() const {
  return CarbonCopyDirectory(NativeText(U8("QueryCarbonCopyPath")), U8("QueryCarbonCopyPath"));
}

NullOr<FileLocation> PostResultsConfiguration::NormalRawCarbonCopyDirectory() const {
  return CarbonCopyDirectory(CurrentSettings()->normalRawPath, U8("RawCarbonCopyPath"));
}

NullOr<FileLocation> PostResultsConfiguration::FastRawCarbonCopyDirectory() const {
  return CarbonCopyDirectory(CurrentSettings()->fastRawPath, U8("QueryRawCarbonCopyPath"));
}

// Reading a setting takes the settings lock and looks for changed files: a request would do that several
// times over, all request threads in turn.
std::shared_ptr<const PostResultsConfiguration::SettingsSnapshot>
PostResultsConfiguration::CurrentSettings() const {
  ReparseConfigFile();
  const uint64_t generation = ConfigurationGeneration();
  {
    const std::scoped_lock lock(settingsLock_);
    if (settings_ && settings_->generation == generation)
      return settings_;
  }
  // Settings written meanwhile move the generation again: the next call reads afresh.
  auto snapshot = std::make_shared<SettingsSnapshot>();
  snapshot->generation = generation;
  snapshot->normalRawPath = ClientText(U8("RawCarbonCopyPath"));
  snapshot->fastRawPath = ClientText(U8("QueryRawCarbonCopyPath"));
  snapshot->maxSize = NativeNumber(U8("BufferDirectoryMaxSize"), 3145728);
  snapshot->maxCount = NativeNumber(U8("BufferDirectoryMaxCount"), 10000);
  snapshot->fastMaxSize = NativeNumber(U8("FastBufferDirectoryMaxSize"), 3145728);
  snapshot->fastMaxCount = NativeNumber(U8("FastBufferDirectoryMaxCount"), 10000);
  const std::scoped_lock lock(settingsLock_);
  settings_ = snapshot;
  return snapshot;
}

FileLocation PostResultsConfiguration::NextNormalCollectionDirectoryFile() {
  return normalCounter_.Next();
}

FileLocation PostResultsConfiguration::NextFastCollectionDirectoryFile() {
  return fastCounter_.Next();
}

FileLocation PostResultsConfiguration::NextForwardingDirectoryFile() {
  return forwardingCounter_.Next();
}

NullOr<FileLocation>
PostResultsConfiguration::RawCarbonDirectoryFile(bool fast, std::unique_ptr<PostResultsFileCounter>& counter,
                                                 std::atomic<bool>& held) {
  const std::shared_ptr<const SettingsSnapshot> settings = CurrentSettings();
  const CopiedUString<UTF8>& path = fast ? settings->fastRawPath : settings->normalRawPath;
  // Without raw copies (the usual case) the request threads need not queue for the key lock.
  if (path.Ref().IsEmpty() && !held.load())
    return NullOr<FileLocation>();
  const std::scoped_lock lock(keyLock_);
  const NullOr<FileLocation> directory =
      CarbonCopyDirectory(path, fast ? U8("QueryRawCarbonCopyPath") : U8("RawCarbonCopyPath"));
  if (!directory) {
    counter.reset();
    held = false;
    return NullOr<FileLocation>();
  }
  // The counter's constructor already moves past the numbers its directory holds; a setting moved straight
  // to another directory needs a counter of that directory's.
  if (!counter || !(counter->Directory() == *directory)) {
    counter = std::make_unique<PostResultsFileCounter>(*directory);
    held = true;
  }
  return NullOr<FileLocation>(counter->Next());
}

NullOr<FileLocation> PostResultsConfiguration::NextNormalRawCarbonDirectoryFile() {
  return RawCarbonDirectoryFile(false, normalRawCounter_, normalRawHeld_);
}

NullOr<FileLocation> PostResultsConfiguration::NextFastRawCarbonDirectoryFile() {
  return RawCarbonDirectoryFile(true, fastRawCounter_, fastRawHeld_);
}

TimeInterval PostResultsConfiguration::ForwardingInterval() const {
  return Seconds(ClientNumber(U8("ResultTimeLimit"), 3));
}

uint64_t PostResultsConfiguration::ForwardingSizeLimit() const {
  return ClientNumber(U8("ResultSizeLimit"), 1048576);
}

uint64_t PostResultsConfiguration::FastQuestionForwardingSizeLimit() const {
  return ClientNumber(U8("QueryResultSizeLimit"), 1048576);
}

CopiedUString<UTF8> PostResultsConfiguration::ForwardingURL() const {
  return ClientText(U8("ParentRelayURL"));
}

TimeInterval PostResultsConfiguration::ForwardingTimeout() const {
  return Seconds(ClientNumber(U8("PostTimeoutSeconds"), 600));
}

AutoX509 PostResultsConfiguration::EncryptionRecipient() const {
  const std::scoped_lock lock(keyLock_);
  ReloadDecryptionConfigurationIfNecessary();
  if (keys_.empty())
    return AutoX509();
  if (clock_() - certificateLoaded_ > kCertificateLifetime)
    ReloadEncryptionCertFromMasthead();
  if (certificate_.Get() == nullptr)
    return AutoX509();
  return DuplicateX509(certificate_.Get());
}

const EVP_CIPHER* PostResultsConfiguration::EncryptionCipher() const {
  return CryptoLib::EVP_aes_256_cbc();
}

bool PostResultsConfiguration::EncryptionRequired() const {
  const std::scoped_lock lock(keyLock_);
  ReloadDecryptionConfigurationIfNecessary();
  return !keys_.empty();
}

uint32_t PostResultsConfiguration::GetBufferDirectoryMaxSize() const {
  return CurrentSettings()->maxSize;
}

uint32_t PostResultsConfiguration::GetBufferDirectoryMaxCount() const {
  return CurrentSettings()->maxCount;
}

uint32_t PostResultsConfiguration::GetFastBufferDirectoryMaxSize() const {
  return CurrentSettings()->fastMaxSize;
}

uint32_t PostResultsConfiguration::GetFastBufferDirectoryMaxCount() const {
  return CurrentSettings()->fastMaxCount;
}

void PostResultsConfiguration::InvalidateCarbonCopy() {
  CarbonCopyTable& table = TheCarbonCopyTable();
  const std::scoped_lock lock(table.lock);
  for (auto& [name, entry] : table.entries)
    entry.path = CopiedUString<UTF8>();
}

std::vector<EncryptionCredentials> PostResultsConfiguration::DecryptionRecipients() const {
  const std::scoped_lock lock(keyLock_);
  ReloadDecryptionConfigurationIfNecessary();
  return keys_;
}

void PostResultsConfiguration::ReloadDecryptionConfiguration() const {
  const std::scoped_lock lock(keyLock_);
  const FileLocation directory = RelayEncryptionCredentialsDirectory();
  ForceReportDirectoryExistence(directory);
  keysWatcher_ = std::make_unique<KeysDirectoryWatch>(directory);
  keys_.clear();
  LoadPossibleRecipientsFromDirectory(keys_, directory);
}

void PostResultsConfiguration::ReloadDecryptionConfigurationIfNecessary() const {
  const std::scoped_lock lock(keyLock_);
  bool changed = true;
  try {
    changed = !keysWatcher_ || keysWatcher_->ConsumeChange();
  } catch (...) {
    // The directory went away: the reload makes it again, or passes why it cannot.
  }
  if (changed)
    ReloadDecryptionConfiguration();
}

void PostResultsConfiguration::ReloadEncryptionCertFromMasthead() const {
  const std::scoped_lock lock(keyLock_);
  try {
    certificate_ = TheDeploymentMasthead().EncryptionCertificate();
  } catch (const NoEncryptionCertificateFound&) {
    // A deployment that does not encrypt reports: they go up as they are.
    certificate_ = AutoX509();
  } catch (...) {
    Critical("Unable to load encryption certificate from action masthead: " + Diagnostic());
  }
  certificateLoaded_ = clock_();
}
