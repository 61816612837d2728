/*
 * Feeds header fields to the receiver that a MastheadHeaderSetMaker returns for a set, then checks
 * what the MastheadHeaderSet holds and how it answers queries. The fixture keeps one guard, one
 * maker and one set for a test, and Feed sends each field as a start, some pieces and an end.
 * Repeated calls of Feed work on the same set, so a test that needs a clean one resets it first.
 * The last test stands apart and checks only how DelimitedStringLoop splits a text.
 */
#include "trust/MastheadHeaderSet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::string Str(const UStringRef<UTF8>& s) {
  return std::string(reinterpret_cast<const char*>(s.begin()), s.SizeInUnits());
}

ConstData Bytes(const std::string& s) {
  return ConstData(s.data(), static_cast<uint32_t>(s.size()));
}

// A guard that records what reaches it.
class RecordingGuard : public GuardReceiverBase {
public:
  void Start() override { text += "<"; }
  void Receive(ConstData bytes) override {
    text.append(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
  }
  void ReceiveEnd() override { text += ">"; }
  void Reset() override { ++resets; }
  void Test() override { ++tests; }
  // False, where the base guard says true, so a test can tell that TestRelevance returns the
  // answer of the guard it was given.
  bool IsRelevant() const override { return false; }
  std::string text;
  int resets = 0;
  int tests = 0;
};

// Fields fed as a masthead reader does, each value in pieces of at most three bytes.
class HeaderSetTest : public ::testing::Test {
protected:
  void Feed(const std::vector<std::pair<std::string, std::string>>& fields) {
    MastheadHeaderReceiver& receiver = maker(set, 2);
    for (const auto& [name, value] : fields) {
      DataReceiver& r = receiver.StartField(0, Bytes(name));
      r.Start();
      // Pieces of three bytes split words and numbers, so "week" arrives as "wee" and "k" and must
      // be joined across calls. Each substring is gone when Receive returns. An empty value gets
      // no Receive at all, only Start and ReceiveEnd.
      for (std::size_t at = 0; at < value.size(); at += 3)
        r.Receive(Bytes(value.substr(at, 3)));
      r.ReceiveEnd();
    }
  }

  // Declared before maker because members are initialised in the order of declaration and the
  // maker is built with this guard.
  GuardReceiverBase guard;
  MastheadHeaderSetMaker maker{guard};
  MastheadHeaderSet set;
};

// A month counts as 30 days, so "two months" is 60 * 86400 = 5184000 seconds. Case does not
// matter, but the whole value must match: "two weeks and more" falls back to one day, as do
// unknown and empty values.
TEST_F(HeaderSetTest, UpdateFrequencyReadsPeriodWords) {
  EXPECT_EQ(set.updateFrequency.Microseconds(), 86400000000LL);
  const std::pair<const char*, int64_t> cases[] = {
      {"Two Weeks", 1209600},       {"fifteen minutes", 900}, {"HOUR", 3600},
      {"two months", 5184000},      {"fortnight", 86400},     {"", 86400},
      {"two weeks and more", 86400}};
  for (const auto& [word, seconds] : cases) {
    // One microsecond is no possible result, so a field that falls back to one day is seen to
    // write that day and not merely to leave the old value.
    set.updateFrequency = TimeInterval(1);
    Feed({{"x-vendik-site-update-frequency", word}});
    EXPECT_EQ(set.updateFrequency.Microseconds(), seconds * 1000000) << word;
  }
}

TEST_F(HeaderSetTest, TextsAreCutAtTheirCapacityAndTheLastOccurrenceCounts) {
  Feed({{"x-vendik-site-name", std::string(300, 'n')},
        {"x-qrn-minimum-supported-client-level", "9.5.12.345"},
        {"x-vendik-site-gather-url", "http://first/"},
        {"x-vendik-site-gather-url", "http://second/"},
        {"X-Vendik-Site-Name", "not looked up"},
        {"x-unknown", "ignored"}});
  EXPECT_EQ(Str(set.siteName.Ref()), std::string(256, 'n'));
  EXPECT_EQ(Str(set.minimumSupportedClientLevel.Ref()), "9.5.12.3");
  EXPECT_EQ(Str(set.gatherURL.Ref()), "http://second/");
}

TEST_F(HeaderSetTest, OmittedSitesAreTheNonEmptyOccurrencesInOrder) {
  Feed({{"x-qrn-action-lock-omit-site", "a"},
        {"x-qrn-action-lock-omit-site", ""},
        {"x-qrn-action-lock-omit-site", "b"}});
  ASSERT_EQ(set.GetOmitCount(), 2u);
  EXPECT_EQ(Str(set.GetOmit(0)), "a");
  EXPECT_EQ(Str(set.GetOmit(1)), "b");
  EXPECT_EQ(set.GetOmitCount(), 2u);
}

TEST_F(HeaderSetTest, OmittedSitesStopAtTheLimit) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (uint32_t i = 0; i < kMastheadOmittedSiteLimit + 10; ++i)
    fields.emplace_back("x-qrn-action-lock-omit-site", "site" + std::to_string(i));
  Feed(fields);
  ASSERT_EQ(set.GetOmitCount(), kMastheadOmittedSiteLimit);
  // Numbering starts at 0, so "site1023" as the last entry means that the first 1024 were kept and
  // the ten after them were dropped.
  EXPECT_EQ(Str(set.GetOmit(kMastheadOmittedSiteLimit - 1)), "site1023");
}

// Blanks between digits are skipped, so "12 34" gives 1234. A value with another character is
// dropped whole and leaves the earlier 7 in place. 4294967296 is one more than 32 bits can hold
// and leaves 0, as does a value of blanks only.
TEST_F(HeaderSetTest, NumbersNeedCleanDecimalDigits) {
  Feed({{"x-vendik-site-serial-number", "12 34"}});
  EXPECT_EQ(set.serialNumber, 1234u);
  Feed({{"x-vendik-site-serial-number", "7"}, {"x-vendik-site-serial-number", "12x"}});
  EXPECT_EQ(set.serialNumber, 7u);
  Feed({{"x-vendik-site-unique-site-id", "4294967296"},
        {"x-qrn-require-tls12", "  "},
        {"x-qrn-require-fips-cryptography", "1"}});
  EXPECT_EQ(set.uniqueSiteID, 0u);
  EXPECT_EQ(set.requireTLS12, 0u);
  EXPECT_EQ(set.requireFIPSCryptography, 1u);
}

// With 2 expected, a lower version gives 1, the same gives 2, a higher gives 3 and an unreadable
// one 0. Among several versions a match wins whether it comes first or last, and a higher one is
// not replaced by a later lower one.
TEST_F(HeaderSetTest, VersionComparisonAgainstTheExpectedVersion) {
  const std::pair<std::vector<const char*>, VersionComparison> cases[] = {
      {{"1"}, 1}, {{"2"}, 2}, {{"3"}, 3}, {{"1", "2"}, 2}, {{"3", "1"}, 3}, {{"2", "3"}, 2}, {{"x"}, 0}};
  for (const auto& [versions, expected] : cases) {
    // Several versions are weighed together, so each case has to start without the result of the
    // case before it.
    maker(set, 2).Reset();
    std::vector<std::pair<std::string, std::string>> fields;
    for (const char* v : versions)
      fields.emplace_back("x-vendik-site-masthead-version", v);
    Feed(fields);
    EXPECT_EQ(set.mastheadVersionComparison, expected) << versions.size() << versions[0];
  }
}

TEST_F(HeaderSetTest, ResetForgetsFieldsButKeepsTheExpectedVersion) {
  RecordingGuard recording;
  MastheadHeaderSetMaker other(recording);
  MastheadHeaderReceiver& receiver = other(set, 5);
  Feed({{"x-vendik-site-name", "site"},
        {"x-vendik-site-update-frequency", "week"},
        {"x-qrn-action-lock-omit-site", "a"},
        {"x-vendik-site-serial-number", "9"}});
  // Feed has passed 2 for this same set, so the field is put to 5 here to make clear which value
  // must survive the reset.
  set.expectedMastheadVersion = 5;
  receiver.Reset();
  EXPECT_EQ(recording.resets, 1);
  EXPECT_EQ(set.expectedMastheadVersion, 5u);
  EXPECT_TRUE(set.siteName.IsEmpty());
  EXPECT_EQ(set.updateFrequency.Microseconds(), 86400000000LL);
  EXPECT_EQ(set.GetOmitCount(), 0u);
  EXPECT_EQ(set.serialNumber, 0u);
}

TEST_F(HeaderSetTest, RelevanceGoesToTheGuardAndIntoTheSet) {
  RecordingGuard recording;
  MastheadHeaderSetMaker other(recording);
  MastheadHeaderReceiver& receiver = other(set, 2);
  DataReceiver& r = receiver.StartField(0, Bytes("x-relevant-when"));
  r.Start();
  r.Receive(Bytes("version of "));
  r.Receive(Bytes("client >= \"9\""));
  r.ReceiveEnd();
  // One pair of marks around the joined pieces shows that the guard got a single start and a
  // single end.
  EXPECT_EQ(recording.text, "<version of client >= \"9\">");
  EXPECT_EQ(Str(set.relevance.Ref()), "version of client >= \"9\"");
  EXPECT_FALSE(other.TestRelevance());
  EXPECT_EQ(recording.tests, 1);
  EXPECT_TRUE(maker.TestRelevance()); // the base guard: always relevant
}

TEST_F(HeaderSetTest, LongValuesAreCutAtOneMebibyte) {
  Feed({{"x-qrn-tls-ciphers", std::string(kMastheadLongValueLimit + 5, 'c')}});
  EXPECT_EQ(set.tlsCiphers.SizeInUnits(), kMastheadLongValueLimit);
}

// SHA-1 counts as disabled when the list given leaves out "sha1". Without the field the list is
// "sha256,sha1", so nothing is disabled.
TEST_F(HeaderSetTest, HashListsAndTheSHA1Switches) {
  Feed({{"x-vendik-site-signature-hash-algorithms", "sha256; sha1"},
        {"x-vendik-site-download-hash-algorithms", "sha256"}});
  EXPECT_EQ(Str(set.GetSignatureHashAlgorithmList().ToString().Ref()), "sha256,sha1");
  EXPECT_FALSE(set.DisableSHA1Signatures());
  EXPECT_TRUE(set.DisableSHA1Downloads());

  set.Reset();
  Feed({{"x-vendik-site-signature-hash-algorithms", "sha256;SHA1"}});
  EXPECT_TRUE(set.DisableSHA1Signatures()); // only "sha1" as written counts

  MastheadHeaderSet absent;
  EXPECT_EQ(Str(absent.GetDownloadHashAlgorithmList().ToString().Ref()), "sha256,sha1");
  EXPECT_FALSE(absent.DisableSHA1Downloads());
}

TEST_F(HeaderSetTest, AnUnknownHashNameFailsEachQuery) {
  Feed({{"x-vendik-site-download-hash-algorithms", "sha256;md4"}});
  // Asked twice, because the first failure must not leave behind a list that the second query
  // would then return.
  for (int i = 0; i < 2; ++i) {
    try {
      set.GetDownloadHashAlgorithmList();
      ADD_FAILURE() << "no error";
    } catch (const InvalidHashAlgorithmName& e) {
      EXPECT_STREQ(e.what(), "Invalid hash algorithm name (md4)");
    }
  }
}

TEST_F(HeaderSetTest, ConstQueriesAgreeOnSeveralThreads) {
  Feed({{"x-vendik-site-signature-hash-algorithms", "sha512;sha256"},
        {"x-vendik-site-download-hash-algorithms", "sha1"},
        {"x-qrn-action-lock-omit-site", "a"},
        {"x-qrn-action-lock-omit-site", "b"}});
  const MastheadHeaderSet& shared = set;
  // The threads only count their successes. The total is checked after every thread has been
  // joined, when no result can still be on its way.
  std::atomic<int> agreeing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      const bool ok = Str(shared.GetSignatureHashAlgorithmList().ToString().Ref()) == "sha512,sha256" &&
                      shared.DisableSHA1Signatures() && !shared.DisableSHA1Downloads() &&
                      shared.GetOmitCount() == 2 && Str(shared.GetOmit(1)) == "b";
      if (ok)
        ++agreeing;
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(agreeing.load(), 8);
}

// An empty item between two delimiters is kept, but a delimiter at the end adds none, so "a;;b;"
// gives three items. A text of white space alone gives the substitute passed as the last argument.
TEST(DelimitedStringLoopTest, SplitsAtTheDelimiter) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"a;;b;", {"a", "", "b"}},
      {"  sha256 ;  sha1  ", {"sha256", "sha1"}},
      {"a\t ;b", {"a\t", "b"}}, // only blanks leave the end of an item
      {" \r\n", {"sub"}},
      {"one", {"one"}}};
  for (const auto& [text, expected] : cases) {
    DelimitedStringLoop loop;
    loop.Start(ConstData(text, static_cast<uint32_t>(std::char_traits<char>::length(text))), ';', U8("sub"));
    std::vector<std::string> items;
    for (const CopiedUString<UTF8>& item : loop.GetAllStringItems())
      items.push_back(Str(item.Ref()));
    EXPECT_EQ(items, expected) << text;
  }
}

} // namespace
