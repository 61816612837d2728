// Mirror archives from the inbox: the "Manifest" reader, which versions are installed and where, the check
// of the archived content against its signed list, and what a failing archive leaves behind.

#include "gather/MirrorArchive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gather/MirrorDirectoryLock.h"
#include "gather/SiteGatherTestSupport.h"
#include "sitefiles/DirectoryArchive.h"
#include "text/Exceptions.h"

namespace {

using namespace SiteGatherFixtures; // NOLINT: the fixture's helpers

// One manifest text and the fields it must give. A number that cannot be read is expected as 0,
// and many holds the parts without trailing zeroes, as Parts returns them.
struct ManifestCase {
  const char* name;
  std::string text;
  uint32_t id;
  uint32_t version;
  std::vector<uint32_t> many;
  std::string url;
};

// Feeds the text to the line maker in chunks of at most piece bytes, so that numbers and line
// breaks fall across Receive calls; 7 bytes in pieces of 3 arrive as 3, 3 and 1. The step must not
// be 0, or the loop would not advance through a text. An empty text makes no Receive call at all,
// only Start and ReceiveEnd.
MirrorManifest ReadPieces(const std::string& text, std::size_t piece) {
  MirrorManifest manifest;
  ManifestReceiver receiver(manifest);
  LineMaker lines(receiver);
  lines.Start();
  for (std::size_t at = 0; at < text.size(); at += piece)
    lines.Receive(ConstData(text.data() + at, static_cast<uint32_t>(std::min(piece, text.size() - at))));
  // The last line may come without a break, as in "7\n12\nu", so the manifest is taken only after
  // the end was reported.
  lines.ReceiveEnd();
  return manifest;
}

std::vector<uint32_t> Parts(ConstManyVersionRef version) {
  std::vector<uint32_t> parts;
  const ConstManyVersionRef trimmed = WithoutTrailingZeroes(version);
  for (const uint32_t* p = trimmed.begin(); p != trimmed.end(); ++p)
    parts.push_back(*p);
  return parts;
}

TEST(ManifestReceiver, ReadsTheThreeLinesWhateverTheBreaksAndPieces) {
  // The longest line that is accepted, its break not counted; the next test refuses one of 2049
  // characters.
  const std::string line2048(2048, 'u');
  // A value counts only as a whole: "12a" gives 0, not 12, while blanks and tabs are skipped even
  // between digits, so " 1 2" gives 12. The many version may be split by dots or commas, and a
  // missing line leaves its field at 0 or empty.
  const std::vector<ManifestCase> cases{
      {"dotted many version",
       "7\n12,3.1.4\nhttp://r/cgi-bin/kvgather/s",
       7,
       12,
       {3, 1, 4},
       "http://r/cgi-bin/kvgather/s"},
      {"comma many version", "7\r\n12,3,1,4\r\nu\r\n", 7, 12, {3, 1, 4}, "u"},
      {"no comma", "7\r12\ru", 7, 12, {}, "u"},
      {"not a number", "x\nx\nu", 0, 0, {}, "u"},
      {"blanks and tabs skipped", " 1 2\n\t4 2 ,5\nu", 12, 42, {5}, "u"},
      {"beyond 32 bits", "4294967295\n4294967296\nu", 4294967295u, 0, {}, "u"},
      {"trailing letter", "7\n12a\nu", 7, 0, {}, "u"},
      {"empty", "", 0, 0, {}, ""},
      {"only the ID", "7", 7, 0, {}, ""},
      {"longest line", "7\n12\n" + line2048 + "\n", 7, 12, {}, line2048},
  };
  // The first size exceeds the text and delivers it in one call. Pieces of 1 put the CR and LF of
  // one break into different calls, which must still end one line only, or the version would be
  // looked for on the wrong line.
  for (const ManifestCase& c : cases)
    for (std::size_t piece : {c.text.size() + 1, std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      const MirrorManifest m = ReadPieces(c.text, piece);
      EXPECT_EQ(m.id, c.id);
      EXPECT_EQ(m.version, c.version);
      EXPECT_EQ(Parts(m.manyVersion), c.many);
      EXPECT_EQ(Str(m.gatherURL.Ref()), c.url);
    }
  // versionLine keeps the line as it came, with the leading blank that the number reader skips.
  EXPECT_EQ(Str(ReadPieces("7\n 12,3.1.4\nu", 2).versionLine.Ref()), " 12,3.1.4");
}

TEST(ManifestReceiver, MoreThanThreeLinesOrALongLineIsRefused) {
  // A single break after the URL is fine, as the cases above show; it is the second one that makes
  // a fourth line, even though that line is empty.
  const std::vector<std::pair<const char*, std::string>> cases{
      {"fourth line", "7\n12\nu\nmore"},
      {"fourth line break", "7\n12\nu\n\n"},
      {"long ID", std::string(2049, '1') + "\n12\nu"},
      {"long URL", "7\n12\n" + std::string(2049, 'u')},
  };
  // With pieces of 1000 a line of 2049 characters is spread over several calls, none of them too
  // long by itself, so the length has to be counted across calls.
  for (const auto& [name, text] : cases)
    for (std::size_t piece : {text.size() + 1, std::size_t{1}, std::size_t{1000}}) {
      SCOPED_TRACE(std::string(name) + " in pieces of " + std::to_string(piece));
      EXPECT_THROW(ReadPieces(text, piece), ManifestTooLarge);
    }
}

// Writes small archives below files_, runs them against the fixture's options, state and map, and
// then looks at the content folder, the unpack folder, the status and the log.
class MirrorArchiveTest : public SignedSiteFixture {
protected:
  const std::string url_ = Site("actionsite");
  // The length 7 is given because the content starts with a zero byte, where a plain C string
  // would end: three control bytes and four letters. This makes the file a check that binary
  // content survives.
  const std::vector<SiteFile> files_v_{{"a.txt", "alpha\n"}, {"b.bin", std::string("\0\1\2beta", 7)}};

  // The ID line is a fixed 7. The tests take the site's ID from map_ by its URL and not from here.
  std::string Manifest(const std::string& versionLine) const {
    return "7\n" + versionLine + "\n" + url_ + "\n";
  }
  // An archive of the version's files, its signed list and the manifest.
  std::string Archive(const std::string& versionLine, uint32_t listVersion,
                      const std::string& signer = "owner", const std::vector<SiteFile>& packed = {},
                      const std::vector<std::pair<std::string, std::string>>& unlisted = {}) const {
    std::vector<std::pair<std::string, std::string>> entries{{"Manifest", Manifest(versionLine)}};
    // The list is made from files_v_ whatever is packed, so a changed or missing file in packed no
    // longer fits it. Its version is a separate argument, which lets a test pair version line "12"
    // with a list of version 11.
    entries.emplace_back("__sdirlist", Signed(ListDocument(listVersion, files_v_), signer));
    // An empty packed means the listed files themselves.
    for (const SiteFile& f : packed.empty() ? files_v_ : packed)
      entries.emplace_back(f.name, f.content);
    entries.insert(entries.end(), unlisted.begin(), unlisted.end());
    return Write(entries);
  }
  std::string Write(const std::vector<std::pair<std::string, std::string>>& entries) const {
    // Each archive gets a new number, so a table of cases can write all its archives before the
    // first one is processed.
    const std::string path = files_ / ("archive_" + std::to_string(++count_));
    WriteArchive(path, entries);
    return path;
  }
  void Process(const std::string& archive) {
    ProcessMirrorArchive(Loc(archive), options_, *state_, *map_, stop_);
  }
  uint32_t ID() const { return map_->GetID(URL(Ref(url_))); }
  // Walk also goes into the folders, so the result holds "enterprisemirror_1_12" as well as
  // "enterprisemirror_1_12/a.txt". An empty result means that no version folder exists.
  std::vector<std::string> Mirrors() const {
    std::vector<std::string> names;
    for (const std::string& name : Walk(ContentPath()))
      if (name.rfind("enterprisemirror_", 0) == 0)
        names.push_back(name);
    return names;
  }
  std::vector<std::string> NotProcessed() {
    std::vector<std::string> lines;
    // Debug() hands over the lines recorded so far. Tests therefore call it bare before Process to
    // drop what came earlier.
    for (const std::string& line : Debug())
      if (line.find("Archive for site: ") == 0)
        lines.push_back(line);
    return lines;
  }

  // Mutable because the helpers that write archives are const.
  mutable int count_ = 0;
  // A version's folder once installed.
  const std::vector<std::string> kInstalled{"Manifest",    "__fullsite", "__sdirlist",
                                            "__sdirlistc", "a.txt",      "b.bin"};
};

TEST_F(MirrorArchiveTest, AVerifiedArchiveBecomesTheSingleVersionFolderAndIsCommitted) {
  // What the list does not name is never installed, least of all a whole-version archive of its own.
  const std::string forged = "##SC001 not the version";
  // Two of the unlisted entries carry names that an installed folder has anyway. The list of names
  // cannot tell them apart, so the contents of __sdirlistc and __fullsite are compared below.
  Process(
      Archive("12,3.1.4", 12, "owner", {},
              {{"extra.txt", "unchecked"}, {"__fullsite", forged}, {"__sdirlistc", forged}, {"sub/", ""}}));
  const uint32_t id = ID();
  ASSERT_NE(id, 0u);
  const std::string folder = SiteFolder(id, 12);
  EXPECT_EQ(Walk(folder), kInstalled);
  EXPECT_EQ(TestSupport::ReadFileBytes(folder + "/b.bin"), files_v_[1].content);
  // The installed __sdirlistc must be the wrapped form of the __sdirlist beside it, which the
  // forged text is not.
  EXPECT_EQ(TestSupport::ReadFileBytes(folder + "/__sdirlistc"),
            Wrapped(TestSupport::ReadFileBytes(folder + "/__sdirlist")));
  // The whole version is made from the checked files.
  const std::string whole = files_ / "whole";
  std::filesystem::create_directories(whole);
  ReadArchive(Loc(folder + "/__fullsite"), Loc(whole), 0);
  // Only the two listed files are inside: neither extra.txt nor the manifest and list files went
  // into the whole version.
  EXPECT_EQ(Walk(whole), (std::vector<std::string>{"a.txt", "b.bin"}));
  EXPECT_EQ(TestSupport::ReadFileBytes(whole + "/b.bin"), files_v_[1].content);
  const SiteGatherStatus status = StatusOf(id);
  EXPECT_EQ(status.CommittedVersion(), 12u);
  // The parts behind the first comma of "12,3.1.4" are committed along with version 12.
  EXPECT_EQ(Parts(status.CommittedManyVersion()), (std::vector<uint32_t>{3, 1, 4}));
  EXPECT_EQ(Str(status.CommittedLocation().PathRef()), folder);
  EXPECT_EQ(state_->GetStatus(URL(Ref(url_))).status, 4u);
  EXPECT_TRUE(Walk(unpack_).empty());
  EXPECT_EQ(Critical(), std::vector<std::string>{});

  // The same archive once more in the pass: the version is there and did not fail.
  Debug();
  Process(Archive("12,3.1.4", 12));
  EXPECT_EQ(NotProcessed(),
            (std::vector<std::string>{"Archive for site: " + url_ + " version: 12 not processed."}));
  const std::string name = "enterprisemirror_" + std::to_string(id) + "_12";
  // Expects the complete content folder: the one version folder and its six entries, in the order
  // Walk gives them. A second folder or a leftover file would show here.
  std::vector<std::string> all{name};
  for (const std::string& entry : kInstalled)
    all.push_back(name + "/" + entry);
  EXPECT_EQ(Walk(ContentPath()), all);
  EXPECT_TRUE(Walk(unpack_).empty());
}

// An archive goes in if its site is unknown, if its version is newer than the committed one, or if
// it is the same version and the last gather failed. A version line of "x" counts as 0, so it
// suits a site at 0 after a failure but not one at 15.
TEST_F(MirrorArchiveTest, WhichVersionsAreInstalled) {
  struct Case {
    const char* name;
    int committed; // -1: the site is unknown; -2: never committed, its last gather failed
    bool lastFailed;
    std::string versionLine;
    uint32_t listVersion;
    bool installed;
  };
  const std::vector<Case> cases{
      {"unknown site, version x", -1, false, "x", 0, true},
      {"at 0 after a failed gather, version x", -2, true, "x", 0, true},
      {"newer", 15, false, "16", 16, true},
      {"older", 15, false, "12", 12, false},
      {"same, last gather fine", 15, false, "15", 15, false},
      {"same, last gather failed", 15, true, "15", 15, true},
      {"x for a known site", 15, true, "x", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the content folder and the map entry are cleared here, and
    // the status is removed at the end of each round.
    std::filesystem::remove_all(ContentPath());
    map_->RemoveURL(URL(Ref(url_)));
    uint32_t id = 0;
    if (c.committed != -1) {
      // GetOrAddID gives the site an ID but commits no version, which is the state of a site whose
      // gathers have so far failed.
      id = c.committed >= 0 ? Committed(url_, static_cast<uint32_t>(c.committed))
                            : map_->GetOrAddID(URL(Ref(url_)));
      if (c.lastFailed) {
        // The request is queued and popped before it is reported as failed, the course a real
        // gather takes. The failed version is 99 in each case, so an archive of version 15 is let
        // in because the last gather failed, not because that gather was for 15.
        Queue(url_, VersionOrCRC::Integral(99));
        state_->PopSiteGatherRequest();
        state_->FailedSiteGather(id, VersionOrCRC::Integral(99), U8("boom"));
      }
    }
    Debug();
    Process(Archive(c.versionLine, c.listVersion));
    // Read again after the run, since a site that was unknown gets its ID only while the archive
    // is processed.
    id = ID();
    const std::string folder = SiteFolder(id, c.listVersion);
    if (c.installed) {
      EXPECT_EQ(Walk(folder), kInstalled);
      EXPECT_EQ(StatusOf(id).CommittedVersion(), c.listVersion);
      EXPECT_TRUE(NotProcessed().empty());
    } else {
      EXPECT_TRUE(Mirrors().empty());
      // The refused cases all start at 15, so the cast never meets -1 or -2.
      EXPECT_EQ(StatusOf(id).CommittedVersion(), static_cast<uint32_t>(c.committed));
      EXPECT_EQ(NotProcessed(),
                (std::vector<std::string>{"Archive for site: " + url_ +
                                          " version: " + std::to_string(c.listVersion) + " not processed."}));
    }
    EXPECT_TRUE(Walk(unpack_).empty());
    if (id != 0)
      state_->RemoveStatus(id);
  }
}

// These archives unpack well but fail the check of their content. Process returns normally then
// and writes one critical line, unlike the broken archives of the next test, which throw.
TEST_F(MirrorArchiveTest, ContentThatFailsItsCheckIsNotInstalled) {
  std::vector<SiteFile> changed = files_v_;
  // One byte changes and the size stays the same, so the hash alone gives it away.
  changed[1].content[0] = 'X';
  const std::vector<SiteFile> missing{files_v_[0]};
  struct Case {
    const char* name;
    std::string archive;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"another owner's list", Archive("12", 12, "foreign"), ""},
      {"unsigned list",
       Write({{"Manifest", Manifest("12")},
              {"__sdirlist", ListDocument(12, files_v_)},
              {"a.txt", files_v_[0].content},
              {"b.bin", files_v_[1].content}}),
       ""},
      {"a file changed", Archive("12", 12, "owner", changed),
       "a listed file is missing or does not match its hash"},
      {"a file missing", Archive("12", 12, "owner", missing),
       "a listed file is missing or does not match its hash"},
      {"list of another version", Archive("12", 11), "its file list is of version 11"},
      {"no list", Write({{"Manifest", Manifest("12")}, {"a.txt", "alpha\n"}}),
       "the archive holds no __sdirlist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the lines of the case before, so that exactly one is expected from this one.
    Critical();
    Process(c.archive);
    const std::vector<std::string> critical = Critical();
    ASSERT_EQ(critical.size(), 1u);
    const std::string prefix = "Archive for site: " + url_ + " failed verification: ";
    EXPECT_EQ(critical[0].substr(0, prefix.size()), prefix);
    // Where no reason is given, it is enough that some text follows the prefix.
    if (!c.reason.empty())
      EXPECT_EQ(critical[0].substr(prefix.size()), c.reason);
    else
      EXPECT_GT(critical[0].size(), prefix.size());
    EXPECT_TRUE(Mirrors().empty());
    EXPECT_TRUE(Walk(unpack_).empty());
    // A site first seen through a failing archive must not gain a status.
    EXPECT_FALSE(state_->HasSite(URL(Ref(url_))));
  }
}

TEST_F(MirrorArchiveTest, AFailingArchiveThrowsAndLeavesNothingBehind) {
  // Where the entry "../../x" would land if its name were followed out of the unpack folder.
  const std::string outside = files_ / "x";
  // 8 << 20 is 8388608 zero bytes, which compress to a tiny fraction, so the entry inflates far
  // beyond the size of its archive.
  std::string zeros(8 << 20, '\0');
  struct Case {
    const char* name;
    std::string archive;
  };
  const std::vector<Case> cases{
      {"no manifest", Write({{"a.txt", "alpha"}})},
      {"manifest of four lines", Write({{"Manifest", Manifest("12") + "more"}})},
      {"entry climbing out", Write({{"Manifest", Manifest("12")}, {"../../x", "out"}})},
      {"inflating past its limit", Write({{"Manifest", Manifest("12")}, {"zeros", zeros}})},
      {"not an archive", ""},
      {"no URL", Write({{"Manifest", "7\n12\n"}})},
  };
  TestSupport::WriteFileBytes(files_ / "archive_plain", "just some bytes");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty path in the table stands for the file of plain bytes written just above.
    const std::string archive = c.archive.empty() ? files_ / "archive_plain" : c.archive;
    EXPECT_ANY_THROW(Process(archive));
    EXPECT_TRUE(Mirrors().empty());
    EXPECT_TRUE(Walk(unpack_).empty());
    EXPECT_FALSE(std::filesystem::exists(outside));
    // The failure comes before the site is given an ID, even where the manifest itself could be
    // read.
    EXPECT_EQ(ID(), 0u);
  }
}

TEST_F(MirrorArchiveTest, AFolderInUseFailsTheArchiveAtOnce) {
  const std::string archive = Archive("12", 12);
  // The ID is made beforehand so that the test can name the folder the archive will need:
  // processing finds the same ID by the URL.
  const uint32_t id = map_->GetOrAddID(URL(Ref(url_)));
  MirrorDirectoryLockToken gather;
  // The token lives to the end of the test, so the folder stays locked during the whole run.
  gather.AcquireLock(Loc(SiteFolder(id, 12)));
  try {
    Process(archive);
    ADD_FAILURE() << "an archive went into a folder in use";
  } catch (const ExceptionPL& e) {
    EXPECT_EQ(Str(e.uwhat()), "MirrorDirectoryLock: Cannot acquire lock... already locked");
  }
  EXPECT_TRUE(Mirrors().empty());
  EXPECT_TRUE(Walk(unpack_).empty());
}

TEST_F(MirrorArchiveTest, OlderVersionsGoOnceTheArchiveIsCommittedButNotNewerOrHeldOnes) {
  Set("_QRNGather_Download_NumVersionsToServe", "2");
  const uint32_t id = Committed(url_, 11);
  // Puts older versions and a newer one beside the committed 11.
  for (uint32_t v : {8u, 9u, 10u, 11u, 14u})
    std::filesystem::create_directories(SiteFolder(id, v));
  MirrorDirectoryLockToken held;
  // Held past the end of Process, which is what keeps 8 although it is older than 9 and 10, both
  // of which go.
  held.AcquireLock(Loc(SiteFolder(id, 8)));
  Process(Archive("12", 12));
  const std::string p = "enterprisemirror_" + std::to_string(id) + "_";
  std::vector<std::string> left;
  // Keeps the folders themselves and skips the entries inside them.
  for (const std::string& name : Mirrors())
    if (name.find('/') == std::string::npos)
      left.push_back(name);
  // The window is 11 and 12; 14 belongs to a gather still running, 8 is held.
  EXPECT_EQ(left, (std::vector<std::string>{p + "11", p + "12", p + "14", p + "8"}));
}

} // namespace
