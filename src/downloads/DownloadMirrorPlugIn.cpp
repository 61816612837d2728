#include "downloads/DownloadMirrorPlugIn.h"

#include <sqlite3.h>

#include <string>

#include "core/TextView.h"
#include "downloads/DownloadCache.h"
#include "downloads/DownloadRequestFile.h"
#include "downloads/DownloadState.h"
#include "downloads/DownloadVerification.h"
#include "log/RequirementFailure.h"
#include "platform/NamedLogLine.h"
#include "sqlite/SQLite.h"
#include "text/Exceptions.h"
#include "text/ProcessEncodings.h"

namespace {

constexpr const char* kUnanswerable = "The download could not be answered.";

void LogDetail(const char* what) {
  if (!IsNamedLogLineWanted(U8("debug")))
    return;
  std::string line = "DownloadMirrorPlugIn: ";
  line += what;
  line += ": ";
  line.append(TextView::StdView(MakeDiagnosticMessage().Ref()));
  WriteNamedLogLine(U8("debug"), TextView::Ref(line));
}

// What makes the action complete, less what is already here: a cached file is not queued again.
std::vector<DownloadRequestTarget> MissingIndexedDownloads(ActionID action, const DownloadState& state,
                                                           const DownloadCache& cache) {
  std::vector<DownloadRequestTarget> targets = IndexedDownloadsToQueue(action, state);
  std::erase_if(targets, [&](const DownloadRequestTarget& target) {
    return target.IsIndexed() && IsDownloadAvailable(target, state, cache);
  });
  return targets;
}

} // namespace

DownloadMirrorPlugIn::DownloadMirrorPlugIn(const DownloadSettingsProvider& settings, DownloadCache& cache,
                                           DownloadIntake& manager)
    : HTTPPlugIn(U8("kvmirror/downloads"), ThreadPerRequest), settings_(settings), cache_(cache),
      manager_(manager) {}

void DownloadMirrorPlugIn::Run(std::unique_ptr<HTTPPlugInInterface> /*interface*/) {
  ShowRequirementFailure("DownloadMirrorPlugIn", __LINE__, "false");
}

void DownloadMirrorPlugIn::ProcessRequest(const std::shared_ptr<HTTPRequestParameters>& request,
                                          WritingHTTPConnectionPool& pool, const std::atomic<bool>& /*abort*/,
                                          const HTTPServerConfiguration& /*configuration*/,
                                          RequestThreadPool& /*threads*/,
                                          RequestThreadHandBack* /*handBack*/) {
  // Nothing reads a body here: a POST is answered like a GET.
  request->unreadBody = HTTPRequestParameters::UnreadBody(request->headers);
  const URLPath path = request->URLParts().Path();
  const DownloadURLInfo info(path, settings_.BaseDownloadURLPath());
  if (info.GetKind() == DownloadURLInfo::NotADownload) {
    pool.SendFile(request, path, GetUTF8Encoding(), false);
    return;
  }
  DownloadMirrorAnswer answer;
  // A cached file is answered as its name is checked: one look at the name, not one here and one in the
  // pool. Once answered, nothing else may be (the catches below see `sent`).
  bool sent = false;
  const FileTaker send = [&](const FileLocation& location) {
    sent = pool.SendFileIfPresent(request, location, false);
    return sent;
  };
  try {
    answer = Answer(info, send);
  } catch (const SQLite::Error& e) {
    LogDetail("download state");
    if (sent)
      return;
    if ((e.Code() & 0xff) == SQLITE_BUSY)
      pool.SendResponse(request, PlainTextHTTPResponse(503, U8("Server too busy")));
    else
      pool.SendResponse(request, PlainTextHTTPResponse(500, TextView::Ref(kUnanswerable)));
    return;
  } catch (...) {
    LogDetail("download answer");
    if (sent)
      return;
    pool.SendResponse(request, PlainTextHTTPResponse(500, TextView::Ref(kUnanswerable)));
    return;
  }
  if (answer.file) {
    if (!answer.taken)
      pool.SendFile(request, *answer.file, false);
  } else if (answer.response) {
    pool.SendResponse(request, *answer.response);
  } else {
    manager_.QueueDownloads(answer.toQueue, DownloadWhen::Normal);
    pool.SendResponse(request, ErrorHTTPResponse(404));
  }
}

DownloadMirrorAnswer DownloadMirrorPlugIn::Answer(const DownloadURLInfo& info, const FileTaker& take) {
  switch (info.GetKind()) {
  case DownloadURLInfo::URLRequest:
    return AnswerURLRequest(info.Action());
  case DownloadURLInfo::IndexedDownload:
    return AnswerIndexed(info.Action(), info.Index(), take);
  case DownloadURLInfo::DynamicDownload:
    return AnswerDynamic(info.Hash(), take);
  case DownloadURLInfo::NotADownload:
    break;
  }
  ShowRequirementFailure("DownloadMirrorPlugIn", __LINE__, "false");
}

DownloadMirrorAnswer DownloadMirrorPlugIn::AnswerURLRequest(ActionID action) {
  DownloadState state(settings_, kStateLockWait);
  DownloadMirrorAnswer answer;
  if (IsDownloadAvailable(DownloadRequestTarget::URLRequest(action), state, cache_)) {
    const AutoUString<UTF8> list = WriteDownloadRequestFile(action, state.GetIndexedDownloads(action));
    answer.response = PlainTextHTTPResponse(200, list.Ref());
  } else {
    answer.toQueue = MissingIndexedDownloads(action, state, cache_);
  }
  return answer;
}

NullOr<FileLocation> DownloadMirrorPlugIn::CachedFile(const OpenSSLHashValue& hash, const FileTaker& take,
                                                      bool& taken) {
  if (!take)
    return cache_.GetFile(hash);
  NullOr<FileLocation> file = cache_.TakeFile(hash, take);
  taken = static_cast<bool>(file);
  return file;
}

DownloadMirrorAnswer DownloadMirrorPlugIn::AnswerIndexed(ActionID action, uint32_t index,
                                                         const FileTaker& take) {
  DownloadState state(settings_, kStateLockWait);
  DownloadMirrorAnswer answer;
  if (index == 0) {
    if (AllIndexedDownloadsAvailable(action, state, cache_)) {
      answer.response = PlainTextHTTPResponse(200, U8("A"));
      return answer;
    }
  } else {
    const NullOr<OpenSSLHashValue> hash = state.GetHash(action, index);
    if (hash) {
      answer.file = CachedFile(*hash, take, answer.taken);
      if (answer.file)
        return answer;
    }
  }
  answer.toQueue = MissingIndexedDownloads(action, state, cache_);
  return answer;
}

DownloadMirrorAnswer DownloadMirrorPlugIn::AnswerDynamic(const OpenSSLHashValue& hash,
                                                         const FileTaker& take) {
  DownloadMirrorAnswer answer;
  answer.file = CachedFile(hash, take, answer.taken);
  if (answer.file)
    return answer;
  DownloadState state(settings_, kStateLockWait);
  answer.toQueue = state.GetRecentDynamicDownloads(hash);
  return answer;
}
