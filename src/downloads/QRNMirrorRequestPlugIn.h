#pragma once

// The mirror-request endpoint ("QRNMirrorRequest", "cgi-bin/kventerprise/QRNMirrorRequest.exe"): a person
// or a tool reads the state of every download the relay knows (an HTML page, an XML document, the same
// deflated), restarts the failed downloads of one action, or asks the version. The last segment of the
// request path, parameters included, decoded and lower-cased, names the command. Every answer is written
// whole through a ClientWriter, so the same code runs behind a connection, a test's writer or a fuzz target.
//
// The records of a report are gathered before its first byte; the report is then streamed with no
// Content-Length and ends when the connection closes. One request runs at a time unless the setting
// "_HTTPServer_ThreadLimit_QRNMirrorRequest" allows more: a report walks the whole download state.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/UString.h"
#include "downloads/DownloadMirrorStatus.h"
#include "downloads/DownloadSettingsProvider.h"
#include "downloads/DownloadWorkers.h"
#include "gather/QRNGatherMirrorPlugInCommands.h"
#include "httpserver/ClientWriter.h"
#include "httpserver/HTTPPlugIn.h"
#include "net/HTTPHeaders.h"
#include "net/URL.h"
#include "text/Exceptions.h"

class DownloadCache;

// A request the endpoint refuses; its message is a fixed text for the client.
class MirrorDownloadError : public ExceptionPL {
public:
  MirrorDownloadError(uint32_t code, const UStringRef<UTF8>& message) : ExceptionPL(message), code(code) {}
  uint32_t code;
};

// The codes of "x-qrn-download-mirror-status".
namespace MirrorRequestStatus {
constexpr uint32_t kDone = 1;
constexpr uint32_t kInvalidCommand = 9;
constexpr uint32_t kWrongMethod = 11;
constexpr uint32_t kBadParameter = 14;
} // namespace MirrorRequestStatus

struct MirrorRequestSources {
  const DownloadSettingsProvider& settings;
  const DownloadCache& cache;
  DownloadIntake& manager;
};

class QRNMirrorRequestPlugIn : public HTTPPlugIn {
public:
  // None of the references is owned; all must outlive the plug-in.
  QRNMirrorRequestPlugIn(const DownloadSettingsProvider& settings, const DownloadCache& cache,
                         DownloadIntake& manager);

  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override;

private:
  MirrorRequestSources sources_;
};

// The whole answer of one request. A refused request gets its status page; any other failure before the
// first byte 500 with a fixed text (the diagnostic goes to log), after it only the end of the answer.
void RunMirrorRequest(ClientWriter& out, const char* method, const URL& requestURL,
                      const HTTPHeaders& headers, const MirrorRequestSources& sources, GenericFunctor& log);

// The last path segment with its parameters, percent-decoded and lower-cased.
AutoUString<UTF8> MirrorCommandWord(const URL& requestURL);
// The query's last "id" (letter case ignored) as a number from 1 to 4294967295; MirrorDownloadError 14.
uint32_t GetActionID(const URL& requestURL);
// The decoded path without its last segment, which is kept when it names the ".exe" endpoint; empty for a
// path of one other segment (its page has no retry links).
CopiedUString<UTF8> MirrorRetryPrefix(const URL& requestURL);

// A small page with the message as given and "x-qrn-download-mirror-status: {code}", HTTP 200.
void SendConfigurationMessage(ClientWriter& out, const UStringRef<UTF8>& message, uint32_t code);

// The page sorts by action; the documents keep the order given. Write failures throw WriteClientError.
void WriteDownloadReportHTML(ClientWriter& out, std::vector<DownloadMirrorActionStatus> report,
                             const UStringRef<UTF8>& retryPrefix);
void WriteDownloadReportXML(ClientWriter& out, const std::vector<DownloadMirrorActionStatus>& report,
                            bool compressed);
// The XML document alone, its bytes to the receiver (ended).
void WriteDownloadReportDocument(DataReceiver& out, const std::vector<DownloadMirrorActionStatus>& report);
