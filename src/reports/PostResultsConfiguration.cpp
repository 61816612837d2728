#include "reports/PostResultsConfiguration.h"

#include <map>
#include <string>
#include <utility>

#include "config/ConfigurationRegistry.h"
#include "config/ConfigurationString.h"
#include "config/RegistryImplementation.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/X509Certificate.h"
#include "gather/GatherOptionsManager.h"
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
  return CarbonCopyDirectory(ClientText(U8("RawCarbonCopyPath")), U8("RawCarbonCopyPath"));
}

NullOr<FileLocation> PostResultsConfiguration::FastRawCarbonCopyDirectory() const {
  return CarbonCopyDirectory(ClientText(U8("QueryRawCarbonCopyPath")), U8("QueryRawCarbonCopyPath"));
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
PostResultsConfiguration::RawCarbonDirectoryFile(bool fast,
                                                 std::unique_ptr<PostResultsFileCounter>& counter) {
  const std::scoped_lock lock(keyLock_);
  const NullOr<FileLocation> directory = fast ? FastRawCarbonCopyDirectory() : NormalRawCarbonCopyDirectory();
  if (!directory) {
    counter.reset();
    return NullOr<FileLocation>();
  }
  // The counter's constructor already moves past the numbers its directory holds.
  if (!counter)
    counter = std::make_unique<PostResultsFileCounter>(*directory);
  return NullOr<FileLocation>(counter->Next());
}

NullOr<FileLocation> PostResultsConfiguration::NextNormalRawCarbonDirectoryFile() {
  return RawCarbonDirectoryFile(false, normalRawCounter_);
}

NullOr<FileLocation> PostResultsConfiguration::NextFastRawCarbonDirectoryFile() {
  return RawCarbonDirectoryFile(true, fastRawCounter_);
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

uint32_t PostResultsConfiguration::GetBufferDirectoryMaxSize() const {
  return NativeNumber(U8("BufferDirectoryMaxSize"), 3145728);
}

uint32_t PostResultsConfiguration::GetBufferDirectoryMaxCount() const {
  return NativeNumber(U8("BufferDirectoryMaxCount"), 10000);
}

uint32_t PostResultsConfiguration::GetFastBufferDirectoryMaxSize() const {
  return NativeNumber(U8("FastBufferDirectoryMaxSize"), 3145728);
}

uint32_t PostResultsConfiguration::GetFastBufferDirectoryMaxCount() const {
  return NativeNumber(U8("FastBufferDirectoryMaxCount"), 10000);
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
  keysWatcher_ = std::make_unique<UnixPlatform::DirectoryChangeWatcher>(directory, TimeInterval::Second());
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
