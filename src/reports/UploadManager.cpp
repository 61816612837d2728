#include "reports/UploadManager.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "config/ConfigurationString.h"
#include "config/RegistryImplementation.h"
#include "core/Text.h"
#include "core/TextView.h"
#include "log/NamedLog.h"
#include "net/Curl.h"
#include "net/HTTPRequestOptions.h"
#include "net/HTTPResponseReceiver.h"
#include "platform/FileErrors.h"
#include "platform/FileHelpers.h"
#include "platform/FileLoop.h"
#include "platform/FileOperations.h"
#include "platform/FileReader.h"
#include "platform/FileWriter.h"
#include "platform/TemporaryFile.h"
#include "platform/ThreadGroup.h"
#include "platform/ThreadLocal.h"
#include "reports/UploadPacing.h"
#include "text/Exceptions.h"

namespace {

using TextView::Ref;

constexpr uint32_t kCopyPiece = 1024;
constexpr uint32_t kShutdownSeconds = 30;

std::mutex& ManagerMutex() {
  static std::mutex mutex;
  return mutex;
}
UploadManager* theManager = nullptr;

// The parent's answer exceeded what is read of it.
class UploadAnswerTooLong : public DebuggableException {};
// A step was asked to post without a requester.
class NoParentRequester : public DebuggableException {};

std::string Text(const UStringRef<UTF8>& text) {
  return EncodingCast<std::string>(text);
}

std::string NameText(const FileName& name) {
  return Text(name.NameURef());
}

CopiedUString<UTF8> Setting(const char* name, const UStringRef<UTF8>& defaultValue) {
  const ConfigurationString setting(ConfigurationTypeClient, U8("QRNRelay"), U8("UploadManager"), Ref(name),
                                    defaultValue);
  return CopiedUString<UTF8>(setting.Value());
}

uint32_t Setting(const char* name, uint32_t defaultValue) {
  return ConfigurationNumber(ConfigurationTypeClient, U8("QRNRelay"), U8("UploadManager"), Ref(name),
                             defaultValue)
      .Value();
}

// Collects at most UploadPacing::kAnswerLimit bytes; more ends the transfer.
class BoundedText : public DataReceiver {
public:
  void Start() override { text.clear(); }
  void Receive(ConstData bytes) override {
    if (bytes.Length() >
        UploadPacing::kAnswerLimit - std::min<std::size_t>(text.size(), UploadPacing::kAnswerLimit))
      throw UploadAnswerTooLong();
    text.append(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
  }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;

  std::string text;
};

// The answer as the requester's collected posts take it (a status other than 200 is UnexpectedHTTPResponse),
// but read within the limit: the result header and the body only.
class AnswerReceiver : public HTTPResponseReceiver {
public:
  void Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) override {
    if (status != 200)
      throw UnexpectedHTTPResponse(status, reason);
    // A retry over http starts the answer afresh.
    header_.text.clear();
    haveHeader_ = false;
    body_.text.clear();
  }
  DataReceiver& StartField(const UStringRef<UTF8>& name) override {
    if (haveHeader_ || !EqualIgnoringCase<UTF8>(name, U8("x-qrn-upload-result")))
      return DataReceiver::Ignore();
    haveHeader_ = true;
    return header_;
  }
  DataReceiver& StartBody() override { return body_; }

  const std::string& Header() const { return header_.text; }
  const std::string& Body() const { return body_.text; }

private:
  BoundedText header_;
  bool haveHeader_ = false;
  BoundedText body_;
};

// Ends a post when the manager is being shut down, so that its owner does not wait on a slow parent; a pause
// lets the post finish.
class ShutdownInterruptor : public Interruptor {
public:
  explicit ShutdownInterruptor(const std::function<bool()>& requested) : requested_(requested) {}
  void ThrowOnStopRequest() const override {
    if (requested_())
      throw StopRequest();
  }

private:
  const std::function<bool()>& requested_;
};

// Removes the step's chunk and answer files however the step ends.
class StepFiles {
public:
  explicit StepFiles(const FileLocation& configured) {
    if (configured.IsEmpty()) {
      fresh_.emplace();
      chunk_ = fresh_->Location();
    } else {
      chunk_ = configured;
    }
    answer_ = chunk_.Parent().Child(FileName(Ref(Text(chunk_.Name().NameURef()) + "_reponse")));
  }
  ~StepFiles() {
    for (const FileLocation* file : {&chunk_, &answer_}) {
      try {
        UnixPlatform::ForceNonexistence(*file);
      } catch (...) {
      }
    }
  }
  StepFiles(const StepFiles&) = delete;
  StepFiles& operator=(const StepFiles&) = delete;

  const FileLocation& Chunk() const { return chunk_; }
  const FileLocation& Answer() const { return answer_; }

private:
  std::optional<TemporaryFileLocation> fresh_;
  FileLocation chunk_;
  FileLocation answer_;
};

} // namespace

// ---- logs

UploadManagerLog::~UploadManagerLog() = default;
void UploadManagerLog::LogMessage(const UStringRef<UTF8>&) {}
void UploadManagerLog::LogDebugMessage(const UStringRef<UTF8>&) {}

void RelayUploadManagerLog::LogMessage(const UStringRef<UTF8>& text) {
  LogLine(U8("debug"), "UploadManager: " + Text(text));
}

void RelayUploadManagerLog::LogDebugMessage(const UStringRef<UTF8>& text) {
  LogLine(U8("debug"), "UploadManager: " + Text(text));
}

// ---- the process's manager

UploadManager::UploadManager(UploadManagerLog& log, bool startPaused, FileLocation chunkFile)
    : BackgroundWorker(startPaused), bufferDirectory_(Ref(cDefaultBufferDirPath)),
      parentURL_(Ref(cDefaultUploadManagerParentURL)), chunkFile_(std::move(chunkFile)), log_(log),
      progress_(U8("No Progress")) {
  {
    std::scoped_lock lock(ManagerMutex());
    previousManager_ = theManager;
    theManager = this;
  }
  try {
    UnixRelayInitialize();
    Launch();
  } catch (...) {
    std::scoped_lock lock(ManagerMutex());
    theManager = previousManager_;
    throw;
  }
}

UploadManager::~UploadManager() {
  // No one reaches this manager from here on.
  {
    std::scoped_lock lock(ManagerMutex());
    if (theManager == this)
      theManager = previousManager_;
  }
  // The worker uses every member: the object must outlive the thread, however long that takes.
  while (!Shutdown(kShutdownSeconds))
    LogLine(U8("critical"), "UploadManager: waiting for the upload worker to stop");
}

void UploadManager::UnixRelayInitialize() {
  bufferDirectory_ = FileLocation(Setting("BufferDirectory", Ref(cDefaultBufferDirPath)).Ref());
  chunkSize_ = Setting("ChunkSize", 131072u);
  cleanupHours_ = Setting("CleanupHours", 72u);
  parentURL_ = Setting("ParentURL", Ref(cDefaultUploadManagerParentURL));
  throttleKBPS_ = Setting("ThrottleKBPS", 0u);
}

bool UploadManager::IsRootServer(const UStringRef<UTF8>& application) {
  const ConfigurationString setting(ConfigurationTypeClient, application, U8("UploadManager"),
                                    U8("ParentURL"), Ref(cDefaultUploadManagerParentURL));
  const UStringRef<UTF8> value = setting.Value();
  return value.IsEmpty() || *value.begin() == 0;
}

bool UploadManager::IsUploadManagerInstalled() {
  std::scoped_lock lock(ManagerMutex());
  return theManager != nullptr;
}

UploadManager& UploadManager::GetUploadManager() {
  std::scoped_lock lock(ManagerMutex());
  return *theManager;
}

bool UploadManager::AbortFlagChecker() {
  std::scoped_lock lock(ManagerMutex());
  return theManager != nullptr && theManager->AbortRequested();
}

void UploadManager::ChangeParentRelayHost(const UStringRef<UTF8>& host) {
  // No pause: the worker takes the host at the start of its next step, so a post in flight goes on to the
  // old parent and the registration that brought the new one does not wait for it.
  std::scoped_lock lock(ManagerMutex());
  if (theManager != nullptr)
    theManager->SetParentRelayHost(host);
}

bool UploadManager::Shutdown(uint32_t seconds) {
  return BackgroundWorker::Shutdown(seconds);
}

bool UploadManager::Pause(uint32_t seconds) {
  return BackgroundWorker::Pause(seconds);
}

// ---- settings and shared fields

TimeInterval UploadManager::GetCleanupInterval() const {
  return TimeInterval(static_cast<int64_t>(cleanupHours_) * 3600 * 1000000);
}

void UploadManager::SetParentURL(const UStringRef<UTF8>& url) {
  if (IsPaused())
    parentURL_ = url;
}

void UploadManager::SetChunkSize(uint32_t bytes) {
  if (IsPaused())
    chunkSize_ = bytes;
}

void UploadManager::SetThrottleKBPS(uint64_t kbps) {
  if (IsPaused())
    throttleKBPS_ = kbps;
}

void UploadManager::SetCleanupHours(uint32_t hours) {
  if (IsPaused())
    cleanupHours_ = hours;
}

void UploadManager::SetParentRelayHost(const UStringRef<UTF8>& host) {
  {
    std::scoped_lock lock(parentMutex_);
    // The relay's agent registers again and again through the same parent: nothing to do for it.
    if (parentRelayHost_ == host)
      return;
    parentRelayHost_ = host;
  }
  // A worker waiting for want of a parent starts now.
  WakeUp();
}

CopiedUString<UTF8> UploadManager::GetParentRelayHost() const {
  std::scoped_lock lock(parentMutex_);
  return parentRelayHost_;
}

void UploadManager::SetRequester(const HTTPRequester* requester) {
  {
    std::scoped_lock lock(parentMutex_);
    requester_ = requester;
  }
  if (requester != nullptr)
    WakeUp();
}

CopiedUString<UTF8> UploadManager::GetUploadProgress() const {
  std::scoped_lock lock(progressMutex_);
  return progress_;
}

void UploadManager::SetUploadProgress(const UStringRef<UTF8>& text, bool report) {
  if (report)
    log_.LogDebugMessage(text);
  std::scoped_lock lock(progressMutex_);
  progress_ = text;
}

bool UploadManager::WaitOnUploadWatcher() {
  return true;
}

void UploadManager::ResetUploadWatcher() {}

void UploadManager::ThrowIfAborted() const {
  if (AbortRequested())
    throw InterruptWorkException();
}

// ---- steps

uint32_t UploadManager::DoWork() {
  // Each pass names the thread, so that a running worker can be told among the process's threads.
  SetThreadName("UploadManager");
  {
    std::scoped_lock lock(parentMutex_);
    // Nothing to do until a parent and a requester come, and each of them wakes the worker.
    if (parentRelayHost_.IsEmpty() || requester_ == nullptr)
      return UploadPacing::kMaximumStepWait;
  }
  const bool scanning = currentIndex_ >= fileList_.size();
  try {
    const uint32_t wait = scanning ? BuildFileList() : UploadChunk();
    stepBackOff_ = 0;
    return wait;
  } catch (const InterruptWorkException&) {
    throw;
  } catch (...) {
    if (IsLogging(U8("debug")))
      LogLine(U8("debug"), std::string(scanning ? "Caught exception from BuildFileList: "
                                                : "Caught exception from UploadChunk: ") +
                               Text(MakeDiagnosticMessage().Ref()));
    return StepFailed(scanning);
  }
}

uint32_t UploadManager::StepFailed(bool scanning) {
  if (scanning) {
    fileList_.clear();
    currentIndex_ = 0;
    position_ = 0;
    log_.LogMessage(U8("Error building file list for upload"));
  } else {
    const std::string name =
        currentIndex_ < fileList_.size() ? NameText(fileList_[currentIndex_].Name()) : std::string();
    log_.LogMessage(Ref("Error uploading file '" + name + "' at position " + std::to_string(position_)));
    // The file stays on disk for a later scan.
    ++currentIndex_;
    position_ = 0;
  }
  ResetUploadWatcher();
  stepBackOff_ = UploadPacing::NextBackOff(stepBackOff_);
  return stepBackOff_;
}

uint32_t UploadManager::BuildFileList() {
  Stopwatch scan;
  scan.Start();
  currentIndex_ = 0;
  position_ = 0;
  fileList_.clear();
  if (WaitOnUploadWatcher()) {
    std::vector<FileLocation> stale;
    const Instant now = Instant::Now();
    // One hash-algorithm directory is handed over by the endpoint.
    for (const char* algorithm : {"sha1"}) {
      for (FileLoop loop(bufferDirectory_.Child(FileName(Ref(algorithm))), U8(""), false); loop.Unfinished();
           ++loop) {
        ThrowIfAborted();
        const FileItem& item = *loop;
        if (!item.IsFile())
          continue;
        // An upload still being received: never sent, swept once it has lain unchanged long enough.
        if (item.Name().HasPrefix(U8("_"), false)) {
          if (now - item.ModificationTime() > GetCleanupInterval())
            stale.push_back(item.Location());
          continue;
        }
        fileList_.push_back(item);
      }
    }
    for (const FileLocation& file : stale) {
      ThrowIfAborted();
      UnixPlatform::DeleteFile(file);
    }
  }
  std::stable_sort(fileList_.begin(), fileList_.end(), [](const FileItem& a, const FileItem& b) {
    return a.ModificationTime() < b.ModificationTime();
  });
  scan.Stop();
  const uint32_t wait = UploadPacing::ScanWait(scan.ElapsedTime());
  ThrowIfAborted();
  return wait;
}

URL UploadManager::GetParentURL(const UStringRef<UTF8>& name, const UStringRef<UTF8>& val, uint64_t start,
                                uint64_t end, uint64_t size) const {
  std::string u;
  if (StartsWithIgnoringCase<UTF8>(parentURL_.Ref(), U8("http"))) {
    u = Text(parentURL_.Ref());
  } else {
    // Only the host's scheme, host and port: a parent URL written with a path or a trailing "/" must not
    // lengthen the endpoint's path.
    URLBuilder parts{URL(GetParentRelayHost().Ref())};
    parts.RemoveUserInfo().RemovePath().RemoveQuery().RemoveFragment();
    std::string path = Text(parentURL_.Ref());
    if (path.empty() || path.front() != '/')
      path.insert(path.begin(), '/');
    parts.Path(Ref(path));
    u = Text(parts.Finish().UTextWithFragment());
  }
  const std::string text = u + "?" + Text(name) + "=" + Text(val) + "&range=" + std::to_string(start) + "," +
                           std::to_string(end) + "," + std::to_string(size);
  return URL(ConstData(text.data(), static_cast<uint32_t>(text.size())));
}

uint32_t UploadManager::UploadChunk() {
  if (currentIndex_ >= fileList_.size())
    return 1000;
  const HTTPRequester* requester = nullptr;
  {
    std::scoped_lock lock(parentMutex_);
    requester = requester_;
  }
  if (requester == nullptr)
    throw NoParentRequester();

  serverChunkSize_ = UploadPacing::RaiseServerChunkSize(serverChunkSize_);
  const bool first = position_ == 0;
  if (first) {
    fileStopwatch_.Reset();
    fileStopwatch_.Start();
    bytesSent_ = 0;
  }
  uint64_t length = UploadPacing::ChunkLength(chunkSize_, serverChunkSize_, first);

  const FileItem& item = fileList_[currentIndex_];
  if (!item.Exists())
    throw FileItemError(item.Location(), 0);
  fileSize_ = item.Size();
  if (fileSize_ - position_ < length) {
    length = fileSize_ - position_;
    if (length > UINT32_MAX)
      throw RequiredValueWouldOverflow();
  }
  // An empty file wraps to the largest value, which the parent reads as "nothing".
  const uint64_t end = position_ + length - 1;
  const FileName name = item.Name();
  if (first)
    log_.LogMessage(
        Ref("Starting upload of file '" + NameText(name) + "' of size " + std::to_string(fileSize_)));

  const StepFiles files(chunkFile_);
  {
    FileReadingPath source(item.Location(), false);
    FileReader reader(source, position_);
    FileWritingPath chunk(files.Chunk(), FileWritingPath::OpenNewFileOrAsNewFile());
    FileWriter writer(chunk, 0);
    bytesSent_ += length;
    std::array<uint8_t, kCopyPiece> piece{};
    for (uint64_t left = length; left != 0;) {
      ThrowIfAborted();
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(left, kCopyPiece));
      reader >> Data(piece.data(), n);
      writer << ConstData(piece.data(), n);
      left -= n;
    }
    source.Close();
    chunk.Close();
  }

  const URL url =
      GetParentURL(item.Location().Parent().Name().NameURef(), name.NameURef(), position_, end, fileSize_);
  AnswerReceiver answer;
  int32_t status = 200;
  {
    FileReadingPath body(files.Chunk(), false);
    FileReader bodyReader(body, 0);
    const std::function<bool()> shuttingDown = [this] { return IsShutdownRequested(); };
    const ShutdownInterruptor interruptor(shuttingDown);
    try {
      requester->Request(HTTPMethod::POST, url, answer, bodyReader, length, HTTPHeaders(), &interruptor,
                         false, true, HTTPRequestOptions());
    } catch (const UnexpectedHTTPResponse& refused) {
      // A refusal like any other: the file starts over and backs off, it is not skipped.
      status = refused.StatusCode();
    }
  }
  WriteStringToFile(answer.Body(), files.Answer());

  uint32_t wait = 0;
  if (ParseResult(0, status, Ref(answer.Header()), name, files.Answer())) {
    wait =
        UploadPacing::ThrottleWait(throttleKBPS_, serverThrottle_, bytesSent_, fileStopwatch_.ElapsedTime());
    // After a file's first chunk the parent has only said where it stands: no proof that it takes chunks.
    if (position_ != UploadPacing::kFirstChunkLength)
      chunkBackOff_ = 0;
  } else {
    position_ = 0;
    const bool atMost = chunkBackOff_ == UploadPacing::kMaximumBackOff;
    chunkBackOff_ = UploadPacing::NextBackOff(chunkBackOff_);
    wait = chunkBackOff_;
    log_.LogMessage(Ref("Error uploading file '" + NameText(name) +
                        (atMost ? "', moving to next file in " : "', restarting in ") +
                        std::to_string(wait / 1000) + " second(s)"));
    if (atMost)
      ++currentIndex_;
  }
  return UploadPacing::BoundStepWait(wait);
}

bool UploadManager::ParseResult(int32_t errorCode, int32_t status, const UStringRef<UTF8>& header,
                                const FileName& file, const FileLocation& answerFile) {
  const UploadPacing::Verdict verdict =
      UploadPacing::JudgeAnswer(errorCode, status, header, answerFile, fileSize_);
  if (!verdict.accepted) {
    SetUploadProgress(verdict.message.Ref(), true);
    return false;
  }
  serverChunkSize_ = verdict.chunkSize;
  serverThrottle_ = verdict.throttle;
  position_ = verdict.position;
  const std::string progress =
      NameText(file) + ": " + std::to_string(position_) + " of " + std::to_string(fileSize_) + " bytes in " +
      std::to_string(fileStopwatch_.ElapsedTime().Microseconds() / 1000000) + " seconds";
  if (position_ == fileSize_ && currentIndex_ < fileList_.size()) {
    const FileLocation& done = fileList_[currentIndex_].Location();
    log_.LogMessage(Ref("Successfully uploaded file '" + Text(done.PathRef()) + "'"));
    UnixPlatform::DeleteFile(done);
    position_ = 0;
    ++currentIndex_;
  }
  SetUploadProgress(Ref(progress), false);
  return true;
}
