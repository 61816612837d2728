/*
 * Answers the version requests of the gather-mirror endpoint and writes its status page.
 * QRNGatherCommandOf turns a request path into a command word; QRNGatherOut looks that word up in
 * the command table and runs the function it finds. Both version queries read their parameters
 * through ReadSiteQuery and send one name and number through AnswerPair. A failed check throws
 * QRNGatherError, which unwinds to QRNGatherOut and becomes a status reply there. What the
 * commands know of a site comes from the gather state in the services or from the parent relay.
 */
#include "gather/QRNGatherMirrorPlugInCommands.h"

#include <string>
#include <string_view>

#include "core/Numerals.h"
#include "core/TextView.h"
#include "gather/NameValueHttpHandler.h"
#include "gather/RootVersionQuery.h"
#include "httpserver/CGIUtility.h"
#include "net/URLInfo.h"
#include "net/URLPath.h"
#include "platform/NamedLogLine.h"
#include "registration/ClientRegisterPlugIn.h"
#include "relay/ParentRelayConfiguration.h"
#include "text/LogEscaping.h"
#include "text/PercentEncoding.h"
#include "text/TimeText.h"

namespace {

using TextView::Bytes;
using TextView::Ref;
using TextView::StdView;

const char kVersionText[] = "QRNGather version 10.0.5.50";

std::string Str(const UStringRef<UTF8>& text) {
  return std::string(StdView(text));
}

// The caller has already built the line by the time this asks whether the log is wanted, so the
// test saves the writing, not the formatting.
void Debug(const std::string& line) {
  if (IsNamedLogLineWanted(U8("debug")))
    WriteNamedLogLine(U8("debug"), Ref(line));
}

// The two site queries read the same parameters after the same two checks.
struct SiteQuery {
  std::string url;
  // Chooses between the two numbers a site can be asked for: false the expected version, true the
  // CRC over the many-version.
  bool useCRC = false;
};

// Throws before anything is written, so QRNGatherOut can still send a whole status reply. The
// query is checked before the method: a POST without a query is told 7 (missing parameters), a
// POST with one 9 (incorrect method).
SiteQuery ReadSiteQuery(const URL& requestURL, const UStringRef<UTF8>& method) {
  const URLInfo info(requestURL);
  if (!info.HasQuery())
    throw QRNGatherError(QRNGatherStatus::kMissingParameters, U8("Missing required parameter(s)."));
  if (!EqualIgnoringCase<UTF8>(method, U8("get")))
    throw QRNGatherError(QRNGatherStatus::kIncorrectMethod, U8("Incorrect submit method."));
  SiteQuery query;
  std::string useCRC;
  // Names match in any letter case, unknown ones are skipped, and a repeated name overwrites the
  // earlier value, so the last one counts. A query without "url" is not refused here; the url then
  // stays empty.
  for (const URLQueryParameter& pair : CGIUtility::GetNameValuePairs(info.Query())) {
    if (EqualIgnoringCase<UTF8>(pair.name.Ref(), U8("url")))
      query.url = Str(pair.value.Ref());
    else if (EqualIgnoringCase<UTF8>(pair.name.Ref(), U8("useCRC")))
      useCRC = Str(pair.value.Ref());
  }
  // Any nonzero number turns the CRC on: "useCRC=1" and "useCRC=2" both do, "useCRC=0" does not,
  // and 0 is the default.
  query.useCRC = ReadAsciiDecimalNumeral32WithDefault(Bytes(useCRC), 0) != 0;
  return query;
}

std::string ClientText(const IPAddressUnified& client) {
  const auto text = IPAddressToText(client);
  return std::string(reinterpret_cast<const char*>(text.Start()), text.Length());
}

bool AnswerPair(ClientWriter& out, const char* name, uint32_t value) {
  NameValueHttpHandler::Pairs pairs;
  // The number's text is a temporary that is gone after this statement, so the pair has to own its
  // text rather than view it.
  pairs.emplace_back(CopiedUString<UTF8>(Ref(name)), CopiedUString<UTF8>(Ref(std::to_string(value))));
  return NameValueHttpHandler::HttpResponse(out, pairs);
}

// A parent setting that names this relay: asking it would tie up a request thread waiting on itself.
bool ParentNamesThisRelay(uint32_t serverPort) {
  // Port 0 is the default of QRNGatherServices; with it no comparison is made and the parent is
  // treated as another relay.
  if (serverPort == 0)
    return false;
  // Read anew for each question, so the answer follows the configuration at that moment. An empty
  // host is tested before a URL is made from it.
  const ParentRelayConfiguration parent;
  const UStringRef<UTF8> host = parent.GetParentRelayHost();
  return !host.IsEmpty() && ClientRegisterPlugIn::NamesThisRelay(URL(host), serverPort);
}

// Rows must stay in byte order for the lookup: the empty name first, then "-q", "-r", "-s", "-v".
// The null name is the default row and stands last.
const TokenTableAssociation<QRNGatherCommand> kCommandRows[] = {
    {"", &GatherSiteCommand},
    {"-qrngather", &GatherSiteCommand},
    {"-rootversion", &GatherRootVersionCommand},
    {"-siteversion", &GatherSiteVersionCommand},
    {"-version", &GatherVersionCommand},
    {nullptr, &GatherUnknownCommand},
};

} // namespace

// Each GetHeader result is a temporary that lives only until its member is initialised, so the
// members must own their text. The user agent is the one header read without an underscore alias.
QRNGatherHeaders::QRNGatherHeaders(const HTTPHeaders& headers)
    : clientSiteVersion(
          GetHeader(headers, U8("x-kelvar-client-site-version"), U8("x_kelvar_client_site_version")).Ref()),
      clientSiteManyVersion(
          GetHeader(headers, U8("x-kelvar-client-site-many-version"), U8("x_kelvar_client_site_many_version"))
              .Ref()),
      childSiteVersion(
          GetHeader(headers, U8("x-kelvar-child-site-version"), U8("x_kelvar_child_site_version")).Ref()),
      clientValid(GetHeader(headers, U8("x-kelvar-client-valid"), U8("x_kelvar_client_valid")).Ref()),
      directory(GetHeader(headers, U8("x-kelvar-directory"), U8("x_kelvar_directory")).Ref()),
      userAgent(headers.ValueOrEmpty(U8("User-Agent"))),
      lastServerDate(
          GetHeader(headers, U8("x-kelvar-last-server-date"), U8("x_kelvar_last_server_date")).Ref()) {}

AutoUString<UTF8> QRNGatherHeaders::GetHeader(const HTTPHeaders& headers, const UStringRef<UTF8>& name,
                                              const UStringRef<UTF8>& alias) {
  AutoUString<UTF8> value;
  const UStringRef<UTF8> first = headers.ValueOrEmpty(name);
  // With an empty "x-kelvar-directory" and "x_kelvar_directory" set to "a" the result is "a"; once
  // the dashed header has text, the alias is ignored.
  value += first.IsEmpty() ? headers.ValueOrEmpty(alias) : first;
  return value;
}

const TokenTable<QRNGatherCommand>& QRNGatherCommands() {
  // Built on the first call and then shared; C++ makes the initialisation of a function's static
  // variable happen once even when several request threads arrive together.
  static const TokenTable<QRNGatherCommand> table(kCommandRows);
  return table;
}

// The page is built before the header block because Content-Length needs its final size in bytes.
// Anything added to the body must therefore come before the length is taken.
bool WriteGatherStatusReply(ClientWriter& out, bool agentRequest, GatherMirrorStatus::GatherStatus status,
                            const UStringRef<UTF8>& message) {
  std::string body =
      status == QRNGatherStatus::kVersion
          ? "<HTML><HEAD>\r\n<TITLE> Configuration </TITLE>\r\n</HEAD><BODY>\r\n<H1>Version</H1>\r\n<P>\r\n"
          : "<HTML><HEAD>\r\n<TITLE> Configuration problem</TITLE>\r\n</HEAD><BODY>\r\n<H1>Error providing "
            "site directory.</H1>\r\nThe requested Vek site cannot be serviced by this server.<P>\r\n";
  body += StdView(message);
  // The status follows the message directly: for an unknown command the page ends its text with
  // "Unknown command.(6)".
  body += "(" + std::to_string(status) + ")\r\n</BODY></HTML>\r\n";

  const auto date = TimeToText(Instant::Now(), TimeZone());
  std::string text =
      agentRequest && status != QRNGatherStatus::kVersion ? "HTTP/1.1 404\r\n" : "HTTP/1.1 200\r\n";
  text += "Date: ";
  text.append(reinterpret_cast<const char*>(date.Start()), date.Length());
  text += "\r\nMIME-Version: 1.0\r\nExpires: 0\r\nPragma: no-cache\r\nCache-Control: private\r\n"
          "Cache-Control: no-cache\r\nContent-Type: text/html\r\n"
          "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nx-qrn-gather-mirror-status: " + std::to_string(status) +
          "\r\n\r\n";
  text += body;
  const bool written = out.WriteClient(Ref(text));
  // Flushed whether or not the write succeeded; the result tells only about the write.
  out.Flush();
  return written;
}

void QRNGatherOut(ClientWriter& out, const UStringRef<UTF8>& command, const QRNGatherHeaders& headers,
                  const URL& requestURL, const UStringRef<UTF8>& method, GenericFunctor& log,
                  QRNGatherServices& services, const IPAddressUnified& client) {
  // The search minds letter case: "Kelvar Agent" counts as an agent, "kelvar agent" as a browser.
  const bool agentRequest = StdView(headers.userAgent.Ref()).find("Kelvar") != std::string_view::npos;
  try {
    QRNGatherCommands()[command](out, headers, requestURL, method, agentRequest, services, client);
  } catch (const QRNGatherError& e) {
    // The reply is a complete answer with its own status line, so a command must throw before it
    // writes any output. The client is answered first and the log line follows.
    WriteGatherStatusReply(out, agentRequest, e.Status(), e.uwhat());
    log(e.uwhat());
  }
}

// A version word is returned as it was typed, while the table compares exactly: "-Version" is
// recognised here but then reaches the default row, "Unknown command.". Any other last component,
// such as "abc", becomes "-qrngather".
AutoUString<UTF8> QRNGatherCommandOf(const URL& requestURL) {
  AutoUString<UTF8> command;
  try {
    // If finding or decoding the component throws, command stays empty, matches none of the words
    // below and ends as a site request.
    command = PercentDecodeUTF8(LastComponent(URLInfo(requestURL).Path()).Name());
  } catch (...) {
    // No last component: the bare path, a site request.
  }
  for (const char* word : {"-version", "-rootversion", "-siteversion"})
    if (EqualIgnoringCase<UTF8>(command.Ref(), Ref(word)))
      return command;
  AutoUString<UTF8> site;
  site += U8("-qrngather");
  return site;
}

void GatherVersionCommand(ClientWriter& out, const QRNGatherHeaders&, const URL&, const UStringRef<UTF8>&,
                          bool agentRequest, QRNGatherServices&, const IPAddressUnified&) {
  WriteGatherStatusReply(out, agentRequest, QRNGatherStatus::kVersion, Ref(kVersionText));
}

void GatherSiteVersionCommand(ClientWriter& out, const QRNGatherHeaders&, const URL& requestURL,
                              const UStringRef<UTF8>& method, bool, QRNGatherServices& services,
                              const IPAddressUnified& client) {
  const SiteQuery query = ReadSiteQuery(requestURL, method);
  const URL site(Ref(query.url));
  // The url is the client's text, so it is escaped before it enters a log line.
  Debug("Fetching the version of site " + EscapeForLog(query.url) + " for client " + ClientText(client));
  const uint32_t version = query.useCRC ? services.state.GetExpectedManyVersionCRCOfSite(site, false)
                                        : services.state.GetExpectedVersionOfSite(site, false);
  Debug("SiteVersion=" + std::to_string(version));
  AnswerPair(out, "x-qrn-siteversion", version);
}

// Serves a child relay's question about the root's version. Normally it is passed on to the
// parent, which makes the question climb the tree one relay at a time.
void GatherRootVersionCommand(ClientWriter& out, const QRNGatherHeaders&, const URL& requestURL,
                              const UStringRef<UTF8>& method, bool, QRNGatherServices& services,
                              const IPAddressUnified& client) {
  const SiteQuery query = ReadSiteQuery(requestURL, method);
  const URL site(Ref(query.url));
  Debug("Fetching the version of site " + EscapeForLog(query.url) + " from the root server for client " +
        ClientText(client));
  uint32_t version = 0;
  // When the parent setting points back here, the gather state answers instead, with true as its
  // second argument where the site version command passes false.
  if (ParentNamesThisRelay(services.serverPort))
    version = query.useCRC ? services.state.GetExpectedManyVersionCRCOfSite(site, true)
                           : services.state.GetExpectedVersionOfSite(site, true);
  else
    version = GetCurrentVersionFromRoot(site, query.useCRC, services.state, services.requester);
  // GetCurrentVersionFromRoot reads this same header name from a parent's answer, so a changed
  // name would break the exchange between relays.
  AnswerPair(out, "x-qrn-rootserver-siteversion", version);
}

// Sends status 6 directly instead of throwing, so QRNGatherOut does not log it.
void GatherUnknownCommand(ClientWriter& out, const QRNGatherHeaders&, const URL&, const UStringRef<UTF8>&,
                          bool agentRequest, QRNGatherServices&, const IPAddressUnified&) {
  WriteGatherStatusReply(out, agentRequest, QRNGatherStatus::kUnknownCommand, U8("Unknown command."));
}
