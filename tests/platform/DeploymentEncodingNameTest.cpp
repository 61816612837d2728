/*
 * Checks the order in which GetDeploymentEncodingName asks its sources: the masthead first, then
 * the settings, then the default name. FakeDeployment keeps the answers in plain fields, and
 * Sources() wraps them in callbacks that read those fields when called, so a test changes a field
 * and asks again. The crypto flag selects which of the two masthead readers is consulted. A reader
 * that throws or has nothing to say makes the lookup move on to the settings.
 */
#include "platform/DeploymentEncodingName.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;

// Sources with nothing in them; each test fills what it needs.
struct FakeDeployment {
  bool hasLocation = true;
  bool crypto = false;
  std::string unverified;
  std::string verified;
  bool unverifiedThrows = false;
  bool verifiedThrows = false;
  std::map<std::string, std::string> settings;
  // Written by both charset callbacks, so a test can tell which masthead file was asked about.
  std::string seenLocation;
  int settingReads = 0;

  // The callbacks capture this, so the FakeDeployment must outlive the sources it hands out.
  DeploymentEncodingSources Sources() {
    DeploymentEncodingSources s;
    s.mastheadLocation = [this]() -> FileLocation {
      if (!hasLocation)
        throw std::runtime_error("no location");
      return FileLocation(U8("/deployment/actionsite.afxm"));
    };
    s.cryptoInitialized = [this] { return crypto; };
    s.unverifiedVdfCharset = [this](const FileLocation& l) {
      seenLocation = Str(l.PathRef());
      if (unverifiedThrows)
        throw std::runtime_error("unreadable");
      return unverified;
    };
    s.verifiedVdfCharset = [this](const FileLocation& l) {
      seenLocation = Str(l.PathRef());
      if (verifiedThrows)
        throw std::runtime_error("bad signature");
      return verified;
    };
    s.clientSetting = [this](const UStringRef<UTF8>& section, const UStringRef<UTF8>& def) {
      ++settingReads;
      // The section name alone is the key. A section missing from the map answers with the
      // caller's default, as a client without that setting would.
      auto it = settings.find(Str(section));
      return it == settings.end() ? CopiedUString<UTF8>(def)
                                  : CopiedUString<UTF8>(EncodingCast<UStringRef<UTF8>>(it->second));
    };
    s.defaultName = [] { return std::string("DEFAULT-SET"); };
    return s;
  }
};

TEST(GetDeploymentEncodingName, Precedence) {
  FakeDeployment d;
  EXPECT_EQ("DEFAULT-SET", GetDeploymentEncodingName(NullOr<FileLocation>(), d.Sources()));
  // With neither setting present, one call reads the settings twice.
  EXPECT_EQ(2, d.settingReads);

  d.settings["DeploymentEncoding"] = "windows-1251";
  EXPECT_EQ("windows-1251", GetDeploymentEncodingName(NullOr<FileLocation>(), d.Sources()));
  // DeploymentEncoding is still set here, so the changed result shows that VdfEncoding wins over
  // it.
  d.settings["VdfEncoding"] = "windows-1250";
  EXPECT_EQ("windows-1250", GetDeploymentEncodingName(NullOr<FileLocation>(), d.Sources()));

  d.unverified = "windows-1253";
  d.settingReads = 0;
  EXPECT_EQ("windows-1253", GetDeploymentEncodingName(NullOr<FileLocation>(), d.Sources()));
  EXPECT_EQ(0, d.settingReads); // the masthead decides; the settings are not read
  EXPECT_EQ("/deployment/actionsite.afxm", d.seenLocation);

  // A location given explicitly is used instead of the deployment's.
  EXPECT_EQ("windows-1253", GetDeploymentEncodingName(
                                NullOr<FileLocation>(FileLocation(U8("/elsewhere/m.afxm"))), d.Sources()));
  EXPECT_EQ("/elsewhere/m.afxm", d.seenLocation);
}

TEST(GetDeploymentEncodingName, VerifiedMastheadOnceCryptoIsUp) {
  FakeDeployment d;
  d.crypto = true;
  d.unverified = "windows-1253"; // must not be consulted
  d.verified = "Shift_JIS";      // a verified masthead may name any set
  EXPECT_EQ("Shift_JIS", GetDeploymentEncodingName(NullOr<FileLocation>(), d.Sources()));

  d.verifiedThrows = true; // signatures do not verify: the settings decide, no error
  // The unverified reader would still answer windows-1253. Getting windows-1251 shows that a
  // failed verification does not fall back to it.
  d.settings["DeploymentEncoding"] = "windows-1251";
  EXPECT_EQ("windows-1251", GetDeploymentEncodingName(NullOr<FileLocation>(), d.Sources()));
}

TEST(GetDeploymentEncodingName, FailuresFallThroughSilently) {
  FakeDeployment d;
  d.settings["DeploymentEncoding"] = "windows-1251";
  // The setting stays the same through all three cases, so each call has to get past a different
  // masthead failure to reach it.
  d.hasLocation = false;
  EXPECT_EQ("windows-1251", GetDeploymentEncodingName(NullOr<FileLocation>(), d.Sources()));
  d.hasLocation = true;
  d.unverifiedThrows = true;
  EXPECT_EQ("windows-1251", GetDeploymentEncodingName(NullOr<FileLocation>(), d.Sources()));
  d.unverifiedThrows = false;
  d.unverified = ""; // field absent or empty
  EXPECT_EQ("windows-1251", GetDeploymentEncodingName(NullOr<FileLocation>(), d.Sources()));
}

TEST(GetDeploymentEncodingName, UnverifiedMastheadNamesOnlyDeploymentSets) {
  // Before the crypto library is up the masthead's signatures cannot be checked: an unsigned file may only
  // choose among the sets a deployment can choose anyway.
  FakeDeployment d;
  // Serves as the marker for a refused name: no masthead value below equals it, so a result of
  // windows-1252 means the settings decided.
  d.settings["VdfEncoding"] = "windows-1252";
  // Accepted names match without regard to case and come back in the masthead's own spelling, as
  // "Windows-1250" does. The last case shows that a longer name is not accepted for its beginning.
  const std::pair<const char*, const char*> cases[] = {
      {"windows-1251", "windows-1251"},
      {"Windows-1250", "Windows-1250"},
      {"UTF-8", "UTF-8"},
      {"utf-8", "utf-8"},
      {"Shift_JIS", "windows-1252"},
      {"UTF-7", "windows-1252"},
      {"ebcdic-cp-us", "windows-1252"},
      {"windows-1252x", "windows-1252"},
  };
  for (const auto& [masthead, expected] : cases) {
    d.unverified = masthead;
    EXPECT_EQ(expected, GetDeploymentEncodingName(NullOr<FileLocation>(), d.Sources())) << masthead;
  }
}

} // namespace
