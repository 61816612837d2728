#include "trust/MastheadParameters.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/ProcessEncodings.h"
#include "trust/MastheadHeaderTestSupport.h"

namespace {

using TestSupport::Bytes;
using TestSupport::Str;

// A header set read from header lines ("Name: value\n" ...).
MastheadHeaderSet HeadersOf(const std::string& text) {
  return TestSupport::HeaderSetOfLines(Bytes(text));
}

std::string Describe(const MastheadParams& p) {
  return "port " + std::to_string(p.port) + ", interval " + std::to_string(p.gatherIntervalIndex) +
         ", controller " + std::to_string(p.actionLockController) + ", initial " +
         std::to_string(p.actionLockInitialState) + "/" + std::to_string(p.actionLockInitialMinutes) +
         ", omit '" + Str(p.actionLockOmitSite.Ref()) + "', utf-8 archive " +
         std::to_string(p.archiveAllowUTF8) + ", vdf '" + Str(p.vdfCharset.Ref()) + "', report '" +
         Str(p.reportCharset.Ref()) + "', fips " + std::to_string(p.requireFIPS) + ", sha1 off " +
         std::to_string(p.disableSHA1Signatures) + "/" + std::to_string(p.disableSHA1Downloads) + ", tls12 " +
         std::to_string(p.requireTLS12) + ", levels '" + Str(p.minimumSupportedClientLevel.Ref()) + "' '" +
         Str(p.minimumSupportedRelayLevel.Ref()) + "', ciphers '" + Str(p.tlsCiphers.Ref()) +
         "', fallback '" + Str(p.fallbackServer.Ref()) + "'";
}

TEST(MastheadParamsTest, DefaultsAreThoseBeforeAnyMasthead) {
  const MastheadParams p;
  EXPECT_EQ(p.port, 52311u);
  EXPECT_EQ(p.gatherIntervalIndex, 5u);
  EXPECT_EQ(p.actionLockController, 0u);
  EXPECT_EQ(p.actionLockInitialState, 2u);
  EXPECT_EQ(p.actionLockInitialMinutes, 5u);
  EXPECT_EQ(Str(p.vdfCharset.Ref()), GetVDFEncodingName());
  EXPECT_FALSE(p.vdfCharset.Ref().IsEmpty());
  EXPECT_EQ(Str(p.reportCharset.Ref()), "utf-8");
  EXPECT_TRUE(p.actionLockOmitSite.Ref().IsEmpty() && p.minimumSupportedClientLevel.Ref().IsEmpty() &&
              p.minimumSupportedRelayLevel.Ref().IsEmpty() && p.tlsCiphers.Ref().IsEmpty() &&
              p.fallbackServer.Ref().IsEmpty());
  EXPECT_FALSE(p.archiveAllowUTF8 || p.requireFIPS || p.disableSHA1Signatures || p.disableSHA1Downloads ||
               p.requireTLS12);
}

TEST(MastheadParamsTest, AnyOneFieldChangedMakesRecordsDiffer) {
  EXPECT_TRUE(MastheadParams() == MastheadParams());
  EXPECT_FALSE(MastheadParams() != MastheadParams());
  const std::vector<std::function<void(MastheadParams&)>> changes = {
      [](MastheadParams& p) { p.port = 52312; },
      [](MastheadParams& p) { p.gatherIntervalIndex = 4; },
      [](MastheadParams& p) { p.actionLockController = 1; },
      [](MastheadParams& p) { p.actionLockInitialState = 1; },
      [](MastheadParams& p) { p.actionLockInitialMinutes = 0; },
      [](MastheadParams& p) { p.actionLockOmitSite = U8("x"); },
      [](MastheadParams& p) { p.archiveAllowUTF8 = true; },
      [](MastheadParams& p) { p.vdfCharset += U8("x"); },
      [](MastheadParams& p) { p.reportCharset = U8("utf-9"); },
      [](MastheadParams& p) { p.requireFIPS = true; },
      [](MastheadParams& p) { p.disableSHA1Signatures = true; },
      [](MastheadParams& p) { p.disableSHA1Downloads = true; },
      [](MastheadParams& p) { p.requireTLS12 = true; },
      [](MastheadParams& p) { p.minimumSupportedClientLevel = U8("9"); },
      [](MastheadParams& p) { p.minimumSupportedRelayLevel = U8("9"); },
      [](MastheadParams& p) { p.tlsCiphers = U8("HIGH"); },
      [](MastheadParams& p) { p.fallbackServer = U8("h"); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    MastheadParams changed;
    changes[i](changed);
    EXPECT_FALSE(changed == MastheadParams()) << "change " << i;
    EXPECT_FALSE(MastheadParams() == changed) << "change " << i;
    EXPECT_TRUE(changed != MastheadParams()) << "change " << i;
    const MastheadParams copy = changed;
    EXPECT_TRUE(copy == changed) << "change " << i;
  }
  // One byte of a text, also its case, counts.
  MastheadParams a, b;
  a.tlsCiphers = U8("HIGH:!ADH");
  b.tlsCiphers = U8("HIGH:!ADh");
  EXPECT_FALSE(a == b);
}

TEST(MastheadParamsTest, VersionConstants) {
  const struct {
    const WinVersion& version;
    const char* text;
    uint32_t count;
  } cases[] = {
      {MastheadParams::WinVersionZero, "0.0.0.0", 4},  {MastheadParams::WinVersionNineZero, "9.0", 2},
      {MastheadParams::WinVersionNineOne, "9.1", 2},   {MastheadParams::WinVersionNineTwo, "9.2", 2},
      {MastheadParams::WinVersionNineThree, "9.3", 2}, {MastheadParams::WinVersionNineFour, "9.4", 2},
      {MastheadParams::WinVersionNineFive, "9.5", 2},  {MastheadParams::WinVersionNineSix, "9.6", 2},
      {MastheadParams::WinVersionNineSeven, "9.7", 2}, {MastheadParams::WinVersionNineFiveSix, "9.5.6", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.version.AsString(), c.text);
    EXPECT_EQ(c.version.Count(), c.count) << c.text;
    EXPECT_EQ(WinVersionFromString(Bytes(c.text)), c.version) << c.text;
  }
  EXPECT_EQ(MastheadParams::WinVersionZero, WinVersion());
}

// The content-file character set follows the process's encoding, chosen once at start-up.
int DefaultCharsetFollowsTheProcessEncoding(void*) {
  InitializeEncoding("windows-1252", false);
  const MastheadParams p;
  return GetVDFEncodingName() != "US-ASCII" && Str(p.vdfCharset.Ref()) == GetVDFEncodingName() &&
                 GetMastheadParameters(HeadersOf("")).vdfCharset == p.vdfCharset
             ? 0
             : 1;
}

TEST(MastheadParamsTest, DefaultCharsetIsTheProcessContentFileEncoding) {
  EXPECT_EQ(TestSupport::RunInChild({}, DefaultCharsetFollowsTheProcessEncoding, nullptr), 0);
}

// Everything but the initial state keeps its default: an absent one is read as zero seconds.
TEST(MastheadParametersTest, NoHeaderFieldsGiveTheDefaults) {
  MastheadParams expected;
  expected.actionLockInitialState = 1;
  expected.actionLockInitialMinutes = 0;
  const MastheadParams p = GetMastheadParameters(HeadersOf(""));
  EXPECT_TRUE(p == expected) << Describe(p);
}

// Each case: header lines, and what they change in a default record. An absent initial state gives state 1
// and 0 minutes, so every expectation starts from that.
TEST(MastheadParametersTest, FieldsDecideTheRecord) {
  const struct {
    const char* headers;
    std::function<void(MastheadParams&)> expect;
  } cases[] = {
      {"x-vendik-site-gather-url: http://host.example:8080/cgi-bin/gather.exe\n",
       [](MastheadParams& p) { p.port = 8080; }},
      {"x-vendik-site-gather-url: http://host.example/cgi-bin/gather.exe\n", [](MastheadParams&) {}},
      {"x-vendik-site-gather-url: http://host.example:/cgi-bin/gather.exe\n", [](MastheadParams&) {}},
      {"x-vendik-site-gather-url: http://host.example:80x0/cgi-bin/gather.exe\n", [](MastheadParams&) {}},
      {"x-vendik-site-gather-url: http://[::1]:52312/x\n", [](MastheadParams& p) { p.port = 52312; }},
      {"x-vendik-site-update-frequency: half day\n", [](MastheadParams& p) { p.gatherIntervalIndex = 4; }},
      {"X-Vendik-Site-Update-Frequency: Fifteen Minutes\n",
       [](MastheadParams& p) { p.gatherIntervalIndex = 0; }},
      {"x-vendik-site-update-frequency: TWO MONTHS\n", [](MastheadParams& p) { p.gatherIntervalIndex = 10; }},
      {"x-vendik-site-update-frequency: week\n", [](MastheadParams& p) { p.gatherIntervalIndex = 7; }},
      {"x-vendik-site-update-frequency: fortnight\n", [](MastheadParams&) {}},
      {"x-qrn-action-lock-controller: client\n", [](MastheadParams& p) { p.actionLockController = 1; }},
      {"x-qrn-action-lock-controller: nobody\n", [](MastheadParams& p) { p.actionLockController = 2; }},
      {"x-qrn-action-lock-controller: console\n", [](MastheadParams&) {}},
      {"x-qrn-action-lock-controller: Client\n", [](MastheadParams&) {}},
      {"x-qrn-action-lock-controller: NOBODY\n", [](MastheadParams&) {}},
      {"x-qrn-action-lock-controller:\n", [](MastheadParams&) {}},
      {"x-qrn-action-lock-initial: OFF\n",
       [](MastheadParams& p) { p.actionLockInitialState = 2, p.actionLockInitialMinutes = 5; }},
      {"x-qrn-action-lock-initial: On\n",
       [](MastheadParams& p) { p.actionLockInitialState = 0, p.actionLockInitialMinutes = 5; }},
      {"x-qrn-action-lock-initial: 3599\n", [](MastheadParams& p) { p.actionLockInitialMinutes = 59; }},
      {"x-qrn-action-lock-initial: 3600\n", [](MastheadParams& p) { p.actionLockInitialMinutes = 60; }},
      {"x-qrn-action-lock-initial: 60\n", [](MastheadParams& p) { p.actionLockInitialMinutes = 1; }},
      {"x-qrn-action-lock-initial: 59\n", [](MastheadParams&) {}},
      {"x-qrn-action-lock-initial: 4294967295\n",
       [](MastheadParams& p) { p.actionLockInitialMinutes = 71582788; }},
      {"x-qrn-action-lock-initial: 4294967296\n", [](MastheadParams&) {}},
      {"x-qrn-action-lock-initial: soon\n", [](MastheadParams&) {}},
      {"x-qrn-action-lock-initial: offf\n", [](MastheadParams&) {}},
      {"x-qrn-action-lock-initial:\n", [](MastheadParams&) {}},
      {"x-qrn-action-lock-omit-site: http://one/\n", [](MastheadParams&) {}},
      {"x-qrn-action-lock-omit-site: http://one/\nx-qrn-action-lock-omit-site: http://two/\n"
       "x-qrn-action-lock-omit-site: http://three/\n",
       [](MastheadParams& p) { p.actionLockOmitSite = U8("http://two/"); }},
      {"x-qrn-action-lock-omit-site: a\nx-qrn-action-lock-omit-site:\nx-qrn-action-lock-omit-site: b\n",
       [](MastheadParams& p) { p.actionLockOmitSite = U8("b"); }},
      {"x-qrn-archive-allow-utf-8: 1\n", [](MastheadParams& p) { p.archiveAllowUTF8 = true; }},
      {"x-qrn-archive-allow-utf-8: 0\n", [](MastheadParams&) {}},
      {"x-qrn-vdf-charset: windows-1252\n", [](MastheadParams& p) { p.vdfCharset = U8("windows-1252"); }},
      {"x-qrn-vdf-charset:\n", [](MastheadParams&) {}},
      {"x-qrn-report-charset: iso-8859-1\n", [](MastheadParams& p) { p.reportCharset = U8("iso-8859-1"); }},
      {"x-qrn-report-charset:\n", [](MastheadParams&) {}},
      {"x-qrn-require-fips-cryptography: 1\n", [](MastheadParams& p) { p.requireFIPS = true; }},
      {"x-qrn-require-fips-cryptography: yes\n", [](MastheadParams&) {}},
      {"x-vendik-site-download-hash-algorithms: sha256\n",
       [](MastheadParams& p) { p.disableSHA1Downloads = true; }},
      {"x-vendik-site-signature-hash-algorithms: sha256\n",
       [](MastheadParams& p) { p.disableSHA1Signatures = true; }},
      {"x-vendik-site-signature-hash-algorithms: sha256; SHA1\n",
       [](MastheadParams& p) { p.disableSHA1Signatures = true; }},
      {"x-vendik-site-signature-hash-algorithms: sha256; sha1\n", [](MastheadParams&) {}},
      {"x-vendik-site-download-hash-algorithms: sha256;whirlpool-9\n", [](MastheadParams&) {}},
      {"x-qrn-require-tls12: 2\n", [](MastheadParams& p) { p.requireTLS12 = true; }},
      {"x-qrn-require-tls12: b\n", [](MastheadParams&) {}},
      {"x-qrn-minimum-supported-client-level: 9.5.12.345\n",
       [](MastheadParams& p) { p.minimumSupportedClientLevel = U8("9.5.12.3"); }},
      {"x-qrn-minimum-supported-relay-level: 9.5.6\n",
       [](MastheadParams& p) { p.minimumSupportedRelayLevel = U8("9.5.6"); }},
      {"x-qrn-tls-ciphers: ECDHE-RSA-AES256-GCM-SHA384\n",
       [](MastheadParams& p) { p.tlsCiphers = U8("ECDHE-RSA-AES256-GCM-SHA384"); }},
      {"x-qrn-fallback-server: http://fallback.example:52311\n",
       [](MastheadParams& p) { p.fallbackServer = U8("http://fallback.example:52311"); }},
  };
  for (const auto& c : cases) {
    MastheadParams expected;
    expected.actionLockInitialState = 1;
    expected.actionLockInitialMinutes = 0;
    c.expect(expected);
    const MastheadParams got = GetMastheadParameters(HeadersOf(c.headers));
    EXPECT_TRUE(got == expected) << c.headers << "got:      " << Describe(got)
                                 << "\nexpected: " << Describe(expected);
  }
}

TEST(MastheadParametersTest, AWholeMastheadHeader) {
  const MastheadHeaderSet headers = HeadersOf("Organization: Example Corp\n"
                                              "x-vendik-site-gather-url: https://relay.example:8443/gather\n"
                                              "x-vendik-site-update-frequency: Two Days\n"
                                              "x-qrn-action-lock-controller: nobody\n"
                                              "x-qrn-action-lock-initial: 7200\n"
                                              "x-qrn-require-tls12: 1\n"
                                              "x-qrn-report-charset: utf-16\n"
                                              "x-qrn-tls-ciphers: HIGH:\n"
                                              "  !aNULL\n");
  const MastheadParams p = GetMastheadParameters(headers);
  EXPECT_EQ(p.port, 8443u);
  EXPECT_EQ(p.gatherIntervalIndex, 6u);
  EXPECT_EQ(p.actionLockController, 2u);
  EXPECT_EQ(p.actionLockInitialState, 1u);
  EXPECT_EQ(p.actionLockInitialMinutes, 120u);
  EXPECT_TRUE(p.requireTLS12);
  EXPECT_EQ(Str(p.reportCharset.Ref()), "utf-16");
  EXPECT_EQ(Str(p.tlsCiphers.Ref()), "HIGH: !aNULL");
  // The same set asked again (its lazily kept lists now filled) answers the same.
  EXPECT_TRUE(GetMastheadParameters(headers) == p);
}

TEST(MastheadParametersTest, PeriodWords) {
  const struct {
    const char* text;
    int64_t seconds;
  } cases[] = {{"Fifteen Minutes", 900}, {"half hour", 1800},     {"Hour", 3600},
               {"Eight Hours", 28800},   {"HALF DAY", 43200},     {"day", 86400},
               {"Two Days", 172800},     {"week", 604800},        {"two weeks", 1209600},
               {"Month", 2592000},       {"Two Months", 5184000}, {"", 86400},
               {"two  weeks", 86400},    {"half day ", 86400},    {"a very long unknown period", 86400}};
  for (const auto& c : cases)
    EXPECT_EQ(MakeMastheadPeriod(Bytes(c.text)).Microseconds(), c.seconds * 1000000) << c.text;
}

} // namespace
