/*
 * Stores combinations of the five parent relay settings in a temporary settings root, reads them
 * back with ReadParentSettings and compares the text from ParentSettingsDisagreement with the
 * exact line expected. An empty text means there is nothing to report. Because the values pass
 * through RegistryImplementation, storing, reading and wording are exercised together. Write never
 * clears an earlier value, so each combination needs a root of its own.
 */
#include "startup/ParentSettingsCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "core/TextView.h"

namespace {

using TextView::Ref;

// The cases fill this by position, so the order of the fields must stay in step with the tables
// below. An empty string stands for a setting that is not stored.
struct Values {
  std::string registration, reports, gather, server1, uploads;
};

void Write(const Values& v) {
  const auto put = [](ConfigurationType type, const char* application, const char* section, const char* name,
                      const std::string& value) {
    // Skipping empty values leaves the setting absent instead of storing empty text; the expected
    // lines show it as (not set). A failed ASSERT leaves only this lambda, so the remaining
    // settings are still written.
    if (!value.empty()) {
      ASSERT_TRUE(
          RegistryImplementation::WriteString(type, Ref(application), Ref(section), Ref(name), Ref(value)));
    }
  };
  put(ConfigurationTypeClient, "Razedaredu Riraro", "ClientRegister", "ParentRelayURL", v.registration);
  put(ConfigurationTypeClient, "QRNRelay", "PostResults", "ParentRelayURL", v.reports);
  put(ConfigurationTypeClient, "QRNGather", "Comm", "ParentRelayURL", v.gather);
  put(ConfigurationTypeClientExtended, "Relay", "Control", "Server1", v.server1);
  put(ConfigurationTypeClient, "QRNRelay", "UploadManager", "ParentRelayHost", v.uploads);
}

const std::string kRegister = "http://p:52311/cgi-bin/kventerprise/clientregister.exe";
const std::string kReports = "http://p:52311/cgi-bin/kventerprise/PostResults.exe";
const std::string kGather = "http://p:52311/cgi-bin/kventerprise/QRNGatherMirror.exe";
const std::string kBase = "http://p:52311";

TEST(ParentSettingsCheck, NamesEverySettingWhenTheyDisagree) {
  struct Case {
    const char* what;
    Values values;
    std::string line; // empty: nothing to say
  };
  const std::string head =
      "The parent relay settings disagree (each wants the same parent: the endpoints' URLs, "
      "and the parent's base URL without a path for Server1 and ParentRelayHost):";
  // One missing setting is enough for all five to be listed, as when only reports is empty.
  // Server1 gets its extra note when it names an endpoint, even in capitals with a query, while an
  // upload host ending in /x.exe passes.
  const std::vector<Case> cases = {
      {"a root: none set", {}, ""},
      {"a child with all five", {kRegister, kReports, kGather, kBase, kBase}, ""},
      {"a child with all five, its upload host given with a path",
       {kRegister, kReports, kGather, kBase, kBase + "/x.exe"},
       ""},
      {"reports kept: no report endpoint",
       {kRegister, "", kGather, kBase, kBase},
       head + " ClientRegister ParentRelayURL = \"" + kRegister +
           "\"; PostResults ParentRelayURL = (not set);"
           " QRNGather Comm ParentRelayURL = \"" +
           kGather + "\"; Relay Control Server1 = \"" + kBase + "\"; UploadManager ParentRelayHost = \"" +
           kBase + "\""},
      {"only the registration",
       {kRegister, "", "", "", ""},
       head + " ClientRegister ParentRelayURL = \"" + kRegister +
           "\"; PostResults ParentRelayURL = (not set);"
           " QRNGather Comm ParentRelayURL = (not set); Relay Control Server1 = (not set);"
           " UploadManager ParentRelayHost = (not set)"},
      {"the base URL names the registration endpoint",
       {kRegister, kReports, kGather, kRegister, kBase},
       head + " ClientRegister ParentRelayURL = \"" + kRegister + "\"; PostResults ParentRelayURL = \"" +
           kReports + "\"; QRNGather Comm ParentRelayURL = \"" + kGather + "\"; Relay Control Server1 = \"" +
           kRegister +
           "\" (names an endpoint, not the parent's base URL); UploadManager ParentRelayHost = \"" + kBase +
           "\""},
      {"an endpoint in capitals with a query",
       {"", "", "", "http://p/CGI-BIN/X.EXE?a=b", ""},
       head + " ClientRegister ParentRelayURL = (not set); PostResults ParentRelayURL = (not set);"
              " QRNGather Comm ParentRelayURL = (not set); Relay Control Server1 = "
              "\"http://p/CGI-BIN/X.EXE?a=b\""
              " (names an endpoint, not the parent's base URL); UploadManager ParentRelayHost = (not set)"},
  };
  for (const Case& c : cases) {
    // Made anew for each case: a value left from the case before would fill a field that this one
    // means to be absent.
    const TestSupport::SettingsRoot root;
    Write(c.values);
    EXPECT_EQ(ParentSettingsDisagreement(ReadParentSettings()), c.line) << c.what;
  }
}

TEST(ParentSettingsCheck, APasswordInAURLStaysOutOfTheLine) {
  const TestSupport::SettingsRoot root;
  // With only the registration set the settings disagree, so there is a line to search. Against an
  // empty line the two checks for absent text would pass without proving anything.
  Write({"http://operator:secret@p:52311/cgi-bin/kventerprise/clientregister.exe", "", "", "", ""});
  const std::string line = ParentSettingsDisagreement(ReadParentSettings());
  EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  EXPECT_EQ(line.find("operator"), std::string::npos) << line;
  EXPECT_NE(line.find("ClientRegister ParentRelayURL = \"" + kRegister + "\""), std::string::npos) << line;
}

} // namespace
