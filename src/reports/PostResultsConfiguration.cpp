#include "reports/PostResultsConfiguration.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <utility>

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

// Whether the keys directory changed since the watch began. The kernel's watch queue answers with one read;
// where no watch can be had, a full look at the directory does.
class KeysDirectoryWatch {
public:
  explicit KeysDirectoryWatch(const FileLocation& directory) {
    // Set before the keys are loaded, so that a change after that load leaves an event.
    descriptor_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (descriptor_ >= 0) {
      const std::string path = EncodingCast<std::string>(directory.PathRef());
      constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                 IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
      if (::inotify_add_watch(descriptor_, path.c_str(), kMask) >= 0)
        return;
      ::close(descriptor_);
      descriptor_ = -1;
    }
    fallback_ = std::make_unique<UnixPlatform::DirectoryChangeWatcher>(directory, TimeInterval::Second());
  }
  ~KeysDirectoryWatch() {
    if (descriptor_ >= 0)
      ::close(descriptor_);
  }
  KeysDirectoryWatch(const KeysDirectoryWatch&) = delete;
  KeysDirectoryWatch& operator=(const KeysDirectoryWatch&) = delete;

  // True when anything happened in the directory (or to it) since the watch began or the last true answer.
  bool ConsumeChange() {
    if (fallback_)
      return fallback_->ConsumeChange();
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(descriptor_, buffer, sizeof buffer);
      if (got > 0) {
        changed = true;
        continue;
      }
      if (got < 0 && errno == EINTR)
        continue;
      // An empty queue; any other failure leaves the watch in doubt, so the keys are read again.
      return changed || got == 0 || errno != EAGAIN;
    }
  }

private:
  int descriptor_ = -1;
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
  } catch (...) {
    Critical("Unable to load encryption certificate from action masthead: " + Diagnostic());
  }
  certificateLoaded_ = clock_();
}
