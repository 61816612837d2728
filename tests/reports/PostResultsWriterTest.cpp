/*
 * The tests push report bodies through two writers. Calling a writer with the locations and a
 * queue yields a receiver, ReadReader feeds it from a reader, and the test then looks at the
 * outcome. The directory writer leaves numbered files, checked together with the temporary
 * directory and the carbon copies; the fast writer puts its results into the process-wide store,
 * which the fixture empties before and after each test. Failing and generated readers stand in for
 * clients that break off or send very long bodies. The cases that depend on the configured memory
 * and body limits run in child processes.
 */
#include "reports/PostResultsWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/ConfigurationRegistry.h"
#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "core/StreamReaders.h"
#include "reports/PostResultsConfiguration.h"
#include "reports/ReportIntakeTestSupport.h"
#include "reports/fastquery/RawFastQuestionResultCollection.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using ReportIntakeTest::NumberedFiles;
using ReportIntakeTest::ReportLocations;
using TestSupport::ReadFileBytes;

using Results = RawFastQuestionResultCollection;

// n bytes of one letter, made as they are read: a long body without holding it.
class GeneratedReader : public DataReader {
public:
  explicit GeneratedReader(uint64_t n) : left_(n) {}
  // Does nothing, so a reader serves one pass only: a second body needs a new object.
  void Reset() override {}
  bool Finished() const override { return left_ == 0; }
  DataReader& operator>>(Buffer& buffer) override {
    // The minimum is taken in 64 bits and narrowed afterwards, so a remainder above 4 GiB is not
    // cut to its low 32 bits. With 1001 bytes left and 400 free per call, the calls give 400, 400
    // and 201.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left_, buffer.FreeLength()));
    std::memset(buffer.Next(), 'x', n);
    buffer.Advance(n);
    // Has to fall by exactly the amount the buffer advanced, because Finished() goes by this count
    // alone.
    left_ -= n;
    return *this;
  }
  using DataReader::operator>>;

private:
  uint64_t left_;
};

// Gives its bytes, then fails as a client that went away would.
class BrokenReader : public DataReader {
public:
  explicit BrokenReader(const std::string& bytes) : bytes_(bytes) {}
  void Reset() override {}
  // Never true, so whoever reads until the end comes back for a second helping and meets the
  // exception there.
  bool Finished() const override { return false; }
  DataReader& operator>>(Buffer& buffer) override {
    // The first call hands over the bytes and the second throws. The receiver has therefore been
    // given the start of a report before the failure, which is the state the cleanup tests need.
    if (given_)
      throw NoMoreData();
    // The text goes in as one piece and is not split to the buffer's free length, so keep it to a
    // short phrase.
    buffer << ConstData(bytes_.data(), bytes_.data() + bytes_.size());
    given_ = true;
    return *this;
  }
  using DataReader::operator>>;

private:
  std::string bytes_;
  bool given_ = false;
};

void Write(DataReceiver& receiver, const std::string& bytes) {
  // The reader works on the caller's string, which outlives it: both are finished with when
  // ReadReader returns.
  ConstDataReader reader(ConstData(bytes.data(), bytes.data() + bytes.size()));
  ReadReader(reader, receiver);
}

std::string Text(const CopiedUString<UTF8>& text) {
  // The length comes from SizeInUnits() and not from a terminator, so zero bytes inside a result
  // survive the comparison.
  return std::string(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
}

// Gives each test its own directory tree and an empty fast-result store.
class PostResultsWriterTest : public ::testing::Test {
protected:
  // The store is one per process. Without clearing on both sides, a test that counts results would
  // also see those an earlier test left there.
  void SetUp() override { Results::The().ClearCollection(); }
  void TearDown() override { Results::The().ClearCollection(); }

  // The server's body limit is read once per process: the cases that set it run in children, so this
  // process must never read it, and its fast writers get a cap of their own.
  static void OwnCap(PostFastResultsCollectionWriter& writer) { writer.SetCollectionCapForTest(1u << 20); }

  // Must stay above locations: members are built in order of declaration, and locations takes its
  // path from root. On the way out locations goes first, while the directory still exists.
  TestSupport::TempDir root;
  ReportLocations locations{root.Path()};
};

TEST_F(PostResultsWriterTest, ReportWithoutBytesLeavesAnEmptyNumberedFile) {
  PostResultsCollectionDirectoryWriter writer;
  DataReceiver& receiver = writer(locations, PostResultsWriter::CollectionQueue);
  // Start and end with nothing between them, called directly instead of through a reader, so that
  // no data call can slip in. An empty body is still a report: it gets number 1 and a file of zero
  // bytes.
  receiver.Start();
  receiver.ReceiveEnd();
  ASSERT_EQ(NumberedFiles(locations.Collection()), std::vector<std::string>{"0000000000000001"});
  EXPECT_EQ(ReadFileBytes(locations.Collection() + "/0000000000000001"), "");
  EXPECT_TRUE(TestSupport::Entries(locations.Temporary()).empty());
}

// Each call of the writer begins a new report, and each queue counts for itself. The third report
// is therefore number 1 in the forwarding directory, although two were written before it.
TEST_F(PostResultsWriterTest, ReportsThroughOneWriterGetConsecutiveNumbersPerQueue) {
  PostResultsCollectionDirectoryWriter writer;
  Write(writer(locations, PostResultsWriter::CollectionQueue), "first report");
  Write(writer(locations, PostResultsWriter::CollectionQueue), "second report");
  Write(writer(locations, PostResultsWriter::ForwardingQueue), "packed report");
  ASSERT_EQ(NumberedFiles(locations.Collection()),
            (std::vector<std::string>{"0000000000000001", "0000000000000002"}));
  EXPECT_EQ(ReadFileBytes(locations.Collection() + "/0000000000000001"), "first report");
  EXPECT_EQ(ReadFileBytes(locations.Collection() + "/0000000000000002"), "second report");
  ASSERT_EQ(NumberedFiles(locations.Forwarding()), std::vector<std::string>{"0000000000000001"});
  EXPECT_EQ(ReadFileBytes(locations.Forwarding() + "/0000000000000001"), "packed report");
}

TEST_F(PostResultsWriterTest, CarbonCopyHasTheReportsNameAndBytesButNeverAForwardedOne) {
  const std::string copies = root / "copies";
  TestSupport::CommandOutput("mkdir -p '" + copies + "'");
  locations.SetNormalCarbonCopy(copies);
  PostResultsCollectionDirectoryWriter writer;
  // At 70000 bytes the body is longer than 64 KiB, so a copy that lost a later piece would differ
  // from the original.
  const std::string report = TestSupport::PatternBytes(70000, 7);
  Write(writer(locations, PostResultsWriter::CollectionQueue), report);
  // Sent with the copy directory still set: the copies must keep their single entry, which shows
  // that the queue decides and not the setting alone.
  Write(writer(locations, PostResultsWriter::ForwardingQueue), "packed report");
  ASSERT_EQ(NumberedFiles(copies), std::vector<std::string>{"0000000000000001"});
  EXPECT_EQ(ReadFileBytes(copies + "/0000000000000001"), report);
  EXPECT_EQ(ReadFileBytes(locations.Collection() + "/0000000000000001"), report);
  EXPECT_EQ(TestSupport::Entries(copies), std::vector<std::string>{"0000000000000001"});
}

// Same rule as with the test locations, but here the paths come from stored settings through
// PostResultsConfiguration. The storage path and the copy path are written first, before the
// configuration object is made.
TEST_F(PostResultsWriterTest, CarbonCopyPathSettingOfTheConfigurationIsFollowed) {
  TestSupport::SettingsRoot settings;
  const std::string storage = settings.Path() + "/storage";
  const std::string copies = settings.Path() + "/copies";
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                  U8("GlobalOptions"), U8("StoragePath"),
                                                  TestSupport::Utf8(storage)));
  ASSERT_TRUE(SetRegString(ConfigurationTypeNative, U8("Software\\Kelvar\\Razedaredu Riraro\\PostResults"),
                           U8("CarbonCopyPath"), TestSupport::Utf8(copies)));
  PostResultsConfiguration configuration;
  // The three directories a report passes through or ends in are made here. The copies directory
  // is not among them, and the test does not create it elsewhere, yet the copy is expected to
  // arrive in it.
  for (const FileLocation& d : {configuration.NormalCollectionDirectory(), configuration.TemporaryDirectory(),
                                configuration.ForwardingDirectory()})
    ForceReportDirectoryExistence(d);
  PostResultsCollectionDirectoryWriter writer;
  Write(writer(configuration, PostResultsWriter::CollectionQueue), "a report kept twice");
  Write(writer(configuration, PostResultsWriter::ForwardingQueue), "a packed report kept once");
  const std::string collection = TestSupport::Str(configuration.NormalCollectionDirectory().PathRef());
  ASSERT_EQ(NumberedFiles(collection), std::vector<std::string>{"0000000000000001"});
  EXPECT_EQ(TestSupport::Entries(copies), std::vector<std::string>{"0000000000000001"});
  EXPECT_EQ(ReadFileBytes(copies + "/0000000000000001"), "a report kept twice");
  EXPECT_EQ(ReadFileBytes(collection + "/0000000000000001"), "a report kept twice");
}

// A report takes its number before its body is known to be complete. The broken one uses up 1 and
// leaves no file, and the next one becomes 2, so readers of the directory must accept gaps.
TEST_F(PostResultsWriterTest, FailedReportLeavesOnlyAGapInTheNumbers) {
  const std::string copies = root / "copies";
  TestSupport::CommandOutput("mkdir -p '" + copies + "'");
  locations.SetNormalCarbonCopy(copies);
  PostResultsCollectionDirectoryWriter writer;
  BrokenReader broken("the start of a report that never ends");
  // The reader's own exception has to come through ReadReader unchanged, so that the caller can
  // tell what ended the report.
  EXPECT_THROW(ReadReader(broken, writer(locations, PostResultsWriter::CollectionQueue)), NoMoreData);
  EXPECT_TRUE(NumberedFiles(locations.Collection()).empty());
  // The same writer object is used again on purpose: a failure in one report must not spoil the
  // next.
  Write(writer(locations, PostResultsWriter::CollectionQueue), "the next report");
  EXPECT_EQ(NumberedFiles(locations.Collection()), std::vector<std::string>{"0000000000000002"});
  // The copy carries number 2 like the report itself, and no copy of the broken one remains.
  EXPECT_EQ(TestSupport::Entries(copies), std::vector<std::string>{"0000000000000002"});
  // Looked at only after the second report, so the test does not fix whether the failure or the
  // next call removes the partial file.
  EXPECT_TRUE(TestSupport::Entries(locations.Temporary()).empty());
}

// Complements the previous test: no further report follows the broken one, so the writer's
// destruction is the last chance to remove the partial file. The inner scope ends the writer's
// life before the directories are looked at.
TEST_F(PostResultsWriterTest, WriterDestroyedInAReportLeavesNoFile) {
  {
    PostResultsCollectionDirectoryWriter writer;
    BrokenReader broken("cut off");
    EXPECT_THROW(ReadReader(broken, writer(locations, PostResultsWriter::ForwardingQueue)), NoMoreData);
  }
  EXPECT_TRUE(NumberedFiles(locations.Forwarding()).empty());
  EXPECT_TRUE(TestSupport::Entries(locations.Temporary()).empty());
}

// The queue decides the kind: a collected result is marked for compression in a batch, a forwarded
// one to be passed on as it is. The order of arrival is kept.
TEST_F(PostResultsWriterTest, FastResultsGoToTheStoreWithTheirKind) {
  PostFastResultsCollectionWriter writer;
  OwnCap(writer);
  Write(writer(locations, PostResultsWriter::CollectionQueue), "result of a client");
  Write(writer(locations, PostResultsWriter::ForwardingQueue), "##SC001 packed by a child");
  // A maximum of 0 means no limit. The call also takes the results out of the store, so a second
  // one would return nothing.
  const auto held = Results::The().GetRawFastQuestionResultCollection(0);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].first, Results::CompressInBatch);
  EXPECT_EQ(Text(held[0].second), "result of a client");
  EXPECT_EQ(held[1].first, Results::ForwardAsIs);
  EXPECT_EQ(Text(held[1].second), "##SC001 packed by a child");
  EXPECT_TRUE(TestSupport::Entries(locations.Fast()).empty());
}

TEST_F(PostResultsWriterTest, FastResultThatIsNotUtf8IsStoredAsReceived) {
  // The length is passed because the literal has a zero byte in it: without the 15, the string
  // would stop after 10 bytes.
  const std::string bytes("\xff\xfe\xc3(\x80 \xed\xa0\x80 \0 end", 15);
  PostFastResultsCollectionWriter writer;
  OwnCap(writer);
  Write(writer(locations, PostResultsWriter::CollectionQueue), bytes);
  const auto held = Results::The().GetRawFastQuestionResultCollection(0);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(Text(held[0].second), bytes);
}

// Numbers in the fast series go only to results that are copied. Results one and three get 1 and
// 2, while the packed one between them uses none up.
TEST_F(PostResultsWriterTest, FastCarbonCopiesTakeTheNextFastNumbers) {
  const std::string copies = root / "fastcopies";
  TestSupport::CommandOutput("mkdir -p '" + copies + "'");
  locations.SetFastCarbonCopy(copies);
  PostFastResultsCollectionWriter writer;
  OwnCap(writer);
  Write(writer(locations, PostResultsWriter::CollectionQueue), "fast result one");
  Write(writer(locations, PostResultsWriter::ForwardingQueue), "fast result, packed");
  Write(writer(locations, PostResultsWriter::CollectionQueue), "fast result three");
  // The forwarded one takes no number and gets no copy.
  ASSERT_EQ(TestSupport::Entries(copies), (std::vector<std::string>{"0000000000000001", "0000000000000002"}));
  EXPECT_EQ(ReadFileBytes(copies + "/0000000000000001"), "fast result one");
  EXPECT_EQ(ReadFileBytes(copies + "/0000000000000002"), "fast result three");
  EXPECT_TRUE(TestSupport::Entries(locations.Fast()).empty());
  // The copies come in addition to the store: it holds all three results, the packed one included.
  EXPECT_EQ(Results::The().GetRawFastQuestionResultCollection(0).size(), 3u);
  // Asks for the next number directly. A 4 here would mean that the forwarded result had used one
  // up after all.
  EXPECT_EQ(locations.NextFastCollectionDirectoryFile().Name().NameURef(), U8("0000000000000003"));
}

// The cap itself is still allowed: 1000 bytes against a cap of 1000 are kept, 1001 are dropped.
TEST_F(PostResultsWriterTest, FastResultPastTheCapIsReadAndDropped) {
  PostFastResultsCollectionWriter writer;
  writer.SetCollectionCapForTest(1000);
  Write(writer(locations, PostResultsWriter::CollectionQueue), std::string(1000, 'a'));
  EXPECT_FALSE(writer.LastResultWasDropped());
  GeneratedReader oneMore(1001);
  ReadReader(oneMore, writer(locations, PostResultsWriter::CollectionQueue));
  // The dropped body has still been read to its last byte, and no exception was thrown.
  EXPECT_TRUE(oneMore.Finished());
  EXPECT_TRUE(writer.LastResultWasDropped());
  // The writer serves the next result as before.
  Write(writer(locations, PostResultsWriter::CollectionQueue), "short");
  const auto held = Results::The().GetRawFastQuestionResultCollection(0);
  // The 1000-byte result and the short one. The dropped result left no entry, not even an empty or
  // shortened one.
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].second.SizeInUnits(), 1000u);
  EXPECT_EQ(Text(held[1].second), "short");
}

// Finds the line that starts with the field's name, colon included, and reads the number after it.
// For a line such as "VmRSS:   5120 kB", stoull skips the blanks, stops at the unit and gives
// 5120.
uint64_t StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string name(field);
  while (std::getline(status, line))
    if (line.compare(0, name.size(), name) == 0)
      return std::stoull(line.substr(name.size()));
  // Also the answer when the status file cannot be opened, so 0 does not prove that the field was
  // there.
  return 0;
}

// One pair of limits and the cap that must follow from it. The limits are text because they are
// pasted into the settings file as they stand.
struct CapCase {
  const char* resultsMemoryLimit; // MiB
  const char* bodySizeLimit;      // MiB
  // In bytes, unlike the two limits: the lower of the body limit and the memory limit less 84.
  uint64_t cap;
  std::string root;
};

void WriteSettings(const TestSupport::SettingsRoot& settings, const CapCase& c) {
  const std::string prefix = "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNRelay_";
  // Both settings go into one file, each as a section of its own with a single value line. It must
  // be written before anything in the process asks for the body limit, since a later change would
  // not be noticed.
  TestSupport::WriteFileBytes(settings.Path() + "/var/opt/QRNRelay/qrnrelay.config",
                              prefix + "Query_ResultsMemoryLimit]\nvalue = " + c.resultsMemoryLimit + "\n" +
                                  prefix + "HTTPServer_BodySizeLimit]\nvalue = " + c.bodySizeLimit + "\n");
}

// In a child: the body limit is read once per process, and the peak resident size is the child's own.
int RunCapCase(void* arg) {
  // The return value is the verdict the parent sees: 0 for success, 1 for a wrong cap, 2 for a
  // body of exactly the cap being dropped, 3 for it being stored wrongly, 4 for the huge body not
  // being dropped, 5 for too much memory.
  const auto& c = *static_cast<const CapCase*>(arg);
  TestSupport::SettingsRoot settings;
  WriteSettings(settings, c);
  ReportLocations locations(c.root);
  PostFastResultsCollectionWriter writer;
  if (writer.CollectionCap() != c.cap)
    return 1;
  GeneratedReader exact(c.cap);
  ReadReader(exact, writer(locations, PostResultsWriter::CollectionQueue));
  if (writer.LastResultWasDropped())
    return 2;
  // Taking the result also empties the store, so the later check for emptiness speaks of the huge
  // body alone.
  auto held = Results::The().GetRawFastQuestionResultCollection(0);
  if (held.size() != 1 || held[0].second.SizeInUnits() != c.cap)
    return 3;
  // Lets go of a text as long as the cap before the starting size is measured.
  held.clear();
  // A body 64 times the cap passes in a little memory.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Writing 5 to clear_refs has just set the peak back to the present size, so VmHWM, read after
  // the huge body, covers that body only. The present size is the base from which growth is
  // counted.
  const uint64_t before = StatusKiB("VmRSS:");
  // For the cap of 3145644 bytes this is 201321216 bytes, about 192 MiB. Holding it whole would go
  // far beyond the bound checked below.
  GeneratedReader huge(64 * c.cap);
  ReadReader(huge, writer(locations, PostResultsWriter::CollectionQueue));
  if (!writer.LastResultWasDropped() || !Results::The().GetRawFastQuestionResultCollection(0).empty())
    return 4;
  const uint64_t grown = StatusKiB("VmHWM:") - before;
  // Under ThreadSanitizer the shadow of the pages the reads touch counts as resident too: the bound is the
  // other builds' to check.
  constexpr bool kBoundHolds =
#if defined(__SANITIZE_THREAD__)
      false;
#else
      true;
#endif
  // The bound is one cap's worth of text plus 16 MiB of slack, in KiB. For the cap of 3145644 that
  // is 3071 + 16384 = 19455 KiB.
  if (kBoundHolds && grown > c.cap / 1024 + 16 * 1024) {
    std::fprintf(stderr, "resident memory grew by %llu KiB\n", static_cast<unsigned long long>(grown));
    return 5;
  }
  return 0;
}

TEST_F(PostResultsWriterTest, FastResultsAreCappedWhileTheyAreRead) {
  // Not const, because the address of each case is passed on as the void pointer that RunCapCase
  // takes.
  CapCase cases[] = {
      {"1", "100", 1048576 - 84, root.Path()},   // the store's limit less a result's 84 bytes
      {"4096", "1", 1048576, root.Path()},       // the body limit, when lower (4096 MiB does not wrap)
      {"3", "3", 3 * 1048576 - 84, root.Path()}, // equal limits: the store's rule
  };
  for (CapCase& c : cases)
    EXPECT_EQ(TestSupport::RunInChild({}, RunCapCase, &c), 0)
        << c.resultsMemoryLimit << " " << c.bodySizeLimit;
}

} // namespace
