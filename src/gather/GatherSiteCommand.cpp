#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ManyVersion.h"
#include "core/Numerals.h"
#include "core/TextView.h"
#include "gather/MailboxSiteReply.h"
#include "gather/QRNGatherMirrorPlugInCommands.h"
#include "gather/RootVersionQuery.h"
#include "gather/SiteURL.h"
#include "gather/VersionOrCRC.h"
#include "httpserver/CGIUtility.h"
#include "net/GatherURLInfo.h"
#include "net/URLInfo.h"
#include "platform/FileErrors.h"
#include "platform/FileItem.h"
#include "platform/FileReader.h"
#include "platform/NamedLogLine.h"
#include "sitefiles/ManyVersionSHA1.h"
#include "text/LogEscaping.h"
#include "text/TimeText.h"

namespace {

using TextView::Bytes;
using TextView::Ref;
using TextView::StdView;

std::string Str(const UStringRef<UTF8>& text) {
  return std::string(StdView(text));
}

bool DebugWanted() {
  return IsNamedLogLineWanted(U8("debug"));
}

void Debug(const std::string& line) {
  if (DebugWanted())
    WriteNamedLogLine(U8("debug"), Ref(line));
}

// An unsigned 32-bit decimal, or the numeral reader's error; absent is 0.
uint32_t DecimalOrZero(const std::optional<std::string>& text) {
  return text ? ReadAsciiDecimalNumeral(Bytes(*text)) : 0;
}

uint32_t HeaderDecimal(const UStringRef<UTF8>& text) {
  return text.IsEmpty() ? 0 : ReadAsciiDecimalNumeral(Bytes(StdView(text)));
}

struct SiteRequest {
  std::string url;
  std::optional<std::string> expectedVersion;
  std::optional<std::string> localVersion;
  std::string manyVersionSHA1;
};

SiteRequest ReadSiteRequest(const URLInfo& info) {
  SiteRequest request;
  for (const URLQueryParameter& pair : CGIUtility::GetNameValuePairs(info.Query())) {
    const UStringRef<UTF8> name = pair.name.Ref();
    if (EqualIgnoringCase<UTF8>(name, U8("url")))
      request.url = Str(pair.value.Ref());
    else if (EqualIgnoringCase<UTF8>(name, U8("expectedVersion")))
      request.expectedVersion = Str(pair.value.Ref());
    else if (EqualIgnoringCase<UTF8>(name, U8("localVersion")))
      request.localVersion = Str(pair.value.Ref());
    else if (EqualIgnoringCase<UTF8>(name, U8("manyVersionSHA1")))
      request.manyVersionSHA1 = Str(pair.value.Ref());
  }
  return request;
}

struct Header {
  const char* name;
  std::string value;
};

uint64_t SizeOf(const FileLocation& location) {
  return FileItem(location).Size();
}

std::string SiteURL(const GatherOptionsManager& options, const FileLocation& location, bool trailingSlash) {
  return Str(BuildSiteURL(options.GetWWWRootLocation(), location, trailingSlash).Ref());
}

// Every value of one commit, and its list opened (when the requester is not up to date). FileIOError when a
// file the commit names is not there.
std::vector<Header> PrepareSiteReply(const QRNGatherHeaders& headers, const CommittedSite& committed,
                                     const SiteRequest& request, uint32_t localVersion, bool manyMode,
                                     QRNGatherServices& services, const std::string& dateText,
                                     FileReadingPath& list, uint64_t& listSize) {
  GatherState& state = services.state;
  std::vector<Header> fields = {{"Date", dateText},
                                {"MIME-Version", "1.0"},
                                {"Expires", "0"},
                                {"Pragma", "no-cache"},
                                {"Cache-Control", "private"},
                                {"Cache-Control", "no-cache"},
                                {"Content-type", "text/plain"},
                                {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
                                {"x-kelvar-directory-server-date", dateText},
                                {"x-qrn-gather-mirror-status", "1," + std::to_string(committed.version)}};
  const bool upToDate = [&] {
    if (Str(headers.clientValid.Ref()) != "true")
      return false;
    if (manyMode)
      return EqualIgnoringCase<UTF8>(ManyVersionToSHA1(committed.manyVersion).Ref(),
                                     Ref(request.manyVersionSHA1));
    return localVersion == committed.version;
  }();

  if (manyMode) {
    fields.push_back({"x-qrn-http-local-addr",
                      SiteURL(services.options, services.options.GetGatherCacheLocation(), true)});
    const FileLocation full = state.GetFullSiteLocation(committed);
    fields.push_back({"x-qrngather-fullsite-url", SiteURL(services.options, full, false)});
    fields.push_back({"x-qrngather-fullsite-size", std::to_string(SizeOf(full))});
    const FileLocation single = state.GetSingleFullSiteLocation(committed);
    fields.push_back({"x-qrngather-single-fullsite-url", SiteURL(services.options, single, false)});
    fields.push_back({"x-qrngather-single-fullsite-size", std::to_string(SizeOf(single))});
    const FileLocation diff = state.GetDiffSiteLocation(committed, Ref(request.manyVersionSHA1));
    FileItem diffItem;
    if (diffItem.Get(diff) == 0 && diffItem.Exists() && diffItem.IsFile()) {
      fields.push_back({"x-qrngather-diffsite-url", SiteURL(services.options, diff, false)});
      fields.push_back({"x-qrngather-diffsite-size", std::to_string(diffItem.Size())});
    }
    const FileLocation mdirlist = state.GetCurrentManyVersionFileListLocation(committed, true);
    (void)SizeOf(mdirlist);
    fields.push_back({"x-qrngather-mdirlist-url", SiteURL(services.options, mdirlist, false)});
    const FileLocation alldiffs = state.GetCurrentManyVersionAllDiffsLocation(committed);
    (void)SizeOf(alldiffs);
    fields.push_back({"x-qrngather-alldiffs-url", SiteURL(services.options, alldiffs, false)});
  } else {
    fields.push_back({"x-qrn-http-local-addr", SiteURL(services.options, committed.location, true)});
  }

  listSize = 0;
  list.Close();
  if (!upToDate) {
    const bool signedKind = Str(headers.directory.Ref()) == "signed";
    const FileLocation listLocation =
        manyMode ? state.GetCurrentManyVersionFileListLocation(committed, signedKind)
                 : state.GetCurrentSingleVersionFileListLocation(committed, signedKind);
    list.OpenExisting(listLocation, false);
    // The length of what was opened: the name may be gone by now.
    listSize = list.Length();
  }
  fields.push_back({"content-length", std::to_string(listSize)});
  return fields;
}

bool SameCommit(const CommittedSite& a, const CommittedSite& b) {
  return a.version == b.version && a.manyVersionCRC == b.manyVersionCRC && a.location == b.location;
}

// Every value first, the file list opened, then the whole reply. begun tells the caller's
// file-error handling whether any byte was written.
void WriteSiteReply(ClientWriter& out, const QRNGatherHeaders& headers, const URL& site,
                    const SiteRequest& request, uint32_t localVersion, bool manyMode,
                    QRNGatherServices& services, bool& begun) {
  GatherState& state = services.state;
  const auto date = TimeToText(Instant::Now(), TimeZone());
  const std::string dateText(reinterpret_cast<const char*>(date.Start()), date.Length());

  // The list is opened before anything is written: a commit that removes it afterwards cannot cut the
  // reply short, the open file stays readable. A commit between the copy and the opening may remove the
  // copied commit's files: the reply is then built again from the commit that replaced it. A file missing
  // from the commit still current is a real loss.
  FileReadingPath list;
  uint64_t listSize = 0;
  std::vector<Header> fields;
  CommittedSite committed = state.GetCommittedSite(site);
  for (;;) {
    try {
      fields = PrepareSiteReply(headers, committed, request, localVersion, manyMode, services, dateText, list,
                                listSize);
      break;
    } catch (const FileIOError&) {
      CommittedSite now = state.GetCommittedSite(site);
      if (SameCommit(now, committed))
        throw;
      committed = std::move(now);
    }
  }
  std::array<unsigned char, 65536> chunk{};
  FileReadingLoop loop(Data(chunk.data(), chunk.size()));
  if (list.IsOpen())
    loop.Start(list, 0, listSize);

  std::string head = "HTTP/1.1 200\r\n";
  for (const Header& field : fields)
    head += std::string(field.name) + ": " + field.value + "\r\n";
  head += "\r\n";
  begun = true;
  if (!out.WriteClient(Ref(head)))
    return;
  for (; loop.Unfinished(); ++loop)
    if (!out.WriteClient(UStringRef<UTF8>(loop.Chunk().Start(), loop.Chunk().End())))
      return;
  out.Flush();
}

} // namespace

void GatherSiteCommand(ClientWriter& out, const QRNGatherHeaders& headers, const URL& requestURL,
                       const UStringRef<UTF8>& method, bool agentRequest, QRNGatherServices& services,
                       const IPAddressUnified& client) {
  const URLInfo info(requestURL);
  if (!info.HasQuery())
    throw QRNGatherError(QRNGatherStatus::kMissingParameters, U8("Missing required parameter(s)."));
  if (!EqualIgnoringCase<UTF8>(method, U8("get")))
    throw QRNGatherError(QRNGatherStatus::kIncorrectMethod, U8("Incorrect submit method."));

  const UStringRef<UTF8> childVersion = headers.childSiteVersion.Ref();
  const uint32_t requesterVersion =
      HeaderDecimal(childVersion.IsEmpty() ? headers.clientSiteVersion.Ref() : childVersion);
  const ManyVersionOfSize<128u> requesterManyVersion =
      TextToManyVersion(Bytes(StdView(headers.clientSiteManyVersion.Ref())));
  const SiteRequest request = ReadSiteRequest(info);
  const uint32_t expectedParameter = DecimalOrZero(request.expectedVersion);
  const uint32_t localVersion = request.localVersion ? DecimalOrZero(request.localVersion)
                                                     : HeaderDecimal(headers.clientSiteVersion.Ref());

  Debug("QRNGather: urlValue=" + EscapeForLog(request.url) +
        ", manyVersionSHA1=" + EscapeForLog(request.manyVersionSHA1));
  if (request.url.empty())
    throw QRNGatherError(QRNGatherStatus::kUnknownCommand, U8("No url parameter in URL query!"));

  const URL site(Ref(request.url));
  const GatherURLInfo siteInfo(site);
  if (siteInfo.IsMailboxSite()) {
    if (services.mailbox == nullptr || services.registrations == nullptr)
      throw QRNGatherError(QRNGatherStatus::kUnknownCommand, U8("Unknown command."));
    WriteMailboxSiteReply(out, siteInfo.MailboxSiteNumber(), Ref(request.manyVersionSHA1), *services.mailbox,
                          services.options, headers,
                          MailboxSiteRequester{*services.registrations, client, services.certifiedComputer});
    return;
  }

  GatherState& state = services.state;
  if (!state.HasSite(site)) {
    state.QueueClientNamedSiteGather(site, client);
    WriteGatherStatusReply(out, agentRequest, QRNGatherStatus::kFirstGather,
                           U8("Site not yet available: initiating first gather of site."));
    return;
  }

  const bool manyMode = !request.manyVersionSHA1.empty() &&
                        !(ConstManyVersionRef(state.GetCurrentManyVersionOfSite(site)) == ManyVersionZero());
  const uint32_t expected = manyMode ? state.GetExpectedManyVersionCRCOfSite(site, false)
                                     : state.GetExpectedVersionOfSite(site, false);
  const uint32_t current =
      manyMode ? state.GetCurrentManyVersionCRCOfSite(site) : state.GetCurrentVersionOfSite(site);
  const auto versionOf = [manyMode](uint32_t number) {
    return manyMode ? VersionOrCRC::CRC(number) : VersionOrCRC::Integral(number);
  };

  if (expectedParameter != 0 && expectedParameter != expected &&
      services.options.GetResolveVersionConflicts() != 0) {
    const uint32_t root = GetCurrentVersionFromRoot(site, manyMode, state, services.requester);
    if (root != expected) {
      state.QueueSiteGatherRequest(site, versionOf(root), 0, false);
      WriteGatherStatusReply(out, agentRequest, QRNGatherStatus::kRootVersionDiffers,
                             U8("Site not yet available: expected site version on relay did not match root "
                                "version.  Gathering new version."));
      return;
    }
  }

  if (current != expected || state.GetShouldGoUpstream(site))
    state.QueueSiteGatherRequest(site, versionOf(expected), 0, requesterVersion, requesterManyVersion, false);
  state.MarkRequestedGather(site);

  bool begun = false;
  try {
    WriteSiteReply(out, headers, site, request, localVersion, manyMode, services, begun);
  } catch (const FileIOError&) {
    const uint32_t expectedNow = state.GetExpectedVersionOfSite(site, false);
    const std::string stateText = std::to_string(state.GetStatus(site).status);
    if (services.options.GetRefreshGatherOnFileError()) {
      Debug("Corrupt/missing site. " + EscapeForLog(request.url) + " Expected Version " +
            std::to_string(expectedNow) + ", state=" + stateText);
      const std::string message = "Folder for site ID: " + std::to_string(state.GetGatherSiteID(site)) +
                                  " URL: " + request.url + " is corrupted or missing.";
      state.CorruptedSiteGather(state.GetGatherSiteID(site), expectedNow, Ref(message), true);
      // Once the reply has begun its status line is out: the short body tells the requester.
      if (!begun)
        CGIUtility::TextResponse(out, Ref(message), 500, false, false);
      return;
    }
    Debug("The following site is missing: " + EscapeForLog(request.url) + " Expected Version " +
          std::to_string(expectedNow) + ", state=" + stateText +
          " Turn on the automatic gather refresh to fix this issue.");
    if (begun)
      return;
    throw;
  }
}
