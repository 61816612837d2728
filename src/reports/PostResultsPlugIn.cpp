#include "reports/PostResultsPlugIn.h"

#include <algorithm>
#include <utility>

#include "httpserver/CGIParameterMgr.h"
#include "log/NamedLog.h"
#include "net/HTTPResponse.h"
#include "net/HTTPResponseReceiver.h"
#include "net/IPAddress.h"
#include "platform/FileHelpers.h"
#include "platform/FileOperationsWithRetry.h"
#include "relay/RelayHTTPRequester.h"
#include "reports/CarbonCopyingReader.h"
#include "reports/PostResultsConfiguration.h"
#include "reports/PostResultsProcessor.h"
#include "reports/PostResultsWriter.h"
#include "reports/fastquery/PostFastResultsForwarder.h"
#include "reports/forward/PostResultsForwarder.h"
#include "text/Exceptions.h"

namespace {

void MakeDirectory(const FileLocation& directory) {
  ForceReportDirectoryExistence(directory);
}

void MakeDirectory(const NullOr<FileLocation>& directory) {
  if (!directory.IsNull())
    MakeDirectory(directory.Value());
}

void Answer(HTTPPlugInInterface& request, HTTP::StatusCode status, const char* text) {
  StartReceiveAndEnd(request.response, ClientHTTPResponse(status, EncodingCast<UStringRef<UTF8>>(text)));
}

// Ends the raw copy however ProcessRequest is left: a copy that cannot be ended must not hide the
// request's own outcome.
class RawCopyEnding {
public:
  explicit RawCopyEnding(DataReceiver& rawCopy) : rawCopy_(rawCopy) {}
  RawCopyEnding(const RawCopyEnding&) = delete;
  RawCopyEnding& operator=(const RawCopyEnding&) = delete;
  ~RawCopyEnding() {
    try {
      rawCopy_.ReceiveEnd();
    } catch (...) {
    }
  }

private:
  DataReceiver& rawCopy_;
};

} // namespace

bool IsFastResultsRequest(const HTTPPlugInInterface& request) {
  return request.Request().headers.ValueOrEmpty(U8("content-type")) ==
         EncodingCast<UStringRef<UTF8>>(kFastResultsContentType);
}

void BodySizeLimitingReader::Reset() {
  source_.Reset();
  passed_ = 0;
}

DataReader& BodySizeLimitingReader::operator>>(Buffer& buffer) {
  if (passed_ == limit_) {
    // At the limit only a byte more shows a body that is too long; the bytes before it all went on.
    if (source_.Finished())
      return *this;
    unsigned char extra = 0;
    Buffer probe(Data(&extra, &extra + 1));
    source_ >> probe;
    if (probe.WrittenLength() != 0)
      throw HTTPBodySizeLimitReached();
    return *this;
  }
  const auto length = static_cast<uint32_t>(std::min<uint64_t>(buffer.FreeLength(), limit_ - passed_));
  Buffer part(Data(buffer.Next(), buffer.Next() + length));
  source_ >> part;
  passed_ += part.WrittenLength();
  buffer.Advance(part.WrittenLength());
  return *this;
}

PostResultsPlugIn::PostResultsPlugIn(BufferDirCounter& normal, BufferDirCounter& fast, EventMaster& stopEvent,
                                     const RelayHTTPRequester& requester)
    : HTTPPlugIn(U8("PostResults"), ThreadPerRequest), stopEvent_(stopEvent),
      configuration_(std::make_unique<PostResultsConfiguration>()), normalCounter_(normal),
      fastCounter_(fast) {
  AddPath(U8("cgi-bin/kventerprise/PostResults.exe"));
  PostResultsConfiguration& configuration = *configuration_;
  MakeDirectory(configuration.NormalCollectionDirectory());
  MakeDirectory(configuration.FastCollectionDirectory());
  MakeDirectory(configuration.TemporaryDirectory());
  // Temporary files left by an earlier run.
  ForceDeleteContents(configuration.TemporaryDirectory());
  MakeDirectory(configuration.NormalInputCarbonCopyDirectory());
  MakeDirectory(configuration.FastInputCarbonCopyDirectory());
  MakeDirectory(configuration.NormalRawCarbonCopyDirectory());
  MakeDirectory(configuration.FastRawCarbonCopyDirectory());
  MakeDirectory(configuration.ForwardingDirectory());

  forwarder_ = std::make_unique<PostResultsForwarder>(configuration, configuration, stopEvent_, failureFlag_,
                                                      requester);
  fastForwarder_ = std::make_unique<PostFastResultsForwarder>(configuration, configuration, stopEvent_,
                                                              failureFlag_, requester);
  forwarderThread_ = AutoThread::CreateThread(*forwarder_);
  try {
    fastForwarderThread_ = AutoThread::CreateThread(*fastForwarder_);
  } catch (...) {
    // The report forwarder runs already: it must see the stop before its thread is joined on the way out.
    stopEvent_.SetEvent();
    throw;
  }
}

PostResultsPlugIn::~PostResultsPlugIn() {
  stopEvent_.SetEvent();
  fastForwarderThread_ = AutoThread();
  fastForwarder_.reset();
  forwarderThread_ = AutoThread();
  forwarder_.reset();
}

bool PostResultsPlugIn::IsOverloaded() const {
  return normalCounter_.IsOverloaded(configuration_->ForwardingDirectory(),
                                     configuration_->GetBufferDirectoryMaxCount(),
                                     configuration_->GetBufferDirectoryMaxSize());
}

void PostResultsPlugIn::Run(std::unique_ptr<HTTPPlugInInterface> request) {
  bool failing = false;
  {
    auto flag = failureFlag_.Acquire();
    failing = *flag;
  }
  // The connection's own peer: a forwarded address could be claimed by anyone.
  if (failing && request->GetClientIPAddress().isLoopbackAddress()) {
    Answer(*request, 500, "Local client rejected because of failure to post to parent.");
    return;
  }
  if (request->Request().method != HTTPMethod::POST) {
    Answer(*request, 405, "Only HTTP POSTs are allowed.");
    return;
  }
  const bool fast = IsFastResultsRequest(*request);
  if (!fast && IsOverloaded()) {
    Answer(*request, 503, "Overloaded buffer directory. Try again later.");
    return;
  }
  request->SetPluginTimeout(configuration_->RequestTimeout());

  const NullOr<FileLocation> rawFile = fast ? configuration_->NextFastRawCarbonDirectoryFile()
                                            : configuration_->NextNormalRawCarbonDirectoryFile();
  FileReplacingDataSink rawSink;
  DataReceiver& rawCopy = rawFile.IsNull() ? DataReceiver::Ignore()
                                           : rawSink(rawFile.Value(), configuration_->TemporaryDirectory());
  try {
    ProcessRequest(*request, rawCopy);
  } catch (...) {
    const AutoUString<UTF8> diagnostic = MakeDiagnosticMessage();
    configuration_->InvalidateCarbonCopy();
    AutoUString<UTF8> line = MakeUString(U8("PostResults error: "));
    line += diagnostic.Ref();
    LogLine(U8("critical"), line.Ref());
    request->LogError(U8("PostResults: "), diagnostic.Ref());
    if (!rawFile.IsNull())
      request->LogError(U8("PostResults: "), rawFile.Value().PathText().Ref());
    if (!request->ResponseStarted())
      StartReceiveAndEnd(request->response, ClientHTTPResponse(500, diagnostic.Ref()));
  }
}

void PostResultsPlugIn::ProcessRequest(HTTPPlugInInterface& request, DataReceiver& rawCopy) {
  const auto keys = configuration_->DecryptionRecipients();
  PostResultsProcessor processor(*configuration_, keys);
  rawCopy.Start();
  const RawCopyEnding ending(rawCopy);
  BodySizeLimitingReader limited(request, HTTPBodySizeLimit());
  CarbonCopyingReader copying;
  DataReader& body = copying(limited, rawCopy);
  if (IsFastResultsRequest(request)) {
    PostFastResultsCollectionWriter writer;
    processor.Process(writer, body);
  } else {
    PostResultsCollectionDirectoryWriter writer;
    processor.Process(writer, body);
  }
  StartReceiveAndEnd(request.response, ClientHTTPResponse(200));
}
