/*
 * Pins down how a site's gather status combines a stored outcome with a set of pending versions,
 * and how that result reaches the mirror status a parent reports. The version values are checked
 * first, because the status uses them as keys for gathers in progress. The status tests each drive
 * one object through a sequence of calls, so every expectation depends on the calls before it. The
 * last two tests cover free functions on text: removing user information from URLs, and reading
 * dates, where a second parser supplies the expected results.
 */
#include "gather/SiteGatherStatus.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/VersionChecksum.h"
#include "gather/VersionOrCRC.h"
#include "support/TextTestSupport.h"
#include "text/TimeText.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

TEST(VersionOrCRCTest, OrderEmptyThenIntegralThenCRC) {
  // In ascending order; each compares as its position in the list.
  const std::vector<VersionOrCRC> sorted = {VersionOrCRC(),
                                            VersionOrCRC::Integral(0),
                                            VersionOrCRC::Integral(5),
                                            VersionOrCRC::Integral(7),
                                            VersionOrCRC::Integral(4294967295u),
                                            VersionOrCRC::CRC(0),
                                            VersionOrCRC::CRC(3),
                                            VersionOrCRC::CRC(9),
                                            VersionOrCRC::CRC(4294967295u)};
  // All 81 ordered pairs are compared, the diagonal included, so a value must never be less than
  // itself and no pair may be less in both directions. The kind outranks the number:
  // Integral(4294967295) at index 4 sorts before CRC(0) at index 5.
  for (std::size_t i = 0; i < sorted.size(); ++i)
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      SCOPED_TRACE(std::to_string(i) + " " + std::to_string(j));
      EXPECT_EQ(sorted[i] < sorted[j], i < j);
      EXPECT_EQ(sorted[i] == sorted[j], i == j);
    }
  EXPECT_TRUE(VersionOrCRC() == VersionOrCRC());
  EXPECT_FALSE(VersionOrCRC::Integral(3) == VersionOrCRC::CRC(3));
}

TEST(VersionOrCRCTest, TextAndAccessOfAnEmptyValue) {
  EXPECT_EQ(Str(VersionOrCRC().GetString()), "(no expected version)");
  EXPECT_EQ(Str(VersionOrCRC::Integral(42).GetString()), "(Integral: 42)");
  EXPECT_EQ(Str(VersionOrCRC::CRC(4294967295u).GetString()), "(CRC: 4294967295)");
  // An empty value has neither number nor kind, so both accessors throw instead of returning a
  // default that could pass for a real version 0. GetString is the one call here that accepts it.
  EXPECT_THROW(VersionOrCRC().Number(), InvalidVersionORCRCUsed);
  EXPECT_THROW(VersionOrCRC().IsCRC(), InvalidVersionORCRCUsed);
  EXPECT_EQ(VersionOrCRC::CRC(8).Number(), 8u);
  EXPECT_TRUE(VersionOrCRC::CRC(8).IsCRC());
  EXPECT_FALSE(VersionOrCRC::Integral(8).IsCRC());
}

// The repair flag is set so that a test can see the whole request being kept by Start, not just
// its version.
SiteGatherParams Request(uint32_t site, const VersionOrCRC& version) {
  SiteGatherParams p;
  p.siteID = site;
  p.requestedVersion = version;
  p.siteURL = U8("http://h/site");
  p.repair = true;
  return p;
}

TEST(SiteGatherStatusTest, PendingVersionsDecideTheCurrentStatus) {
  SiteGatherStatus s;
  // With nothing started the status is already pending, so pending does not prove that a gather is
  // running.
  EXPECT_EQ(s.CurrentStatus(), SiteGatherStatus::GatherPending);
  s.CompleteSameVersion(VersionOrCRC());
  EXPECT_EQ(s.CurrentStatus(), SiteGatherStatus::GatherComplete);

  s.Start(Request(3, VersionOrCRC::Integral(5)));
  s.Start(Request(3, VersionOrCRC::CRC(5)));
  // Repeating Integral(5) adds no second entry, which leaves two pending versions, but it does
  // replace the CRC(5) request as the last one.
  s.Start(Request(3, VersionOrCRC::Integral(5)));
  EXPECT_EQ(s.PendingVersions().size(), 2u);
  EXPECT_TRUE(s.CurrentlyGathering(VersionOrCRC::CRC(5)));
  // The empty version is matched like any other value; it does not mean "any gather".
  EXPECT_FALSE(s.CurrentlyGathering(VersionOrCRC()));
  EXPECT_EQ(s.GetLastRequest().requestedVersion, VersionOrCRC::Integral(5));
  EXPECT_TRUE(s.GetLastRequest().repair);

  // One gather fails, the other is still running: the site stays pending.
  s.Failed(U8("no"), VersionOrCRC::Integral(5));
  // State() gives the stored outcome, while CurrentStatus() reports pending as long as any version
  // is left in the set. Failing Integral(5) removes only that entry, so CRC(5) still hides the
  // error.
  EXPECT_EQ(s.State(), SiteGatherStatus::GatherError);
  EXPECT_EQ(s.CurrentStatus(), SiteGatherStatus::GatherPending);
  // Dropping the last pending version records no outcome of its own, so the earlier error becomes
  // visible.
  s.ClearPendingState(VersionOrCRC::CRC(5));
  EXPECT_EQ(s.CurrentStatus(), SiteGatherStatus::GatherError);

  SiteGatherParams later = Request(3, VersionOrCRC::Integral(9));
  // Replacing the last request does not mark its version as pending, unlike Start.
  s.UpdateLastRequest(later);
  EXPECT_EQ(s.GetLastRequest().requestedVersion, VersionOrCRC::Integral(9));
  EXPECT_TRUE(s.PendingVersions().empty());
  EXPECT_EQ(s.CurrentStatus(), SiteGatherStatus::GatherError);
}

TEST(SiteGatherStatusTest, CommitsSetCommittedAndExpectedValues) {
  SiteGatherStatus s;
  s.SetExpectedVersion(40);
  const Instant expectedAt = s.ExpectedVersionTime();
  EXPECT_NE(expectedAt, Instant());
  s.Start(Request(3, VersionOrCRC::Integral(41)));
  // The failure names the empty version, so 41 stays pending and the status does not turn to
  // error.
  s.Failed(U8("first"), VersionOrCRC());
  EXPECT_EQ(s.CurrentStatus(), SiteGatherStatus::GatherPending);

  const uint32_t many[] = {4, 0, 2};
  const FileLocation folder(U8("/content/enterprisemirror_3_41"));
  // The pointer pair is half open, covering the values 4, 0 and 2. Completing takes 41 out of the
  // pending set, raises the expected version from 40 to 41, and clears the message "first".
  s.Complete(41, ConstManyVersionRef(many, many + 3), VersionOrCRC::Integral(41), folder);
  EXPECT_EQ(s.CurrentStatus(), SiteGatherStatus::GatherComplete);
  EXPECT_EQ(s.CommittedVersion(), 41u);
  EXPECT_EQ(Str(s.CommittedLocation().PathRef()), "/content/enterprisemirror_3_41");
  EXPECT_EQ(s.CommittedManyVersion()[0], 4u);
  EXPECT_EQ(s.CommittedManyVersion()[2], 2u);
  // Positions past the three supplied values read as 0.
  EXPECT_EQ(s.CommittedManyVersion()[127], 0u);
  EXPECT_EQ(s.CommittedManyVersionCRC(), CRC(ConstManyVersionRef(many, many + 3)));
  EXPECT_NE(s.CommittedManyVersionCRC(), CRC(ConstManyVersionRef()));
  EXPECT_EQ(s.ExpectedVersion(), 41u);
  EXPECT_EQ(s.ExpectedManyVersionCRC(), s.CommittedManyVersionCRC());
  // The expected version moved to 41, yet its time remains the one stamped by SetExpectedVersion.
  EXPECT_EQ(s.ExpectedVersionTime(), expectedAt);
  EXPECT_TRUE(s.Message().IsEmpty());
  EXPECT_NE(s.LastCompleted(), Instant());

  // A failure keeps what is committed.
  s.Failed(U8("later"), VersionOrCRC());
  EXPECT_EQ(s.CommittedVersion(), 41u);
  EXPECT_EQ(Str(s.Message().Ref()), "later");
  EXPECT_NE(s.LastFailed(), Instant());

  const uint32_t other[] = {5};
  s.UpdateManyVersion(ConstManyVersionRef(other, other + 1));
  EXPECT_EQ(s.CommittedVersion(), 41u);
  EXPECT_EQ(Str(s.CommittedLocation().PathRef()), "/content/enterprisemirror_3_41");
  EXPECT_EQ(s.CommittedManyVersionCRC(), CRC(ConstManyVersionRef(other, other + 1)));
  // Updating the many-version values also turns the preceding failure back into a complete status.
  EXPECT_EQ(s.CurrentStatus(), SiteGatherStatus::GatherComplete);

  s.UpdateOnCopy(50, ConstManyVersionRef(), FileLocation(U8("/content/enterprisemirror_3_50")));
  EXPECT_EQ(s.CommittedVersion(), 50u);
  EXPECT_EQ(s.CommittedManyVersionCRC(), CRC(ConstManyVersionRef()));
  s.SetExpectedManyVersionCRC(77);
  EXPECT_EQ(s.ExpectedManyVersionCRC(), 77u);
}

TEST(SiteGatherStatusTest, MirrorStatusFollowsTheCurrentStatus) {
  SiteGatherStatus s;
  s.SetLastRequested(Instant::FromSeconds(1000));
  s.CompleteSameVersion(VersionOrCRC());
  GatherMirrorStatus m = s.GetMirrorStatus();
  EXPECT_EQ(m.status, 4u);
  EXPECT_EQ(Str(m.message.Ref()), "Site available.");
  EXPECT_EQ(m.time, s.LastCompleted());
  EXPECT_EQ(m.lastRequested, Instant::FromSeconds(1000));

  s.Start(Request(1, VersionOrCRC::Integral(2)));
  // Taken after Start, so the check below ties the reported time to the status query and not to
  // the start of the gather.
  const Instant before = Instant::Now();
  m = s.GetMirrorStatus();
  EXPECT_EQ(m.status, 2u);
  EXPECT_EQ(Str(m.message.Ref()), "Gather in progress.");
  EXPECT_GE(m.time, before);
  EXPECT_EQ(m.lastRequested, Instant::FromSeconds(1000));

  s.Failed(U8("http failure code 404 for https://user:pw@parent:52311/cgi-bin/x"), VersionOrCRC::Integral(2));
  m = s.GetMirrorStatus();
  EXPECT_EQ(m.status, 18u);
  EXPECT_EQ(Str(m.message.Ref()), "http failure code 404 for https://parent:52311/cgi-bin/x");
  // After a failure the last requested time is reported as unset, although 1000 seconds was stored
  // and reported before.
  EXPECT_EQ(m.lastRequested, Instant());
  EXPECT_EQ(std::string(GatherStatusHeader), "x-qrn-gather-mirror-status");
}

TEST(SiteGatherStatusTest, UserInformationLeavesURLsInText) {
  // Each pair is input, then expected text. User information runs to the last @ before the host
  // part ends, so "a@b@h" becomes "h". An @ after a slash, question mark or hash stays, as does
  // one with no "://" before it.
  const std::pair<std::string, std::string> cases[] = {
      {"https://u:p@h/", "https://h/"},
      {"at http://u@h:1/a?b=c@d and ftp://x:y@z", "at http://h:1/a?b=c@d and ftp://z"},
      {"https://a@b@h/x", "https://h/x"},
      {"mail u@h and http://h/p@q", "mail u@h and http://h/p@q"},
      {"\"http://u:p@h\" <https://v@w>", "\"http://h\" <https://w>"},
      {"http://u:p@h#f@g", "http://h#f@g"},
      {"ends in ://", "ends in ://"},
      {"://@", "://"},
      {"", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(Str(WithoutURLUserInfo(Ref(in))), out) << in;
}

// The direct reading of the writer's form must give exactly what the time language gives, or leave the text
// to it: TextToTime is the oracle, over the edges of the form and over random instants.
TEST(SiteGatherStatusTest, TimeTextReadsAsTextToTime) {
  // Any exception counts as a rejection, so the two readers are compared on whether they accept a
  // text, not on how they refuse it.
  auto oracle = [](const std::string& text) -> std::optional<Instant> {
    try {
      return Instant(TextToTime(Ref(text)));
    } catch (...) {
      return std::nullopt;
    }
  };
  auto read = [](const std::string& text) -> std::optional<Instant> {
    try {
      return ReadTimeText(Ref(text));
    } catch (...) {
      return std::nullopt;
    }
  };
  // No expected values are written here, since the oracle decides each one. The entries probe leap
  // years (2000 has a 29 February, 2001 and 2100 do not), a wrong weekday, letter case,
  // out-of-range fields and other zone spellings.
  std::vector<std::string> texts = {"Thu, 01 Jan 1970 00:00:00 +0000",
                                    "Sun, 09 Sep 2001 01:46:40 +0000",
                                    "Tue, 29 Feb 2000 23:59:59 +0000",
                                    "Thu, 29 Feb 2001 12:00:00 +0000",
                                    "Mon, 29 Feb 2100 12:00:00 +0000",
                                    "Fri, 31 Dec 9999 23:59:59 +0000",
                                    "Wed, 31 Dec 1969 23:59:59 +0000",
                                    "Mon, 09 Sep 2001 01:46:40 +0000",
                                    "sun, 09 Sep 2001 01:46:40 +0000",
                                    "Sun, 09 sep 2001 01:46:40 +0000",
                                    "Sun, 09 Sep 2001 24:00:00 +0000",
                                    "Sun, 09 Sep 2001 01:60:40 +0000",
                                    "Sun, 09 Sep 2001 01:46:60 +0000",
                                    "Sun, 09 Sep 2001 01:46:40 +0100",
                                    "Sun, 00 Sep 2001 01:46:40 +0000",
                                    "Sun, 31 Sep 2001 01:46:40 +0000",
                                    "Sun, 09 Sep 2001 01:46:40 GMT",
                                    "Sun,  9 Sep 2001 01:46:40 +0000",
                                    "Sun, 09 Sep 2001 01:46:40 -0000",
                                    "Sun, 09 Sep 2001 1:46:40 +00000",
                                    "",
                                    "yesterday"};
  // The fixed seed produces the same texts on every run, so a failure can be reproduced.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    // The remainder lies between 0 and 253402300799, so no generated instant falls before 1970 or
    // needs a five-digit year.
    const int64_t seconds = static_cast<int64_t>(random() % 253402300800ull); // to the end of 9999
    texts.push_back(Str(Ref(TimeToText(Instant::FromSeconds(seconds), TimeZone(0)).AsConstData())));
  }
  for (const std::string& text : texts) {
    const std::optional<Instant> expected = oracle(text);
    const std::optional<Instant> got = read(text);
    // Stopping at the first mismatch keeps one fault from being reported thousands of times, and
    // it guarantees that got holds a value when it is dereferenced below.
    ASSERT_EQ(got.has_value(), expected.has_value()) << text;
    if (expected) {
      ASSERT_EQ(got->Microseconds(), expected->Microseconds()) << text;
    }
  }
}

} // namespace
