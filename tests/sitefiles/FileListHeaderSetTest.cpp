/*
 * Checks how header lines become the members of a FileListHeaderSet and how the URLs and the epoch
 * are derived from them on request. Read drives the chain: LineMaker cuts the pieces into lines,
 * MessageMaker finds the fields, and HeaderFields passes them to a FileListHeaderSetMaker that
 * fills the set. Bad numbers leave the earlier value in place during the read. A non-ASCII URL or
 * an unreadable epoch throws only when its accessor is called, so one bad field does not cost the
 * others.
 */
#include "sitefiles/FileListHeaderSet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/TextView.h"
#include "formats/MessageMaker.h"
#include "text/Parser.h"
#include "text/SimpleIANATranscoder.h"
#include "text/TimeText.h"

namespace {

using TextView::Bytes;
using TextView::Ref;

// A message parser's fields, handed to the header set maker as a list reader would.
class HeaderFields : public IgnoreMessageReceiver {
public:
  explicit HeaderFields(FileListHeaderReceiver& receiver) : receiver_(receiver) {}
  void Start(unsigned long long) override { receiver_.Reset(); }
  // The receiver returned here takes the field's value directly, so this class never sees the
  // value's bytes.
  DataReceiver& StartField(unsigned long long position, ConstData name) override {
    return receiver_.StartField(position, name);
  }

private:
  FileListHeaderReceiver& receiver_;
};

// The header lines as they arrive, in pieces of `piece` bytes.
void Read(FileListHeaderSet& set, const std::string& header, std::size_t piece = 4096) {
  // Each object refers to the one declared before it, so the chain is built from its end to its
  // front and destroyed in the opposite order.
  FileListHeaderSetMaker maker(set);
  HeaderFields fields(maker);
  MessageMaker message(fields);
  LineMaker lines(message);
  // The added line end closes the last header line. No empty line follows, so ReceiveEnd has to
  // finish the message.
  const std::string text = header + "\r\n";
  lines.Start();
  for (std::size_t at = 0; at < text.size(); at += piece)
    lines.Receive(Bytes(text.substr(at, piece)));
  lines.ReceiveEnd();
}

std::string Text(const CopiedUString<UTF8>& s) {
  return EncodingCast<std::string>(s.Ref());
}

// An absent URL comes out as an empty string, which is what the tests compare with.
std::string Text(const URL& url) {
  return EncodingCast<std::string>(url.UTextWithFragment());
}

TEST(FileListHeaderSet, AFreshOrClearedSetHasNothing) {
  FileListHeaderSet set;
  // The first round sees a new set, the second one that was filled and then cleared, so a member
  // that Clear forgets would show up there.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Text(set.FullSiteURL()), "");
    EXPECT_EQ(Text(set.SiteDifferenceURL(5)), "");
    EXPECT_FALSE(set.UseActionSiteEpochFlag());
    EXPECT_EQ(set.fullSiteURLSize, 0u);
    EXPECT_EQ(set.version, 0u);
    Read(set, "Version: 7\r\nFullSiteURL: http://a/\r\nSiteDiffBaseURL: http://a/d\r\nSiteDiffList: 1\r\n"
              "ActionSiteEpoch: Tue, 01 Jan 2030 00:00:00 +0000\r\nSiteDisplayName: x\r\nFullSiteURLSize: 9");
    EXPECT_EQ(set.version, 7u);
    EXPECT_EQ(Text(set.SiteDifferenceURL(6)), "http://a/d6");
    set.Clear();
  }
}

TEST(FileListHeaderSet, FieldsFillTheirMembers) {
  FileListHeaderSet set;
  // Field names match in any case, and the later SiteDisplayName wins. The indented line continues
  // the one before it and is joined with a single space. The size and the id are the largest
  // values of 64 and 32 bits.
  const std::string header = "Version: 1 2\r\n"
                             "fullsiteurl: http://parent/full.zip\r\n"
                             "fullsiteurlsize: 18446744073709551615\r\n"
                             "unique-id: 4294967295\r\n"
                             "source-versions: 3,0,5\r\n"
                             "x-relevant-when: true\r\n"
                             "  and more\r\n"
                             "SiteDisplayName: Site\r\n"
                             "SiteDisplayName: Second\r\n"
                             "Date: ignored\r\n"
                             "version: 12x";
  // The same whatever the pieces the text arrives in.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    Read(set, header, piece);
    EXPECT_EQ(set.version, 12u) << piece;
    EXPECT_EQ(Text(set.FullSiteURL()), "http://parent/full.zip");
    EXPECT_EQ(set.fullSiteURLSize, 18446744073709551615ull);
    EXPECT_EQ(set.uniqueID, 4294967295u);
    EXPECT_EQ(set.sourceVersions[0], 3u);
    EXPECT_EQ(set.sourceVersions[1], 0u);
    EXPECT_EQ(set.sourceVersions[2], 5u);
    EXPECT_EQ(Text(set.relevance), "true and more");
    EXPECT_EQ(Text(set.siteDisplayName), "Second");
  }
}

TEST(FileListHeaderSet, InvalidNumbersKeepTheEarlierValue) {
  FileListHeaderSet set;
  // 4294967296 and 18446744073709551616 are one above what 32 and 64 bits hold; cut to size they
  // would become 0. A negative and an empty number are ignored as well.
  Read(set, "version: 5\r\nversion: 4294967296\r\nunique-id: 8\r\nunique-id: -1\r\nunique-id:\r\n"
            "fullsiteurlsize: 10\r\nfullsiteurlsize: 18446744073709551616");
  EXPECT_EQ(set.version, 5u);
  EXPECT_EQ(set.uniqueID, 8u);
  EXPECT_EQ(set.fullSiteURLSize, 10u);
}

TEST(FileListHeaderSet, ALaterShorterVersionListReplacesTheWholeEarlierOne) {
  FileListHeaderSet set;
  Read(set, "source-versions: 1,2,3\r\nsource-versions: 9");
  EXPECT_EQ(set.sourceVersions[0], 9u);
  EXPECT_EQ(set.sourceVersions[1], 0u);
  EXPECT_EQ(set.sourceVersions[2], 0u);
}

TEST(FileListHeaderSet, URLsOfTheFullFieldSizeCountAsAbsent) {
  struct Case {
    std::size_t length;
    bool kept;
  };
  for (const Case& c : {Case{255, true}, Case{256, false}, Case{1000, false}}) {
    const std::string url = "http://p/" + std::string(c.length - 9, 'u');
    FileListHeaderSet set;
    Read(set, "version: 3\r\nsitedifflist: 1\r\nfullsiteurl: " + url + "\r\nsitediffbaseurl: " + url);
    EXPECT_EQ(Text(set.FullSiteURL()), c.kept ? url : "") << c.length;
    // The bound applies to the base as it was read, not to the result: a base of 255 characters
    // plus "2" makes 256 and is still returned.
    EXPECT_EQ(Text(set.SiteDifferenceURL(2)), c.kept ? url + "2" : "") << c.length;
  }
  // The difference list is only cut.
  FileListHeaderSet set;
  Read(set, "sitedifflist: " + std::string(300, '1'));
  EXPECT_EQ(set.SiteDifferenceList().Length(), 256u);
}

TEST(FileListHeaderSet, DifferenceURLsFollowTheList) {
  FileListHeaderSet set;
  Read(set, "version: 10\r\nsitedifflist: 1011\r\nsitediffbaseurl: B");
  struct Case {
    uint32_t from;
    const char* url;
  };
  // The character for a version stands at 10 - from - 1 in the list "1011": 9 looks at index 0, 8
  // at index 1, which is '0', and 6 at index 3. Version 5 lies past the end. The current version
  // 10 and the newer 11 have no difference, and the subtraction must not wrap for them.
  const Case cases[] = {{9, "B9"}, {8, ""}, {7, "B7"}, {6, "B6"}, {5, ""}, {0, ""}, {10, ""}, {11, ""}};
  for (const Case& c : cases)
    EXPECT_EQ(Text(set.SiteDifferenceURL(c.from)), c.url) << c.from;

  // Here the list reaches back exactly to version 1, so its last character has to count too.
  FileListHeaderSet three;
  Read(three, "version: 3\r\nsitedifflist: 11\r\nsitediffbaseurl: B");
  EXPECT_EQ(Text(three.SiteDifferenceURL(2)), "B2");
  EXPECT_EQ(Text(three.SiteDifferenceURL(1)), "B1");
  EXPECT_EQ(Text(three.SiteDifferenceURL(3)), "");

  FileListHeaderSet noBase;
  Read(noBase, "version: 3\r\nsitedifflist: 11");
  EXPECT_EQ(Text(noBase.SiteDifferenceURL(2)), "");
}

TEST(FileListHeaderSet, NonAsciiURLsFailOnlyWhenAskedFor) {
  FileListHeaderSet set;
  // One URL holds a UTF-8 letter and the other a lone byte e9; both are stored without complaint.
  Read(set,
       "version: 2\r\nsitedifflist: 1\r\nfullsiteurl: http://p/\xc3\xa9\r\nsitediffbaseurl: http://p/\xe9");
  EXPECT_THROW(set.FullSiteURL(), URLNonAscii);
  EXPECT_THROW(set.SiteDifferenceURL(1), URLNonAscii);
}

TEST(FileListHeaderSet, TextFieldsDecodeTheirCharacterSets) {
  struct Case {
    std::string value;
    std::string text;
  };
  // The bare byte e9 is no valid UTF-8 but still comes out as the accented letter. In the Q form
  // an underscore stands for a space.
  const Case cases[] = {
      {"=?iso-8859-1?Q?caf=E9?=", "caf\xc3\xa9"},
      {"caf\xe9", "caf\xc3\xa9"},
      {"=?UTF-8?B?Y2Fmw6k=?= bar", "caf\xc3\xa9 bar"},
      {"=?us-ascii?Q?plain_text?=", "plain text"},
  };
  for (const Case& c : cases) {
    FileListHeaderSet set;
    Read(set, "sitedisplayname: " + c.value + "\r\nx-relevant-when: " + c.value);
    EXPECT_EQ(Text(set.siteDisplayName), c.text) << c.value;
    EXPECT_EQ(Text(set.relevance), c.text) << c.value;
  }
  FileListHeaderSet set;
  // An encoded word is decoded while the field is read, so an unknown character set fails the read
  // itself, unlike a bad epoch.
  EXPECT_THROW(Read(set, "sitedisplayname: =?windows-1252?Q?caf=E9?="),
               EncodingUnknownToSimpleIANATranscoder);
}

TEST(FileListHeaderSet, TheEpochIsParsedOnFirstUse) {
  FileListHeaderSet set;
  Read(set, "actionsiteepoch: Tue, 01 Jan 2030 10:20:30 +0000");
  EXPECT_TRUE(set.UseActionSiteEpochFlag());
  EXPECT_TRUE(set.ActionSiteEpoch() == TextToTime(U8("Tue, 01 Jan 2030 10:20:30 +0000")));
  // A copy carries the parsed epoch with it, even when its text changes later.
  FileListHeaderSet copy = set;
  // Parsing this text would throw, so the two checks below pass only with the result carried over.
  copy.actionSiteEpochText = U8("not a time");
  EXPECT_TRUE(copy.UseActionSiteEpochFlag());
  EXPECT_TRUE(copy.ActionSiteEpoch() == set.ActionSiteEpoch());
}

TEST(FileListHeaderSet, ABadEpochFailsItsUseNotTheRead) {
  FileListHeaderSet set;
  EXPECT_NO_THROW(Read(set, "actionsiteepoch: yesterday-ish\r\nversion: 4"));
  EXPECT_EQ(set.version, 4u);
  EXPECT_ANY_THROW(set.UseActionSiteEpochFlag());
  // Not parsed, so the next call tries again; a good text then counts.
  EXPECT_ANY_THROW(set.UseActionSiteEpochFlag());
  // The failed attempts must leave no mark, or this new text would never be looked at.
  set.actionSiteEpochText = U8("Tue, 01 Jan 2030 10:20:30 +0000");
  EXPECT_TRUE(set.UseActionSiteEpochFlag());
}

// The cache has its own lock: threads that ask at once all get the one parsed epoch, or all the error.
TEST(FileListHeaderSet, ThreadsAskingAtOnceAllSeeOneAnswer) {
  const TimeObject expected = TextToTime(U8("Tue, 01 Jan 2030 10:20:30 +0000"));
  for (const bool good : {true, false}) {
    FileListHeaderSet set;
    Read(set, good ? "actionsiteepoch: Tue, 01 Jan 2030 10:20:30 +0000" : "actionsiteepoch: soon");
    // This counter is a starting gate: each thread lowers it and then waits for zero, so that all
    // eight ask at nearly the same moment and meet an epoch not yet parsed.
    std::atomic<int> waiting{8};
    std::atomic<int> right{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0)
          std::this_thread::yield();
        try {
          if (set.UseActionSiteEpochFlag() && set.ActionSiteEpoch() == expected)
            right.fetch_add(1);
        } catch (const ParsingFailure&) {
          failed.fetch_add(1);
        }
      });
    // The threads hold the set and the counters by reference, so they must be joined before these
    // go out of scope and before the counts are read.
    for (std::thread& t : threads)
      t.join();
    EXPECT_EQ(right.load(), good ? 8 : 0);
    EXPECT_EQ(failed.load(), good ? 0 : 8);
  }
}

TEST(FileListHeaderSet, UnknownAndOverlongNamesAreIgnored) {
  FileListHeaderSet set;
  // The names "versions" and "versio" differ from a known one by a letter at the end, so a
  // comparison of prefixes would take them. The last name ends in "version" and would count if
  // long names kept just their tail.
  Read(set, "version: 2\r\n" + std::string(47, 'v') + ": 1\r\nversions: 9\r\nversio: 9\r\n" +
                std::string(60, 'x') + "version: 8");
  EXPECT_EQ(set.version, 2u);
}

} // namespace
