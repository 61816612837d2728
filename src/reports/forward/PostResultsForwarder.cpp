#include "reports/forward/PostResultsForwarder.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/Text.h"
#include "net/HTTPMethod.h"
#include "net/URL.h"
#include "platform/FileItem.h"
#include "platform/FileLoop.h"
#include "platform/FileOperationsWithRetry.h"
#include "platform/FileReader.h"
#include "platform/FileWriter.h"
#include "platform/NamedLogLine.h"
#include "platform/TemporaryFile.h"
#include "reports/PostResultsConfiguration.h"
#include "reports/forward/ReportFileFormats.h"
#include "sitefiles/CompressedFile.h"

namespace {

constexpr int64_t kSecond = 1000000;

std::atomic<uint32_t> debugFileCounter{0};

std::string Diagnostic() {
  return EncodingCast<std::string>(MakeDiagnosticMessage().Ref());
}

void Critical(const std::string& text) {
  WriteNamedLogLine(U8("critical"), EncodingCast<UStringRef<UTF8>>(text));
}

// Deleting a batch never ends the thread: a file already gone is what was wanted, another failure is logged
// and the file is taken again by a later pass.
void DeleteQuietly(const FileLocation& file) {
  try {
    ForceNonexistence(file);
  } catch (...) {
    Critical("PostResultsForwarder: cannot delete " + EncodingCast<std::string>(file.PathRef()) + ": " +
             Diagnostic());
  }
}

// Whether the directory holds a file to forward; an empty one costs no temporary file and no flush.
bool HoldsAFile(const FileLocation& directory) {
  for (FileLoop loop(directory, U8(""), false); loop.Unfinished(); ++loop)
    if (loop->IsFile())
      return true;
  return false;
}

std::string TwoDigits(uint32_t n) {
  std::string text = std::to_string(n);
  return text.size() < 2 ? "0" + text : text;
}

} // namespace

ReportsHeldWithoutCertificate::ReportsHeldWithoutCertificate()
    : NonDumpableExceptionPL(U8("Reports held: no encryption certificate in the masthead")) {}

void ParentPostAnswer::Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) {
  // A retried request (https, then http) starts over.
  haveStatus_ = false;
  collecting_ = false;
  status_ = CopiedUString<UTF8>();
  if (status != 200)
    throw UnexpectedHTTPResponse(status, reason);
}

DataReceiver& ParentPostAnswer::StartField(const UStringRef<UTF8>& name) {
  collecting_ = !haveStatus_ && EqualIgnoringCase<UTF8>(name, U8("x-kelvar-itclient-status"));
  if (!collecting_)
    return DataReceiver::Ignore();
  return textCollector_(field_);
}

void ParentPostAnswer::EndField() {
  if (!collecting_)
    return;
  collecting_ = false;
  haveStatus_ = true;
  status_ = field_;
}

bool ParentPostAnswer::Accepted() const {
  return haveStatus_ && EncodingCast<std::string>(status_.Ref()) == "1";
}

DataReceiver& ParentPostAnswer::StartBody() {
  return DataReceiver::Ignore();
}

uint32_t NextDebugFileNumber() {
  uint32_t current = debugFileCounter.load();
  uint32_t next = 0;
  do
    next = current >= 10 ? 1 : current + 1;
  while (!debugFileCounter.compare_exchange_weak(current, next));
  return next;
}

void PostResultsForwarder::ResetDebugFileCounterForTesting() {
  debugFileCounter.store(0);
}

PostResultsForwarder::PostResultsForwarder(PostResultsFileLocations& locations,
                                           const PostResultsForwardingSettings& settings,
                                           const UnixPlatform::Event& stop, MutexGuarded<bool>& failureFlag,
                                           const HTTPRequester& requester, std::function<Instant()> clock)
    : locations_(locations), settings_(settings), stop_(stop), interruptor_(stop), failureFlag_(failureFlag),
      requester_(requester), clock_(std::move(clock)),
      firstFailureDelay_(std::min(TimeInterval(300 * kSecond),
                                  TimeInterval(2 * settings.ForwardingInterval().Microseconds()))),
      maximumFailureAge_(std::min(TimeInterval(86400 * kSecond),
                                  TimeInterval(6 * settings.ForwardingTimeout().Microseconds()))),
      timer_(firstFailureDelay_,
             std::max(maximumFailureAge_, TimeInterval(5 * firstFailureDelay_.Microseconds())),
             settings.ForwardingInterval(), clock_(), clock_()),
      last500_(clock_()) {}

PostResultsForwarder::~PostResultsForwarder() = default;

void PostResultsForwarder::operator()() {
  try {
    while (RunPass() && WaitForNextPass()) {
    }
  } catch (...) {
    try {
      Critical("PostResultsForwarder: " + Diagnostic());
    } catch (...) {
      // Nothing may escape a thread body.
    }
  }
}

bool PostResultsForwarder::RunPass() {
  if (stop_.IsSet())
    return false;
  discardMode_ = (Now() - timer_.LastSuccess()) > maximumFailureAge_;
  try {
    ForwardOneBatch();
    timer_.MarkSuccess(Now());
    *failureFlag_.Acquire() = false;
    countOf500_ = 0;
  } catch (const StopRequest&) {
    return false;
  } catch (const ReportsHeldWithoutCertificate& held) {
    // Never discarded: the reports are whole, only the certificate is missing.
    if (!heldLogged_)
      Critical(EncodingCast<std::string>(held.uwhat()));
    heldLogged_ = true;
    MarkFailure();
  } catch (const UnexpectedHTTPResponse& error) {
    HandleHTTPError(error, MakeDiagnosticMessage().Ref());
  } catch (const curl::Error& error) {
    Critical("PostResultsForwarder ( CURL Error " + std::to_string(error.Code()) + " ): " + Diagnostic());
    MarkFailure();
  } catch (...) {
    Critical("PostResultsForwarder: " + Diagnostic());
    MaybeDeleteCache();
  }
  return true;
}

bool PostResultsForwarder::WaitForNextPass() {
  const Instant now = Now();
  timer_.BumpNextTryToFuture(now);
  return !UnixPlatform::WaitForSingleEvent(stop_, timer_.NextTry() - now);
}

void PostResultsForwarder::MarkFailure() {
  timer_.MarkFailure(Now());
  *failureFlag_.Acquire() = true;
}

void PostResultsForwarder::HandleHTTPError(const UnexpectedHTTPResponse& error,
                                           const UStringRef<UTF8>& diagnostic) {
  const HTTP::StatusCode status = error.StatusCode();
  if (status == 503)
    Critical("PostResultsForwarder ( HTTP Error 503 ): Parent relay is busy, backing off.");
  else if (status == 500)
    Critical("PostResultsForwarder ( HTTP Error 500 ): Server internal error.");
  else
    Critical("PostResultsForwarder ( HTTP Error " + std::to_string(status) +
             " ): " + EncodingCast<std::string>(diagnostic));
  if (status == 500) {
    const Instant now = Now();
    if (now - last500_ > TimeInterval(3600 * kSecond))
      countOf500_ = 0;
    if (countOf500_ < 10)
      ++countOf500_;
    last500_ = now;
    if (countOf500_ < 5) {
      MaybeDeleteCache();
      return;
    }
  }
  MarkFailure();
}

void PostResultsForwarder::MaybeDeleteCache() {
  if (!discardMode_) {
    MarkFailure();
    return;
  }
  Critical("PostResultsForwarder: Deleting cache...");
  for (const FileLocation& file : batchFiles_)
    DeleteQuietly(file);
  batchFiles_.clear();
}

void PostResultsForwarder::CacheFailedPostForDebug(const FileLocation& file, const std::string& kind) {
  const std::string name = kind + "-" + TwoDigits(NextDebugFileNumber());
  try {
    const FileLocation directory = locations_.DebugDirectory();
    // Copies of failed posts hold reports: private like the other report directories.
    ForceReportDirectoryExistence(directory);
    ForceCopyFile(file, directory.Child(FileName(EncodingCast<UStringRef<UTF8>>(name))));
  } catch (...) {
    Critical("Failed to copy file to debug directory (" + name + "): " + Diagnostic());
  }
}

std::vector<FileLocation> PostResultsForwarder::ArchiveDirectory(const FileLocation& directory,
                                                                 ResultArchiveReceiver& archive,
                                                                 bool* exhausted) {
  archive.Start();
  batchFiles_.clear();
  const uint64_t limit = settings_.ForwardingSizeLimit();
  uint64_t total = 0;
  bool reachedEnd = true;
  for (FileLoop loop(directory, U8(""), false); loop.Unfinished(); ++loop) {
    interruptor_.ThrowOnStopRequest();
    if (total >= limit) {
      reachedEnd = false;
      break;
    }
    const FileItem& item = *loop;
    if (!item.IsFile())
      continue;
    ArchiveResultFile(archive, item.Location());
    batchFiles_.push_back(item.Location());
    total += item.Size();
  }
  if (exhausted != nullptr && reachedEnd)
    *exhausted = true;
  archive.ReceiveEnd();
  return batchFiles_;
}

void PostResultsForwarder::ForwardOneBatch() {
  ArchiveSingleResults();
  ForwardArchivedResults();
}

void PostResultsForwarder::ArchiveSingleResults() {
  if (!HoldsAFile(locations_.NormalCollectionDirectory()))
    return;
  for (;;) {
    bool exhausted = false;
    TemporaryFile temporary(locations_.TemporaryDirectory());
    CompressedFileWriter compressed;
    ResultArchiveWriter writer;
    const std::vector<FileLocation> batch = ArchiveDirectory(
        locations_.NormalCollectionDirectory(), writer(compressed(temporary.Path(), 0)), &exhausted);
    if (batch.empty())
      return;
    // Committed before its sources go: an interruption between the two leaves a report twice, never lost.
    temporary.CommitMovingTo(locations_.NextForwardingDirectoryFile());
    for (const FileLocation& file : batch)
      DeleteQuietly(file);
    batchFiles_.clear();
    if (exhausted)
      return;
  }
}

CopiedUString<UTF8> PostResultsForwarder::ParentURL() {
  CopiedUString<UTF8> url = settings_.ForwardingURL();
  if (url.IsEmpty()) {
    // Until the relay's agent registers, the relay has no parent to post to; the reports wait.
    if (!waitingLogged_)
      WriteNamedLogLine(U8("debug"), U8("Reports wait: no parent URL yet"));
    waitingLogged_ = true;
  } else {
    waitingLogged_ = false;
  }
  return url;
}

AutoX509 PostResultsForwarder::Recipient(const std::function<bool()>& holding) {
  AutoX509 recipient = settings_.EncryptionRecipient();
  if (recipient.Get() == nullptr && settings_.EncryptionRequired()) {
    if (holding())
      throw ReportsHeldWithoutCertificate();
  } else {
    heldLogged_ = false;
  }
  return recipient;
}

void PostResultsForwarder::ForwardArchivedResults() {
  url_ = ParentURL();
  if (url_.IsEmpty())
    return;
  const FileLocation directory = locations_.ForwardingDirectory();
  if (!HoldsAFile(directory))
    return;
  // Something waits, so a missing certificate holds it.
  const AutoX509 recipient = Recipient([] { return true; });
  TemporaryFile temporary(locations_.TemporaryDirectory());
  UncompressedFileWriter plain;
  EncryptedFileWriter encrypted;
  FileDataSink sink;
  DataReceiver& out = recipient.Get() == nullptr ? plain(temporary.Path(), 0)
                                                 : encrypted(sink(temporary.Path(), 0), recipient.Get(),
                                                             settings_.EncryptionCipher());
  ResultArchiveWriter writer;
  const std::vector<FileLocation> batch = ArchiveDirectory(directory, writer(out), nullptr);
  if (batch.empty())
    return;
  temporary.Path().Close();
  if (!PostFile(temporary)) {
    // Outside discard mode the batch stays: the parent did not take it.
    if (discardMode_)
      CacheFailedPostForDebug(temporary, "http200");
    throw NonDumpableExceptionPL(U8("Forwarded results document rejected by parent."));
  }
  for (const FileLocation& file : batch)
    DeleteQuietly(file);
  batchFiles_.clear();
}

void PostResultsForwarder::Post(DataReader& body, uint64_t length, const HTTPHeaders& headers,
                                ParentPostAnswer& answer) {
  const URL url(url_.Ref());
  // The stop event's interruptor: a shut-down never waits out a long post, the batch stays for the next
  // start.
  requester_.Request(HTTPMethod::POST, url, answer, body, length, headers, &interruptor_, false, true,
                     HTTPRequestOptions());
}

bool PostResultsForwarder::PostFile(const FileLocation& file) {
  FileReadingPath path(file, false);
  FileReader reader(path, 0);
  ParentPostAnswer answer;
  try {
    Post(reader, reader.Platform().Length(), HTTPHeaders(), answer);
  } catch (const UnexpectedHTTPResponse& error) {
    if (discardMode_)
      CacheFailedPostForDebug(file, "http" + std::to_string(error.StatusCode()));
    throw;
  } catch (const curl::Error& error) {
    if (discardMode_)
      CacheFailedPostForDebug(file, "curl" + std::to_string(error.Code()));
    throw;
  }
  return answer.Accepted();
}
