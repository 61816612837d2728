/*
 * Checks how the site records and the epoch are written as XML, and what a reader makes of intact,
 * odd and damaged files. Text and Element produce the bytes to compare or to load, and Load starts
 * from an epoch of 2024 so that a reset to the default shows. The recorded log tells the outcomes
 * apart: a reset logs one critical line, a missing file only a debug line. Odd values inside a
 * record are mostly tolerated, while a bad time, a repeated site ID or broken XML discards the
 * state as a whole.
 */
#include "gather/GatherStateFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/Streams.h"
#include "core/VersionChecksum.h"
#include "support/FileTestSupport.h"
#include "support/NamedLogRecorder.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/TimeText.h"

namespace {

using TestSupport::Loc;
using TestSupport::ReadFileBytes;
using TestSupport::Ref;
using TestSupport::Str;
using TestSupport::WriteFileBytes;

using Statuses = std::map<uint32_t, SiteGatherStatus>;

// Compared as a whole with the logged line, so the two spaces after the full stop matter.
const char kCorrupted[] = "GatherState XML file corrupted.  Resetting all gather state.";
// Ends inside the open root element, with the text of a default TimeObject as its epoch. Whoever
// uses it has to add the closing tag, unless an unclosed root is the point of the case.
const std::string kHead =
    "<?xml version=\"1.0\"?>\r\n<GatherStatus ActionSiteEpoch=\"Thu, 01 Jan 1970 00:00:00 +0000\">";

std::string Text(const Statuses& statuses, const TimeObject& epoch) {
  std::string bytes;
  StringReceiver out(bytes);
  WriteGatherStateXml(out, statuses, epoch);
  return bytes;
}

// Follows the writer's layout to the byte, with the line break and tab in front, because the same
// helper builds expected output and input files. Nothing is escaped here: callers pass text that
// is already escaped.
std::string Element(const std::string& attributes, const std::string& text = "") {
  return "\r\n\t<SiteStatus " + attributes + ">" + text + "</SiteStatus>";
}

// A record without a readable time makes the reader reset everything, so inputs that test
// something else carry this attribute.
const std::string kNever = "LastRequestedTime=\"Thu, 01 Jan 1970 00:00:00 +0000\"";

class GatherStateFileTest : public ::testing::Test {
protected:
  std::string Path() const { return dir_ / "GatherState.xml"; }
  // Loads the file with a map and epoch that a reset would change.
  Statuses Load(TimeObject& epoch) {
    Statuses statuses;
    epoch = TextToTime(U8("Tue, 02 Jan 2024 03:04:05 +0000"));
    LoadGatherStateXmlFromDisk(Loc(Path()), statuses, epoch);
    for (const auto& [id, s] : statuses) {
      // The file holds no times for the expected values. They come back as the earliest instant,
      // so a loaded value counts as stale.
      EXPECT_EQ(s.ExpectedVersionTime(), Instant::Earliest());
      EXPECT_EQ(s.ExpectedCRCTime(), Instant::Earliest());
    }
    return statuses;
  }

  TestSupport::TempDir dir_;
  TestSupport::NamedLogRecorder log_;
};

TEST_F(GatherStateFileTest, WritesEachRecordOnOneLineInIDOrder) {
  Statuses statuses;
  const uint32_t many[] = {4, 0, 2};
  // Records go in as 12, 3 and 4294967295; the map's order, by number and not by text, puts 3
  // first in the file.
  SiteGatherStatus& complete = statuses[12];
  complete.SetLastRequested(Instant::FromSeconds(1000000000));
  complete.Complete(41, ConstManyVersionRef(many, many + 3), VersionOrCRC(),
                    FileLocation(U8("/c/\"enterprisemirror_12_41\"")));
  SiteGatherStatus& failed = statuses[3];
  // Markup characters become entities, and bytes beyond ASCII are escaped one at a time: the two
  // bytes C3 A9 of one letter become &#xc3;&#xa9;.
  failed.Failed(U8("a<b & caf\xC3\xA9"), VersionOrCRC());
  SiteGatherParams request;
  request.requestedVersion = VersionOrCRC::Integral(7);
  statuses[4294967295u].Start(request);

  // With no records the closing tag follows the root directly; the line break before it comes only
  // with records.
  EXPECT_EQ(Text({}, TimeObject()), kHead + "</GatherStatus>");
  const std::string expected =
      kHead +
      Element("SiteID=\"3\" CommittedLocation=\"\" CommittedVersion=\"0\" CommittedManyVersion=\"\" "
              "Status=\"GatherError\" " +
                  kNever,
              "a&lt;b &amp; caf&#xc3;&#xa9;") +
      Element(
          "SiteID=\"12\" CommittedLocation=\"/c/&quot;enterprisemirror_12_41&quot;\" CommittedVersion=\"41\" "
          "CommittedManyVersion=\"4,0,2\" Status=\"GatherComplete\" "
          "LastRequestedTime=\"Sun, 09 Sep 2001 01:46:40 +0000\"") +
      Element("SiteID=\"4294967295\" CommittedLocation=\"\" CommittedVersion=\"0\" CommittedManyVersion=\"\" "
              "Status=\"GatherPending\" " +
              kNever) +
      "\r\n</GatherStatus>";
  EXPECT_EQ(Text(statuses, TimeObject()), expected);

  WriteGatherStateXmlToDisk(Loc(Path()), statuses, TimeObject());
  EXPECT_EQ(ReadFileBytes(Path()), expected);
  TimeObject epoch;
  const Statuses back = Load(epoch);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(Str(back.at(12).CommittedLocation().PathRef()), "/c/\"enterprisemirror_12_41\"");
  EXPECT_EQ(back.at(12).CommittedManyVersion()[2], 2u);
  // The CRC is not in the file. The reader computes it from the many version, here 4,0,2.
  EXPECT_EQ(back.at(12).CommittedManyVersionCRC(), CRC(ConstManyVersionRef(many, many + 3)));
  EXPECT_EQ(back.at(12).LastRequested(), Instant::FromSeconds(1000000000));
  // A zero many version is written empty and reads back zero, with the empty version's CRC.
  EXPECT_EQ(back.at(3).CommittedManyVersion(), ManyVersionOfSize<128u>());
  EXPECT_EQ(back.at(3).CommittedManyVersionCRC(), CRC(ConstManyVersionRef()));
  EXPECT_EQ(Str(back.at(3).Message().Ref()), "a<b & caf\xC3\xA9");
  EXPECT_EQ(Str(back.at(4294967295u).Message().Ref()),
            " (Relay/RootServer shutdown while in GatherPending state.)");
  // A gather that was pending at the write cannot be resumed from the file, so the record returns
  // as an error with the reason in its message, and its pending versions are gone.
  EXPECT_EQ(back.at(4294967295u).CurrentStatus(), SiteGatherStatus::GatherError);
  EXPECT_TRUE(back.at(4294967295u).PendingVersions().empty());
  EXPECT_TRUE(log_.Take("critical").empty());
}

TEST_F(GatherStateFileTest, WriteReadWriteGivesTheSameBytes) {
  // A fixed seed: mt19937 gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 random(102);
  auto number = [&](uint32_t below) { return static_cast<uint32_t>(random() % below); };
  // Single bytes are drawn, so texts often hold broken UTF-8 as well as markup. The digits stand
  // in a literal of their own because they would otherwise be read as part of the escape \xAC.
  // There is no colon or @, so no text contains user information for the reader to remove.
  const std::string alphabet = "abc/_ .\"'&<>;#\t\x7F\xC3\xA9\xE2\x82\xAC"
                               "0123456789";
  // The length runs from 0 to most - 1, so empty texts occur too.
  auto text = [&](std::size_t most) {
    std::string s;
    for (std::size_t n = number(static_cast<uint32_t>(most)); n > 0; --n)
      s += alphabet[number(static_cast<uint32_t>(alphabet.size()))];
    return s;
  };
  Statuses statuses;
  // Counts records, not rounds: an ID drawn twice changes the record it already has. A third of
  // the draws come from 0 to 99 to mix small IDs with large ones.
  while (statuses.size() < 50) {
    SiteGatherStatus& s = statuses[number(3) == 0 ? number(100) : static_cast<uint32_t>(random())];
    s.SetLastRequested(Instant::FromSeconds(number(2) == 0 ? 0 : static_cast<int64_t>(random())));
    ManyVersionOfSize<128u> many;
    // n can reach 129, one more than the 128 places, so the loop also stops at the end of the
    // array.
    if (number(2) == 0)
      for (uint32_t i = 0, n = number(130); i < n && i < 128; ++i)
        many[i] = number(3) == 0 ? 0 : static_cast<uint32_t>(random());
    if (number(4) != 0)
      s.Complete(static_cast<uint32_t>(random()), many, VersionOrCRC(), FileLocation(Ref("/" + text(40))));
    // A record pending at write time reads back as an error: none here.
    if (number(2) == 0 || s.CurrentStatus() == SiteGatherStatus::GatherPending)
      s.Failed(Ref(text(60)), VersionOrCRC());
  }
  const TimeObject epoch = TextToTime(U8("Wed, 31 Dec 2008 23:59:59 +0000"));
  const std::string first = Text(statuses, epoch);
  WriteFileBytes(Path(), first);
  TimeObject loadedEpoch;
  const Statuses back = Load(loadedEpoch);
  EXPECT_TRUE(loadedEpoch == epoch);
  ASSERT_EQ(back.size(), statuses.size());
  for (const auto& [id, s] : statuses) {
    const SiteGatherStatus& b = back.at(id);
    EXPECT_EQ(b.CurrentStatus(), s.CurrentStatus());
    EXPECT_EQ(b.CommittedVersion(), s.CommittedVersion());
    // The expected version is not written, so after loading it equals the committed one.
    EXPECT_EQ(b.ExpectedVersion(), s.CommittedVersion());
    EXPECT_EQ(b.CommittedManyVersionCRC(), s.CommittedManyVersionCRC());
    EXPECT_EQ(Str(b.Message().Ref()), Str(s.Message().Ref()));
  }
  // Equal bytes cover the fields not compared one by one above, such as the locations and the
  // request times.
  EXPECT_EQ(Text(back, loadedEpoch), first);
}

TEST_F(GatherStateFileTest, RecordsReadLeniently) {
  struct Case {
    const char* name;
    std::string element;
    uint32_t id;
    SiteGatherStatus::GatherStatus state;
    std::string message;
    uint32_t committed;
    uint32_t expected;
  };
  // Leaves out ID and status, which the cases set themselves. The committed version 4 shows when
  // the expected version falls back to it.
  const std::string ok = "CommittedVersion=\"4\" " + kNever;
  // Unusable numbers do not reject a record. 4294967296 is one above the largest 32-bit ID and
  // gives ID 0; an expected version of -9 is dropped in favour of the committed 4, while 9 is
  // taken. Attribute names and status names must match exactly, unlike the names of the root and
  // its epoch.
  const Case cases[] = {
      {"pending at write time", Element("SiteID=\"1\" Status=\"GatherPending\" " + ok, "m"), 1,
       SiteGatherStatus::GatherError, "m (Relay/RootServer shutdown while in GatherPending state.)", 4, 4},
      {"no status", Element("SiteID=\"1\" " + ok, "m"), 1, SiteGatherStatus::GatherError,
       "m (Unrecognized gather state treated as GatherError.)", 4, 4},
      {"status names are exact", Element("SiteID=\"1\" Status=\"gathercomplete\" " + ok), 1,
       SiteGatherStatus::GatherError, " (Unrecognized gather state treated as GatherError.)", 4, 4},
      {"complete drops the text", Element("SiteID=\"1\" Status=\"GatherComplete\" " + ok, "old"), 1,
       SiteGatherStatus::GatherComplete, "", 4, 4},
      {"error keeps the text without user information",
       Element("SiteID=\"1\" Status=\"GatherError\" " + ok, "failed: https://u:p@h/x"), 1,
       SiteGatherStatus::GatherError, "failed: https://h/x", 4, 4},
      {"an older expected version",
       Element("SiteID=\"1\" Status=\"GatherError\" ExpectedVersion=\"9\" " + ok), 1,
       SiteGatherStatus::GatherError, "", 4, 9},
      {"an unusable expected version",
       Element("SiteID=\"1\" Status=\"GatherError\" ExpectedVersion=\"-9\" " + ok), 1,
       SiteGatherStatus::GatherError, "", 4, 4},
      {"unusable numbers are 0",
       Element("SiteID=\"4294967296\" CommittedVersion=\"x\" Status=\"GatherError\" " + kNever), 0,
       SiteGatherStatus::GatherError, "", 0, 0},
      {"a later attribute wins, others are ignored",
       Element("SiteID=\"1\" Other=\"x\" SiteID=\"2\" Status=\"GatherError\" " + ok), 2,
       SiteGatherStatus::GatherError, "", 4, 4},
      {"attribute names are exact", Element("siteid=\"5\" Status=\"GatherError\" " + ok), 0,
       SiteGatherStatus::GatherError, "", 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(Path(), kHead + c.element + "\r\n</GatherStatus>");
    TimeObject epoch;
    const Statuses back = Load(epoch);
    EXPECT_TRUE(log_.Take("critical").empty());
    // Stops the test on a wrong count, since begin() is dereferenced next.
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(back.begin()->first, c.id);
    const SiteGatherStatus& s = back.begin()->second;
    EXPECT_EQ(s.CurrentStatus(), c.state);
    EXPECT_EQ(Str(s.Message().Ref()), c.message);
    EXPECT_EQ(s.CommittedVersion(), c.committed);
    EXPECT_EQ(s.ExpectedVersion(), c.expected);
    // The times of the last completion and failure are not stored, so even a record read as
    // complete or failed has default ones.
    EXPECT_EQ(s.LastCompleted(), Instant());
    EXPECT_EQ(s.LastFailed(), Instant());
  }
}

TEST_F(GatherStateFileTest, RootAndEpochNamesIgnoreCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"<gatherSTATUS actionsiteEPOCH=\"Tue, 02 Jan 2024 03:04:05 +0100\">",
       "Tue, 02 Jan 2024 03:04:05 +0100"},
      {"<GatherStatus>", "Thu, 01 Jan 1970 00:00:00 +0000"},
  };
  for (const auto& [root, epochText] : cases) {
    SCOPED_TRACE(root);
    // The closing tag </x> does not match the root, and the file still loads: the reader does not
    // compare end tag names.
    WriteFileBytes(Path(), root + Element("SiteID=\"7\" " + kNever) + "</x>");
    TimeObject epoch;
    const Statuses back = Load(epoch);
    EXPECT_EQ(back.size(), 1u);
    // A root without an epoch gives the default of 1970, not the 2024 value Load put in. The first
    // case keeps its +0100 offset and is not converted to UTC.
    EXPECT_EQ(Str(Ref(TimeToText(epoch).AsConstData())), epochText);
    EXPECT_TRUE(log_.Take("critical").empty());
  }
}

// As with a tree of the document: a second root replaces the first, its records and its epoch.
TEST_F(GatherStateFileTest, ALaterRootReplacesTheEarlier) {
  // Wrong twice over, in its root name and in its time, yet harmless when a good root follows:
  // only the last root decides.
  const std::string bad =
      "<GatherState>" + Element("SiteID=\"1\" LastRequestedTime=\"bad\"") + "</GatherState>";
  const std::string good = "<GatherStatus ActionSiteEpoch=\"Tue, 02 Jan 2024 03:04:05 +0000\">" +
                           Element("SiteID=\"2\" " + kNever) + "</GatherStatus>";
  WriteFileBytes(Path(), bad + good);
  TimeObject epoch;
  Statuses back = Load(epoch);
  EXPECT_EQ(back.size(), 1u);
  EXPECT_EQ(back.count(2), 1u);
  EXPECT_TRUE(log_.Take("critical").empty());

  // In reverse order the good root's record is lost as well, and the load ends in a reset.
  WriteFileBytes(Path(), good + bad);
  back = Load(epoch);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(log_.Take("critical"), std::vector<std::string>{kCorrupted});
}

TEST_F(GatherStateFileTest, ACorruptFileResetsAllState) {
  // A valid record placed before the damage, so an empty map shows that nothing read earlier is
  // kept.
  const std::string seven = Element("SiteID=\"7\" Status=\"GatherComplete\" " + kNever);
  std::string deep = kHead;
  for (int i = 0; i < 10000; ++i)
    deep += "<a>";
  // "-" and "+" are marks for the loop, not file contents: the first makes a directory at the
  // path, the second a file that is too large.
  const std::pair<const char*, std::string> cases[] = {
      {"site 7 twice", kHead + seven + Element("SiteID=\"2\" " + kNever) + seven + "</GatherStatus>"},
      {"root GatherState", "<GatherState>" + seven + "</GatherState>"},
      {"a bad time",
       kHead + seven + Element("SiteID=\"8\" LastRequestedTime=\"yesterday\"") + "</GatherStatus>"},
      {"no time", kHead + seven + Element("SiteID=\"8\"") + "</GatherStatus>"},
      {"a bad epoch", "<GatherStatus ActionSiteEpoch=\"soon\">" + seven + "</GatherStatus>"},
      {"an element left open", kHead + seven},
      {"no root", "<?xml version=\"1.0\"?>"},
      {"an empty file", ""},
      {"nesting too deep", deep},
      {"a directory", "-"},
      {"above 64 MiB", "+"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    TestSupport::TempDir dir;
    const std::string path = dir / "GatherState.xml";
    if (content == "-") {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      WriteFileBytes(path, content == "+" ? kHead + seven : content);
      if (content == "+") {
        // Extends the small valid file with zero bytes to 67,108,865, one byte above 64 MiB,
        // without writing them all.
        ASSERT_EQ(::truncate(path.c_str(), (64 << 20) + 1), 0);
      }
    }
    Statuses statuses;
    TimeObject epoch = TextToTime(U8("Tue, 02 Jan 2024 03:04:05 +0000"));
    LoadGatherStateXmlFromDisk(Loc(path), statuses, epoch);
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(epoch == TimeObject());
    EXPECT_EQ(log_.Take("critical"), std::vector<std::string>{kCorrupted});
  }
}

TEST_F(GatherStateFileTest, AMissingFileLeavesTheEpoch) {
  Statuses statuses;
  // Puts a record in the map, so the check below shows that the load empties it even without a
  // file.
  statuses[3];
  const TimeObject before = TextToTime(U8("Tue, 02 Jan 2024 03:04:05 +0000"));
  TimeObject epoch = before;
  LoadGatherStateXmlFromDisk(Loc(Path()), statuses, epoch);
  EXPECT_TRUE(statuses.empty());
  // Differs from a corrupt file, which sets the epoch back to the default.
  EXPECT_TRUE(epoch == before);
  EXPECT_EQ(log_.Take("debug"),
            std::vector<std::string>{"No GatherState XML file found.  Starting with no state."});
  EXPECT_TRUE(log_.Take("critical").empty());
}

TEST_F(GatherStateFileTest, AFailedReplaceKeepsTheOldFile) {
  Statuses statuses;
  statuses[1].Failed(U8("x"), VersionOrCRC());
  WriteGatherStateXmlToDisk(Loc(Path()), statuses, TimeObject());
  const std::string before = ReadFileBytes(Path());
  // A file cannot be renamed over a non-empty directory; the directory holds the old file's name.
  const std::string target = dir_ / "sub";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  WriteFileBytes(target + "/keep", "k");
  statuses[2];
  EXPECT_ANY_THROW(WriteGatherStateXmlToDisk(Loc(target), statuses, TimeObject()));
  // The failed write leaves no temporary file beside the target.
  EXPECT_EQ(TestSupport::Entries(dir_.Path()), (std::vector<std::string>{"GatherState.xml", "sub"}));
  EXPECT_EQ(ReadFileBytes(Path()), before);
}

TEST_F(GatherStateFileTest, HighestSiteIDCountsWhatCanBeRead) {
  // These files would make the full reader reset: they lack times, repeat an ID or break off. Here
  // an unreadable ID is skipped, and only records directly under a proper root count, so the
  // nested 200 is passed over and 90 wins.
  const std::pair<std::string, uint32_t> cases[] = {
      {kHead + Element("SiteID=\"7\"") + Element("SiteID=\"30\"") + Element("SiteID=\"x\"") +
           "</GatherStatus>",
       30},
      {kHead + Element("SiteID=\"7\"") + "<SiteStatus SiteID=\"90\"><a SiteID=\"200\"></a>", 90},
      {kHead + Element("SiteID=\"7\"") + Element("SiteID=\"7\""), 7},
      {"<x SiteID=\"5\"></x>", 0},
      {"", 0},
  };
  for (const auto& [content, highest] : cases) {
    WriteFileBytes(Path(), content);
    EXPECT_EQ(HighestSiteIDInGatherState(Loc(Path())), highest) << content;
  }
  // A missing file gives 0, just as an empty one does.
  EXPECT_EQ(HighestSiteIDInGatherState(Loc(dir_ / "none")), 0u);
}

} // namespace
