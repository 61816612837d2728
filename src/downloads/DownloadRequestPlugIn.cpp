/*
 * Turns a posted list of download targets into an answer and into queued work. Run accepts POSTs
 * only and is the last stop for errors; ProcessRequest reads the body under a limit and hands it
 * to AnswerDownloadRequest, which parses it, decides target by target in a
 * DownloadRequestProcessor and passes the collected lists to the intake. Parser, state connection
 * and processor live for one request, while settings, cache and intake are shared by the request
 * threads and must outlive the plug-in.
 */
#include "downloads/DownloadRequestPlugIn.h"

#include <algorithm>
#include <array>

#include "core/StreamReaders.h"
#include "core/TextView.h"
#include "downloads/DownloadRequestLines.h"
#include "downloads/DownloadTargetText.h"
#include "downloads/DownloadVerification.h"
#include "httpserver/CGIParameterMgr.h"
#include "net/HTTPResponse.h"
#include "net/HTTPResponseReceiver.h"
#include "platform/NamedLogLine.h"
#include "text/Exceptions.h"

namespace {

constexpr const char* kUnreadable = "The download request could not be read.";

} // namespace

void DownloadRequestProcessor::Process(const DownloadRequestTarget& target) noexcept {
  try {
    if (IsNamedLogLineWanted(U8("performance"))) {
      std::string line = "Processing download request: {";
      line.append(TextView::StdView(DownloadRequestTargetToLogText(target).Ref()));
      line += '}';
      WriteNamedLogLine(U8("performance"), TextView::Ref(line));
    }
    // An error here leaves the target with neither an answer nor a place in a list. Once the
    // answer is stored, an error in GetStatus costs only the queue entry: the client still reads
    // Available.
    if (IsDownloadAvailable(target, state_, cache_)) {
      responses_.emplace_back(target, DownloadResponse::Available);
      if (!state_.GetStatus(target))
        toQueue_.push_back(target);
    } else {
      responses_.emplace_back(target, DownloadResponse::InProcess);
      upstream_.push_back(target);
    }
  } catch (...) {
    // Building or writing the log line can itself throw, and an exception leaving this noexcept
    // method would end the process through std::terminate.
    try {
      std::string line = "Unexpected exception while processing download request: ";
      line.append(TextView::StdView(MakeDiagnosticMessage().Ref()));
      WriteNamedLogLine(U8("critical"), TextView::Ref(line));
    } catch (...) {
    }
  }
}

std::string AnswerDownloadRequest(ConstData body, const DownloadSettingsProvider& settings,
                                  const DownloadCache& cache, DownloadIntake& intake) {
  DownloadState state(settings);
  DownloadRequestProcessor processor(state, cache);
  ConstDataReader reader(body);
  const std::vector<DownloadRequestTarget> targets = ReadDownloadRequest(reader);
  // Targets are not deduplicated here: a target posted twice is decided twice and, if both
  // succeed, answered twice.
  for (const DownloadRequestTarget& target : targets)
    processor.Process(target);
  intake.QueueUpstreamRequests(processor.Upstream());
  intake.QueueDownloads(processor.ToQueue(), DownloadWhen::Normal);
  std::string answer;
  StringReceiver receiver(answer);
  WriteDownloadResponse(processor.Responses(), receiver);
  return answer;
}

std::string ReadLimitedBody(HTTPPlugInInterface& request, uint64_t limit) {
  // A declared length over the limit is refused without reading. The check in the loop is still
  // needed, because the declaration need not match what arrives.
  if (request.GetContentLength() > limit)
    throw HTTPBodySizeLimitReached();
  std::string body;
  std::array<unsigned char, 16384> storage{};
  while (request.Unfinished()) {
    Buffer buffer(Data(storage.data(), storage.data() + storage.size()));
    request >> buffer;
    // Tested before the append, so body never exceeds the limit. With 4 MiB (4194304), 256 full
    // buffers of 16384 bytes pass and one further byte throws.
    if (body.size() + buffer.WrittenLength() > limit)
      throw HTTPBodySizeLimitReached();
    body.append(reinterpret_cast<const char*>(buffer.Start()), buffer.WrittenLength());
  }
  return body;
}

DownloadRequestPlugIn::DownloadRequestPlugIn(const DownloadSettingsProvider& settings,
                                             const DownloadCache& cache, DownloadIntake& manager)
    : HTTPPlugIn(U8("DownloadRequest"), ThreadPerRequest), settings_(settings), cache_(cache),
      manager_(manager) {
  AddPath(U8("cgi-bin/DownloadRequest"));
}

void DownloadRequestPlugIn::Run(std::unique_ptr<HTTPPlugInInterface> request) {
  if (request->Request().method != HTTPMethod::POST) {
    StartReceiveAndEnd(request->response, PlainTextHTTPResponse(405, U8("Only HTTP POSTs are allowed.")));
    return;
  }
  try {
    ProcessRequest(*request);
  } catch (...) {
    // The detail (paths, database errors) is for the relay's own log, not for whoever posted.
    request->LogError(U8("DownloadRequestPlugIn: "), MakeDiagnosticMessage().Ref());
    // Once a response has begun, a second one would be mixed into it, so the error is then only
    // logged. A malformed target line also ends here, as a 500.
    if (!request->ResponseStarted())
      StartReceiveAndEnd(request->response, PlainTextHTTPResponse(500, TextView::Ref(kUnreadable)));
  }
}

void DownloadRequestPlugIn::ProcessRequest(HTTPPlugInInterface& request) {
  std::string body;
  try {
    body = ReadLimitedBody(request, std::min(HTTPBodySizeLimit(), kMaximumBody));
  } catch (const HTTPBodySizeLimitReached&) {
    // Caught here so that an oversized body gets its own 413 and not Run's general 500.
    StartReceiveAndEnd(request.response,
                       PlainTextHTTPResponse(413, U8("The download request is too large.")));
    return;
  }
  const std::string answer = AnswerDownloadRequest(TextView::Bytes(body), settings_, cache_, manager_);
  StartReceiveAndEnd(request.response, PlainTextHTTPResponse(200, TextView::Ref(answer)));
}
