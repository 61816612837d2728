/*
 * Turns configuration entries of "QRNRelay" into the numbers, intervals and directories that the
 * upload path works with. The getters go through a few helpers that look the setting up at each
 * call and fall back to the default given there. Directory getters come in two kinds: those built
 * on Directory or MadeChild create what they return, while BufferDirectoryLocation only names it.
 */
#include "reports/PostFileOptionsManager.h"

#include "config/ConfigurationString.h"
#include "platform/FileName.h"
#include "platform/FileOperations.h"

namespace {

constexpr int64_t kMicroseconds = 1000000;

uint32_t Number(const UStringRef<UTF8>& section, const UStringRef<UTF8>& name, uint32_t defaultValue) {
  return ConfigurationNumber(ConfigurationTypeClient, U8("QRNRelay"), section, name, defaultValue).Value();
}

uint64_t Number64(const UStringRef<UTF8>& section, const UStringRef<UTF8>& name, uint64_t defaultValue) {
  return ConfigurationNumber64(ConfigurationTypeClient, U8("QRNRelay"), section, name, defaultValue).Value();
}

// Only the default passes through SystemLocation here; a configured path is taken as written.
// Creates nothing.
FileLocation DirectorySetting(const UStringRef<UTF8>& section, const UStringRef<UTF8>& name,
                              const UStringRef<UTF8>& defaultPath) {
  const FileLocation defaultLocation = UnixPlatform::SystemLocation(defaultPath);
  const ConfigurationString setting(ConfigurationTypeClient, U8("QRNRelay"), section, name,
                                    defaultLocation.PathRef());
  return FileLocation(setting.Value());
}

// The creation is attempted at each call, so a directory removed while the server runs comes back
// at the next one.
FileLocation Directory(const UStringRef<UTF8>& section, const UStringRef<UTF8>& name,
                       const UStringRef<UTF8>& defaultPath, uint32_t mode) {
  const FileLocation location = DirectorySetting(section, name, defaultPath);
  CreateDirectoryTree(location, UnixPlatform::DirectoryCreatingInfo(mode));
  return location;
}

constexpr char kBufferDirectoryDefault[] = "/var/opt/QRNRelay/UploadManagerData/BufferDir";

// The parent must be made by the caller: both callers pass a getter that has just done so.
FileLocation MadeChild(const FileLocation& parent, const UStringRef<UTF8>& name, uint32_t mode) {
  const FileLocation child = parent.Child(FileName(name));
  CreateDirectoryTree(child, UnixPlatform::DirectoryCreatingInfo(mode));
  return child;
}

} // namespace

PostFileOptionsManager::PostFileOptionsManager()
    : timeout_(static_cast<int64_t>(Number(U8("PostFile"), U8("TimeoutSeconds"), 300)) * kMicroseconds) {}

PostFileOptionsManager::~PostFileOptionsManager() = default;

// ClientUpload builds the same "sha1" path itself from BufferDirectoryLocation, so a change of the
// name must be made in both places.
FileLocation PostFileOptionsManager::UploadManagerBufferDir() const {
  return MadeChild(GetBufferDirectory(), U8("sha1"), kUploadBufferDirectoryMode);
}

FileLocation PostFileOptionsManager::WWWUploadsDir() const {
  return MadeChild(GetWWWDirectory(), U8("Uploads"), kWebUploadDirectoryMode);
}

uint64_t PostFileOptionsManager::GetThrottleBPS() const {
  // Saturates rather than wraps: a huge setting means "as fast as it goes", never a small limit.
  const uint64_t kib = Number64(U8("PostFile"), U8("ThrottleKBPS"), 0);
  // A setting of 1024 gives 1048576 bytes per second; SendResponse divides that by the underscore
  // count plus one, so a count of 3 tells the client 262144.
  return kib > UINT64_MAX / 1024 ? UINT64_MAX : kib * 1024;
}

uint64_t PostFileOptionsManager::GetChunkSize() const {
  const uint64_t size = Number64(U8("PostFile"), U8("ChunkSize"), 0);
  // 0 passes through unchanged, 500 becomes 1024 and 5000 stays. SendResponse sends the result to
  // the client.
  if (size != 0 && size < 1024)
    return 1024;
  return size;
}

uint64_t PostFileOptionsManager::GetComputerFolderCount() const {
  return Number64(U8("PostFile"), U8("ComputerFolderCount"), 100);
}

uint64_t PostFileOptionsManager::GetCompressedFileMaxSize() const {
  return Number64(U8("UploadManager"), U8("CompressedFileMaxSize"), 20971520);
}

// Bounds a single upload too: ClientUpload refuses a new file whose announced total is above this,
// however empty the buffer is.
uint64_t PostFileOptionsManager::GetBufferDirectoryMaxSize() const {
  return Number64(U8("UploadManager"), U8("BufferDirectoryMaxSize"), 1073741824);
}

uint64_t PostFileOptionsManager::GetBufferDirectoryMaxCount() const {
  return Number64(U8("UploadManager"), U8("BufferDirectoryMaxCount"), 10000);
}

// UploadHosts::TryBegin skips its test when this is 0; ClientUpload does not count loopback
// clients at all.
uint64_t PostFileOptionsManager::GetMaxUploadsPerAddress() const {
  return Number64(U8("PostFile"), U8("MaxUploadsPerAddress"), 1000);
}

TimeInterval PostFileOptionsManager::GetBufferDirectoryRefreshTime() const {
  const uint32_t minutes = Number(U8("UploadManager"), U8("BufferDirectoryRefreshTime"), 15);
  // Widened before the multiplication by 60, which would wrap in 32 bits from 71582789 minutes on.
  return TimeInterval(static_cast<int64_t>(minutes) * 60 * kMicroseconds);
}

bool PostFileOptionsManager::BufferDirectoryEstimationEnabled() const {
  // A value of 2 switches this off, whereas the same 2 in "AllowConsoleUploads" switches that on.
  return Number(U8("UploadManager"), U8("BufferDirectoryEstimationEnabled"), 1) == 1;
}

bool PostFileOptionsManager::AreConsoleUploadsAllowed() const {
  return Number(U8("UploadManager"), U8("AllowConsoleUploads"), 0) != 0;
}

FileLocation PostFileOptionsManager::GetBufferDirectory() const {
  return Directory(U8("UploadManager"), U8("BufferDirectory"), U8(kBufferDirectoryDefault),
                   kUploadBufferDirectoryMode);
}

// Section, name and default must match those of GetBufferDirectory: otherwise ClientUpload would
// keep its temporary files where the clean-up does not look.
FileLocation PostFileOptionsManager::BufferDirectoryLocation() const {
  return DirectorySetting(U8("UploadManager"), U8("BufferDirectory"), U8(kBufferDirectoryDefault));
}

FileLocation PostFileOptionsManager::GetWWWDirectory() const {
  return Directory(U8("HTTPServer"), U8("ServerRootPath"), U8("/var/opt/QRNRelay/wwwrootqrn"),
                   kWebUploadDirectoryMode);
}

// 72 hours give 259200000000 microseconds. No minimum is applied here: a setting of 5 comes back
// as 5 hours, and the file clean-up raises it to a day itself.
TimeInterval GetFailedUploadCleanupInterval() {
  const uint32_t hours = Number(U8("UploadManager"), U8("CleanupHours"), 72);
  return TimeInterval(static_cast<int64_t>(hours) * 3600 * kMicroseconds);
}
