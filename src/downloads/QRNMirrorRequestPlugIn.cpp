/*
 * Answers one mirror-request call: the last segment of the request path picks a command from a
 * table, and the command writes a report, a retry result or a short message page. Control runs
 * from Run through RunMirrorRequest, which wraps the client in a counting writer, to the command
 * function. Report commands gather their records first and stream afterwards, because once the
 * head has gone out a failure can no longer be turned into an error answer. HTML and XML text both
 * pass through a block sender that joins short pieces, and its last block must be sent explicitly.
 * Refusals travel as MirrorDownloadError and become pages carrying a status code.
 */
#include "downloads/QRNMirrorRequestPlugIn.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "config/ConfigurationString.h"
#include "core/Compression.h"
#include "core/Numerals.h"
#include "core/TextView.h"
#include "downloads/DownloadPings.h"
#include "downloads/DownloadState.h"
#include "formats/XMLWriter.h"
#include "gather/QRNGatherMirrorPlugIn.h"
#include "httpserver/CGIUtility.h"
#include "httpserver/HTTPClientWriter.h"
#include "httpserver/HTTPPlugInInterface.h"
#include "net/HTTPMethod.h"
#include "net/URLInfo.h"
#include "text/CaseMapping.h"
#include "text/HTMLEscaping.h"
#include "text/Lexer.h"
#include "text/PercentEncoding.h"
#include "text/TimeText.h"

namespace {

using TextView::Ref;
using TextView::StdView;

// Only borrows what RunMirrorRequest was given, so a command must not keep it after returning.
struct MirrorRequest {
  const char* method;
  const URL& url;
  const HTTPHeaders& headers;
};

using MirrorCommand = void (*)(ClientWriter& out, const MirrorRequest& request,
                               const MirrorRequestSources& sources);

// A threshold, not a limit: a block is sent once it has reached this size, so it can be larger by
// most of the last piece.
constexpr std::size_t kFlushAt = 16 * 1024;
constexpr const char* kUnreadable = "The download state could not be read.";

// Leaves BODY open for the sections, which use the "indented" class defined here;
// WriteDownloadReportHTML closes it.
const char kPageHead[] = "<HTML><HEAD>\r\n"
                         "<TITLE>Download Status Report</TITLE>\r\n"
                         "</HEAD><BODY>\r\n"
                         "<P><BIG><DIV ALIGN=CENTER>Download Status Report</DIV></BIG>\r\n"
                         "<STYLE TYPE=\"text/css\">\r\n"
                         "<!--\r\n"
                         ".indented\r\n"
                         "   {\r\n"
                         "   padding-left: 20pt;\r\n"
                         "   padding-right: 20pt;\r\n"
                         "   }\r\n"
                         "-->\r\n"
                         "</STYLE>\r\n";

// Counts what reached the client, so that a failure can still be answered while nothing has.
class CountingWriter : public ClientWriter {
public:
  explicit CountingWriter(ClientWriter& target) : target_(target) {}
  bool WriteClient(const UStringRef<UTF8>& text) override {
    // Added before the write is tried, so a write that fails or throws also counts as started, and
    // no second head follows one that may be partly sent.
    written_ += text.SizeInUnits();
    return target_.WriteClient(text);
  }
  void CheckForAbort() override { target_.CheckForAbort(); }
  void Flush() override { target_.Flush(); }
  bool Started() const noexcept { return written_ != 0; }

private:
  ClientWriter& target_;
  uint64_t written_ = 0;
};

// Text runs gathered into one block before they go to the client: the writers produce many short pieces.
class BlockSender {
public:
  // The extra 4096 bytes take the piece that crosses the threshold: a block of 16383 bytes still
  // accepts 4097 more without reallocating.
  explicit BlockSender(DataReceiver& out) : out_(out) { block_.reserve(kFlushAt + 4096); }
  void Put(std::string_view text) {
    block_.append(text);
    if (block_.size() >= kFlushAt)
      Send();
  }
  // No destructor calls this, so whoever fills the block must send the remainder at the end. The
  // early return keeps an empty block from reaching the receiver.
  void Send() {
    if (block_.empty())
      return;
    out_.Receive(TextView::Bytes(block_));
    block_.clear();
  }

private:
  DataReceiver& out_;
  std::string block_;
};

// The writer's UTF-8 text as bytes.
class TextBytes : public UTextReceiver<UTF8> {
public:
  explicit TextBytes(DataReceiver& out) : out_(out), block_(out) {}
  void Start(const UTF8&) override { out_.Start(); }
  void Receive(ConstArrayOf<UnitOf<UTF8>> units) override {
    block_.Put(std::string_view(reinterpret_cast<const char*>(units.begin()), units.end() - units.begin()));
  }
  // The gathered rest has to go first: a compressing receiver finishes its stream at the end call
  // and could not take bytes after it.
  void ReceiveEnd() override {
    block_.Send();
    out_.ReceiveEnd();
  }

private:
  DataReceiver& out_;
  BlockSender block_;
};

// Turns the writer's false into an exception, so that a report stops at the first lost write
// instead of formatting the rest for nobody.
void Write(ClientWriter& out, std::string_view text) {
  if (!out.WriteClient(Ref(text)))
    throw WriteClientError();
}

// Once this has run the counting writer reports a start, so everything that may fail with a proper
// error answer belongs before it.
void StreamHead(ClientWriter& out, const char* type, bool deflated) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: ";
  head += type;
  head += "\r\n";
  if (deflated)
    head += "Content-Encoding: deflate\r\n";
  head += "Connection: close\r\n\r\n";
  Write(out, head);
}

void PlainResponse(ClientWriter& out, unsigned status, const char* reason, const std::string& body) {
  Write(out, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                 "\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string Escaped(const UStringRef<UTF8>& text) {
  std::string out;
  AppendEscapedHTML(out, StdView(text), 0);
  return out;
}

// Uses the offset in force at the given instant rather than today's, so a summer time read in
// winter keeps its summer offset. If the conversion fails, the zone from TimeZone::Local() stands.
std::string LocalTimeText(Instant when) {
  const time_t seconds = static_cast<time_t>(when.Microseconds() / 1000000);
  struct tm reading {};
  TimeZone zone = TimeZone::Local();
  if (::localtime_r(&seconds, &reading) != nullptr)
    zone = TimeZone(static_cast<int32_t>(reading.tm_gmtoff));
  const auto text = TimeToText(when, zone);
  return {reinterpret_cast<const char*>(text.Start()), text.Length()};
}

void WriteActionStatusHTML(BlockSender& page, const std::string& prefix,
                           const DownloadMirrorActionStatus& status) {
  const std::string id = std::to_string(status.action.Value());
  page.Put("<P>Action: ");
  page.Put(id);
  // An empty prefix means that no base path for the link is known, so a failed action is then
  // listed without one.
  if (status.state == DownloadMirrorActionStatus::Failed && !prefix.empty()) {
    page.Put(" <A HREF=\"");
    // The link must start at the server's root; a relative one would be resolved against the
    // page's own path. MirrorRetryPrefix already begins a non-empty result with a slash, but other
    // callers may pass one without.
    if (prefix.front() != '/')
      page.Put("/");
    // The prefix was percent-decoded from the request path and can therefore hold markup
    // characters.
    page.Put(Escaped(Ref(prefix)));
    page.Put("/-retry?id=");
    page.Put(id);
    page.Put("\">Retry Mirror Request</A>");
  }
  if (status.state == DownloadMirrorActionStatus::InProgress) {
    page.Put(status.isActive ? " downloading" : " waiting for retry");
    // The epoch stands for "no date" here and is left out rather than shown as a day in 1970.
    if (status.date != Instant::Jan_1_1970_GMT()) {
      page.Put(" ");
      page.Put(LocalTimeText(status.date));
    }
  }
  unsigned long long number = 0;
  for (const DownloadMirrorDownload& download : status.downloads) {
    page.Put("<br>url ");
    page.Put(std::to_string(++number));
    // Progress needs both numbers; with either one absent the row shows just its ordinal and the
    // URL.
    if (download.totalBytes && download.bytesDownloaded) {
      page.Put(" ");
      page.Put(std::to_string(*download.bytesDownloaded));
      page.Put(" bytes of ");
      page.Put(std::to_string(*download.totalBytes));
    }
    page.Put(": ");
    if (download.target.Url())
      page.Put(Escaped(download.target.Url()->UTextWithFragment()));
  }
  if (status.state == DownloadMirrorActionStatus::Failed && !status.error.IsEmpty()) {
    page.Put("<br>Error Status: ");
    page.Put(Escaped(status.error.Ref()));
  }
}

// The state object lives only for this call, and the records are complete before any caller writes
// a head. A failure while reading can thus still be answered with a 500.
std::vector<DownloadMirrorActionStatus> Gather(const MirrorRequestSources& sources) {
  const DownloadState state(sources.settings);
  std::vector<DownloadMirrorActionStatus> report;
  CreateDownloadReport(report, sources.settings, sources.cache, state);
  return report;
}

void SendDownloadReportHTML(ClientWriter& out, const MirrorRequest& request,
                            const MirrorRequestSources& sources) {
  std::vector<DownloadMirrorActionStatus> report = Gather(sources);
  WriteDownloadReportHTML(out, std::move(report), MirrorRetryPrefix(request.url).Ref());
}

void SendTextReport(ClientWriter& out, const MirrorRequest&, const MirrorRequestSources& sources) {
  WriteDownloadReportXML(out, Gather(sources), false);
}

void SendCompressedTextReport(ClientWriter& out, const MirrorRequest&, const MirrorRequestSources& sources) {
  WriteDownloadReportXML(out, Gather(sources), true);
}

void RetryMirrorRequest(ClientWriter& out, const MirrorRequest& request,
                        const MirrorRequestSources& sources) {
  // A GET that changes state: only from a page of this server, or from a tool that sends no Referer.
  if (!IsRefererValid(request.headers)) {
    // Returns normally instead of throwing, so this refusal gets a real HTTP error status and,
    // unlike a MirrorDownloadError, no log entry.
    PlainResponse(out, 401, "Unauthorized", "Unauthorized");
    return;
  }
  if (std::strcmp(request.method, "GET") != 0)
    throw MirrorDownloadError(MirrorRequestStatus::kWrongMethod, U8("Incorrect submit method."));
  // Throws on a missing or bad id, before the manager is asked for anything.
  const ActionID action(GetActionID(request.url));
  // Both outcomes carry kDone, so a tool must read the message to learn whether a retry was
  // started.
  if (ProcessDownloadMirrorRetry(action, sources.settings, sources.manager))
    SendConfigurationMessage(out, U8("Request retry started."), MirrorRequestStatus::kDone);
  else
    SendConfigurationMessage(out, U8("That download has not failed."), MirrorRequestStatus::kDone);
}

void SendMirrorRequestVersion(ClientWriter& out, const MirrorRequest&, const MirrorRequestSources&) {
  SendConfigurationMessage(out, U8("QRNMirrorRequest version 10.0.5.50"), MirrorRequestStatus::kDone);
}

void SendInvalidCommand(ClientWriter& out, const MirrorRequest&, const MirrorRequestSources&) {
  SendConfigurationMessage(out, U8("invalid command"), MirrorRequestStatus::kInvalidCommand);
}

// Words must be written in lower case, because MirrorCommandWord lowers the request's text before
// the look-up. The empty word serves a path that ends in a slash or is missing; the null row
// supplies the answer for a word no other row has.
const TokenTableAssociation<MirrorCommand> kCommandRows[] = {
    {"", &SendDownloadReportHTML},
    {"-compressedtextreport", &SendCompressedTextReport},
    {"-report", &SendDownloadReportHTML},
    {"-retry", &RetryMirrorRequest},
    {"-textreport", &SendTextReport},
    {"-version", &SendMirrorRequestVersion},
    {"qrnmirrorrequest", &SendDownloadReportHTML},
    {"qrnmirrorrequest.exe", &SendDownloadReportHTML},
    {nullptr, &SendInvalidCommand},
};

// Built on the first request; the language makes that initialisation happen once even when several
// threads arrive together.
const TokenTable<MirrorCommand>& Commands() {
  static const TokenTable<MirrorCommand> table(kCommandRows);
  return table;
}

// A URL without a path gives an empty text, which becomes the empty command word and so selects
// the HTML report.
std::string_view PathText(const URL& requestURL) {
  const URLInfo info(requestURL);
  return info.HasPath() ? StdView(info.Path().Text()) : std::string_view();
}

} // namespace

QRNMirrorRequestPlugIn::QRNMirrorRequestPlugIn(const DownloadSettingsProvider& settings,
                                               const DownloadCache& cache, DownloadIntake& manager)
    : HTTPPlugIn(U8("QRNMirrorRequest"), ThreadPerRequest), sources_{settings, cache, manager} {
  AddPath(U8("cgi-bin/kventerprise/QRNMirrorRequest.exe"));
  SetThreadLimit(ConfigurationNumber(ConfigurationTypeClient, U8("HTTPServer"), U8("ThreadLimit"),
                                     U8("QRNMirrorRequest"), 1));
}

// Only an abort leaves this method from the request's run, so that the server sees it; other
// failures end here.
void QRNMirrorRequestPlugIn::Run(std::unique_ptr<HTTPPlugInInterface> interface) {
  HTTPClientWriter out(*interface);
  PlugInLogFunctor log(*interface, U8("QRNMirrorRequest: "));
  const HTTPRequestParameters& request = interface->Request();
  try {
    RunMirrorRequest(out, HTTPMethodText(request.method), request.url, request.headers, sources_, log);
  } catch (const HTTPPlugInAbortException&) {
    throw;
  } catch (...) {
    // Written to log by RunMirrorRequest; the answer ends here.
  }
}

void RunMirrorRequest(ClientWriter& client, const char* method, const URL& requestURL,
                      const HTTPHeaders& headers, const MirrorRequestSources& sources, GenericFunctor& log) {
  CountingWriter out(client);
  const MirrorRequest request{method, requestURL, headers};
  try {
    // The function found is called within the same expression, so whatever it throws lands in the
    // handlers below.
    Commands()[MirrorCommandWord(requestURL).Ref()](out, request, sources);
  } catch (const MirrorDownloadError& refused) {
    const AutoUString<UTF8> text = MakeDiagnosticMessage();
    if (!out.Started())
      SendConfigurationMessage(out, text.Ref(), refused.code);
    log(text.Ref());
  } catch (const HTTPPlugInAbortException&) {
    // Must stand before the catch-all, which would log the abort as an error and try to answer it.
    throw;
  } catch (...) {
    std::string text = "Error:\n";
    text.append(StdView(MakeDiagnosticMessage().Ref()));
    // Logged before the answer is tried, so a client that has gone away does not cost the
    // diagnostic.
    log(Ref(text));
    // After the first byte a second status line would land inside the body already begun, so the
    // failure is passed up instead.
    if (!out.Started())
      PlainResponse(out, 500, "Internal Server Error", std::string("Error:\n") + kUnreadable);
    else
      throw;
  }
}

// For "/cgi-bin/kventerprise/QRNMirrorRequest.exe/-Retry" the result is "-retry". The path is cut
// before decoding, so an encoded slash ("%2F") stays part of the word and does not start a new
// segment.
AutoUString<UTF8> MirrorCommandWord(const URL& requestURL) {
  const std::string_view path = PathText(requestURL);
  const std::size_t slash = path.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return ToLower(PercentDecodeUTF8(Ref(segment)));
}

uint32_t GetActionID(const URL& requestURL) {
  const URLInfo info(requestURL);
  if (!info.HasQuery())
    throw MirrorDownloadError(MirrorRequestStatus::kBadParameter, U8("Missing required parameter(s)."));
  CopiedUString<UTF8> id;
  // No break, so the last match wins even when it is empty: "id=5&id=" is refused as a missing id,
  // while "id=5&ID=7" gives 7.
  for (const URLQueryParameter& pair : CGIUtility::GetNameValuePairs(info.Query()))
    if (EqualIgnoringCase<UTF8>(pair.name.Ref(), U8("id")))
      id = pair.value;
  if (id.IsEmpty())
    throw MirrorDownloadError(MirrorRequestStatus::kBadParameter, U8("Missing action id."));
  // Zero doubles as the default for text that is no valid numeral, so "abc" and "0" are refused
  // alike.
  const uint32_t value = ReadAsciiDecimalNumeral32WithDefault(TextView::Bytes(id.Ref()), 0);
  if (value == 0)
    throw MirrorDownloadError(MirrorRequestStatus::kBadParameter, U8("Invalid action id."));
  return value;
}

// Finds the base for retry links. "/cgi-bin/kventerprise/QRNMirrorRequest.exe/-report" drops
// "-report" and keeps the rest; the same path without "/-report" gives the same result, because
// the endpoint's own name is kept. For "/-report" nothing remains.
CopiedUString<UTF8> MirrorRetryPrefix(const URL& requestURL) {
  std::string_view path = PathText(requestURL);
  if (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  std::string prefix;
  std::size_t slash = 0;
  // Each segment before the last is decoded by itself, after the split, so a decoded slash cannot
  // shift where the path is divided.
  while ((slash = path.find('/')) != std::string_view::npos) {
    prefix += '/';
    prefix.append(StdView(PercentDecodeUTF8(Ref(path.substr(0, slash))).Ref()));
    path.remove_prefix(slash + 1);
  }
  const AutoUString<UTF8> last = PercentDecodeUTF8(Ref(path));
  // Compared without regard to case but appended as the client spelled it.
  if (EqualIgnoringCase<UTF8>(last.Ref(), U8("qrnmirrorrequest.exe"))) {
    prefix += '/';
    prefix.append(StdView(last.Ref()));
  }
  return CopiedUString<UTF8>(Ref(prefix));
}

void SendConfigurationMessage(ClientWriter& out, const UStringRef<UTF8>& message, uint32_t code) {
  std::string body = "<HTML><HEAD>\r\n<TITLE>Configuration message</TITLE>\r\n</HEAD><BODY>\r\n<P>\r\n";
  // Only fixed texts reach the page today; escaped all the same, so that no later caller can inject.
  body += Escaped(message);
  body += "\r\n</BODY></HTML>\r\n";
  // The body is finished first because Content-Length must count the bytes after escaping.
  // Refusals also use status 200, so the code header is what tells them from success.
  Write(out, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nx-qrn-download-mirror-status: " +
                 std::to_string(code) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                 body);
}

void WriteDownloadReportHTML(ClientWriter& out, std::vector<DownloadMirrorActionStatus> report,
                             const UStringRef<UTF8>& retryPrefix) {
  // The report is taken by value so that it can be reordered here. The sections below filter this
  // one sorted list, so each keeps its order.
  std::sort(report.begin(), report.end(), DownloadMirrorStatusLess());
  const std::string prefix(StdView(retryPrefix));
  StreamHead(out, "text/html", false);
  BlockSender page(out);
  page.Put(kPageHead);
  // Walks the whole report once per section; a section without matching records still gets its
  // title and an empty block.
  const auto section = [&](const char* title, auto take) {
    page.Put("<P><b>");
    page.Put(title);
    page.Put(":</b><DIV CLASS=\"indented\">\r\n");
    for (const DownloadMirrorActionStatus& status : report)
      if (take(status))
        WriteActionStatusHTML(page, prefix, status);
    page.Put("</DIV></P>\r\n");
  };
  using S = DownloadMirrorActionStatus;
  section("Failed", [](const S& s) { return s.state == S::Failed; });
  section("Ready", [](const S& s) { return s.state == S::Ready; });
  page.Put("<P><b>In process:</b><DIV CLASS=\"indented\">\r\n");
  // Two passes put the downloads now running ahead of those waiting for a retry, each group still
  // in sorted order.
  for (const bool active : {true, false})
    for (const S& status : report)
      if (status.state == S::InProgress && status.isActive == active)
        WriteActionStatusHTML(page, prefix, status);
  page.Put("</DIV></P>\r\n");
  section("Pending", [](const S& s) { return s.state == S::Pending; });
  page.Put("</BODY></HTML>");
  // Hands over the last partial block, which Flush on the client writer knows nothing about;
  // without it the page would lose its tail.
  page.Send();
  out.Flush();
}

void WriteDownloadReportDocument(DataReceiver& out, const std::vector<DownloadMirrorActionStatus>& report) {
  // The writer's text is gathered into blocks here before it reaches the receiver, so a compressor
  // too is fed large pieces rather than single tags.
  TextBytes text(out);
  XMLWriter writer(text, XMLWriter::XMLFormatStyle{XMLWriter::Indented});
  writer.BeginDocument(XMLWriter::DeclareUTF8);
  writer.BeginElement("DownloadReport");
  for (const DownloadMirrorActionStatus& status : report) {
    writer.BeginElement("ActionDownload");
    XMLSave(writer, status);
    writer.EndElement();
  }
  writer.EndDocument(XMLWriter::NoFinalLineBreak);
}

void WriteDownloadReportXML(ClientWriter& out, const std::vector<DownloadMirrorActionStatus>& report,
                            bool compressed) {
  // Goes straight to the client, ahead of the compressor: the head must stay plain even when the
  // body is deflated.
  StreamHead(out, "text/xml", compressed);
  if (compressed) {
    // HTTP's "deflate" coding means the zlib format, which is why a zlib maker matches the header
    // sent above. It must live until the document is written, as the receiver made from it is in
    // use until then.
    ZlibCompressingDataMaker deflate;
    WriteDownloadReportDocument(deflate(out), report);
  } else {
    WriteDownloadReportDocument(out, report);
  }
  out.Flush();
}
