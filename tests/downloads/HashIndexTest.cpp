/*
 * Runs the hash and URL look-ups against real map files in a temporary directory. A digest look-up
 * reads its map and checks the file named there; on a miss it creates a trigger file, waits in
 * growing steps for the trigger to go, and then uses the updated map. A URL look-up only reads its
 * map. Most tests replace the waiting with CountingIndex, whose hook acts as the indexer or the
 * stop. Modification times are set by hand because a map is parsed again only when its time
 * changes.
 */
#include "downloads/HashIndex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "formats/XercesInitialization.h"
#include "platform/FileErrors.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Loc;
using TestSupport::Str;

// The quotes keep the shell from splitting or expanding the path. A path that itself holds a
// single quote would break the command.
std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}
// The digest tools are the oracle for the digests.
std::string HexOf(const std::string& tool, const std::string& path) {
  // The tools print the digest, then the file name; cut keeps the first field.
  return TestSupport::TrimmedCommandOutput(tool + " " + Quoted(path) + " | cut -d' ' -f1");
}
OpenSSLHashValue Digest(const std::string& hex, const char* algorithm) {
  return MakeOpenSSLHashValueFromHex(ConstData(hex.data(), hex.data() + hex.size()),
                                     EncodingCast<UStringRef<UTF8>>(algorithm));
}
OpenSSLHashValue Sha1Of(const std::string& path) {
  return Digest(HexOf("sha1sum", path), "sha1");
}
OpenSSLHashValue Sha256Of(const std::string& path) {
  return Digest(HexOf("sha256sum", path), "sha256");
}

// Modification times set to the nanosecond, so that a test decides when a map file counts as changed.
void SetMtime(const std::string& path, time_t seconds, long nanoseconds = 0) {
  // The first element is the access time, the second the modification time, so the nanoseconds go
  // to the latter alone.
  const std::array<timespec, 2> times{timespec{seconds, 0}, timespec{seconds, nanoseconds}};
  // A failed assertion leaves only this helper. The calling test carries on with the failure
  // recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), 0), 0);
}
void WriteWithMtime(const std::string& path, const std::string& bytes, time_t seconds, long nanoseconds = 0) {
  TestSupport::WriteFileBytes(path, bytes);
  // Has to follow the write, which would otherwise replace the chosen time with the current one.
  SetMtime(path, seconds, nanoseconds);
}

// Nothing is escaped here, so a caller writes an ampersand in an attribute as an entity itself.
std::string Entry(const std::string& attributes, const std::string& path) {
  return "<file " + attributes + ">" + path + "</file>";
}
// The children go in as they are, which lets tests build malformed maps as well.
std::string Document(const std::string& children) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<index>" + children + "</index>";
}

// Tests change these fields after an index has been built. The two switches take effect at the
// next look-up, while the map paths stay as they were at construction.
class Options : public HashIndexOptions {
public:
  FileLocation hashPath;
  FileLocation urlPath;
  FileLocation triggerPath;
  // With zero, a miss still leaves a trigger but does not wait for it, so tests that do not set
  // this never stall.
  uint32_t waitTime = 0;
  bool hasHash = true;
  bool hasURL = true;

  FileLocation GetHashIndexPath() const override { return hashPath; }
  FileLocation GetUrlIndexPath() const override { return urlPath; }
  FileLocation GetIndexerTriggerPath() const override { return triggerPath; }
  uint32_t GetIndexerWaitTime() const override { return waitTime; }
  bool GetHasHashIndex() const override { return hasHash; }
  bool GetHasUrlIndex() const override { return hasURL; }
};

// Records each wait for the indexer instead of sitting through it; a hook plays the indexer or the stop.
class CountingIndex : public HashIndex {
public:
  using HashIndex::HashIndex;
  std::vector<uint32_t> waits;
  // Called with the number of the wait (1 for the first); true stands for a set stop event.
  std::function<bool(std::size_t)> onWait;

protected:
  bool WaitForIndexer(uint32_t seconds) override {
    // Recorded before the hook runs, so that the size is the number of the wait in progress.
    waits.push_back(seconds);
    // False stands for a wait that ran its full time. Without a hook, waits therefore follow one
    // another until the bound is reached.
    return onWait ? onWait(waits.size()) : false;
  }
};

class HashIndexTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // As a function-local static it is set up once and lasts until the program exits, beyond the
    // end of this suite.
    static OwnedFunctionInvocation<DisposeByTerminate> xerces = InitializeXerces();
  }

  void SetUp() override {
    options_.hashPath = Loc(HashMapPath());
    options_.urlPath = Loc(dir_ / "urls.xml");
    options_.triggerPath = Loc(TriggerPath());
    // The two files differ in length and pattern, so a digest of one never fits the other. No map
    // is written here; each test provides its own.
    TestSupport::WriteFileBytes(dir_ / "a.bin", TestSupport::PatternBytes(5000, 1));
    TestSupport::WriteFileBytes(dir_ / "b.bin", TestSupport::PatternBytes(7000, 2));
  }

  std::string HashMapPath() const { return dir_ / "hashes.xml"; }
  std::string TriggerPath() const { return dir_ / "reindex"; }
  std::string File(const std::string& name) const { return dir_ / name; }

  // Turns a result into text, so that a hit and a miss can be compared in the same way and a
  // failure prints the path.
  static std::string Found(const NullOr<FileLocation>& found) {
    return found.IsNull() ? "(absent)" : Str(found->PathRef());
  }

  TestSupport::TempDir dir_;
  Options options_;
  EventMaster stop_;
};

TEST_F(HashIndexTest, SwitchedOffItOpensNothingAndAsksForNoReindex) {
  const std::string a = File("a.bin");
  WriteWithMtime(HashMapPath(), Document(Entry("sha1=\"" + Sha1Of(a).AsHexString() + "\"", a)), 1000);
  WriteWithMtime(dir_ / "urls.xml", Document(Entry("url=\"http://h/a\"", a)), 1000);
  options_.hasHash = false;
  options_.hasURL = false;
  options_.waitTime = 32;
  CountingIndex index(options_, stop_);
  // Computed before the watch is added, because the digest tool opens a.bin and that would count
  // as an event.
  const OpenSSLHashValue listed = Sha1Of(a);

  // inotify reports every open in the directory; a stat leaves no event, so none may arrive at all.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir_.Path().c_str(), IN_OPEN | IN_CREATE | IN_DELETE), 0);
  EXPECT_TRUE(index.GetHash(listed).IsNull());
  // A digest that is not listed would normally ask for a re-index. Switched off, it leaves neither
  // a wait nor a trigger, even with a wait time of 32.
  EXPECT_TRUE(index.GetHash(Digest(std::string(40, '0'), "sha1")).IsNull());
  EXPECT_TRUE(index.GetURL(URL(U8("http://h/a"))).IsNull());
  std::array<char, 4096> events{};
  // The descriptor does not block, so reading an empty queue fails at once. A negative result
  // therefore means that nothing was opened, created or deleted.
  EXPECT_LT(::read(watch, events.data(), events.size()), 0);
  ::close(watch);
  EXPECT_TRUE(index.waits.empty());
  EXPECT_FALSE(TestSupport::Exists(TriggerPath()));

  // The switches are read at each look-up.
  options_.hasHash = true;
  options_.hasURL = true;
  EXPECT_EQ(Found(index.GetHash(listed)), a);
  EXPECT_EQ(Found(index.GetURL(URL(U8("http://h/a")))), a);
}

// If the first element had kept b's SHA-1, the look-up would check a, find another digest and
// report a miss. The element without digests adds nothing and leaves the rest usable, unlike a
// child without a URL in the URL map.
TEST_F(HashIndexTest, EachDigestOfAnEntryFindsItsFileAndNoOtherAlgorithmDoes) {
  const std::string a = File("a.bin");
  const std::string b = File("b.bin");
  TestSupport::WriteFileBytes(File("c.bin"), "only listed without digests");
  // a carries both digests; b's SHA-1 first names a (replaced by the later element); c has neither.
  const std::string map = Document(
      Entry("sha1=\"" + Sha1Of(b).AsHexString() + "\"", a) +
      Entry("sha1=\"" + Sha1Of(a).AsHexString() + "\" sha256=\"" + Sha256Of(a).AsHexString() + "\"", a) +
      "\n  " + Entry("sha1=\"" + Sha1Of(b).AsHexString() + "\"", b) + Entry("", File("c.bin")));
  WriteWithMtime(HashMapPath(), map, 1000);
  CountingIndex index(options_, stop_);

  struct Case {
    const char* name;
    OpenSSLHashValue digest;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"sha1 of a", Sha1Of(a), a},
      {"sha256 of a", Sha256Of(a), a},
      {"sha1 of b, later element", Sha1Of(b), b},
      {"sha256 of b, not listed", Sha256Of(b), "(absent)"},
      {"sha512 of a", Digest(HexOf("sha512sum", a), "sha512"), "(absent)"},
      {"sha1 of c", Sha1Of(File("c.bin")), "(absent)"},
  };
  for (const Case& c : cases) {
    // All rows share one index, so the waits of the row before have to go.
    index.waits.clear();
    EXPECT_EQ(Found(index.GetHash(c.digest)), c.expected) << c.name;
    // A hit needs no re-index; a miss asks for one (wait time 0: no wait at all).
    EXPECT_TRUE(index.waits.empty()) << c.name;
    EXPECT_EQ(TestSupport::Exists(TriggerPath()), c.expected == "(absent)") << c.name;
    // A trigger left by one miss would otherwise be taken for one made by the next row. Removing a
    // file that is not there is no error.
    std::filesystem::remove(TriggerPath());
  }
}

TEST_F(HashIndexTest, UpperCaseDigestsInTheMapAreRead) {
  const std::string a = File("a.bin");
  // Only the letter case changes; the digest has the same value, so the look-up has to hit.
  std::string hex = Sha256Of(a).AsHexString();
  for (char& c : hex)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  WriteWithMtime(HashMapPath(), Document(Entry("sha256=\"" + hex + "\"", a)), 1000);
  CountingIndex index(options_, stop_);
  EXPECT_EQ(Found(index.GetHash(Sha256Of(a))), a);
}

TEST_F(HashIndexTest, AChangedFileAsksTheIndexerAndTheUpdatedMapIsUsed) {
  const std::string a = File("a.bin");
  const OpenSSLHashValue wanted = Sha1Of(a);
  const std::string copy = File("copy.bin");
  // The copy has the same bytes as a.bin, so the map entry is true until the copy is overwritten
  // below.
  std::filesystem::copy_file(a, copy);
  WriteWithMtime(HashMapPath(), Document(Entry("sha1=\"" + wanted.AsHexString() + "\"", copy)), 1000);
  // The file changes after it was indexed: the entry no longer proves.
  TestSupport::WriteFileBytes(copy, "changed since indexing");
  options_.waitTime = 32;
  // Under no mask the mode is what the index asks for.
  const mode_t mask = ::umask(0);
  CountingIndex index(options_, stop_);
  mode_t triggerMode = 0;
  // The first wait returns with the trigger still in place, which leads to the second. The work is
  // done in that one, so the test also covers going on after a fruitless wait.
  index.onWait = [&](std::size_t n) {
    if (n == 2) {
      // The indexer finishes during the second wait: a new map naming the unchanged file, then the trigger
      // goes.
      triggerMode = TestSupport::ModeOf(TriggerPath());
      EXPECT_EQ(TestSupport::ReadFileBytes(TriggerPath()), "");
      // The map has to be in place before the trigger is removed, since the missing trigger is the
      // signal to read the map again. The new time, 2000 after 1000, is what makes the index parse
      // it.
      WriteWithMtime(HashMapPath(), Document(Entry("sha1=\"" + wanted.AsHexString() + "\"", a)), 2000);
      std::filesystem::remove(TriggerPath());
    }
    return false;
  };
  EXPECT_EQ(Found(index.GetHash(wanted)), a);
  ::umask(mask);
  // A third wait of 4 would mean that the missing trigger had gone unnoticed.
  EXPECT_EQ(index.waits, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(triggerMode, 0644u);
}

TEST_F(HashIndexTest, TheWaitDoublesUpToItsBoundAndEndsOnTheStop) {
  struct Case {
    const char* name;
    // Limits a single wait, not the sum. A bound of 32 allows 1, 2, 4, 8, 16 and 32, which makes
    // 63 seconds; a bound of 5 ends after 4, because the next step would be 8.
    uint32_t bound;
    std::size_t stopAt; // the wait during which the stop event is set; 0 for none
    std::vector<uint32_t> waits;
  };
  const std::vector<Case> cases = {
      {"default bound", 32, 0, {1, 2, 4, 8, 16, 32}},
      {"bound between powers", 5, 0, {1, 2, 4}},
      {"bound one", 1, 0, {1}},
      {"bound zero", 0, 0, {}},
      {"stopped in the third wait", 32, 3, {1, 2, 4}},
      {"stopped in the first wait", 4294967295u, 1, {1}},
  };
  const std::string a = File("a.bin");
  // An index without entries makes every digest a miss.
  WriteWithMtime(HashMapPath(), Document(""), 1000);
  for (const Case& c : cases) {
    options_.waitTime = c.bound;
    // From the second row on, the trigger of the previous row is still there, so each request also
    // has to cope with an old one.
    CountingIndex index(options_, stop_);
    // Waits are numbered from 1, so a stopAt of 0 never matches.
    index.onWait = [&](std::size_t n) { return n == c.stopAt; };
    EXPECT_TRUE(index.GetHash(Sha1Of(a)).IsNull()) << c.name;
    EXPECT_EQ(index.waits, c.waits) << c.name;
    // The indexer never came: the trigger stays for it.
    EXPECT_TRUE(TestSupport::Exists(TriggerPath())) << c.name;
  }
}

TEST_F(HashIndexTest, AnOldTriggerIsReplacedAndAMissingTriggerMeansNoWait) {
  const std::string a = File("a.bin");
  WriteWithMtime(HashMapPath(), Document(""), 1000);
  options_.waitTime = 32;
  {
    // Left by an earlier request, with content and wider permissions: it is made anew.
    TestSupport::WriteFileBytes(TriggerPath(), "stale");
    ::chmod(TriggerPath().c_str(), 0666);
    CountingIndex index(options_, stop_);
    // Stopping in the first wait ends the look-up while the new trigger is untouched, so its
    // content and mode can be checked below.
    index.onWait = [&](std::size_t) { return true; };
    EXPECT_TRUE(index.GetHash(Sha1Of(a)).IsNull());
    EXPECT_EQ(TestSupport::ReadFileBytes(TriggerPath()), "");
    // Truncating the old file would have kept its mode of 0666. The narrower mode shows that a new
    // file was made.
    EXPECT_EQ(TestSupport::ModeOf(TriggerPath()), 0644u);
  }
  {
    // A trigger that cannot be made (its directory is missing) is not waited for.
    options_.triggerPath = Loc(dir_ / "no-such-dir/reindex");
    CountingIndex index(options_, stop_);
    EXPECT_TRUE(index.GetHash(Sha1Of(a)).IsNull());
    // The wait time is still 32, so only the missing trigger can account for the lack of waits.
    EXPECT_TRUE(index.waits.empty());
  }
}

TEST_F(HashIndexTest, TheRealWaitEndsWhenTheIndexerDeletesTheTriggerOrTheServiceStops) {
  const std::string a = File("a.bin");
  const OpenSSLHashValue wanted = Sha1Of(a);
  WriteWithMtime(HashMapPath(), Document(""), 1000);
  // Without a bound only the indexer or the stop ends the wait.
  options_.waitTime = 4294967295u;
  // Polls every 5 milliseconds until the trigger exists, then runs the action once. The action is
  // copied into the thread but refers to locals of its caller, so the thread has to be joined
  // before those go out of scope. If no trigger were made, the join would never return.
  auto whenTriggerAppears = [&](const std::function<void()>& act) {
    return std::thread([this, act] {
      while (!TestSupport::Exists(TriggerPath()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      act();
    });
  };
  {
    HashIndex index(options_, stop_);
    // Has to start before the look-up, which blocks this thread until the trigger is gone.
    std::thread indexer = whenTriggerAppears([&] {
      WriteWithMtime(HashMapPath(), Document(Entry("sha1=\"" + wanted.AsHexString() + "\"", a)), 2000);
      std::filesystem::remove(TriggerPath());
    });
    EXPECT_EQ(Found(index.GetHash(wanted)), a);
    indexer.join();
  }
  {
    HashIndex index(options_, stop_);
    std::thread stopper = whenTriggerAppears([&] { stop_.SetEvent(); });
    // The map lists only the SHA-1 of this file, so asking for the SHA-256 misses and leads to a
    // new trigger and a new wait. The indexer above removed the earlier trigger, so the stopper
    // cannot act too soon.
    EXPECT_TRUE(index.GetHash(Sha256Of(a)).IsNull());
    stopper.join();
    // A stop leaves the request standing; only the indexer removes it.
    EXPECT_TRUE(TestSupport::Exists(TriggerPath()));
  }
}

TEST_F(HashIndexTest, AMapIsParsedAgainOnlyWhenItsTimeChanges) {
  const std::string a = File("a.bin");
  const std::string b = File("b.bin");
  const std::string urls = dir_ / "urls.xml";
  const URL url(U8("http://origin/x.bin"));
  const std::string toA = Document(Entry("url=\"http://origin/x.bin\"", a));
  const std::string toB = Document(Entry("url=\"http://origin/x.bin\"", b));
  CountingIndex index(options_, stop_);

  // A map file that does not exist yet counts as an empty map, not as an error.
  EXPECT_EQ(Found(index.GetURL(url)), "(absent)");
  WriteWithMtime(urls, toA, 1000, 500);
  EXPECT_EQ(Found(index.GetURL(url)), a);
  // New content under the old time is not seen; a time that differs by a microsecond is.
  WriteWithMtime(urls, toB, 1000, 500);
  EXPECT_EQ(Found(index.GetURL(url)), a);
  // From 500 to 1500 nanoseconds is one microsecond within the same second, so comparing whole
  // seconds would miss the change.
  SetMtime(urls, 1000, 1500);
  EXPECT_EQ(Found(index.GetURL(url)), b);
  // An older time is a change too.
  WriteWithMtime(urls, toA, 900);
  EXPECT_EQ(Found(index.GetURL(url)), a);
  // Gone: the map empties; the same file put back with its old time is read again.
  std::filesystem::remove(urls);
  EXPECT_EQ(Found(index.GetURL(url)), "(absent)");
  // The time is the same 900 as before the removal. If the index had kept that time when the file
  // vanished, it would take the map as unchanged and stay empty.
  WriteWithMtime(urls, toA, 900);
  EXPECT_EQ(Found(index.GetURL(url)), a);
}

TEST_F(HashIndexTest, TheMapPathsAreTakenWhenTheIndexIsBuilt) {
  const std::string a = File("a.bin");
  WriteWithMtime(dir_ / "urls.xml", Document(Entry("url=\"http://h/a\"", a)), 1000);
  CountingIndex index(options_, stop_);
  // No file exists under this name, so an index that read the path at look-up would find nothing.
  options_.urlPath = Loc(dir_ / "elsewhere.xml");
  EXPECT_EQ(Found(index.GetURL(URL(U8("http://h/a")))), a);
}

TEST_F(HashIndexTest, URLsMatchByExactTextAndTheirFilesAreNotChecked) {
  // Never created, yet expected as a result: the URL look-up returns the listed path without
  // opening the file. A digest look-up would throw for such a path.
  const std::string missing = File("never-written.bin");
  WriteWithMtime(
      dir_ / "urls.xml",
      Document(Entry("url=\"http://h/a?x=1&amp;y=2\"", missing) + Entry("url=\"http://h/b\"", File("a.bin"))),
      1000);
  options_.waitTime = 32;
  CountingIndex index(options_, stop_);
  struct Case {
    const char* url;
    std::string expected;
  };
  // The entity in the map is decoded before the comparison, so the first URL has a plain
  // ampersand. Nothing else is normalised: a capital in the host, %62 for the letter b and an
  // added fragment each make a different text.
  const std::vector<Case> cases = {
      {"http://h/a?x=1&y=2", missing}, {"http://h/b", File("a.bin")},  {"http://H/b", "(absent)"},
      {"http://h/%62", "(absent)"},    {"http://h/b#top", "(absent)"}, {"http://h/", "(absent)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Found(index.GetURL(URL(EncodingCast<UStringRef<UTF8>>(c.url)))), c.expected) << c.url;
  // A URL miss never asks for a re-index.
  EXPECT_TRUE(index.waits.empty());
  // This holds although the wait time is 32, which would make a digest miss wait.
  EXPECT_FALSE(TestSupport::Exists(TriggerPath()));
}

TEST_F(HashIndexTest, OneChildWithoutAURLEmptiesTheURLMap) {
  const std::string a = File("a.bin");
  const std::string urls = dir_ / "urls.xml";
  WriteWithMtime(urls, Document(Entry("url=\"http://h/a\"", a) + Entry("href=\"http://h/b\"", a)), 1000);
  CountingIndex index(options_, stop_);
  // The first entry is sound, but the second child has href in place of url, and that discards the
  // whole map, not just the one entry.
  EXPECT_EQ(Found(index.GetURL(URL(U8("http://h/a")))), "(absent)");
  // Mended by the indexer: a new time, and the map is back.
  WriteWithMtime(urls, Document(Entry("url=\"http://h/a\"", a)), 1001);
  EXPECT_EQ(Found(index.GetURL(URL(U8("http://h/a")))), a);
}

TEST_F(HashIndexTest, AFileThatCannotBeParsedOrIsTooLargeOrDeepLeavesTheMapEmpty) {
  const std::string a = File("a.bin");
  const std::string sha1 = Sha1Of(a).AsHexString();
  const std::string good = Entry("sha1=\"" + sha1 + "\"", a);
  auto nested = [&](uint32_t depth) {
    // The root, the entry's sibling and depth - 2 more levels inside it.
    std::string open;
    std::string close;
    // Adds depth - 2 elements. For 256 that is 254 inside the root and the deep element, which
    // makes 256 levels, the greatest depth still read.
    for (uint32_t i = 2; i < depth; ++i) {
      open += "<d>";
      close += "</d>";
    }
    return Document(good + "<deep>" + open + close + "</deep>");
  };
  // Fills a comment so that the document has exactly the given number of bytes. The total has to
  // cover at least head and tail, because the unsigned subtraction would wrap around otherwise.
  auto padded = [&](uint64_t total) {
    const std::string head = "<index>" + good + "<!--";
    const std::string tail = "--></index>";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    const char* name;
    std::string document;
    bool found;
  };
  // Apart from the empty file, every refused document also holds the good entry. A miss therefore
  // shows that the whole map was dropped and not only the faulty part.
  const std::vector<Case> cases = {
      {"well formed", Document(good), true},
      {"unclosed root", "<index>" + good, false},
      {"two roots", Document(good) + "<index/>", false},
      {"bad hex digit", Document(good + Entry("sha1=\"" + std::string(39, '0') + "g\"", a)), false},
      {"SHA-256 length under sha1", Document(good + Entry("sha1=\"" + std::string(64, '0') + "\"", a)),
       false},
      {"empty digest", Document(good + Entry("sha256=\"\"", a)), false},
      {"a document type", "<!DOCTYPE index [<!ENTITY e \"x\">]>" + Document(good), false},
      {"not UTF-8", Document(good + "<f>\xff</f>"), false},
      {"empty file", "", false},
      {"256 levels", nested(256), true},
      {"257 levels", nested(257), false},
      {"64 MiB", padded(HashIndexFiles::kMaxMapFileBytes), true},
      {"64 MiB and one byte", padded(HashIndexFiles::kMaxMapFileBytes + 1), false},
  };
  time_t time = 1000;
  for (const Case& c : cases) {
    WriteWithMtime(HashMapPath(), c.document, ++time);
    // A new index for each row starts without a map, so no row can be answered from the one
    // before. With the wait time at zero, the misses return at once.
    CountingIndex index(options_, stop_);
    EXPECT_EQ(index.GetHash(Sha1Of(a)).IsNull(), !c.found) << c.name;
  }
  // A FIFO with no writer would hold a plain open for good.
  std::filesystem::remove(HashMapPath());
  ASSERT_EQ(::mkfifo(HashMapPath().c_str(), 0600), 0);
  CountingIndex index(options_, stop_);
  // An open that blocked would hang the test here instead of failing it.
  EXPECT_TRUE(index.GetHash(Sha1Of(a)).IsNull());
}

TEST_F(HashIndexTest, AnUnreadableIndexedFileIsTheCallersError) {
  const std::string gone = File("gone.bin");
  WriteWithMtime(HashMapPath(), Document(Entry("sha1=\"" + Sha1Of(File("a.bin")).AsHexString() + "\"", gone)),
                 1000);
  CountingIndex index(options_, stop_);
  // The digest is listed, so the index goes on to read the file in order to check it. The failed
  // read reaches the caller and is not turned into a miss.
  EXPECT_THROW(index.GetHash(Sha1Of(File("a.bin"))), FileNotFoundError);
}

TEST_F(HashIndexTest, LookUpsFromManyThreadsWhileTheMapIsReplaced) {
  const std::string a = File("a.bin");
  const std::string b = File("b.bin");
  // The same bytes under a second name, so that either map leads to a file with the wanted digest.
  std::filesystem::copy_file(a, File("a2.bin"));
  const OpenSSLHashValue wanted = Sha1Of(a);
  const std::string toA = Document(Entry("sha1=\"" + wanted.AsHexString() + "\"", a));
  const std::string toA2 = Document(Entry("sha1=\"" + wanted.AsHexString() + "\"", File("a2.bin")));
  WriteWithMtime(HashMapPath(), toA, 1000);
  HashIndex index(options_, stop_);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<int> lookups{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      while (!done.load()) {
        const std::string found = Found(index.GetHash(wanted));
        // Both names are right, as the map may change between any two look-ups. Anything else is
        // wrong, including a miss, which would mean that a thread saw the map half replaced.
        if (found != a && found != File("a2.bin"))
          ++wrong;
        ++lookups;
      }
    });
  // Each rename puts a whole new map in place with a new time.
  for (int i = 0; i < 200; ++i) {
    const std::string next = dir_ / "next.xml";
    // Written beside the map and then renamed over it. A rename within one directory replaces the
    // file in a single step, so a reader opens the old map or the new one, never a partial one.
    // Each round has its own time, 2000 to 2199, so each is seen as a change.
    WriteWithMtime(next, i % 2 == 0 ? toA2 : toA, 2000 + i);
    std::filesystem::rename(next, HashMapPath());
  }
  // The renames may be done before the threads have got far. This keeps them going until at least
  // 200 look-ups have finished.
  while (lookups.load() < 200)
    std::this_thread::yield();
  done = true;
  // The threads use the index and the counters by reference, so they have to end before the final
  // check and before those locals are destroyed.
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
