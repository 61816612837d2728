// A site version's content loaded against the python3 gather parent through the real parent requester:
// differences first, the whole version last, the many-version hash cache, the content check, and what a
// hostile parent's archives can and cannot do. Lists, archives and differences are made here with the
// project's own writers.

#include "gather/SiteContent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/Digest.h"
#include "crypto/HashAlgorithm.h"
#include "gather/GatherParentSupport.h"
#include "gather/GatherStateTestSupport.h"
#include "gather/GatherURLFetch.h"
#include "gather/SiteGatherContext.h"
#include "platform/FileErrors.h"
#include "platform/FileWriter.h"
#include "platform/Thread.h"
#include "relay/RelayHTTPRequesterTestSupport.h"
#include "sitefiles/CompressedFile.h"
#include "sitefiles/DirectoryArchive.h"
#include "sitefiles/FileListReading.h"
#include "sitefiles/MirroredSiteLocation.h"
#include "text/Exceptions.h"

namespace {

using namespace GatherStateTesting; // NOLINT: the fixture's helpers
using GatherParentTesting::GatherParent;
using TestSupport::ReadFileBytes;
using TestSupport::WriteFileBytes;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new ParentRequestTesting::Environment);

const std::string kDate = "Tue, 01 Dec 2026 10:00:00 +0000";
const std::string kFailed = "Unable to get site content (failed to pass sha1 hash value checks).";

std::string Sha1Hex(const std::string& bytes) {
  OpenSSLHashReceiver receiver;
  DataReceiver& digest = receiver(HashAlgorithmNID::kSHA1);
  digest.Start();
  digest.Receive(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())));
  digest.ReceiveEnd();
  return Str(receiver.Value().AsHexUString().Ref());
}

std::string Little(uint64_t v, int width) {
  std::string s;
  for (int i = 0; i < width; ++i)
    s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// One record of a single-version difference file, and its end.
std::string Record(const std::string& name, const std::string& data) {
  return "_" + std::string(1, static_cast<char>(name.size())) + name +
         std::string(1, static_cast<char>(kDate.size())) + kDate + Little(data.size(), 4) + data;
}
const std::string kEnd = std::string("_") + '\0';

// Difference commands: new bytes, and a copy of the reference's next bytes.
std::string Insert(const std::string& bytes) {
  return "\x11" + std::string(1, static_cast<char>(bytes.size())) + bytes;
}
std::string Copy(uint8_t n) {
  return "\x41" + std::string(1, static_cast<char>(n));
}

// A listed file. url: the last segment of its URL (the name when empty); kind and path as the list says.
struct Listed {
  std::string name;
  std::string content;
  std::string url;
  std::string kind = "FILE";
  std::string cacheName;
};

std::string ListDocument(const std::string& headerLines, const std::vector<Listed>& files) {
  std::string m = "Content-Type: multipart/x-directory2; boundary=\"EB\"\n" + headerLines + "\n";
  for (const Listed& f : files) {
    m += "--EB\n\nname: " + f.name + "\nurl: http://host/files/" + (f.url.empty() ? f.name : f.url) +
         "\ntype: " + f.kind + "\nmodified: " + kDate + "\nsize: " + std::to_string(f.content.size()) +
         "\nsha1: " + Sha1Hex(f.content) + "\n";
    if (!f.cacheName.empty())
      m += "haurlname: " + f.cacheName + "\n";
  }
  return m + "--EB--\n";
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// An archive of the entries (compressed unless asked otherwise) at the path.
void WriteArchive(const std::string& path, const Entries& entries, bool compressed = true) {
  const FileWritingPath file(Loc(path), FileWritingPath::OpenNewFileOrAsNewFile{});
  ArchiveWriter writer(file, compressed ? ArchiveWriter::Compressed : ArchiveWriter::Uncompressed,
                       ArchiveWriter::Below4GiB);
  for (const auto& [name, content] : entries)
    writer.StartFile(Ref(name), Instant::FromSeconds(1700000000), content.size())
        .Receive(ConstData(content.data(), static_cast<uint32_t>(content.size())));
  writer.End();
}

// Every file below the root, by path.
std::set<std::string> Walk(const std::string& root) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    found.insert(entry.path().string());
  return found;
}

// Unpacks an archive made by the code under test, as a child relay would: its entries with their content.
std::map<std::string, std::string> Unpacked(const std::string& archive, const std::string& into) {
  fs::create_directories(into);
  ReadArchive(Loc(archive), Loc(into), 0);
  std::map<std::string, std::string> files;
  for (const std::string& name : TestSupport::Entries(into))
    files[name] = ReadFileBytes(into + "/" + name);
  fs::remove_all(into);
  return files;
}

class SiteContentTest : public GatherStateFixture {
protected:
  void SetUp() override {
    GatherStateFixture::SetUp();
    Set("_QRNGather_Comm_ParentRelayURL", parent_.Url("/cgi-bin/kvgather/gather.exe"));
    Set("_QRNRelay_GatherService_UnpackDirectoryPath", unpack_);
    request_.siteID = 7;
    request_.siteURL = Ref(Site("actionsite"));
    context_ =
        std::make_unique<SiteGatherContext>(request_, options_, stop_, *state_, *requester_, algorithms_);
    context_->retryCount = 0;
    site_ = ContentPath() + "/enterprisemirror_7_20";
    fs::create_directories(site_);
    fs::create_directories(unpack_);
    context_->siteFolder = Loc(site_);
    log_.Take();
  }

  // The single-version list of version 20 with the difference list, read as the gather reads it and
  // stored as the folder's "__sdirlist".
  void SingleList(const std::string& offered, const std::vector<Listed>& files) {
    const std::string document = ListDocument("version: 20\nsitedifflist: " + offered +
                                                  "\nsitediffbaseurl: " + parent_.Url("/diffs/") +
                                                  "\nfullsiteurl: " + parent_.Url("/full/__fullsite") + "\n",
                                              files);
    WriteFileBytes(site_ + "/__sdirlist", document);
    list_ = STDFileList(0);
    ReadSTDFileList(Loc(site_ + "/__sdirlist"), 0, list_, headers_, nullptr);
  }
  // A mirrored older version of the site holding the files.
  std::string Mirror(uint32_t version, const Entries& files) const {
    const std::string folder = ContentPath() + "/enterprisemirror_7_" + std::to_string(version);
    fs::create_directories(folder);
    for (const auto& [name, content] : files)
      WriteFileBytes(folder + "/" + name, content);
    return folder;
  }
  // A single-version difference file as the parent sends it, compressed.
  std::string Difference(const std::string& tag, const std::string& records) const {
    const std::string plain = files_ / (tag + ".plain");
    WriteFileBytes(plain, records);
    const std::string wrapped = files_ / tag;
    CompressFile(Loc(plain), Loc(wrapped));
    return wrapped;
  }
  std::string Archive(const std::string& tag, const Entries& entries, bool compressed = true) const {
    const std::string path = files_ / tag;
    WriteArchive(path, entries, compressed);
    return path;
  }
  static std::string Served(const std::string& path) { return R"({"file": ")" + path + R"("})"; }
  // The parent's answers by file name; everything else is not found.
  void Serve(const std::vector<std::pair<std::string, std::string>>& answers) const {
    std::string json = R"({"answers": {"*": {"status": 404})";
    for (const auto& [name, answer] : answers)
      json += ", \"" + name + "\": " + answer;
    parent_.Script(json + "}}");
  }
  // The file names the parent was asked for, in order.
  std::vector<std::string> Asked() const {
    std::vector<std::string> names;
    for (const auto& request : parent_.Requests()) {
      const std::string path = request.target.substr(0, request.target.find('?'));
      names.push_back(path.substr(path.rfind('/') + 1));
    }
    return names;
  }
  std::vector<std::string> SiteFiles() const { return TestSupport::Entries(site_); }
  std::string Unpack() const { return unpack_; }

  GatherParent parent_;
  SiteGatherParams request_;
  HashAlgorithms algorithms_ = AllowableHashAlgorithms::The().GetSignatureAlgorithms();
  std::unique_ptr<SiteGatherContext> context_;
  std::string unpack_ = files_ / "unpack";
  std::string site_;
  STDFileList list_{0};
  FileListHeaderSet headers_;
};

// ---------------------------------------------------------------------------------------------------------
// Single-version sites.

TEST_F(SiteContentTest, TheOfferedDifferencesAreTriedNewestFirstAndTheOlderOnlyWhenTheNewerFails) {
  // Version 20 with "011": the differences from 18 and 17, both mirrored.
  const std::vector<Listed> files = {{"a.txt", "new a", "", "FILE", ""},
                                     {"same.txt", "kept", "", "FILE", ""}};
  Mirror(18, {{"a.txt", "a of 18"}, {"same.txt", "kept"}});
  Mirror(17, {{"a.txt", "a of 17"}, {"same.txt", "kept"}});
  // "a of 18": its first byte after "new ".
  const std::string good = Difference("good", Record("__dif_a.txt", Insert("new ") + Copy(1)) + kEnd);
  const std::string goodFrom17 = Difference("good17", Record("a.txt", "new a") + kEnd);
  const std::string broken = Difference("broken", "not a difference");
  struct Case {
    const char* what;
    std::string from18, from17;
    std::vector<std::string> critical;
  };
  const std::vector<Case> cases = {
      {"18 applies, 17 is never tried", good, broken, {}},
      {"18 fails, 17 applies", broken, goodFrom17, {"Unable to apply diffsite 18: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(site_);
    fs::create_directories(site_);
    SingleList("011", files);
    Serve({{"__diffsite18", Served(c.from18)}, {"__diffsite17", Served(c.from17)}});
    const std::size_t before = parent_.Requests().size();
    context_->ProcessSingleSite(list_, headers_);
    EXPECT_EQ(ReadFileBytes(site_ + "/a.txt"), "new a");
    EXPECT_EQ(ReadFileBytes(site_ + "/same.txt"), "kept");
    const std::vector<std::string> critical = Critical();
    ASSERT_EQ(critical.size(), c.critical.size());
    for (std::size_t i = 0; i < critical.size(); ++i)
      EXPECT_EQ(critical[i].rfind(c.critical[i], 0), 0u) << critical[i];
    // Both offered differences are fetched for the folder's own "__alldiffs"; no whole version.
    const std::vector<std::string> asked = Asked();
    EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end()),
              (std::vector<std::string>{"__alldiffs", "__diffsite18", "__diffsite17"}));
  }
}

TEST_F(SiteContentTest, AListWithoutOfferedDifferencesFetchesNoneAndTakesTheWholeVersion) {
  const std::vector<Listed> files = {{"a.txt", "content a", "", "FILE", ""}};
  Mirror(19, {{"a.txt", "old a"}});
  SingleList("000", files);
  Serve({{"__fullsite", Served(Archive("full", {{"a.txt", "content a"}}))}});
  context_->ProcessSingleSite(list_, headers_);
  EXPECT_EQ(Asked(), (std::vector<std::string>{"__alldiffs", "__fullsite"}));
  EXPECT_EQ(ReadFileBytes(site_ + "/a.txt"), "content a");
  EXPECT_EQ(Critical(), std::vector<std::string>{});
  EXPECT_EQ(ReadFileBytes(ContentPath() + "/enterprisemirror_7_19/a.txt"), "old a");
}

TEST_F(SiteContentTest, WithoutTheParentsAllDifferencesTheFolderBuildsItsOwn) {
  const std::vector<Listed> files = {{"a.txt", "content a", "", "FILE", ""}};
  SingleList("1", files);
  const std::string plain19 = Record("a.txt", "content a") + kEnd;
  const std::string served19 = Difference("d19", plain19);
  Serve({{"__diffsite19", Served(served19)},
         {"__fullsite", Served(Archive("full", {{"a.txt", "content a"}}))}});
  context_->ProcessSingleSite(list_, headers_);
  // No mirror of 19: the difference cannot apply, the whole version follows.
  EXPECT_EQ(Asked(), (std::vector<std::string>{"__alldiffs", "__diffsite19", "__fullsite"}));
  EXPECT_EQ(ReadFileBytes(site_ + "/__diffsite19"), ReadFileBytes(served19));
  EXPECT_EQ(Unpacked(site_ + "/__alldiffs", files_ / "out"),
            (std::map<std::string, std::string>{{"__diffsite19", plain19}}));
  EXPECT_EQ(Unpacked(site_ + "/__fullsite", files_ / "out"),
            (std::map<std::string, std::string>{{"a.txt", "content a"}}));
  EXPECT_EQ(ReadFileBytes(site_ + "/a.txt"), "content a");
}

TEST_F(SiteContentTest, TheParentsAllDifferencesGiveOnlyDifferenceFilesToTheFolder) {
  const std::vector<Listed> files = {{"a.txt", "new a", "", "FILE", ""}};
  Mirror(19, {{"a.txt", "old a"}});
  SingleList("1", files);
  const std::string list = ReadFileBytes(site_ + "/__sdirlist");
  const std::string plain19 = Record("a.txt", "new a") + kEnd;
  // Names other than a difference's would put unchecked bytes over the list or a site file.
  Serve({{"__alldiffs",
          Served(Archive(
              "all", {{"__diffsite19", plain19}, {"__sdirlist", "forged list"}, {"a.txt", "forged a"}}))}});
  context_->ProcessSingleSite(list_, headers_);
  EXPECT_EQ(Asked(), std::vector<std::string>{"__alldiffs"});
  EXPECT_EQ(ReadFileBytes(site_ + "/__sdirlist"), list);
  EXPECT_EQ(ReadFileBytes(site_ + "/a.txt"), "new a");
  // Kept compressed: its plain content is the difference.
  const std::string copy = files_ / "copy";
  UncompressFile(Loc(site_ + "/__diffsite19"), Loc(copy));
  EXPECT_EQ(ReadFileBytes(copy), plain19);
}

TEST_F(SiteContentTest, AnExistingWholeVersionArchiveIsKeptAndAnEmptyListGivesAnEmptyOne) {
  SingleList("", {{"a.txt", "content a", "", "FILE", ""}});
  WriteFileBytes(site_ + "/a.txt", "content a");
  WriteFileBytes(site_ + "/__fullsite", "the parent's archive");
  context_->ProcessSingleSite(list_, headers_);
  EXPECT_EQ(ReadFileBytes(site_ + "/__fullsite"), "the parent's archive");
  EXPECT_EQ(Asked(), std::vector<std::string>{"__alldiffs"});

  fs::remove(site_ + "/__fullsite");
  fs::remove(site_ + "/a.txt");
  SingleList("", {});
  context_->ProcessSingleSite(list_, headers_);
  EXPECT_TRUE(context_->VerifySingleContent(list_));
  EXPECT_EQ(Unpacked(site_ + "/__fullsite", files_ / "out"), (std::map<std::string, std::string>{}));
  EXPECT_GT(fs::file_size(site_ + "/__fullsite"), 0u);
}

TEST_F(SiteContentTest, WhenEverySourceFailsTheGatherEndsWithTheCheckFailure) {
  Mirror(19, {{"a.txt", "old a"}});
  SingleList("1", {{"a.txt", "content a", "", "FILE", ""}, {"b.txt", "content b", "", "FILE", ""}});
  Serve({{"__diffsite19", Served(Difference("d19", Record("a.txt", "wrong") + kEnd))},
         {"__fullsite", Served(Archive("full", {{"a.txt", "wrong a"}, {"b.txt", "content b"}}))}});
  try {
    context_->ProcessSingleSite(list_, headers_);
    ADD_FAILURE() << "no source had the content";
  } catch (const ExceptionPL& e) {
    EXPECT_EQ(Str(e.uwhat()), kFailed);
  }
  // What matched was placed, what did not never reached the folder.
  EXPECT_EQ(ReadFileBytes(site_ + "/b.txt"), "content b");
  EXPECT_FALSE(fs::exists(site_ + "/a.txt"));
  EXPECT_FALSE(fs::exists(site_ + "/__fullsite"));
  EXPECT_EQ(TestSupport::Entries(unpack_), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------------------
// The check.

TEST_F(SiteContentTest, AMissingFileEndsTheCheckBeforeAnythingIsDeleted) {
  const Listed bad1{"bad1.txt", "right 1", "", "FILE", ""};
  const Listed bad2{"bad2.txt", "right 2", "", "FILE", ""};
  const Listed missing{"missing.txt", "absent", "", "FILE", ""};
  for (const auto& order :
       {std::vector<Listed>{missing, bad1, bad2}, std::vector<Listed>{bad1, bad2, missing}}) {
    SCOPED_TRACE(order.front().name);
    SingleList("", order);
    WriteFileBytes(site_ + "/bad1.txt", "wrong 1");
    WriteFileBytes(site_ + "/bad2.txt", "wrong 2");
    Debug();
    EXPECT_FALSE(context_->VerifySingleContent(list_));
    EXPECT_EQ(ReadFileBytes(site_ + "/bad1.txt"), "wrong 1");
    EXPECT_EQ(ReadFileBytes(site_ + "/bad2.txt"), "wrong 2");
    EXPECT_EQ(Debug(), std::vector<std::string>{});
  }
}

TEST_F(SiteContentTest, CorruptedFilesAreNamedAndDeletedWhenNoneIsMissing) {
  SingleList("", {{"bad2.txt", "right 2", "", "FILE", ""},
                  {"good.txt", "good", "", "FILE", ""},
                  {"bad1.txt", "right 1", "", "FILE", ""}});
  WriteFileBytes(site_ + "/bad1.txt", "wrong 1");
  WriteFileBytes(site_ + "/bad2.txt", "wrong 2");
  WriteFileBytes(site_ + "/good.txt", "good");
  Debug();
  EXPECT_FALSE(context_->VerifySingleContent(list_));
  EXPECT_EQ(Debug(), (std::vector<std::string>{"Removing corrupted files: ", site_ + "/bad1.txt",
                                               site_ + "/bad2.txt"}));
  EXPECT_EQ(SiteFiles(), (std::vector<std::string>{"__sdirlist", "good.txt"}));
  // Then it passes once the files are right.
  WriteFileBytes(site_ + "/bad1.txt", "right 1");
  WriteFileBytes(site_ + "/bad2.txt", "right 2");
  EXPECT_TRUE(context_->VerifySingleContent(list_));
}

TEST_F(SiteContentTest, ItemsAreLookedForUnderTheirDecodedURLSegmentAndPath) {
  struct Case {
    Listed item;
    std::string placedAt;
  };
  const std::vector<Case> cases = {
      {{"my file.txt", "blank", "my%20file.txt", "FILE", ""}, "my file.txt"},
      {{"sub/x.bin", "in a folder", "x.bin", "NONCLIENTFILEPATH", ""}, "sub/x.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.placedAt);
    SingleList("", {c.item});
    EXPECT_FALSE(context_->VerifySingleContent(list_));
    fs::create_directories(fs::path(site_ + "/" + c.placedAt).parent_path());
    WriteFileBytes(site_ + "/" + c.placedAt, c.item.content);
    EXPECT_TRUE(context_->VerifySingleContent(list_));
  }
}

TEST_F(SiteContentTest, TheCheckGoesByTheURLSegmentAndTheWholeVersionByTheName) {
  SingleList("", {{"name.txt", "by url", "segment.bin", "FILE", ""}});
  WriteFileBytes(site_ + "/segment.bin", "by url");
  EXPECT_TRUE(context_->VerifySingleContent(list_));
  WriteFileBytes(site_ + "/name.txt", "by name");
  context_->MakeFullSite(Loc(site_ + "/__fullsite"), list_, true);
  EXPECT_EQ(Unpacked(site_ + "/__fullsite", files_ / "out"),
            (std::map<std::string, std::string>{{"name.txt", "by name"}}));
}

// ---------------------------------------------------------------------------------------------------------
// Hostile parents.

TEST_F(SiteContentTest, HostileWholeVersionArchivesReachNothingOutsideTheUnpackAndSiteFolders) {
  const std::string big(8 << 20, 'z');
  struct Case {
    const char* what;
    Entries entries;
    unsigned long long announced;
    std::string ending;
  };
  // How the gather ends: the archive refused, or read and its content failing the check.
  const std::vector<Case> cases = {
      {"climbing", {{"../../x", "x"}, {"../../../../../x", "x"}}, 0, "refused name"},
      {"absolute", {{"/abs", "x"}, {"//abs2", "x"}}, 0, "check"},
      {"NUL", {{std::string("a.txt\0/../../y", 14), "wrong"}}, 0, "check"},
      {"inflating", {{"a.txt", big}}, 4096, "limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(site_);
    fs::create_directories(site_);
    SingleList("", {{"a.txt", "content a", "", "FILE", ""}});
    const std::string archive = Archive(std::string("hostile-") + c.what, c.entries);
    Serve({{"gather.exe", R"({"body": "listing", "fields": [["x-qrngather-fullsite-size", ")" +
                              std::to_string(c.announced) + R"("]]})"},
           {"__fullsite", Served(archive)}});
    context_->GetNewDirectoryListing(Loc(files_ / "listing"));
    EXPECT_EQ(context_->fullSiteSize, c.announced);
    const std::set<std::string> root = Walk(files_.Path());
    const std::set<std::string> storage = Walk(settings_.Path());
    std::string ending = "none";
    try {
      context_->ProcessSingleSite(list_, headers_);
    } catch (const IllegalFileName&) {
      ending = "refused name";
    } catch (const UntrustedByteLimitExceeded&) {
      ending = "limit";
    } catch (const ExceptionPL& e) {
      ending = Str(e.uwhat()) == kFailed ? "check" : Str(e.uwhat());
    }
    EXPECT_EQ(ending, c.ending);
    std::set<std::string> after = Walk(files_.Path());
    EXPECT_EQ(after, root);
    after = Walk(settings_.Path());
    for (const std::string& path : after)
      if (path.rfind(site_ + "/", 0) != 0) {
        EXPECT_EQ(storage.count(path), 1u) << path;
      }
    EXPECT_EQ(TestSupport::Entries(unpack_), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(site_ + "/a.txt"));
  }
}

TEST_F(SiteContentTest, TheStopEventDuringTheWholeVersionDownloadCancelsTheGather) {
  SingleList("", {{"good.txt", "good", "", "FILE", ""}, {"bad.txt", "right", "", "FILE", ""}});
  WriteFileBytes(site_ + "/good.txt", "good");
  WriteFileBytes(site_ + "/bad.txt", "wrong");
  const std::string archive = Archive("full", {{"good.txt", "good"}, {"bad.txt", "right"}}, false);
  Serve({{"__fullsite", R"({"stall": true, "file": ")" + archive + R"("})"}});
  std::string thrown;
  std::thread gather([&] {
    try {
      context_->ProcessSingleSite(list_, headers_);
      thrown = "finished";
    } catch (const GatherCancelled&) {
      thrown = "cancelled";
    } catch (const std::exception& e) {
      thrown = typeid(e).name();
    }
    DoThreadExitRoutines();
  });
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(120));
  for (;;) {
    const std::vector<std::string> asked = Asked();
    if (std::find(asked.begin(), asked.end(), "__fullsite") != asked.end() ||
        std::chrono::steady_clock::now() > deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop_.SetEvent();
  gather.join();
  EXPECT_EQ(thrown, "cancelled");
  EXPECT_EQ(TestSupport::Entries(unpack_), std::vector<std::string>{});
  // The bad copy went at the first check; nothing of the cut download arrived.
  EXPECT_EQ(SiteFiles(), (std::vector<std::string>{"__alldiffs", "__sdirlist", "good.txt"}));
}

// ---------------------------------------------------------------------------------------------------------
// Many-version sites.

class ManySiteContentTest : public SiteContentTest {
protected:
  void SetUp() override {
    SiteContentTest::SetUp();
    site_ = ContentPath() + "/manymirror_7_5_1";
    fs::create_directories(site_);
    context_->siteFolder = Loc(site_);
    context_->allDiffsURL = URL(Ref(parent_.Url("/many/__alldiffs")));
    context_->fullSiteURL = URL(Ref(parent_.Url("/many/__fullsite")));
    listing_ = Str(state_->GetManyDirFolder(7).PathRef());
    fs::create_directories(listing_);
    cache_ = Str(options_.GetGatherCacheLocation().PathRef());
  }
  // The list of a many-part version, kept in the listing folder.
  STDFileList ManyList(const std::string& version, const std::vector<Listed>& files) {
    const std::string document = ListDocument("version: 5\nsource-versions: " + version + "\n", files);
    STDFileList list(0);
    FileListHeaderSet headers;
    const std::string staged = files_ / "list";
    WriteFileBytes(staged, document);
    ReadSTDFileList(Loc(staged), 0, list, headers, nullptr);
    WriteFileBytes(Str(context_->listingCache.FileListLocation(list.sourceVersions).PathRef()), document);
    headers_ = headers;
    return list;
  }
  std::string DiffName(const STDFileList& from, const STDFileList& to) const {
    return Str(context_->listingCache.DiffSiteLocation(from.sourceVersions, to.sourceVersions)
                   .Name()
                   .NameText()
                   .Ref());
  }
  std::string Cached(const STDFileItem& item) const {
    return ReadFileBytes(Str(context_->hashCache.Lookup(item).PathRef()));
  }

  std::string listing_;
  std::string cache_;
};

TEST_F(ManySiteContentTest, AVersionWhollyInTheCacheNeedsNothingButTheAllDifferences) {
  const STDFileList list =
      ManyList("3,1", {{"a.txt", "content a", "", "FILE", "ca"}, {"b.txt", "content b", "", "FILE", "cb"}});
  WriteFileBytes(cache_ + "/ca", "content a");
  WriteFileBytes(cache_ + "/cb", "content b");
  Serve({});
  context_->ProcessManySite(list, headers_);
  EXPECT_EQ(Asked(), std::vector<std::string>{"__alldiffs"});
  const std::string full = Str(context_->listingCache.FullSiteLocation(list.sourceVersions).PathRef());
  EXPECT_EQ(Unpacked(full, files_ / "out"),
            (std::map<std::string, std::string>{{"a.txt", "content a"}, {"b.txt", "content b"}}));
  EXPECT_EQ(Critical(), std::vector<std::string>{});
}

TEST_F(ManySiteContentTest, ADifferenceArchiveFillsTheCacheAndTheFolderFromWholeFilesAndDifferences) {
  const STDFileList old = ManyList("3,0", {{"b.txt", "0123456789", "", "FILE", ""}});
  const STDFileList list =
      ManyList("3,1", {{"a.txt", "whole a", "", "FILE", ""}, {"b.txt", "new 89", "", "FILE", ""}});
  WriteFileBytes(cache_ + "/" + Sha1Hex("0123456789") + ".sha1", "0123456789");
  ASSERT_EQ(Cached(old[0]), "0123456789");
  const std::string differences =
      Archive("diff", {{"a.txt", "whole a"}, {"__dif_b.txt", Insert("new ") + "\x21\x08" + Copy(2)}}, false);
  // The parent's all-differences archive, with entries that must not reach the listing folder.
  Serve({{"__alldiffs", Served(Archive("all", {{DiffName(old, list), ReadFileBytes(differences)},
                                               {"__ALLDIFFS", "nested"},
                                               {"__fullsite_x", "forged"},
                                               {"__mdirlist_x", "forged"}}))}});
  context_->ProcessManySite(list, headers_);
  EXPECT_EQ(Asked(), std::vector<std::string>{"__alldiffs"});
  std::vector<std::string> names = TestSupport::Entries(listing_);
  EXPECT_EQ(std::count(names.begin(), names.end(), DiffName(old, list)), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "__ALLDIFFS"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "__fullsite_x"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "__mdirlist_x"), 0);
  EXPECT_EQ(Cached(list[0]), "whole a");
  EXPECT_EQ(Cached(list[1]), "new 89");
  EXPECT_EQ(ReadFileBytes(site_ + "/a.txt"), "whole a");
  EXPECT_EQ(ReadFileBytes(site_ + "/b.txt"), "new 89");
  EXPECT_EQ(Critical(), std::vector<std::string>{});
  EXPECT_EQ(TestSupport::Entries(unpack_), std::vector<std::string>{});
}

TEST_F(ManySiteContentTest, AMissingOldCopyIsReportedAndTheWholeVersionFollows) {
  const STDFileList old = ManyList("3,0", {{"b.txt", "0123456789", "", "FILE", ""}});
  const STDFileList list =
      ManyList("3,1", {{"a.txt", "whole a", "", "FILE", ""}, {"b.txt", "new 89", "", "FILE", ""}});
  const std::string archive =
      Str(context_->listingCache.DiffSiteLocation(old.sourceVersions, list.sourceVersions).PathRef());
  WriteArchive(archive, {{"a.txt", "whole a"}, {"__dif_b.txt", Insert("new ") + "\x21\x08" + Copy(2)}});
  Serve({{"__fullsite", Served(Archive("full", {{"a.txt", "whole a"}, {"b.txt", "new 89"}}))}});
  EXPECT_FALSE(context_->ApplyManyDiffFile(Loc(archive), old, list));
  EXPECT_EQ(Critical(), std::vector<std::string>{"Unable to find file \"" + site_ +
                                                 "/b.txt\" in diffsite \"" + archive + "\""});
  EXPECT_EQ(Cached(list[0]), "whole a");
  EXPECT_EQ(ReadFileBytes(site_ + "/a.txt"), "whole a");
  EXPECT_FALSE(fs::exists(site_ + "/b.txt"));

  context_->ProcessManySite(list, headers_);
  EXPECT_EQ(Asked(), (std::vector<std::string>{"__alldiffs", "__fullsite"}));
  EXPECT_EQ(Cached(list[1]), "new 89");
  EXPECT_EQ(ReadFileBytes(site_ + "/b.txt"), "new 89");
  EXPECT_EQ(Critical().size(), 1u);
}

TEST_F(ManySiteContentTest, HostileDifferenceArchivesFailTheGatherAndReachNothingOutside) {
  const STDFileList old = ManyList("3,0", {{"b.txt", "0123456789", "", "FILE", ""}});
  const STDFileList list = ManyList("3,1", {{"a.txt", "whole a", "", "FILE", ""}});
  const std::string stored =
      Str(context_->listingCache.DiffSiteLocation(old.sourceVersions, list.sourceVersions).PathRef());
  struct Case {
    const char* what;
    Entries entries;
    unsigned long long announced;
  };
  const std::vector<Case> cases = {
      {"climbing", {{"../../../x", "x"}, {"a.txt", "whole a"}}, 0},
      {"inflating", {{"a.txt", std::string(8 << 20, 'z')}}, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(site_);
    fs::create_directories(site_);
    WriteArchive(stored, c.entries);
    Serve({{"gather.exe", R"({"body": "listing", "fields": [["x-qrngather-diffsite-size", ")" +
                              std::to_string(c.announced) + R"("]]})"}});
    context_->GetNewDirectoryListing(Loc(files_ / "listing"));
    EXPECT_EQ(context_->diffSiteSize, c.announced);
    context_->allDiffsURL = URL(Ref(parent_.Url("/many/__alldiffs")));
    const std::set<std::string> root = Walk(files_.Path());
    const std::set<std::string> storage = Walk(settings_.Path());
    EXPECT_ANY_THROW(context_->ProcessManySite(list, headers_));
    // The difference archive ended the gather: the whole version was never asked for.
    const std::vector<std::string> asked = Asked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "__fullsite"), 0);
    EXPECT_EQ(Walk(files_.Path()), root);
    for (const std::string& path : Walk(settings_.Path()))
      if (path.rfind(site_ + "/", 0) != 0 && path.find("/__alldiffs_") == std::string::npos) {
        EXPECT_EQ(storage.count(path), 1u) << path;
      }
    EXPECT_EQ(TestSupport::Entries(unpack_), std::vector<std::string>{});
    EXPECT_EQ(SiteFiles(), std::vector<std::string>{});
    EXPECT_FALSE(context_->VerifyManyContent(list));
  }
}

TEST_F(ManySiteContentTest, AListingFolderWithOnlyTheNewListAppliesNoDifference) {
  const STDFileList list = ManyList("3,1", {{"a.txt", "whole a", "", "FILE", ""}});
  context_->LoadContentFromManyDiff(list, headers_);
  EXPECT_EQ(SiteFiles(), std::vector<std::string>{});
  EXPECT_EQ(Critical(), std::vector<std::string>{});
  EXPECT_FALSE(context_->VerifyManyContent(list));
}

TEST_F(ManySiteContentTest, AnItemWithoutAUsableHashEndsTheDifference) {
  const STDFileList old = ManyList("3,0", {});
  STDFileList list = ManyList("3,1", {{"a.txt", "whole a", "", "FILE", ""}});
  list.Set(0).hashes.clear();
  const std::string archive = Archive("diff", {{"a.txt", "whole a"}});
  EXPECT_THROW(context_->ApplyManyDiffFile(Loc(archive), old, list), NoValidHashAlgorithm);
  EXPECT_EQ(TestSupport::Entries(unpack_), std::vector<std::string>{});
}

} // namespace
