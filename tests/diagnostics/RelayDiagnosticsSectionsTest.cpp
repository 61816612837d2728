// The settings and action sections of the diagnostics page, built from a fixture configuration file read by
// the real settings store and from real components: every row of the seven settings sections checked in
// one table, the value writers, the action forms, and the whole page through python3's html.parser.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/ConfigurationRegistry.h"
#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "crypto/CryptoTestSetUp.h"
#include "diagnostics/RelayDiagnosticsActionSections.h"
#include "diagnostics/RelayDiagnosticsPage.h"
#include "diagnostics/RelayDiagnosticsSettingsSections.h"
#include "gather/GatherOptionsManager.h"
#include "gather/URLToGatherIDMap.h"
#include "httpserver/BufferDirCounter.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "reports/PostFileOptionsManager.h"
#include "reports/fastquery/FastQuestionCollection.h"
#include "reports/fastquery/RawFastQuestionResultCollection.h"
#include "support/PeerProcess.h"
#include "support/ServerTestSupport.h"
#include "support/TextTestSupport.h"
#include "text/FloatText.h"

namespace {

using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::Str;

template <class Text>
std::string Ascii(const Text& text) {
  const ConstData bytes = text.AsConstData();
  return std::string(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
}

std::string Client(const std::string& key, const std::string& value) {
  return "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_" + key + "]\nvalue = " + value + "\n";
}

// The settings of the page, each unlike its default so that a row reading the wrong one shows; the URLs
// carry passwords the page must not show.
std::string Fixture(const std::string& storage) {
  return "[Software\\Kelvar\\Razedaredu Riraro\\GlobalOptions]\nStoragePath = " + storage + "\n" +
         "[Software\\Kelvar\\Razedaredu Riraro\\PostResults]\nBufferDirectoryMaxCount = 44\n"
         "BufferDirectoryMaxSize = 5555\nTimeoutSeconds = 75\n"
         "[Software\\Kelvar\\Razedaredu Riraro\\GatherService]\n"
         "DownloadMirror URL = http://u:pw4@m:52311/kvmirror/downloads/\n" +
         Client("QRNClient_Relay_NameOverride", "a<b&c") +
         Client("QRNRelay_Register_Affiliation_AdvertisementList", "east, west") +
         Client("QRNRelay_Comm_Authenticating", "abc") + Client("QRNRelay_Selection_RelayPriority", "7") +
         Client("QRNRelay_Selection_RelayWeight", "250") + Client("QRNRelay_HTTPServer_WriteMiniDumps", "1") +
         Client("QRNRelay_PostResults_ResultTimeLimit", "9") +
         Client("QRNRelay_PostResults_ResultSizeLimit", "2048") +
         Client("QRNRelay_PostResults_QueryResultSizeLimit", "4096") +
         Client("QRNRelay_PostResults_PostTimeoutSeconds", "120") +
         Client("QRNRelay_PostResults_ParentRelayURL", "http://u:pw1@parent:52311/post?a=1&b=2") +
         Client("Razedaredu Riraro_ClientRegister_BatchCount", "250") +
         Client("Razedaredu Riraro_ClientRegister_BatchDelay", "1500") +
         Client("Razedaredu Riraro_ClientRegister_ClientRegistrationExpirationPeriod", "90") +
         Client("Razedaredu Riraro_ClientRegister_DisableChildUDPMessages", "1") +
         Client("Razedaredu Riraro_ClientRegister_MaxChildCount", "5") +
         Client("Razedaredu Riraro_ClientRegister_MaxChildRelayCount", "many") +
         Client("Razedaredu Riraro_ClientRegister_MinHopEstimateLimit", "2") +
         Client("Razedaredu Riraro_ClientRegister_MaxHopEstimateLimit", "9") +
         Client("Razedaredu Riraro_ClientRegister_ParentRelayURL", "http://u:pw2@p:52311/cgi-bin/register") +
         Client("Razedaredu Riraro_ClientRegister_PingRepetitionCount", "3") +
         Client("Razedaredu Riraro_ClientRegister_UDPMessagePort", "52000") +
         Client("QRNRelay_PostFile_ChunkSize", "4096") +
         Client("QRNRelay_PostFile_ComputerFolderCount", "12") +
         Client("QRNRelay_PostFile_ThrottleKBPS", "3") + Client("QRNRelay_PostFile_TimeoutSeconds", "45") +
         Client("QRNRelay_UploadManager_BufferDirectoryMaxCount", "77") +
         Client("QRNRelay_UploadManager_BufferDirectoryMaxSize", "123456789") +
         Client("QRNRelay_UploadManager_CompressedFileMaxSize", "999") +
         Client("QRNRelay_Query_MinTime", "5") + Client("QRNRelay_Query_ResultsMemoryLimit", "30") +
         Client("QRNRelay_Query_RemovalTask", "12") +
         Client("QRNGather_ConnectivityTest_SuccessInterval", "20") +
         Client("QRNGather_ConnectivityTest_FailureInterval", "3") +
         Client("QRNGather_Comm_ParentRelayURL", "http://pw3@gp:52311/x?y=1&z=2") +
         Client("QRNGather_Download_DiffCacheLimitMB", "8") + Client("QRNGather_Comm_UseUrlMoniker", "0") +
         Client("QRNGather_Comm_UseDownloadService", "1") +
         Client("QRNGather_Download_CacheLimitMB", "5000") +
         Client("QRNGather_Download_CheckParentFlag", "0") +
         Client("QRNGather_Download_CheckInternetFlag", "0") +
         Client("QRNGather_Download_HasHashIndex", "1") + Client("QRNGather_Download_HasUrlIndex", "1") +
         Client("QRNGather_Download_InactivityTimeout", "45") +
         Client("QRNGather_Download_MaxDownloadJobs", "6") + Client("QRNGather_Download_RetryLimit", "8") +
         Client("QRNGather_Download_RetryMinutes", "3") + Client("QRNGather_Indexer_WaitTime", "17") +
         Client("QRNGather_Download_DynamicThrottleEnabled", "1") +
         Client("QRNGather_Download_DynamicThrottleMaxBytesPerSecond", "70000") +
         Client("QRNGather_Download_DynamicThrottleMinBytesPerSecond", "500") +
         Client("QRNGather_Download_DynamicThrottlePercentage", "40") +
         Client("QRNGather_Download_LimitBytesPerSecond", "9000") +
         Client("QRNGather_Download_NumVersionsToServe", "3") +
         Client("QRNGather_Download_ThrottleGroup", "g<1>") +
         Client("QRNGather_Mirror_ActiveLoopDelayMilliseconds", "1500") +
         Client("QRNGather_Mirror_InactiveLoopDelayMilliseconds", "4500") +
         Client("QRNGather_Mirror_PreGatherThresholdMinutes", "100") +
         Client("QRNGather_Mirror_SiteVersionPollingPeriod", "45") +
         Client("QRNGather_Log_GatherFailedAsError", "0") +
         Client("QRNRelay_GatherMirror_ResolveVersionConflicts", "0") +
         Client("QRNRelay_GatherMirror_UpstreamCheckPeriodMinutes", "60");
}

struct Section {
  std::string id;
  std::string title;
  // Each list: its caption, then its rows "label: value" in order.
  std::vector<std::pair<std::string, std::vector<std::string>>> lists;
};

// The sections as the fixture and the test's server configuration must show them.
std::vector<Section> ExpectedSections() {
  const std::string mb = "_QRNGather_Download_";
  const std::string cr = "_Razedaredu Riraro_ClientRegister_";
  const std::string pf = "_QRNRelay_PostFile_";
  const std::string um = "_QRNRelay_UploadManager_";
  const std::string hs = "_QRNRelay_HTTPServer_";
  return {
      {"RelayControlSettingsSection",
       "Relay Control Settings",
       {{"",
         {"_QRNClient_Relay_NameOverride: a&lt;b&amp;c",
          "_QRNRelay_Register_Affiliation_AdvertisementList: east, west",
          "_QRNRelay_Comm_Authenticating: unavailable", "_QRNRelay_Selection_AutoSelectableRelay: 1",
          "_QRNRelay_Selection_RelayPriority: 7", "_QRNRelay_Selection_RelayWeight: 250"}}}},
      {"HTTPServerSettingsSection",
       "HTTPServer Settings",
       {{"",
         {hs + "DynamicThrottleEnabled: 1", hs + "DynamicThrottleMaxKBPS: 900",
          hs + "DynamicThrottleMinKBPS: 20",
          hs + "DynamicThrottlePercentage: " + Ascii(MakeAsciiFloatingPoint(50.0, 1)),
          hs + "HostName: relay&lt;1&gt;.example", hs + "HttpLogExpirationDays: 14",
          hs + "LogFileSizeLimit: 1000", hs + "MaxConnections: 300", hs + "MaxRequestLineLength: 8192",
          hs + "PortNumber: 52311", hs + "ReadTimeOut: 90", hs + "ThrottleKBPS: 64", hs + "UseKeepAlive: 1",
          hs + "UseSSLFlag: 0", hs + "RequireTLS12: 1", hs + "WriteTimeOut: 61", hs + "WriteMiniDumps: 1"}}}},
      {"GatherSettingsSection",
       "Gather Settings",
       {{"Razedaredu Riraro\\GatherService Settings:",
         {"ConnectivityTestResult: 0", "DownloadMirror URL: http://m:52311/kvmirror/downloads/"}},
        {"QRN Client Settings:",
         {"_QRNGather_ConnectivityTest_SuccessInterval: 20",
          "_QRNGather_ConnectivityTest_FailureInterval: 3",
          "_QRNGather_Comm_ParentRelayURL: http://gp:52311/x?y=1&amp;z=2",
          "_QRNGather_Comm_UseUrlMoniker: 0",
          "_QRNGather_Comm_UseDownloadService: 1",
          mb + "CacheLimitMB: 5000",
          mb + "CheckParentFlag: 0",
          mb + "CheckInternetFlag: 0",
          mb + "DiffCacheLimitMB: 8",
          mb + "DynamicThrottleEnabled: 1",
          mb + "DynamicThrottleMaxBytesPerSecond: 70000",
          mb + "DynamicThrottleMinBytesPerSecond: 500",
          mb + "DynamicThrottlePercentage: 40",
          mb + "HasHashIndex: 1",
          mb + "HasUrlIndex: 1",
          mb + "InactivityTimeout: 45",
          mb + "LimitBytesPerSecond: 9000",
          mb + "MaxDownloadJobs: 6",
          mb + "NumVersionsToServe: 3",
          mb + "RetryLimit: 8",
          mb + "RetryMinutes: 3",
          mb + "ThrottleGroup: g&lt;1&gt;",
          "_QRNGather_Indexer_WaitTime: 17",
          "_QRNGather_Mirror_ActiveLoopDelayMilliseconds: 1500",
          "_QRNGather_Mirror_InactiveLoopDelayMilliseconds: 4500",
          "_QRNGather_Mirror_PreGatherThresholdMinutes: 100",
          "_QRNGather_Mirror_SiteVersionPollingPeriod: 45",
          "_QRNGather_Log_GatherFailedAsError: 0",
          "_QRNRelay_GatherMirror_ResolveVersionConflicts: 0",
          "_QRNRelay_GatherMirror_UpstreamCheckPeriodMinutes: 60"}}}},
      {"PostResultsSettingsSection",
       "Post Results Settings",
       {{"Razedaredu Riraro\\PostResults Settings:",
         {"BufferDirectoryMaxCount: 44", "BufferDirectoryMaxSize: 5555", "TimeoutSeconds: 75"}},
        {"QRN Client Settings:",
         {"_QRNRelay_PostResults_ResultTimeLimit: 9", "_QRNRelay_PostResults_ResultSizeLimit: 2048",
          "_QRNRelay_PostResults_QueryResultSizeLimit: 4096", "_QRNRelay_PostResults_PostTimeoutSeconds: 120",
          "_QRNRelay_PostResults_ParentRelayURL: http://parent:52311/post?a=1&amp;b=2"}}}},
      {"ClientRegisterSettingsSection",
       "Client Register Settings",
       {{"",
         {cr + "BatchCount: 250", cr + "BatchDelay: 1500", cr + "ClientRegistrationExpirationPeriod: 90",
          cr + "DisableChildUDPMessages: 1", cr + "MaxChildCount: 5", cr + "MaxChildRelayCount: unavailable",
          cr + "MinHopEstimateLimit: 2", cr + "MaxHopEstimateLimit: 9", cr + "MaxRelayPathLength: 32",
          cr + "ParentRelayURL: http://p:52311/cgi-bin/register", cr + "PingRepetitionCount: 3",
          cr + "PingRequestPort: 52000", cr + "UDPMessagePort: 52000"}}}},
      {"UploadManagerSettingsSection",
       "Upload Manager Settings",
       {{"",
         {pf + "ChunkSize: 4096", pf + "ComputerFolderCount: 12", pf + "ThrottleKBPS: 3",
          pf + "TimeoutSeconds: 45", um + "BufferDirectoryMaxCount: 77",
          um + "BufferDirectoryMaxSize: 123456789", um + "CompressedFileMaxSize: 999",
          um + "ChunkSize: not applicable on root server",
          um + "ThrottleKBPS: not applicable on root server"}}}},
      {"QuerySettingsSection",
       "Query Settings",
       {{"",
         {"_QRNRelay_Query_MinTime: 5", "_QRNRelay_Query_MemoryLimit: 100",
          "_QRNRelay_Query_ResultsMemoryLimit: 30", "_QRNRelay_Query_RemovalTask: 12"}}}},
  };
}

// The section's frame as written, with its lists.
std::string Frame(const Section& s) {
  std::string out = "<div class=\"settingsection\" id=\"" + s.id +
                    "\"><div class=\"settingsectioncontrol\"><div class=\"togglecontrol\" "
                    "onclick=\"toggle_visibility('" +
                    s.id + "')\">+ " + s.title +
                    "</div></div><div class=\"settingsectionbody\" style=\"display: none\">";
  for (const auto& [caption, rows] : s.lists) {
    out += "<ul>" + caption;
    for (const std::string& row : rows)
      out += "<li>" + row + "</li>";
    out += "</ul>";
  }
  return out + "</div></div>";
}

class RelayDiagnosticsSectionsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { TestSupport::CryptoSetUp().SetUp(); }
  void SetUp() override { WriteConfiguration(Fixture(storage_.Path())); }
  void TearDown() override {
    FastQuestionCollection::The().CleanUpQueues(Instant::Earliest(), 0);
    RawFastQuestionResultCollection::The().ClearCollection();
  }
  void WriteConfiguration(const std::string& text) {
    TestSupport::WriteFileBytes(settings_.Path() + "/var/opt/QRNRelay/qrnrelay.config", text);
    ConfigurationRegistryTesting::Reset();
  }
  static void Write(const char* application, const char* section, const char* name,
                    const std::string& value) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, Ref(application), Ref(section),
                                                    Ref(name), Ref(value)));
  }
  HTTPServerConfiguration Server() const {
    HTTPServerConfiguration c;
    c.SetDefaults();
    c.DynamicThrottleEnabled = true;
    c.DynamicThrottleMaxKBPS = 900;
    c.DynamicThrottleMinKBPS = 20;
    c.DynamicThrottlePercentage = 0.5;
    c.HostName = CopiedUString<UTF8>(U8("relay<1>.example"));
    c.HttpLogExpirationDays = 14;
    c.LogFileSizeLimit = 1000;
    c.MaxConnections = 300;
    c.MaxRequestLineLength = 8192;
    c.PortNumber = 52311;
    c.ReadTimeOut = TimeInterval(90500000);
    c.ThrottleKBPS = 64;
    c.UseKeepAlive = true;
    c.UseSSLFlag = false;
    c.RequireTLS12 = true;
    c.WriteTimeOut = TimeInterval(61999999);
    return c;
  }
  std::string Page(const std::string& token = "") {
    const HTTPServerConfiguration server = Server();
    const PostFileOptionsManager postFile;
    const RelayDiagnosticsComponents components{&server, &gather_, &postFile, &sites_};
    BufferDirCounter reports;
    BufferDirCounter fast;
    return Str(RelayDiagnosticsOut(reports, fast, Ref(token), components).Ref());
  }

  TestSupport::SettingsRoot settings_;
  TestSupport::TempDir storage_;
  TestSupport::TempDir mapDirectory_;
  GatherOptionsManager gather_;
  URLToGatherIDMap sites_{Loc(mapDirectory_.Path())};
};

// The section of the page with the id, from its frame to the next section or rule.
std::string SectionOf(const std::string& page, const std::string& id) {
  const std::size_t start = page.find("<div class=\"settingsection\" id=\"" + id + "\"");
  if (start == std::string::npos)
    return "";
  std::size_t end = page.find("<div class=\"settingsection\"", start + 1);
  end = std::min(end, page.find("<hr>", start));
  return page.substr(start, end - start);
}

TEST_F(RelayDiagnosticsSectionsTest, EverySettingsRowOfTheFixtureInPageOrder) {
  const std::string page = Page();
  std::size_t at = 0;
  for (const Section& expected : ExpectedSections()) {
    SCOPED_TRACE(expected.id);
    const std::string section = SectionOf(page, expected.id);
    EXPECT_EQ(section, Frame(expected));
    // Page order: each after the one before.
    const std::size_t found = page.find(section);
    EXPECT_GE(found, at);
    at = found;
  }
  // The seven sections stand between the title and the one rule.
  EXPECT_LT(at, page.find("<hr><div class=\"sectiontitle\">Relay Status Information"));
}

TEST_F(RelayDiagnosticsSectionsTest, RowsCountedAsTheyShow) {
  const std::string page = Page();
  const std::map<std::string, std::vector<std::size_t>> counts = {{"RelayControlSettingsSection", {6}},
                                                                  {"HTTPServerSettingsSection", {17}},
                                                                  {"GatherSettingsSection", {2, 30}},
                                                                  {"PostResultsSettingsSection", {3, 5}},
                                                                  {"ClientRegisterSettingsSection", {13}},
                                                                  {"UploadManagerSettingsSection", {9}},
                                                                  {"QuerySettingsSection", {4}}};
  for (const auto& [id, lists] : counts) {
    SCOPED_TRACE(id);
    const std::string section = SectionOf(page, id);
    std::vector<std::size_t> seen;
    for (std::size_t ul = section.find("<ul>"); ul != std::string::npos; ul = section.find("<ul>", ul + 1)) {
      const std::string list = section.substr(ul, section.find("</ul>", ul) - ul);
      std::size_t n = 0;
      for (std::size_t li = list.find("<li>"); li != std::string::npos; li = list.find("<li>", li + 1))
        ++n;
      seen.push_back(n);
    }
    EXPECT_EQ(seen, lists);
  }
}

TEST_F(RelayDiagnosticsSectionsTest, AChangedSettingShowsOnTheNextPage) {
  EXPECT_NE(Page().find("<li>_QRNRelay_Query_MinTime: 5</li>"), std::string::npos);
  Write("QRNRelay", "Query", "MinTime", "6");
  Write("QRNRelay", "Comm", "Authenticating", "1");
  const std::string page = Page();
  EXPECT_NE(page.find("<li>_QRNRelay_Query_MinTime: 6</li>"), std::string::npos);
  EXPECT_NE(page.find("<li>_QRNRelay_Comm_Authenticating: 1</li>"), std::string::npos);
}

TEST(RelayDiagnosticsValues, WritersDivideAndTruncateInTheirUnits) {
  const struct {
    std::string written;
    std::string expected;
  } cases[] = {
      {DiagnosticsSeconds(TimeInterval(90500000)), "90"},
      {DiagnosticsSeconds(TimeInterval(999999)), "0"},
      {DiagnosticsMinutes(TimeInterval(119000000)), "1"},
      {DiagnosticsMinutes(TimeInterval(120000000)), "2"},
      {DiagnosticsMilliseconds(TimeInterval(1999)), "1"},
      {DiagnosticsMinutes(TimeInterval(-119000000)), "-1"},
      {DiagnosticsNumber(0), "0"},
      {DiagnosticsNumber(18446744073709551615ULL), "18446744073709551615"},
      {DiagnosticsFlag(true), "1"},
      {DiagnosticsFlag(false), "0"},
      {DiagnosticsText("a<b&c\"d'e"), "a&lt;b&amp;c&quot;d'e"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.written, c.expected);
}

TEST(RelayDiagnosticsValues, AFailingRowReadsUnavailableAndLabelsAreEscaped) {
  const DiagnosticsRow failed =
      DiagnosticsRowOf("x", []() -> std::string { throw std::runtime_error("no"); });
  EXPECT_EQ(failed.value, "unavailable");
  const std::string section = DiagnosticsSettingsSection("I", "T<", {{"C\\", {{"a<b", "1"}, failed}}});
  EXPECT_NE(section.find("+ T&lt;</div>"), std::string::npos) << section;
  EXPECT_NE(section.find("<ul>C\\<li>a&lt;b: 1</li><li>x: unavailable</li></ul>"), std::string::npos);
}

TEST_F(RelayDiagnosticsSectionsTest, WithoutComponentsTheirRowsAreUnavailableAndThePageGoesOn) {
  BufferDirCounter reports;
  const std::string page = Str(RelayDiagnosticsOut(reports, reports, U8("")).Ref());
  const std::string server = SectionOf(page, "HTTPServerSettingsSection");
  EXPECT_NE(server.find("<li>_QRNRelay_HTTPServer_PortNumber: unavailable</li>"), std::string::npos);
  // A setting, not the server's record.
  EXPECT_NE(server.find("<li>_QRNRelay_HTTPServer_WriteMiniDumps: 1</li>"), std::string::npos);
  EXPECT_NE(page.find("<li>ConnectivityTestResult: unavailable</li>"), std::string::npos);
  EXPECT_NE(page.find("<li>_QRNRelay_PostFile_ChunkSize: unavailable</li>"), std::string::npos);
  EXPECT_NE(page.find("<SELECT NAME=\"url\"></SELECT>"), std::string::npos);
  EXPECT_NE(page.find("Relay Status Information"), std::string::npos);
}

// The forms of the page: action, method and fields as a browser would submit them.
struct Form {
  std::string action;
  std::string method;
  std::string id;
  std::vector<std::string> hidden; // name=value
};

// The value of the attribute in the tag's text; "" without it.
std::string Attribute(const std::string& tag, const std::string& name) {
  const std::size_t at = tag.find(" " + name + "=\"");
  if (at == std::string::npos)
    return "";
  const std::size_t value = at + name.size() + 3;
  return tag.substr(value, tag.find('"', value) - value);
}

std::vector<Form> FormsOf(const std::string& page) {
  std::vector<Form> forms;
  for (std::size_t at = page.find("<form"); at != std::string::npos; at = page.find("<form", at + 1)) {
    const std::size_t close = page.find('>', at);
    const std::string tag = page.substr(at, close - at);
    Form form{Attribute(tag, "action"), Attribute(tag, "method"), Attribute(tag, "ID"), {}};
    const std::string body = page.substr(close + 1, page.find("</form>", close) - close - 1);
    for (const std::string marker : {"<INPUT TYPE=HIDDEN", "<input type=\"hidden\""})
      for (std::size_t h = body.find(marker); h != std::string::npos; h = body.find(marker, h + 1)) {
        const std::string input = body.substr(h, body.find('>', h) - h);
        const std::string name = Attribute(input, "NAME") + Attribute(input, "name");
        form.hidden.push_back(name + "=" + Attribute(input, "VALUE") + Attribute(input, "value"));
      }
    forms.push_back(form);
  }
  return forms;
}

TEST_F(RelayDiagnosticsSectionsTest, TheActionFormsTargetsAndTheirTokens) {
  const std::string gm = "RequestUrl=../../cgi-bin/kventerprise/QRNGatherMirrorNew.exe";
  const std::string cr = "RequestUrl=/cgi-bin/kventerprise/ClientRegister.exe";
  for (const std::string token : {"", "ab+/c="}) {
    SCOPED_TRACE("token " + token);
    const std::string page = Page(token);
    const std::vector<std::string> rdt =
        token.empty() ? std::vector<std::string>{} : std::vector{"rdt=" + token};
    const auto with = [&rdt](std::vector<std::string> fields) {
      fields.insert(fields.end(), rdt.begin(), rdt.end());
      return fields;
    };
    const std::vector<Form> forms = FormsOf(page);
    ASSERT_EQ(forms.size(), 8u);
    const struct {
      std::string action;
      std::string method;
      std::string id;
      std::vector<std::string> hidden;
    } expected[] = {
        {"../../rd-proxy", "get", "", with({gm + "/-gatherall"})},
        {"../../rd-proxy", "get", "", with({gm})},
        {"rd-proxy", "get", "",
         with({"RequestUrl=../../cgi-bin/kventerprise/ClientRegister.exe?RequestType=GetComputerID"})},
        {"", "", "SingleComputerRequestsForm", {}},
        {"../../rd-proxy", "get", "",
         with({cr, "RequestType=", "Body=", "ComputerID=", "Argument=", "Argument2="})},
        {"", "", "AllComputerRequestsForm", {}},
        {"../../rd-proxy", "get", "",
         with({cr, "RequestType=NotifyAllClients", "Body=", "Argument=", "Argument2="})},
        {"../../", "get", "", with({})},
    };
    for (std::size_t i = 0; i < forms.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(forms[i].action, expected[i].action);
      EXPECT_EQ(forms[i].method, expected[i].method);
      EXPECT_EQ(forms[i].id, expected[i].id);
      EXPECT_EQ(forms[i].hidden, expected[i].hidden);
    }
    // The three links carry the token percent-encoded.
    const std::string parameter = token.empty() ? "" : "&amp;rdt=ab%2B%2Fc%3D";
    for (const std::string target :
         {"QRNGatherMirrorNew.exe", "QRNMirrorRequest.exe", "QRNMirrorRequest.exe/-textreport"})
      EXPECT_NE(
          page.find("href=\"../../rd-proxy?RequestUrl=cgi-bin/kventerprise/" + target + parameter + "\""),
          std::string::npos)
          << target;
    EXPECT_NE(page.find("<div class=\"formlabel\">Url ID:</div><div class=\"forminput\"><INPUT TYPE=TEXT "
                        "NAME=\"UrlID\" SIZE=25 VALUE=\"1\"></div>"),
              std::string::npos);
    EXPECT_NE(page.find("<div class=\"formlabel\">Action ID:</div><div class=\"forminput\"><INPUT TYPE=TEXT "
                        "NAME=\"ActionID\" SIZE=25 VALUE=\"\"></div>"),
              std::string::npos);
  }
}

TEST_F(RelayDiagnosticsSectionsTest, TheSiteListHasOneEscapedOptionPerGatheredURL) {
  EXPECT_EQ(DiagnosticsSiteOptions({}), "");
  EXPECT_NE(GatherActionSection(&sites_, U8("")).find("<SELECT NAME=\"url\"></SELECT>"), std::string::npos);
  for (const char* url :
       {"http://b.example/site?x=1&y=<2>", "http://a.example/actionsite", "http://c.example/"})
    ASSERT_NE(sites_.GetOrAddID(URL(Ref(url))), 0u) << url;
  const std::string section = GatherActionSection(&sites_, U8(""));
  // In the map's (key) order; the key leaves the query out.
  EXPECT_NE(section.find("<SELECT NAME=\"url\"><option>http://a.example/actionsite</option><option>"
                         "http://b.example/site</option><option>http://c.example/</option></SELECT>"),
            std::string::npos)
      << section;
  std::map<CopiedUString<UTF8>, uint32_t> sites;
  sites[CopiedUString<UTF8>(U8("http://d.example/a&b<c>"))] = 4;
  EXPECT_EQ(DiagnosticsSiteOptions(sites), "<option>http://d.example/a&amp;b&lt;c&gt;</option>");
}

TEST_F(RelayDiagnosticsSectionsTest, TheAllComputerForceRefreshNeedsBroadcastingExactlyOne) {
  const std::string single = "<INPUT TYPE=RADIO NAME=\"Body\" VALUE=\"ForceRefresh\" "
                             "onClick=\"disableSingleComputerFields(this.form)\">Force Refresh";
  const std::string all = "<INPUT TYPE=RADIO NAME=\"Body\" VALUE=\"ForceRefresh\" "
                          "onClick=\"disableAllComputerFields(this.form)\"";
  const struct {
    const char* value; // null: absent
    bool enabled;
  } cases[] = {{nullptr, false}, {"0", false},  {"1", true}, {"2", false},
               {"1 ", false},    {"01", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "absent" : std::string("\"") + c.value + "\"");
    if (c.value == nullptr)
      WriteConfiguration("");
    else
      Write("QRNRelay", "Notify", "AllowExpensiveBroadcast", c.value);
    const std::string section = ClientRegisterActionSection(U8(""));
    EXPECT_NE(section.find(single + "<br>"), std::string::npos);
    EXPECT_NE(section.find(all + (c.enabled ? ">Force Refresh<br>" : " disabled>Force Refresh<br>")),
              std::string::npos)
        << section;
  }
}

TEST_F(RelayDiagnosticsSectionsTest, ThePageIsWellFormedForThePythonParser) {
  for (const char* url : {"http://s.example/a?q=<script>", "http://s.example/b&c"})
    ASSERT_NE(sites_.GetOrAddID(URL(Ref(url))), 0u);
  const std::string page = Page("tok+/=");
  const std::string file = storage_ / "page.html";
  TestSupport::WriteFileBytes(file, page);
  const TestSupport::CommandResult check = TestSupport::RunCommand(
      "python3 " + TestSupport::SupportFile("diagnostics_page_check.py") + " " + file);
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.output, "");
  // The checker does find a fault: the same page with one value unescaped.
  std::string broken = page;
  broken.replace(broken.find("a&lt;b&amp;c"), 12, "a<b&c");
  TestSupport::WriteFileBytes(file, broken);
  EXPECT_NE(
      TestSupport::RunCommand("python3 " + TestSupport::SupportFile("diagnostics_page_check.py") + " " + file)
          .output,
      "");
}

} // namespace
