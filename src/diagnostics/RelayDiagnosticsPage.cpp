/*
 * Collects the sections of the diagnostics page and joins them into one text. RelayDiagnosticsOut
 * opens a configuration read scope, fills a RelayDiagnosticsSections from the section builders and
 * hands it to RelayDiagnosticsFrame, which measures the parts before it copies them. The status
 * section is built here from the report counter, the process's file limit and the two query
 * collections. Its templates are filled by position, so the operands must keep the order of the
 * names in the text.
 */
#include "diagnostics/RelayDiagnosticsPage.h"

#include <sys/resource.h>

#include <string>
#include <string_view>

#include "config/ConfigurationRegistry.h"
#include "config/ConfigurationString.h"
#include "core/Numerals.h"
#include "core/ProgramVersion.h"
#include "core/TextView.h"
#include "diagnostics/RelayDiagnosticsActionSections.h"
#include "diagnostics/RelayDiagnosticsSettingsSections.h"
#include "reports/PostResultsConfiguration.h"
#include "reports/fastquery/FastQuestionCollection.h"
#include "reports/fastquery/RawFastQuestionResultCollection.h"
#include "text/FloatText.h"
#include "text/Format.h"
#include "text/HTMLEscaping.h"

namespace {

using TextView::Ref;

// Copies the bytes, so the result outlives the text, which is often a temporary.
template <class Text>
std::string Str(const Text& text) {
  const ConstData bytes = text.AsConstData();
  return std::string(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
}

// Preferred to the template for this type, as a plain function wins over a template on an equal
// match.
std::string Str(const AutoUString<UTF8>& text) {
  return std::string(TextView::StdView(text.Ref()));
}

// The timeout and both memory limits lie under the same key and differ only in name and default.
uint32_t QuerySetting(const UStringRef<UTF8>& name, uint32_t defaultValue) {
  return ConfigurationNumber(ConfigurationTypeClient, U8("QRNRelay"), U8("Query"), name, defaultValue)
      .Value();
}

std::string Decimal(uint64_t value) {
  return Str(MakeAsciiDecimalNumeral64(value, 1));
}

} // namespace

// Converted to double before dividing, as whole numbers would give 0 for a value below the limit.
// With 25 of 200 it is 0.125 × 100 = 12.5.
std::string DiagnosticsPercentage(uint64_t value, uint64_t limit) {
  return Str(MakeAsciiFloatingPoint(static_cast<double>(value) / static_cast<double>(limit) * 100.0, 0.01));
}

std::string DiagnosticsFormTokenInput(const UStringRef<UTF8>& token) {
  if (token.IsEmpty())
    return {};
  // Has an id besides the name, which the token fields of the action forms lack, so a lookup by id
  // finds this input.
  return "<input type=\"hidden\" id=\"rdt\" name=\"rdt\" value=\"" +
         Str(MakeUString<UTF8>(EscapeHTML(token, 0).Ref())) + "\" />";
}

AutoUString<UTF8> RelayDiagnosticsFrame(const RelayDiagnosticsSections& s) {
  // The sections are most of a page of some 80 KB: copied once into a string of the right size, rather
  // than through a format.
  static constexpr std::string_view kHead =
      "<HTML><HEAD><TITLE>Relay Diagnostics</TITLE>"
      "<LINK rel=\"stylesheet\" type=\"text/css\" href=\"../../Diagnostics/RelayDiagnostics.css\" />"
      "<SCRIPT type=\"text/javascript\" src=\"../../Diagnostics/RelayDiagnostics.js\"></SCRIPT>"
      "</HEAD><BODY>";
  static constexpr std::string_view kRule = "<hr>";
  static constexpr std::string_view kTail = "</BODY></HTML>";
  // Pointers, so the measuring and the appending loops walk the same lists. A section added to the
  // struct appears on the page only once it is listed here or in the array for the part after the
  // rule.
  const std::string* const before[] = {&s.title,
                                       &s.relayControlSettings,
                                       &s.httpServerSettings,
                                       &s.gatherSettings,
                                       &s.postResultsSettings,
                                       &s.clientRegisterSettings,
                                       &s.uploadManagerSettings,
                                       &s.querySettings};
  const std::string* const after[] = {&s.statusInformation, &s.user, &s.gatherActions,
                                      &s.clientRegisterActions, &s.downloadActions};
  // Counts the fixed pieces and then each section. What is appended below must match this sum, so
  // a new piece belongs in both places.
  std::size_t size = kHead.size() + kRule.size() + kTail.size();
  for (const std::string* section : before)
    size += section->size();
  for (const std::string* section : after)
    size += section->size();
  AutoUString<UTF8> page;
  // The size is passed as 32 bits, so the page has to stay below 4 GB.
  page.Reset(UTF8(), 0, static_cast<uint32_t>(size));
  page += Ref(kHead);
  for (const std::string* section : before)
    page += Ref(*section);
  page += Ref(kRule);
  for (const std::string* section : after)
    page += Ref(*section);
  page += Ref(kTail);
  return page;
}

AutoUString<UTF8> RelayDiagnosticsTitleSection() {
  // "{relayorserver}" takes the first operand and "{version}" the second; the names themselves are
  // not matched.
  return MakeUString(UFixedFormat("<div class=\"titletext\">{relayorserver} Diagnostics</div>"
                                  "<div class=\"versioninfo\">(Version: {version})</div>") +
                     U8("Relay") + Ref(ProgramVersion));
}

AutoUString<UTF8> RelayDiagnosticsStatusInformationSection(PostResultsConfiguration& configuration,
                                                           BufferDirCounter& reportCounter) {
  // Asked before the totals are read, so the figures shown are the ones the counter holds after
  // this check.
  const bool overloaded = reportCounter.IsOverloaded(configuration.ForwardingDirectory(),
                                                     configuration.GetBufferDirectoryMaxCount(),
                                                     configuration.GetBufferDirectoryMaxSize());
  const uint32_t maxBytes = configuration.GetBufferDirectoryMaxSize();
  const uint32_t maxCount = configuration.GetBufferDirectoryMaxCount();
  rlimit limit{};
  // The soft limit, which is the one in force for the process; a failed call is shown as 0.
  const uint32_t maxOpenFile =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<uint32_t>(limit.rlim_cur) : 0;
  const uint64_t totalBytes = reportCounter.GetTotalBytes();
  const uint64_t totalCount = reportCounter.GetTotalCount();

  const uint64_t querySize = FastQuestionCollection::The().GetCollectionSize();
  const uint32_t minutes = QuerySetting(U8("MinTime"), 60);
  // Widened to 64 bits before the multiplication: a setting of 4096 makes 4294967296, which would
  // wrap to 0 in 32 bits. The default of 100 gives 104857600 bytes.
  const uint64_t queryLimit = uint64_t{QuerySetting(U8("MemoryLimit"), 100)} * 1048576;
  // Built first as a finished piece and put into the page template below as one operand. Its four
  // values are the minutes, the percentage, the size and the limit.
  const std::string shared = Str(MakeUString(
      UFixedFormat(
          "<div class=\"formline\"><div class=\"formlabel\">Timeout for queries in queue:</div>"
          "<div class=\"forminput\">{minimumTimeMinutes} minutes</div></div>"
          "<div class=\"formline\"><div class=\"formlabel\">Size of queries in queue:</div>"
          "<div class=\"forminput\">{percentfullbytes}% ( {totalbytes} / {maxbytes} Bytes )</div></div>") +
      Ref(Decimal(minutes)) + Ref(DiagnosticsPercentage(querySize, queryLimit)) + Ref(Decimal(querySize)) +
      Ref(Decimal(queryLimit))));

  // The same calculation as for the queue of questions, with a limit setting of its own.
  const uint64_t resultSize = RawFastQuestionResultCollection::The().GetResultCollectionSize();
  const uint64_t resultLimit = uint64_t{QuerySetting(U8("ResultsMemoryLimit"), 100)} * 1048576;
  const std::string relay = Str(MakeUString(
      UFixedFormat(
          "<div class=\"formline\"><div class=\"formlabel\">Size of results queue:</div>"
          "<div class=\"forminput\">{percentfullbytes}% ( {totalbytes} / {maxbytes} Bytes )</div></div>") +
      Ref(DiagnosticsPercentage(resultSize, resultLimit)) + Ref(Decimal(resultSize)) +
      Ref(Decimal(resultLimit))));

  // Without an overload the text is empty, so its place in the template leaves no trace on the
  // page.
  const std::string warning =
      overloaded
          ? "<div class=\"warning\">Warning! The PackDB buffer directory is overloaded and new posts will "
            "not be accepted.</div>"
          : "";
  // Twelve names take twelve operands. The two fast-queue operands on either side of the warning
  // hold places of their own: dropping one would shift each later value into the wrong name.
  return MakeUString(
      UFixedFormat(
          "<div class=\"sectiontitle\">Relay Status Information</div><br>"
          "<div class=\"formline\"><div class=\"formlabel\">PackDB File Size Limit:</div>"
          "<div class=\"forminput\">{percentfullbytes}% ( {totalbytes} / {maxbytes} Bytes )</div></div>"
          "<div class=\"formline\"><div class=\"formlabel\">PackDB File Count Limit:</div>"
          "<div class=\"forminput\">{percentfullfiles}% ( {totalcount} / {maxcount} Files )</div></div>"
          "<div class=\"formline\"><div class=\"formlabel\">Max Open File Limit:</div>"
          "<div class=\"forminput\">{maxopenfile} Files </div></div>"
          "{packDBFastQueueInformation}{packDBQueueWarning}{packDBFastQueueWarning}"
          "{querySharedInformation}{queryRelayInformation}"
          "<br><BUTTON onClick=\"queryChannelEmptyQueues()\">Empty Query Queues</BUTTON><br><br><hr>") +
      Ref(DiagnosticsPercentage(totalBytes, maxBytes)) + Ref(Decimal(totalBytes)) + Ref(Decimal(maxBytes)) +
      Ref(DiagnosticsPercentage(totalCount, maxCount)) + Ref(Decimal(totalCount)) + Ref(Decimal(maxCount)) +
      Ref(Decimal(maxOpenFile)) + U8("") + Ref(warning) + U8("") + Ref(shared) + Ref(relay));
}

AutoUString<UTF8> RelayDiagnosticsOut(BufferDirCounter& reportCounter, BufferDirCounter& fastCounter,
                                      const UStringRef<UTF8>& formToken,
                                      const RelayDiagnosticsComponents& components) {
  (void)fastCounter;
  // The page's hundred setting reads look at the files once, and all read one version of them.
  const ConfigurationReadScope settingsRead;
  // Created inside the read scope and used for both the settings and the status section, so the
  // limits in the two come from the same object.
  PostResultsConfiguration configuration;
  RelayDiagnosticsSections sections;
  sections.title = Str(RelayDiagnosticsTitleSection());
  sections.relayControlSettings = RelayControlSettingsSection();
  sections.httpServerSettings = HTTPServerSettingsSection(components.server);
  sections.gatherSettings = GatherSettingsSection(components.gatherOptions);
  sections.postResultsSettings = PostResultsSettingsSection(configuration);
  sections.clientRegisterSettings = ClientRegisterSettingsSection();
  sections.uploadManagerSettings = UploadManagerSettingsSection(components.postFileOptions);
  sections.querySettings = QuerySettingsSection();
  sections.statusInformation = Str(RelayDiagnosticsStatusInformationSection(configuration, reportCounter));
  // The same token goes to this input and to the three action sections, so whichever way an action
  // is started it can carry it.
  sections.user = DiagnosticsFormTokenInput(formToken);
  sections.gatherActions = GatherActionSection(components.sites, formToken);
  sections.clientRegisterActions = ClientRegisterActionSection(formToken);
  sections.downloadActions = DownloadActionSection(formToken);
  // The frame copies the sections into the page, so nothing returned refers to this local.
  return RelayDiagnosticsFrame(sections);
}
