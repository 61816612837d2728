/*
 * Checks a collection of verified mastheads that holds one item per gather URL, compared without
 * regard to case, and finds items by that URL or by the exact site name. The suite signs a set of
 * sample mastheads once, writes them to files and loads them, and each test adds copies of these
 * to a collection. Since samples share URLs and site names, tests recognise an item by its
 * description, which is different in each sample. The last test runs the operations from many
 * threads and checks the collection between rounds, while the threads wait at a barrier.
 */
#include "trust/MastheadCollection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "trust/MastheadTestSupport.h"

namespace {

// The types given to the loads that should succeed. A load with MastheadTypes::Enterprise alone is
// refused for these files.
constexpr MastheadTypeSet kAction = MastheadTypes::ActionSite | MastheadTypes::EvaluationActionSite;

#if defined(__SANITIZE_THREAD__)
// The thread test ends with the first round that finishes after this time, so it runs slightly
// longer.
constexpr auto kStressDuration = std::chrono::seconds(3);
#else
constexpr auto kStressDuration = std::chrono::seconds(10);
#endif

// The first three differ only in case and so are one key to the collection. The trailing slash of
// kSlash makes it another key.
const std::string kUpper = "http://Root.example:52311/cgi-bin/kvgather/site";
const std::string kLower = "http://root.example:52311/cgi-bin/kvgather/site";
const std::string kCapitals = "HTTP://ROOT.EXAMPLE:52311/CGI-BIN/KVGATHER/SITE";
const std::string kSlash = "http://root.example:52311/cgi-bin/kvgather/site/";
const std::string kOther = "http://root.example:52311/cgi-bin/kvgather/other";

std::string Text(const UStringRef<UTF8>& text) {
  return std::string(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
}

// Passes pointers into the string, so the string has to stay alive while the result is in use.
UStringRef<UTF8> Ref(const std::string& text) {
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  return UStringRef<UTF8>(b, b + text.size());
}

URL Url(const std::string& text) {
  return URL(Ref(text));
}

// Several samples have the same gather URL or site name, so neither is enough to say which one a
// lookup returned.
struct Sample {
  std::string gather;
  std::string siteName;
  std::string description; // tells the samples apart
  std::string path;        // the signed masthead file
  MastheadItem item;
};

class MastheadCollectionTest : public ::testing::Test {
protected:
  // Signing is done once for the whole suite. The order matters: the directory comes first, then
  // the fixtures that write into it, then the owner's certificate that signs each sample.
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    make = new TestSupport::MastheadFixtures(dir->Path());
    // The subject names root.example, which is the host in all the sample gather URLs when case is
    // ignored.
    make->Issue("registrar", "owner", "/CN=Action Owner/O=Org/name=Server:root.example", "0x2345");
    samples = new std::map<std::string, Sample>;
    const struct {
      const char* key;
      const std::string& gather;
      const char* siteName;
    } made[] = {
        {"upper", kUpper, "Site"},
        {"lower", kLower, "Site"},
        {"capitals", kCapitals, "Caps"},
        {"slash", kSlash, "Slashed"},
        {"slash2", kSlash, "Slashed2"},
        {"other", kOther, "Site"},
        // Names of their own, so that each held item is seen by its name.
        {"s-upper", kUpper, "SU"},
        {"s-lower", kLower, "SL"},
        {"s-other", kOther, "SO"},
    };
    // The key becomes part of the description, so "lower" gives "Masthead lower.", the text that
    // the test of a changed file searches for.
    for (const auto& m : made) {
      Sample& sample = (*samples)[m.key];
      sample.gather = m.gather;
      sample.siteName = m.siteName;
      sample.description = std::string("Masthead ") + m.key + ".";
      const std::string headers =
          "x-vendik-site-gather-url: " + m.gather + "\r\nx-vendik-site-name: " + m.siteName + "\r\n";
      const std::string text =
          make->Sign(TestSupport::MastheadFixtures::Content(
                         headers, {{"Content-Type: text/plain\r\n", sample.description}}),
                     "owner", {"registrar"});
      sample.path = make->Write(std::string(m.key) + ".afxm", text);
      // Loaded from the file just written, so the item and the path stand for the same masthead
      // and either can be used to add it.
      sample.item.Load(TestSupport::Loc(sample.path), kAction);
    }
  }
  // Deleted in reverse order, because the fixtures work in the directory.
  static void TearDownTestSuite() {
    delete samples;
    delete make;
    delete dir;
  }

  // at throws for an unknown key, where operator[] would quietly add an empty sample for the other
  // tests to see.
  static const Sample& S(const std::string& key) { return samples->at(key); }
  static std::string DescriptionOf(const MastheadItem& item) { return Text(item.Description().Ref()); }
  // The description of the first item with the site name, or "none".
  static std::string BySiteName(const MastheadCollection& collection, const std::string& name) {
    // Only the collection's own "does not exist" error becomes "none". Any other exception passes
    // through and fails the test.
    try {
      return DescriptionOf(collection.GetMastheadWithSiteName(Ref(name)));
    } catch (const MastheadDoesNotExistException&) {
      return "none";
    }
  }
  static std::string ByGatherURL(const MastheadCollection& collection, const std::string& url) {
    try {
      return DescriptionOf(collection.GetMastheadWithGatherURL(Url(url)));
    } catch (const MastheadDoesNotExistException&) {
      return "none";
    }
  }

  static TestSupport::TempDir* dir;
  static TestSupport::MastheadFixtures* make;
  static std::map<std::string, Sample>* samples;
};

TestSupport::TempDir* MastheadCollectionTest::dir = nullptr;
TestSupport::MastheadFixtures* MastheadCollectionTest::make = nullptr;
std::map<std::string, Sample>* MastheadCollectionTest::samples = nullptr;

TEST_F(MastheadCollectionTest, GatherURLDifferingInCaseReplacesAndMovesToTheEnd) {
  MastheadCollection collection;
  collection.Add(S("upper").item);
  collection.Add(S("other").item);
  // Drops "upper" and puts "lower" at the end, leaving "other", "lower".
  const MastheadItem returned = collection.Add(S("lower").item);
  EXPECT_EQ(DescriptionOf(returned), S("lower").description);

  // One item under the URL, in every spelling, and it is the new one.
  for (const std::string& url : {kUpper, kLower, kCapitals}) {
    EXPECT_TRUE(collection.ExistsMastheadWithGatherURL(Url(url))) << url;
    EXPECT_EQ(ByGatherURL(collection, url), S("lower").description) << url;
  }
  // Both remaining items carry "Site": the replacing one now comes after "other".
  EXPECT_EQ(BySiteName(collection, "Site"), S("other").description);
  collection.DeleteMastheadWithGatherURL(Url(kOther));
  EXPECT_EQ(BySiteName(collection, "Site"), S("lower").description);
  // The item is held under the lower-case URL, so deletion has to ignore case as lookup does.
  collection.DeleteMastheadWithGatherURL(Url(kCapitals));
  EXPECT_EQ(BySiteName(collection, "Site"), "none");
  EXPECT_FALSE(collection.ExistsMastheadWithGatherURL(Url(kLower)));
}

TEST_F(MastheadCollectionTest, SiteNamesRepeatAndLookupsMatchOnlyTheirKey) {
  MastheadCollection collection;
  // Every lookup on an empty collection fails with the collection's own message.
  try {
    collection.GetMastheadWithGatherURL(Url(kLower));
    ADD_FAILURE() << "found a masthead in an empty collection";
  } catch (const MastheadDoesNotExistException& e) {
    EXPECT_STREQ(e.what(), "A masthead was requested which does not exist.");
  }
  EXPECT_THROW(collection.GetMastheadWithSiteName(Ref("Site")), MastheadDoesNotExistException);
  // An empty name or URL is not a wildcard: it matches nothing.
  EXPECT_THROW(collection.GetMastheadWithSiteName(Ref("")), MastheadDoesNotExistException);
  EXPECT_FALSE(collection.ExistsMastheadWithGatherURL(Url("")));

  collection.Add(S("upper").item);
  collection.Add(S("other").item);
  collection.Add(S("slash").item);
  // "upper" and "other" both have the name "Site", and the one added first is returned.
  EXPECT_EQ(BySiteName(collection, "Site"), S("upper").description);

  // A site name has to match exactly, while a URL may differ in case but not in its slash. kUpper
  // with a slash added equals kSlash apart from the capital R and finds "slash". kSlash without
  // its slash equals kLower and finds "upper", which was added under kUpper.
  const struct {
    const char* what;
    std::string siteName; // empty: look up by gather URL
    std::string url;
    std::string found;
  } cases[] = {
      {"site name in other case", "site", "", "none"},
      {"site name in capitals", "SITE", "", "none"},
      {"site name with a space", "Site ", "", "none"},
      {"trailing slash added", "", kUpper + "/", S("slash").description},
      {"trailing slash dropped", "", kSlash.substr(0, kSlash.size() - 1), S("upper").description},
      {"another port", "", "http://root.example:52312/cgi-bin/kvgather/site", "none"},
      {"a prefix", "", "http://root.example:52311/cgi-bin/kvgather/sit", "none"},
      {"empty URL", "", "", "none"},
      {"site name exact", "Slashed", "", S("slash").description},
  };
  for (const auto& c : cases) {
    // The row for the empty URL has both strings empty and therefore goes to the URL lookup.
    if (!c.siteName.empty())
      EXPECT_EQ(BySiteName(collection, c.siteName), c.found) << c.what;
    else
      EXPECT_EQ(ByGatherURL(collection, c.url), c.found) << c.what;
  }

  // An unknown URL deletes nothing.
  collection.DeleteMastheadWithGatherURL(Url("http://root.example:52311/cgi-bin/kvgather/none"));
  collection.DeleteMastheadWithGatherURL(Url(""));
  for (const char* key : {"upper", "other", "slash"})
    EXPECT_EQ(ByGatherURL(collection, S(key).gather), S(key).description) << key;
  EXPECT_EQ(BySiteName(collection, "Site"), S("upper").description);

  // The first added goes, the second is found by the shared name.
  collection.DeleteMastheadWithGatherURL(Url(kUpper));
  EXPECT_EQ(BySiteName(collection, "Site"), S("other").description);

  // Afterwards neither the URLs nor the site names find anything, so no stale item remains behind
  // either lookup.
  collection.MakeEmpty();
  for (const std::string& url : {kUpper, kLower, kSlash, kOther, std::string()})
    EXPECT_FALSE(collection.ExistsMastheadWithGatherURL(Url(url))) << url;
  EXPECT_EQ(BySiteName(collection, "Slashed"), "none");
}

TEST_F(MastheadCollectionTest, AddFromFileAddsOnlyWhatVerified) {
  MastheadCollection collection;
  collection.Add(S("upper").item);

  // One byte of the signed content changed: the description.
  std::string text = TestSupport::ReadFileBytes(S("lower").path);
  const size_t at = text.find("Masthead lower.");
  ASSERT_NE(at, std::string::npos);
  // One letter for another keeps the length, so the layout of the message does not change and only
  // the signed content differs.
  text[at] = 'm';
  const std::string tampered = make->Write("tampered.afxm", text);

  // Keeps the type and text of the error a plain Load gives. AddFromFile has to fail with the same
  // ones, which shows that it neither wraps nor replaces the loader's error.
  std::string loaderSays;
  try {
    MastheadItem alone;
    alone.Load(TestSupport::Loc(tampered), kAction);
  } catch (const std::exception& e) {
    loaderSays = std::string(typeid(e).name()) + ": " + e.what();
  }
  ASSERT_FALSE(loaderSays.empty()) << "the changed masthead verified";
  try {
    collection.AddFromFile(TestSupport::Loc(tampered), kAction);
    ADD_FAILURE() << "the changed masthead was added";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(typeid(e).name()) + ": " + e.what(), loaderSays);
  }
  // The changed file has a URL equal to that of "upper" apart from case. Had the old item been
  // removed before the new one was verified, this lookup would give "none".
  EXPECT_EQ(ByGatherURL(collection, kLower), S("upper").description);
  EXPECT_EQ(BySiteName(collection, "Site"), S("upper").description);

  // A type the file does not have is the loader's refusal too.
  EXPECT_ANY_THROW(collection.AddFromFile(TestSupport::Loc(S("lower").path), MastheadTypes::Enterprise));
  EXPECT_EQ(ByGatherURL(collection, kLower), S("upper").description);

  const MastheadItem loaded = collection.AddFromFile(TestSupport::Loc(S("lower").path), kAction);
  EXPECT_EQ(DescriptionOf(loaded), S("lower").description);
  EXPECT_EQ(Text(loaded.HeaderSet().gatherURL.Ref()), kLower);
  // The intact file replaces "upper", even though the lookup uses the spelling of the old item.
  EXPECT_EQ(ByGatherURL(collection, kUpper), S("lower").description);
}

TEST_F(MastheadCollectionTest, CopiesOutliveTheHeldItems) {
  // Held by pointer so that the collection itself can be destroyed before the copies are examined.
  auto collection = std::make_unique<MastheadCollection>();
  MastheadItem fromAdd;
  MastheadItem fromGet;
  {
    // The original ends with this block, so the copies cannot depend on the item that was added
    // either.
    MastheadItem original = S("upper").item;
    fromAdd = collection->Add(original);
    fromGet = collection->GetMastheadWithGatherURL(Url(kUpper));
  }
  MastheadItem fromName = collection->GetMastheadWithSiteName(Ref("Site"));
  // From here the held item is replaced, its successor deleted, the rest emptied and the
  // collection destroyed. A copy that still referred to the held item would show it below.
  collection->Add(S("lower").item); // replaces the held one
  collection->DeleteMastheadWithGatherURL(Url(kLower));
  collection->Add(S("other").item);
  collection->MakeEmpty();
  collection.reset();

  const Sample& upper = S("upper");
  // Headers, parts and signatures are each checked, because a copy could keep one of them and
  // share another with the item that is gone.
  for (const MastheadItem* copy : {&fromAdd, &fromGet, &fromName}) {
    EXPECT_EQ(Text(copy->HeaderSet().gatherURL.Ref()), kUpper);
    EXPECT_EQ(Text(copy->HeaderSet().siteName.Ref()), "Site");
    EXPECT_EQ(DescriptionOf(*copy), upper.description);
    EXPECT_TRUE(copy->PartSet() == upper.item.PartSet());
    EXPECT_EQ(copy->Signatures().AuthorizedSignerCount(), 1u);
    SignatureSet signatures = copy->Signatures();
    EXPECT_NO_THROW(signatures.ThrowAuthorizationError());
  }
}

TEST_F(MastheadCollectionTest, TheIsOneCollection) {
  MastheadCollection& one = MastheadCollection::The();
  EXPECT_EQ(&one, &MastheadCollection::The());
  one.Add(S("slash").item);
  EXPECT_TRUE(MastheadCollection::The().ExistsMastheadWithGatherURL(Url(kSlash)));
  // The collection is shared by the whole process, so it has to be left empty for the tests that
  // run after this one.
  MastheadCollection::The().MakeEmpty();
  EXPECT_FALSE(one.ExistsMastheadWithGatherURL(Url(kSlash)));
}

// Threads add, load, look up and delete in rounds; between rounds, when nothing runs, at most one item of
// each gather URL (ignoring case) is held, and every lookup gave an item of the key it asked for.
TEST_F(MastheadCollectionTest, ThreadsKeepOneItemPerGatherURL) {
  constexpr int kThreads = 16;
  // Samples in one group have the same gather URL apart from case and compete for one place, so at
  // most one of each group may be held. All six have site names of their own, which lets the check
  // tell which one it is.
  const std::vector<std::vector<std::string>> groups = {
      {"s-upper", "s-lower", "capitals"}, {"slash", "slash2"}, {"s-other"}};
  std::vector<std::string> keys;
  for (const auto& group : groups)
    keys.insert(keys.end(), group.begin(), group.end());

  MastheadCollection collection;
  std::atomic<bool> stop{false};
  std::atomic<int> wrongLookups{0};
  std::atomic<int> failedLoads{0};
  std::atomic<int> doubles{0};
  std::atomic<int> rounds{0};
  const auto until = std::chrono::steady_clock::now() + kStressDuration;

  // Runs as the barrier's completion step, in one thread while the other fifteen wait, so the
  // collection does not change during the count. std::barrier requires it to be noexcept, and an
  // unexpected exception here would end the process.
  auto checkRound = [&]() noexcept {
    ++rounds;
    for (const auto& group : groups) {
      int held = 0;
      // A lookup that gives the sample's own description counts as held. If "SU" and "SL" were
      // both found, held would be 2 and the round would be counted as a double.
      for (const std::string& key : group)
        held += BySiteName(collection, S(key).siteName) == S(key).description ? 1 : 0;
      if (held > 1)
        ++doubles;
    }
    // Set only here, so all threads see the same value when the barrier lets them go and they
    // leave after the same round. If one left earlier, the others would wait for its arrival for
    // ever.
    if (std::chrono::steady_clock::now() >= until)
      stop = true;
  };
  std::barrier round(kThreads, checkRound);

  auto work = [&](unsigned seed) {
    std::mt19937 random(seed);
    while (!stop.load()) {
      for (int i = 0; i < 8; ++i) {
        const Sample& sample = S(keys[random() % keys.size()]);
        // Gives 0 to 7. Values 6 and 7 both go to the default, which makes the existence check
        // twice as frequent as each other case.
        switch (random() % 8) {
        case 0:
          collection.Add(sample.item);
          break;
        case 1:
          // An exception that left a thread's function would end the process, so a failed load is
          // counted and reported after the join.
          try {
            // Another thread may already have replaced or deleted the item, but the one returned
            // still has to be the one loaded from this file.
            if (DescriptionOf(collection.AddFromFile(TestSupport::Loc(sample.path), kAction)) !=
                sample.description)
              ++wrongLookups;
          } catch (...) {
            ++failedLoads;
          }
          break;
        case 2:
          collection.DeleteMastheadWithGatherURL(Url(sample.gather));
          break;
        case 3:
          // Emptied in about one of 128 operations. More often, and the collection would seldom
          // hold enough for the threads to collide.
          if (random() % 16 == 0)
            collection.MakeEmpty();
          break;
        case 4: {
          // Check then get: a delete may come between, which only makes the get throw.
          const std::string found = ByGatherURL(collection, sample.gather);
          bool ofTheKey = found == "none";
          // Any sample whose URL is equal apart from case is a right answer: a lookup for
          // "s-upper" may find "capitals" if that was added last.
          for (const std::string& key : keys)
            ofTheKey = ofTheKey || (found == S(key).description &&
                                    EqualIgnoringCase<UTF8>(Ref(S(key).gather), Ref(sample.gather)));
          if (!ofTheKey)
            ++wrongLookups;
          break;
        }
        case 5: {
          const std::string found = BySiteName(collection, sample.siteName);
          bool ofTheName = found == "none";
          // Site names are unique among these keys, so here only the sample's own description is
          // right.
          for (const std::string& key : keys)
            ofTheName = ofTheName || (found == S(key).description && S(key).siteName == sample.siteName);
          if (!ofTheName)
            ++wrongLookups;
          break;
        }
        default:
          collection.ExistsMastheadWithGatherURL(Url(sample.gather));
          break;
        }
      }
      // Ends the round. The next one starts when all sixteen threads have arrived and checkRound
      // has returned.
      round.arrive_and_wait();
    }
  };
  std::vector<std::thread> threads;
  // The seeds 1000 to 1015 give each thread its own sequence of choices, though how the threads
  // interleave still varies from run to run.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back(work, 1000u + static_cast<unsigned>(t));
  for (std::thread& thread : threads)
    thread.join();

  // With more than one round, the check has also seen a collection built on what an earlier round
  // left. The counters are read after the join, when they can no longer change.
  EXPECT_GT(rounds.load(), 1);
  EXPECT_EQ(doubles.load(), 0);
  EXPECT_EQ(wrongLookups.load(), 0);
  EXPECT_EQ(failedLoads.load(), 0);
}

} // namespace
