/*
 * Checks the configuration entries that each name the parent relay and writes one critical line
 * when only some are set or when the base URL ends in an endpoint's name. ReadParentSettings turns
 * each row of kPlaces into a ParentSetting, and ParentSettingsDisagreement judges that list
 * without reading the configuration itself. Only presence and the ".exe" ending are judged; the
 * values are not compared with one another.
 */
#include "startup/ParentSettingsCheck.h"

#include <algorithm>
#include <cctype>

#include "config/ConfigurationString.h"
#include "core/TextView.h"
#include "log/NamedLog.h"
#include "net/URL.h"
#include "net/URLInfo.h"
#include "text/LogEscaping.h"

namespace {

struct Place {
  ConfigurationType type;
  const char* application;
  const char* section;
  const char* name;
  // How the log line names the entry; it becomes the name of the ParentSetting.
  const char* logged;
  // The parent's base URL that downloads and mirror fetches go below (uploads keep only its host).
  bool baseURL;
};

// The row order is the order in the log line. A new row also counts towards the test that all are
// set, so leaving it empty beside filled ones brings up the line.
const Place kPlaces[] = {
    {ConfigurationTypeClient, "Razedaredu Riraro", "ClientRegister", "ParentRelayURL",
     "ClientRegister ParentRelayURL", false},
    {ConfigurationTypeClient, "QRNRelay", "PostResults", "ParentRelayURL", "PostResults ParentRelayURL",
     false},
    {ConfigurationTypeClient, "QRNGather", "Comm", "ParentRelayURL", "QRNGather Comm ParentRelayURL", false},
    {ConfigurationTypeClientExtended, "Relay", "Control", "Server1", "Relay Control Server1", true},
    {ConfigurationTypeClient, "QRNRelay", "UploadManager", "ParentRelayHost", "UploadManager ParentRelayHost",
     false},
};

// A password in a URL must not reach the log: such a URL is logged rebuilt without it.
std::string Loggable(const std::string& text) {
  const UStringRef<UTF8> ref = TextView::Ref(text);
  const URLInfo info(ref);
  if (!info.HasUserInfo())
    return EscapeForLog(ref);
  try {
    const URL bare = URLBuilder(info).RemoveUserInfo().Finish();
    return EscapeForLog(bare.UTextWithFragment());
  } catch (...) {
    // The fixed text stands in when the rebuild fails, since the original still holds the user
    // information.
    return "(a URL with user information)";
  }
}

bool PathEndsInExe(const std::string& text) {
  // With neither "?" nor "#" the search gives npos and the whole text is kept. "/a/B.EXE?x=1" is
  // cut to "/a/B.EXE", its last four characters are lowered to ".exe", and the result is true.
  std::string path = text.substr(0, text.find_first_of("?#"));
  // On a shorter text, size() - 4 below would wrap round to a huge position and substr would
  // throw.
  if (path.size() < 4)
    return false;
  path = path.substr(path.size() - 4);
  std::transform(path.begin(), path.end(), path.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return path == ".exe";
}

} // namespace

std::vector<ParentSetting> ReadParentSettings() {
  std::vector<ParentSetting> settings;
  for (const Place& place : kPlaces) {
    const ConfigurationString value(place.type, TextView::Ref(place.application),
                                    TextView::Ref(place.section), TextView::Ref(place.name), U8(""));
    const std::string text(TextView::StdView(value.Value()));
    ParentSetting setting;
    setting.name = place.logged;
    // A value of nothing but spaces and tabs counts as not set.
    setting.set = text.find_first_not_of(" \t") != std::string::npos;
    setting.value = setting.set ? Loggable(text) : std::string();
    // Tests the raw text, because the loggable value may be escaped, rebuilt or replaced.
    setting.namesEndpoint = place.baseURL && setting.set && PathEndsInExe(text);
    settings.push_back(std::move(setting));
  }
  return settings;
}

std::string ParentSettingsDisagreement(const std::vector<ParentSetting>& settings) {
  const auto set =
      std::count_if(settings.begin(), settings.end(), [](const ParentSetting& s) { return s.set; });
  const bool endpoint =
      std::any_of(settings.begin(), settings.end(), [](const ParentSetting& s) { return s.namesEndpoint; });
  // With the five places of kPlaces, 0 or 5 set gives no line and 3 set gives one; a named
  // endpoint gives one even when all 5 are set.
  if (!endpoint && (set == 0 || set == static_cast<long>(settings.size())))
    return std::string();
  std::string line =
      "The parent relay settings disagree (each wants the same parent: the endpoints' URLs, and "
      "the parent's base URL without a path for Server1 and ParentRelayHost):";
  for (const ParentSetting& s : settings) {
    line += " " + s.name + " = ";
    line += s.set ? "\"" + s.value + "\"" : std::string("(not set)");
    if (s.namesEndpoint)
      line += " (names an endpoint, not the parent's base URL)";
    line += ";";
  }
  // Takes off the last semicolon. An empty list has already returned above, so there is always an
  // entry here that ended in one.
  line.pop_back();
  return line;
}

void LogParentSettingsDisagreement() {
  const std::string line = ParentSettingsDisagreement(ReadParentSettings());
  if (!line.empty())
    LogLine(U8("critical"), line);
}
