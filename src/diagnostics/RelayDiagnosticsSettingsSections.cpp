#include "diagnostics/RelayDiagnosticsSettingsSections.h"

#include "config/RegistryImplementation.h"
#include "core/Numerals.h"
#include "core/TextView.h"
#include "gather/GatherOptionsManager.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "net/URL.h"
#include "relay/ClientRegisterConfiguration.h"
#include "reports/PostFileOptionsManager.h"
#include "reports/PostResultsConfiguration.h"
#include "reports/UploadManager.h"
#include "text/FloatText.h"
#include "text/HTMLEscaping.h"

namespace {

using TextView::Ref;
using TextView::StdView;

template <class Text>
std::string Ascii(const Text& text) {
  const ConstData bytes = text.AsConstData();
  return std::string(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
}

const std::string_view kClientCaption = "QRN Client Settings:";

// A number setting of the row: "unavailable" when it holds no number.
std::string NumberSetting(std::string_view application, std::string_view section, std::string_view name,
                          uint32_t defaultValue) {
  const std::optional<uint32_t> value = DiagnosticsNumberSetting(application, section, name, defaultValue);
  return value ? DiagnosticsNumber(*value) : std::string(kDiagnosticsUnavailable);
}

std::string TextSetting(std::string_view application, std::string_view section, std::string_view name) {
  CopiedUString<UTF8> text;
  RegistryImplementation::ReadString(ConfigurationTypeClient, Ref(application), Ref(section), Ref(name),
                                     text);
  return DiagnosticsText(StdView(text.Ref()));
}

// A URL setting as the logs show it: a password in it never reaches the page.
std::string URLSetting(const UStringRef<UTF8>& text) {
  return DiagnosticsText(StdView(URLForLog(URL(text)).Ref()));
}

// The row of a component the page may lack.
template <class Component, class Writer>
DiagnosticsRow Of(const Component* component, std::string_view label, Writer writer) {
  return DiagnosticsRowOf(label, [component, &writer] {
    if (component == nullptr)
      return std::string(kDiagnosticsUnavailable);
    return writer(*component);
  });
}

} // namespace

std::string DiagnosticsNumber(uint64_t value) {
  return Ascii(MakeAsciiDecimalNumeral64(value, 1));
}

std::string DiagnosticsFlag(bool value) {
  return value ? "1" : "0";
}

std::string DiagnosticsText(std::string_view text) {
  std::string out;
  AppendDiagnosticsText(out, text);
  return out;
}

void AppendDiagnosticsText(std::string& out, std::string_view text) {
  AppendEscapedHTML(out, text, 0);
}

// Signed: a negative interval stays negative rather than wrapping.
std::string DiagnosticsSeconds(TimeInterval interval) {
  return std::to_string(interval.Microseconds() / 1000000);
}

std::string DiagnosticsMinutes(TimeInterval interval) {
  return std::to_string(interval.Microseconds() / 60000000);
}

std::string DiagnosticsMilliseconds(TimeInterval interval) {
  return std::to_string(interval.Microseconds() / 1000);
}

DiagnosticsRow DiagnosticsRowOf(std::string_view label, const std::function<std::string()>& value) {
  DiagnosticsRow row{std::string(label), {}};
  try {
    row.value = value();
  } catch (...) {
    row.value = kDiagnosticsUnavailable;
  }
  return row;
}

std::optional<uint32_t> DiagnosticsNumberSetting(std::string_view application, std::string_view section,
                                                 std::string_view name, uint32_t defaultValue) {
  CopiedUString<UTF8> text;
  if (!RegistryImplementation::ReadString(ConfigurationTypeClient, Ref(application), Ref(section), Ref(name),
                                          text) ||
      text.IsEmpty())
    return defaultValue;
  uint32_t value = 0;
  if (TryReadAsciiDecimalNumeral(TextView::Bytes(text.Ref()), value) != ReadNumeralResult::Read)
    return std::nullopt;
  return value;
}

std::string DiagnosticsSettingsSection(std::string_view id, std::string_view title,
                                       const std::vector<DiagnosticsRowList>& lists) {
  const std::string escapedId = DiagnosticsText(id);
  std::string out;
  out.reserve(256);
  out += "<div class=\"settingsection\" id=\"";
  out += escapedId;
  out += "\"><div class=\"settingsectioncontrol\"><div class=\"togglecontrol\" onclick=\"toggle_visibility('";
  out += escapedId;
  out += "')\">+ ";
  out += DiagnosticsText(title);
  out += "</div></div><div class=\"settingsectionbody\" style=\"display: none\">";
  for (const DiagnosticsRowList& list : lists) {
    out += "<ul>";
    AppendDiagnosticsText(out, list.caption);
    for (const DiagnosticsRow& row : list.rows) {
      out += "<li>";
      AppendDiagnosticsText(out, row.label);
      out += ": ";
      out += row.value;
      out += "</li>";
    }
    out += "</ul>";
  }
  out += "</div></div>";
  return out;
}

std::string RelayControlSettingsSection() {
  const auto row = [](std::string_view label, const std::function<std::string()>& value) {
    return DiagnosticsRowOf(label, value);
  };
  return DiagnosticsSettingsSection(
      "RelayControlSettingsSection", "Relay Control Settings",
      {{"",
        {row("_QRNClient_Relay_NameOverride",
             [] { return TextSetting("QRNClient", "Relay", "NameOverride"); }),
         row("_QRNRelay_Register_Affiliation_AdvertisementList",
             [] { return TextSetting("QRNRelay", "Register", "Affiliation_AdvertisementList"); }),
         row("_QRNRelay_Comm_Authenticating",
             [] { return NumberSetting("QRNRelay", "Comm", "Authenticating", 0); }),
         row("_QRNRelay_Selection_AutoSelectableRelay",
             [] { return NumberSetting("QRNRelay", "Selection", "AutoSelectableRelay", 1); }),
         row("_QRNRelay_Selection_RelayPriority",
             [] { return NumberSetting("QRNRelay", "Selection", "RelayPriority", 0); }),
         row("_QRNRelay_Selection_RelayWeight",
             [] { return NumberSetting("QRNRelay", "Selection", "RelayWeight", 100); })}}});
}

std::string HTTPServerSettingsSection(const HTTPServerConfiguration* c) {
  using C = HTTPServerConfiguration;
  const auto number = [c](std::string_view label, uint32_t C::*field) {
    return Of(c, label, [field](const C& s) { return DiagnosticsNumber(s.*field); });
  };
  const auto flag = [c](std::string_view label, bool C::*field) {
    return Of(c, label, [field](const C& s) { return DiagnosticsFlag(s.*field); });
  };
  const auto seconds = [c](std::string_view label, TimeInterval C::*field) {
    return Of(c, label, [field](const C& s) { return DiagnosticsSeconds(s.*field); });
  };
  return DiagnosticsSettingsSection(
      "HTTPServerSettingsSection", "HTTPServer Settings",
      {{"",
        {flag("_QRNRelay_HTTPServer_DynamicThrottleEnabled", &C::DynamicThrottleEnabled),
         number("_QRNRelay_HTTPServer_DynamicThrottleMaxKBPS", &C::DynamicThrottleMaxKBPS),
         number("_QRNRelay_HTTPServer_DynamicThrottleMinKBPS", &C::DynamicThrottleMinKBPS),
         Of(c, "_QRNRelay_HTTPServer_DynamicThrottlePercentage",
            [](const C& s) { return Ascii(MakeAsciiFloatingPoint(s.DynamicThrottlePercentage * 100.0, 1)); }),
         Of(c, "_QRNRelay_HTTPServer_HostName",
            [](const C& s) { return DiagnosticsText(StdView(s.HostName.Ref())); }),
         number("_QRNRelay_HTTPServer_HttpLogExpirationDays", &C::HttpLogExpirationDays),
         number("_QRNRelay_HTTPServer_LogFileSizeLimit", &C::LogFileSizeLimit),
         number("_QRNRelay_HTTPServer_MaxConnections", &C::MaxConnections),
         number("_QRNRelay_HTTPServer_MaxRequestLineLength", &C::MaxRequestLineLength),
         number("_QRNRelay_HTTPServer_PortNumber", &C::PortNumber),
         seconds("_QRNRelay_HTTPServer_ReadTimeOut", &C::ReadTimeOut),
         number("_QRNRelay_HTTPServer_ThrottleKBPS", &C::ThrottleKBPS),
         flag("_QRNRelay_HTTPServer_UseKeepAlive", &C::UseKeepAlive),
         flag("_QRNRelay_HTTPServer_UseSSLFlag", &C::UseSSLFlag),
         flag("_QRNRelay_HTTPServer_RequireTLS12", &C::RequireTLS12),
         seconds("_QRNRelay_HTTPServer_WriteTimeOut", &C::WriteTimeOut),
         DiagnosticsRowOf("_QRNRelay_HTTPServer_WriteMiniDumps",
                          [] { return NumberSetting("QRNRelay", "HTTPServer", "WriteMiniDumps", 0); })}}});
}

std::string GatherSettingsSection(const GatherOptionsManager* o) {
  using G = GatherOptionsManager;
  const auto number = [o](std::string_view label, uint32_t (G::*getter)() const) {
    return Of(o, label, [getter](const G& g) { return DiagnosticsNumber((g.*getter)()); });
  };
  const auto flag = [o](std::string_view label, bool (G::*getter)() const) {
    return Of(o, label, [getter](const G& g) { return DiagnosticsFlag((g.*getter)()); });
  };
  const auto minutes = [o](std::string_view label, TimeInterval (G::*getter)() const) {
    return Of(o, label, [getter](const G& g) { return DiagnosticsMinutes((g.*getter)()); });
  };
  const auto milliseconds = [o](std::string_view label, TimeInterval (G::*getter)() const) {
    return Of(o, label, [getter](const G& g) { return DiagnosticsMilliseconds((g.*getter)()); });
  };
  return DiagnosticsSettingsSection(
      "GatherSettingsSection", "Gather Settings",
      {{"Razedaredu Riraro\\GatherService Settings:",
        {number("ConnectivityTestResult", &G::GetConnectivityTestResult),
         Of(o, "DownloadMirror URL",
            [](const G& g) { return URLSetting(g.GetDownloadMirrorUrl().Text()); })}},
       {std::string(kClientCaption),
        {minutes("_QRNGather_ConnectivityTest_SuccessInterval", &G::GetConnectivityTestSuccessInterval),
         minutes("_QRNGather_ConnectivityTest_FailureInterval", &G::GetConnectivityTestFailureInterval),
         Of(o, "_QRNGather_Comm_ParentRelayURL",
            [](const G& g) { return URLSetting(g.GetRelayUrl().Text()); }),
         flag("_QRNGather_Comm_UseUrlMoniker", &G::UseURLMon),
         flag("_QRNGather_Comm_UseDownloadService", &G::UseDownloadService),
         Of(o, "_QRNGather_Download_CacheLimitMB",
            [](const G& g) { return DiagnosticsNumber(g.CacheLimitBytes() / 1048576); }),
         flag("_QRNGather_Download_CheckParentFlag", &G::DownloadFromParent),
         flag("_QRNGather_Download_CheckInternetFlag", &G::DownloadFromInternet),
         number("_QRNGather_Download_DiffCacheLimitMB", &G::GetDiffCacheLimitMB),
         flag("_QRNGather_Download_DynamicThrottleEnabled", &G::GetDynamicThrottleEnabled),
         number("_QRNGather_Download_DynamicThrottleMaxBytesPerSecond",
                &G::GetDynamicThrottleMaxBytesPerSecond),
         number("_QRNGather_Download_DynamicThrottleMinBytesPerSecond",
                &G::GetDynamicThrottleMinBytesPerSecond),
         number("_QRNGather_Download_DynamicThrottlePercentage", &G::GetDynamicThrottlePercentage),
         flag("_QRNGather_Download_HasHashIndex", &G::GetHasHashIndex),
         flag("_QRNGather_Download_HasUrlIndex", &G::GetHasUrlIndex),
         Of(o, "_QRNGather_Download_InactivityTimeout",
            [](const G& g) { return DiagnosticsSeconds(g.InactivityTimeout()); }),
         number("_QRNGather_Download_LimitBytesPerSecond", &G::GetDownloadLimitBytesPerSecond),
         number("_QRNGather_Download_MaxDownloadJobs", &G::MaxDownloadJobs),
         number("_QRNGather_Download_NumVersionsToServe", &G::GetNumVersionsToServe),
         number("_QRNGather_Download_RetryLimit", &G::RetryLimit),
         minutes("_QRNGather_Download_RetryMinutes", &G::RetryInterval),
         Of(o, "_QRNGather_Download_ThrottleGroup",
            [](const G& g) { return DiagnosticsText(StdView(g.GetThrottleGroup().Ref())); }),
         number("_QRNGather_Indexer_WaitTime", &G::GetIndexerWaitTime),
         milliseconds("_QRNGather_Mirror_ActiveLoopDelayMilliseconds", &G::GetGatherMainActiveLoopDelay),
         milliseconds("_QRNGather_Mirror_InactiveLoopDelayMilliseconds", &G::GetGatherMainInactiveLoopDelay),
         minutes("_QRNGather_Mirror_PreGatherThresholdMinutes", &G::GetPreGatherThreshold),
         minutes("_QRNGather_Mirror_SiteVersionPollingPeriod", &G::GetSiteVersionPollingPeriod),
         flag("_QRNGather_Log_GatherFailedAsError", &G::GetLogGatherFailedAsError),
         number("_QRNRelay_GatherMirror_ResolveVersionConflicts", &G::GetResolveVersionConflicts),
         minutes("_QRNRelay_GatherMirror_UpstreamCheckPeriodMinutes", &G::GetUpstreamCheckPeriod)}}});
}

std::string PostResultsSettingsSection(const PostResultsConfiguration& p) {
  using P = PostResultsConfiguration;
  const auto row = [&p](std::string_view label, const std::function<std::string(const P&)>& writer) {
    return DiagnosticsRowOf(label, [&p, &writer] { return writer(p); });
  };
  return DiagnosticsSettingsSection(
      "PostResultsSettingsSection", "Post Results Settings",
      {{"Razedaredu Riraro\\PostResults Settings:",
        {row("BufferDirectoryMaxCount",
             [](const P& c) { return DiagnosticsNumber(c.GetBufferDirectoryMaxCount()); }),
         row("BufferDirectoryMaxSize",
             [](const P& c) { return DiagnosticsNumber(c.GetBufferDirectoryMaxSize()); }),
         row("TimeoutSeconds", [](const P& c) { return DiagnosticsSeconds(c.RequestTimeout()); })}},
       {std::string(kClientCaption),
        {row("_QRNRelay_PostResults_ResultTimeLimit",
             [](const P& c) { return DiagnosticsSeconds(c.ForwardingInterval()); }),
         row("_QRNRelay_PostResults_ResultSizeLimit",
             [](const P& c) { return DiagnosticsNumber(c.ForwardingSizeLimit()); }),
         row("_QRNRelay_PostResults_QueryResultSizeLimit",
             [](const P& c) { return DiagnosticsNumber(c.FastQuestionForwardingSizeLimit()); }),
         row("_QRNRelay_PostResults_PostTimeoutSeconds",
             [](const P& c) { return DiagnosticsSeconds(c.ForwardingTimeout()); }),
         row("_QRNRelay_PostResults_ParentRelayURL",
             [](const P& c) { return URLSetting(c.ForwardingURL().Ref()); })}}});
}

std::string ClientRegisterSettingsSection() {
  const ClientRegisterConfiguration c;
  const auto integer = [](std::string_view name, uint32_t defaultValue) {
    return DiagnosticsRowOf("_Razedaredu Riraro_ClientRegister_" + std::string(name), [name, defaultValue] {
      return NumberSetting("Razedaredu Riraro", "ClientRegister", name, defaultValue);
    });
  };
  const auto row = [](std::string_view name, const std::function<std::string()>& value) {
    return DiagnosticsRowOf("_Razedaredu Riraro_ClientRegister_" + std::string(name), value);
  };
  return DiagnosticsSettingsSection(
      "ClientRegisterSettingsSection", "Client Register Settings",
      {{"",
        {integer("BatchCount", 100),
         row("BatchDelay", [&c] { return DiagnosticsMilliseconds(c.UDPBatchDelay()); }),
         row("ClientRegistrationExpirationPeriod", [&c] { return DiagnosticsMinutes(c.ExpirationPeriod()); }),
         row("DisableChildUDPMessages", [&c] { return DiagnosticsFlag(c.UDPDisabled()); }),
         integer("MaxChildCount", 0), integer("MaxChildRelayCount", 0), integer("MinHopEstimateLimit", 0),
         integer("MaxHopEstimateLimit", 0), integer("MaxRelayPathLength", 32),
         row("ParentRelayURL", [&c] { return URLSetting(c.ParentRelayURL().UTextWithFragment()); }),
         integer("PingRepetitionCount", 1),
         row("PingRequestPort", [&c] { return DiagnosticsNumber(c.RelayNotifyPort()); }),
         integer("UDPMessagePort", 52311)}}});
}

std::string UploadManagerSettingsSection(const PostFileOptionsManager* o) {
  using P = PostFileOptionsManager;
  const auto number = [o](std::string_view label, uint64_t (P::*getter)() const) {
    return Of(o, label, [getter](const P& p) { return DiagnosticsNumber((p.*getter)()); });
  };
  const auto manager = [](std::string_view label, const std::function<std::string(UploadManager&)>& writer) {
    return DiagnosticsRowOf(label, [&writer] {
      if (!UploadManager::IsUploadManagerInstalled())
        return std::string("not applicable on root server");
      return writer(UploadManager::GetUploadManager());
    });
  };
  return DiagnosticsSettingsSection(
      "UploadManagerSettingsSection", "Upload Manager Settings",
      {{"",
        {number("_QRNRelay_PostFile_ChunkSize", &P::GetChunkSize),
         number("_QRNRelay_PostFile_ComputerFolderCount", &P::GetComputerFolderCount),
         Of(o, "_QRNRelay_PostFile_ThrottleKBPS",
            [](const P& p) { return DiagnosticsNumber(p.GetThrottleBPS() / 1024); }),
         Of(o, "_QRNRelay_PostFile_TimeoutSeconds",
            [](const P& p) { return DiagnosticsSeconds(p.GetTimeOutInterval()); }),
         number("_QRNRelay_UploadManager_BufferDirectoryMaxCount", &P::GetBufferDirectoryMaxCount),
         number("_QRNRelay_UploadManager_BufferDirectoryMaxSize", &P::GetBufferDirectoryMaxSize),
         number("_QRNRelay_UploadManager_CompressedFileMaxSize", &P::GetCompressedFileMaxSize),
         manager("_QRNRelay_UploadManager_ChunkSize",
                 [](UploadManager& m) { return DiagnosticsNumber(m.GetChunkSize()); }),
         manager("_QRNRelay_UploadManager_ThrottleKBPS",
                 [](UploadManager& m) { return DiagnosticsNumber(m.GetThrottleKBPS()); })}}});
}

std::string QuerySettingsSection() {
  // All four read before the text is put together.
  const auto query = [](std::string_view name, uint32_t defaultValue) {
    return DiagnosticsRowOf("_QRNRelay_Query_" + std::string(name), [name, defaultValue] {
      return NumberSetting("QRNRelay", "Query", name, defaultValue);
    });
  };
  std::vector<DiagnosticsRow> rows{query("MinTime", 60), query("MemoryLimit", 100),
                                   query("ResultsMemoryLimit", 100), query("RemovalTask", 10)};
  return DiagnosticsSettingsSection("QuerySettingsSection", "Query Settings", {{"", std::move(rows)}});
}
