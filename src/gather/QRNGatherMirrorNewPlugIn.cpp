/*
 * Answers operator commands that queue site gathers or show their state. Run checks the request's
 * origin and wraps the connection in a writer; RunGatherMirrorNewRequest then picks the handler
 * from the last path component. The three gather words are matched there, other commands go
 * through a table whose handlers see the gather state as const. Short answers are built whole and
 * sent through HttpMsg, while the status report writes its own header and sections piece by piece.
 * Exceptions from the handlers end up in RunGatherMirrorNewRequest.
 */
#include "gather/QRNGatherMirrorNewPlugIn.h"

#include <string>
#include <string_view>

#include "core/Numerals.h"
#include "core/TextView.h"
#include "gather/QRNGatherMirrorPlugIn.h"
#include "gather/VersionOrCRC.h"
#include "httpserver/HTTPClientWriter.h"
#include "net/HTTPResponse.h"
#include "net/HTTPResponseReceiver.h"
#include "net/URLInfo.h"
#include "net/URLPath.h"
#include "text/CaseMapping.h"
#include "text/Exceptions.h"
#include "text/HTMLEscaping.h"
#include "text/PercentEncoding.h"
#include "text/TimeText.h"

namespace {

using TextView::Bytes;
using TextView::Ref;
using TextView::StdView;

using MirrorNewCommand = void (*)(const URL& requestURL, ClientWriter& out, const GatherState& state,
                                  const URLToGatherIDMap& siteIDs);

// These go out as the first number of "x-qrn-gather-mirror-status". They must not be 0, for which
// ExtraHeaders leaves that header out.
constexpr GatherMirrorStatus::GatherStatus kDone = 1;
constexpr GatherMirrorStatus::GatherStatus kInvalidCommand = 6;
constexpr GatherMirrorStatus::GatherStatus kMissingParameter = 7;

const char kGatherAllHead[] =
    "<P><BIG><DIV ALIGN=CENTER>Gather Status Report</DIV></BIG><STYLE TYPE=\"text/css\"> .indented { "
    "padding-left: 20pt; padding-right: 20pt; } </STYLE><P><b>Triggering a gather of the latest version of "
    "all "
    "currently present sites...</b></P><DIV CLASS=\"indented\">";

// Holds the rest of the response header, the blank line that ends it and the start of the page.
// WriteGatherStatusReport has to send the status line and the date before it.
const char kReportHead[] =
    "STATUS: 200\r\nMIME-Version: 1.0\r\nContent-Type: text/html\r\nCache-Control: "
    "no-cache\r\nCache-Control: "
    "private\r\nStrict-Transport-Security: max-age=31536000; includeSubDomains\r\nExpires: 0\r\nPragma: "
    "no-cache\r\n\r\n<HTML><HEAD>\r\n<TITLE>Gather Status Report</TITLE>\r\n</HEAD><BODY>\r\n<P><BIG><DIV "
    "ALIGN=CENTER>Gather Status Report</DIV></BIG>\r\n<STYLE TYPE=\"text/css\">\r\n<!--\r\n.indented\r\n   "
    "{\r\n   padding-left: 20pt;\r\n   padding-right: 20pt;\r\n   }\r\n-->\r\n</STYLE>\r\n";

// Pins the length of both texts, less the closing NUL: an edit that changes a length must change
// the number here too.
static_assert(sizeof kGatherAllHead - 1 == 256);
static_assert(sizeof kReportHead - 1 == 446);

std::string Str(const UStringRef<UTF8>& text) {
  return std::string(StdView(text));
}

// For text that goes into a page; Reply and HttpMsg escape nothing themselves.
std::string Escaped(const std::string& text) {
  return Str(EscapeHTML(Ref(text), 0).Ref());
}

// Serves the report's rows and its "Date" response header alike, so a change of format here
// changes both.
std::string GMTText(Instant when) {
  const auto text = TimeToText(when, TimeZone());
  return std::string(reinterpret_cast<const char*>(text.Start()), text.Length());
}

AutoUString<UTF8> LastComponentDecoded(const URL& requestURL) {
  AutoUString<UTF8> command;
  try {
    // Decoding comes before the command is compared, so "%2Dreport" names the same command as
    // "-report". Exceptions other than the one caught here pass to the caller.
    command = PercentDecodeUTF8(LastComponent(URLInfo(requestURL).Path()).Name());
  } catch (const URLHasNoLastComponent&) {
    // A path without segment names no command: the table's default answers it.
  }
  return command;
}

// The query's value of name, letter case ignored, the last one winning; empty when missing.
std::string Parameter(const URL& requestURL, const char* name) {
  const URLInfo info(requestURL);
  std::string value;
  if (!info.HasQuery())
    return value;
  // There is no break, so "url=a&URL=b" gives "b".
  for (const URLQueryParameter& pair : CGIUtility::GetNameValuePairs(info.Query()))
    if (EqualIgnoringCase<UTF8>(pair.name.Ref(), Ref(name)))
      value = Str(pair.value.Ref());
  return value;
}

// Refusals go out with HTTP status 200 as well; a caller tells them from success by the gather
// status, for example 7 for a missing parameter. The message is placed in the page as it is, so
// handlers must escape request text first.
bool Reply(ClientWriter& out, const std::string& message, GatherMirrorStatus::GatherStatus status) {
  return HttpMsg(out, Ref(message), 200, status, 0);
}

void GatherAll(const URL&, ClientWriter& out, GatherState& state, const URLToGatherIDMap& siteIDs) {
  std::string body = kGatherAllHead;
  // Walks a copy of the map, so the gathers are queued without iterating over the live one.
  for (const auto& [url, id] : siteIDs.GetMapCopy()) {
    body += "<P><pre>Starting gather of site \"" + Escaped(Str(url.Ref())) +
            "\" (site id: " + std::to_string(id) + ")</pre></P>";
    state.QueueLatestGatherOfKnownSite(URL(url.Ref()));
    body += "<P><pre>\tAsked parent for latest version.</pre></P>";
  }
  body += "</DIV></P>";
  // The page is sent only after the last site is queued. If queuing throws midway, no part of it
  // has been written and the 500 answer can still go out whole.
  Reply(out, body, kDone);
}

void GatherLatest(const URL& requestURL, ClientWriter& out, GatherState& state, const URLToGatherIDMap&) {
  const std::string url = Parameter(requestURL, "url");
  if (url.empty()) {
    Reply(out, "Must provide a \"url\" parameter.", kMissingParameter);
    return;
  }
  // A default VersionOrCRC carries no number from the request; GatherVersion passes one built from
  // the "version" parameter instead.
  state.QueueSiteGatherRequest(URL(Ref(url)), VersionOrCRC(), 0, false);
  Reply(out, "Asked parent for latest version of site \"" + Escaped(url) + "\".", kDone);
}

void GatherVersion(const URL& requestURL, ClientWriter& out, GatherState& state, const URLToGatherIDMap&) {
  const std::string url = Parameter(requestURL, "url");
  const std::string version = Parameter(requestURL, "version");
  // Missing, empty or non-numeric text reads as 0 and means an integral version; any other number,
  // such as 1 or 2, selects the CRC.
  const bool useCRC = ReadAsciiDecimalNumeral32WithDefault(Bytes(Parameter(requestURL, "useCRC")), 0) != 0;
  if (url.empty()) {
    Reply(out, "Must provide a \"url\" parameter.", kMissingParameter);
    return;
  }
  if (version.empty()) {
    Reply(out, "Must provide a \"version\" parameter.", kMissingParameter);
    return;
  }
  // NotANumeral or NumeralTooLarge: the request's 500.
  const uint32_t number = ReadAsciiDecimalNumeral(Bytes(version));
  // The same number is taken either way: "version=12&useCRC=1" asks for the content whose CRC is
  // 12, without useCRC for version 12.
  state.QueueSiteGatherRequest(URL(Ref(url)),
                               useCRC ? VersionOrCRC::CRC(number) : VersionOrCRC::Integral(number), 0, false);
  // The version text goes into the page unescaped. This relies on the numeral check above having
  // thrown for anything that is not a number, so that check must stay ahead of the reply.
  Reply(out, "Requested version " + version + " of site \"" + Escaped(url) + "\".", kDone);
}

void Report(const URL&, ClientWriter& out, const GatherState& state, const URLToGatherIDMap& siteIDs) {
  WriteGatherStatusReport(out, state, siteIDs);
}

void VersionText(const URL&, ClientWriter& out, const GatherState&, const URLToGatherIDMap&) {
  Reply(out, "QRNGatherMirrorNew version 10.0.5.50", kDone);
}

void InvalidCommand(const URL&, ClientWriter& out, const GatherState&, const URLToGatherIDMap&) {
  Reply(out, "invalid command", kInvalidCommand);
}

// Keys are in lower case because the lookup lowers the command first. The empty key serves a path
// that names no command, and the null row is the default for unknown words. The gather words
// cannot be added here, since their handlers need a GatherState they can change; looked up in this
// table they get "invalid command".
const TokenTableAssociation<MirrorNewCommand> kCommandRows[] = {
    {"", &Report},
    {"-report", &Report},
    {"-version", &VersionText},
    {"qrngathermirrornew.exe", &Report},
    {nullptr, &InvalidCommand},
};

const TokenTable<MirrorNewCommand>& Commands() {
  // Built on the first call and shared afterwards; the language makes this initialization run once
  // even when request threads arrive together.
  static const TokenTable<MirrorNewCommand> table(kCommandRows);
  return table;
}

// Code 200, status 7 and version 0 give "STATUS: 200" and "x-qrn-gather-mirror-status: 7,0", each
// ended by CR LF so that the result can be joined to other header lines.
std::string ExtraHeaders(CGIUtility::HTTP_STATUS_CODE code, GatherMirrorStatus::GatherStatus status,
                         unsigned int version) {
  std::string headers = "STATUS: " + std::to_string(code) + "\r\n";
  if (status != 0)
    headers +=
        "x-qrn-gather-mirror-status: " + std::to_string(status) + "," + std::to_string(version) + "\r\n";
  return headers;
}

// Runs a report section: every site of the copy whose status the filter takes, in URL order.
template <typename Take, typename Entry>
void Section(ClientWriter& out, const char* title, const std::map<CopiedUString<UTF8>, uint32_t>& sites,
             const GatherState& state, Take take, Entry entry) {
  std::string text = std::string("<P><b>") + title + ":</b>\r\n<DIV CLASS=\"indented\">\r\n";
  for (const auto& [url, id] : sites) {
    // The status is read anew for each section, so a site that changes state while the report is
    // written can show up in two sections or in none.
    const GatherMirrorStatus status = state.GetStatus(URL(url.Ref()));
    if (!take(status.status))
      continue;
    text += "<P><pre>Id: " + std::to_string(id) + "\tDate: " + GMTText(status.time);
    // The URL is handed over escaped; entry has to escape whatever else it adds from the status.
    text += entry(Escaped(Str(url.Ref())), status);
    text += "\r\n</pre><br>";
  }
  text += "</DIV></P>\r\n";
  out.WriteClient(Ref(text));
}

} // namespace

RelayGatherMirrorNewPlugIn::RelayGatherMirrorNewPlugIn(const URLToGatherIDMap& siteIDs, GatherState& state)
    : HTTPPlugIn(U8("cgi-bin/kventerprise/QRNGatherMirrorNew.exe"), ThreadPerRequest), siteIDs_(siteIDs),
      state_(state) {
  AddPath(U8("QRNGatherMirrorNew"));
}

void RelayGatherMirrorNewPlugIn::Run(std::unique_ptr<HTTPPlugInInterface> interface) {
  // Checked before anything else, so a refused request reaches neither the command parsing nor the
  // gather state.
  if (!IsRefererValid(*interface)) {
    StartReceiveAndEnd(interface->response, ErrorHTTPResponse(401));
    return;
  }
  HTTPClientWriter out(*interface);
  PlugInLogFunctor log(*interface, U8("QRNGatherMirrorNew: "));
  RunGatherMirrorNewRequest(out, interface->Request().url, state_, siteIDs_, log);
}

void RunGatherMirrorNewRequest(ClientWriter& out, const URL& requestURL, GatherState& state,
                               const URLToGatherIDMap& siteIDs, GenericFunctor& log) {
  try {
    const AutoUString<UTF8> command = LastComponentDecoded(requestURL);
    // Gather words are matched ahead of the table, ignoring letter case, because they change the
    // state that the table's handlers only read.
    if (EqualIgnoringCase<UTF8>(command.Ref(), U8("-gatherall")))
      GatherAll(requestURL, out, state, siteIDs);
    else if (EqualIgnoringCase<UTF8>(command.Ref(), U8("-gatherlatest")))
      GatherLatest(requestURL, out, state, siteIDs);
    else if (EqualIgnoringCase<UTF8>(command.Ref(), U8("-gatherversion")))
      GatherVersion(requestURL, out, state, siteIDs);
    else
      HandleGatherMirrorNewCommand(requestURL, out, state, siteIDs);
  } catch (const HTTPPlugInAbortException&) {
    // This handler must stand before the catch-all, which would otherwise log the abort and try to
    // write a 500 for it.
    throw;
  } catch (...) {
    // The details go to the log only; the client gets a fixed text.
    log(MakeDiagnosticMessage().Ref());
    CGIUtility::TextResponse(out, U8("Unhandled Exception"), 500, false, false);
  }
}

void HandleGatherMirrorNewCommand(const URL& requestURL, ClientWriter& out, const GatherState& state,
                                  const URLToGatherIDMap& siteIDs) {
  // Lower-casing lets "-REPORT" find the "-report" row, as the lookup itself is exact.
  const AutoUString<UTF8> command = ToLower(LastComponentDecoded(requestURL));
  Commands()[command.Ref()](requestURL, out, state, siteIDs);
}

bool HttpMsg(ClientWriter& out, const UStringRef<UTF8>& message, CGIUtility::HTTP_STATUS_CODE code,
             GatherMirrorStatus::GatherStatus status, unsigned int version) {
  // The message is inserted as HTML without escaping, so it may carry markup, as the page of
  // GatherAll does.
  std::string body = "<HTML><HEAD>\r\n</HEAD><BODY>\r\n<P>\r\n";
  body += StdView(message);
  body += "\r\n</BODY></HTML>\r\n";
  return CGIUtility::HTMLResponseWithHeaders(out, Ref(body), Ref(ExtraHeaders(code, status, version)), code,
                                             false);
}

bool TextMsg(ClientWriter& out, const UStringRef<UTF8>& message, CGIUtility::HTTP_STATUS_CODE code,
             GatherMirrorStatus::GatherStatus status, unsigned int version) {
  // Nothing is wrapped around the message but a closing CR LF.
  std::string body(StdView(message));
  body += "\r\n";
  return CGIUtility::TextResponseWithHeaders(out, Ref(body), Ref(ExtraHeaders(code, status, version)), code,
                                             false, false);
}

void WriteGatherStatusReport(ClientWriter& out, const GatherState& state, const URLToGatherIDMap& siteIDs) {
  // The status line must come first; the header is still open after this write and ends with the
  // blank line inside kReportHead.
  out.WriteClient(Ref("HTTP/1.1 200 OK\r\nDate: " + GMTText(Instant::Now()) + "\r\n"));
  out.WriteClient(Ref(kReportHead));
  // One copy serves the three sections, so they cover the same sites even if the map changes
  // meanwhile.
  const auto sites = siteIDs.GetMapCopy();
  // The sections pick sites by status number: 18 is listed as failed, 3 and 4 as ready, 2 as in
  // process. A site with another status is listed nowhere.
  Section(
      out, "Failed", sites, state, [](uint32_t s) { return s == 18; },
      [](const std::string& url, const GatherMirrorStatus& status) {
        return "\r\nUrl: " + url + "\r\nError Message: " + Escaped(Str(status.message.Ref()));
      });
  Section(
      out, "Ready", sites, state, [](uint32_t s) { return s == 3 || s == 4; },
      [](const std::string& url, const GatherMirrorStatus& status) {
        return "\tVersion: " + std::to_string(status.committedVersion) + "\r\nUrl: " + url;
      });
  Section(
      out, "In Process", sites, state, [](uint32_t s) { return s == 2; },
      [](const std::string& url, const GatherMirrorStatus&) { return "\r\nUrl: " + url; });
  out.WriteClient(U8("</DIV></P>\r\n</BODY></HTML>\r\n"));
  out.Flush();
}
