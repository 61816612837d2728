#include "reports/PostResultsProcessor.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "core/StreamReaders.h"
#include "crypto/CryptoToolSupport.h"
#include "crypto/EncryptionCredentialsFiles.h"
#include "formats/FormatError.h"
#include "reports/PostResultsWriter.h"
#include "reports/ReportIntakeTestSupport.h"
#include "reports/forward/ReportFileFormats.h"
#include "reports/forward/ResultArchive.h"
#include "support/KeyPool.h"
#include "support/ServerTestSupport.h"
#include "support/TestSupport.h"

namespace {

using ReportIntakeTest::NumberedFiles;
using ReportIntakeTest::ReportLocations;
using ReportIntakeTest::Section;
using TestSupport::ReadFileBytes;
using TestSupport::WriteFileBytes;

// Notes the queue of every report it is asked for, in order.
class RecordingWriter : public PostResultsCollectionDirectoryWriter {
public:
  DataReceiver& operator()(PostResultsFileLocations& locations, QueueType type) override {
    queues.push_back(type);
    return PostResultsCollectionDirectoryWriter::operator()(locations, type);
  }
  std::vector<int> queues;
};

std::string Shell(const std::string& command) {
  const TestSupport::ToolResult result = TestSupport::RunTool(command);
  EXPECT_EQ(result.status, 0) << command;
  return result.output;
}

class PostResultsProcessorTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    keys = new TestSupport::TempDir;
    for (const char* name : {"recipient", "stranger"}) {
      const std::string key = TestSupport::PooledRSAKey(TestSupport::NextPoolName("intake"));
      const std::string base = *keys / name;
      Shell("openssl req -x509 -new -key " + key + " -days 30 -subj /CN=" + name + " -out " + base +
            ".crt 2>/dev/null");
      TestSupport::WriteWholeFile(base + ".pvk", TestSupport::ReadWholeFile(key) +
                                                     TestSupport::ReadWholeFile(base + ".crt"));
    }
  }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }

  static std::vector<EncryptionCredentials> Keys(const char* name) {
    return {ReadEncryptionCredentials(TestSupport::Loc(*keys / (std::string(name) + ".pvk")))};
  }

  // The content as ##SC001, made by python3's zlib (the CRC field is not read on intake).
  std::string Compressed(const std::string& content) {
    const std::string in = work / "plain";
    WriteFileBytes(in, content);
    return Shell("python3 -c 'import sys,zlib; d=open(sys.argv[1],\"rb\").read(); "
                 "sys.stdout.buffer.write(b\"##SC001\\x00\\x00\\x00\\x00\\x00\"+zlib.compress(d))' " +
                 in);
  }
  // The content as ##SE001 for the recipient, made by the openssl tool's streaming encryptor.
  std::string Encrypted(const std::string& content) {
    const std::string in = work / "clear";
    WriteFileBytes(in, content);
    return std::string("##SE001\0", 8) +
           Shell("openssl smime -encrypt -binary -aes256 -stream -outform DER -in " + in + " " +
                 (*keys / "recipient.crt"));
  }

  void Process(const std::string& body, const std::vector<EncryptionCredentials>& with = {},
               uint64_t inflateLimit = 1u << 20) {
    ConstDataReader reader(ConstData(body.data(), body.data() + body.size()));
    PostResultsProcessor processor(locations, with, inflateLimit);
    processor.Process(writer, reader);
  }

  std::string Collected(const std::string& name) {
    return ReadFileBytes(locations.Collection() + "/" + name);
  }
  std::string Forwarded(const std::string& name) {
    return ReadFileBytes(locations.Forwarding() + "/" + name);
  }

  // Nothing stored and no temporary file left.
  void ExpectNothingStored() {
    EXPECT_TRUE(NumberedFiles(locations.Collection()).empty());
    EXPECT_TRUE(NumberedFiles(locations.Forwarding()).empty());
    EXPECT_TRUE(TestSupport::Entries(locations.Temporary()).empty());
  }

  static TestSupport::TempDir* keys;
  TestSupport::TempDir root;
  TestSupport::TempDir work;
  ReportLocations locations{root.Path()};
  RecordingWriter writer;
};

TestSupport::TempDir* PostResultsProcessorTest::keys = nullptr;

TEST_F(PostResultsProcessorTest, PlainBodyBecomesOneCollectionFile) {
  Process("hello world");
  ASSERT_EQ(NumberedFiles(locations.Collection()), std::vector<std::string>{"0000000000000001"});
  EXPECT_EQ(Collected("0000000000000001"), "hello world");
  EXPECT_TRUE(NumberedFiles(locations.Forwarding()).empty());
  EXPECT_TRUE(TestSupport::Entries(locations.Temporary()).empty());
}

TEST_F(PostResultsProcessorTest, BodyShorterThanASignatureStoresNothing) {
  EXPECT_THROW(Process("hello"), NoMoreData);
  EXPECT_TRUE(writer.queues.empty());
  ExpectNothingStored();
}

TEST_F(PostResultsProcessorTest, ArchiveSectionsBecomeConsecutiveFiles) {
  Process(Section("first report") + Section("the second report") + Section("third, longer report"));
  ASSERT_EQ(NumberedFiles(locations.Collection()),
            (std::vector<std::string>{"0000000000000001", "0000000000000002", "0000000000000003"}));
  EXPECT_EQ(Collected("0000000000000001"), "first report");
  EXPECT_EQ(Collected("0000000000000002"), "the second report");
  EXPECT_EQ(Collected("0000000000000003"), "third, longer report");
  EXPECT_TRUE(NumberedFiles(locations.Forwarding()).empty());
}

TEST_F(PostResultsProcessorTest, ArchiveWrittenByTheArchiveWriterSplitsTheSame) {
  std::string body;
  StringReceiver out(body);
  ResultArchiveWriter archive;
  ResultArchiveReceiver& receiver = archive(out);
  receiver.Start();
  ArchiveResultString(receiver, U8("report one, as text"));
  ArchiveResultString(receiver, U8("report two \xc3\xa9"));
  receiver.ReceiveEnd();
  Process(body);
  ASSERT_EQ(NumberedFiles(locations.Collection()).size(), 2u);
  EXPECT_EQ(Collected("0000000000000001"), "report one, as text");
  EXPECT_EQ(Collected("0000000000000002"), "report two \xc3\xa9");
}

TEST_F(PostResultsProcessorTest, CompressedSectionIsForwardedAfterThePlainOne) {
  const std::string compressed = Compressed(Section("packed report one") + Section("packed report two"));
  Process(Section("plain report first") + Section(compressed));
  EXPECT_EQ(writer.queues,
            (std::vector<int>{PostResultsWriter::CollectionQueue, PostResultsWriter::ForwardingQueue}));
  ASSERT_EQ(NumberedFiles(locations.Collection()), std::vector<std::string>{"0000000000000001"});
  EXPECT_EQ(Collected("0000000000000001"), "plain report first");
  ASSERT_EQ(NumberedFiles(locations.Forwarding()), std::vector<std::string>{"0000000000000001"});
  EXPECT_EQ(Forwarded("0000000000000001"), compressed);
}

TEST_F(PostResultsProcessorTest, UncompressedWrapperIsSplitLikeItsArchive) {
  // The CRC field is skipped unchecked.
  Process(std::string("##SN001\0\xde\xad\xbe\xef", 12) + Section("wrapped report one") +
          Section("wrapped report two"));
  ASSERT_EQ(NumberedFiles(locations.Collection()).size(), 2u);
  EXPECT_EQ(Collected("0000000000000001"), "wrapped report one");
  EXPECT_EQ(Collected("0000000000000002"), "wrapped report two");
}

TEST_F(PostResultsProcessorTest, PackedBodiesAreForwardedByteForByte) {
  const std::string compressed = Compressed(Section("some packed report"));
  const std::string encrypted = Encrypted(Section("some encrypted report"));
  struct Case {
    const char* what;
    std::string body;
    bool withKeys;
  } cases[] = {{"compressed, no keys", compressed, false},
               {"compressed, keys held", compressed, true},
               {"encrypted, no keys", encrypted, false}};
  for (const Case& c : cases) {
    TestSupport::TempDir caseRoot;
    ReportLocations caseLocations(caseRoot.Path());
    PostResultsCollectionDirectoryWriter caseWriter;
    ConstDataReader reader(ConstData(c.body.data(), c.body.data() + c.body.size()));
    const std::vector<EncryptionCredentials> with =
        c.withKeys ? Keys("recipient") : std::vector<EncryptionCredentials>{};
    PostResultsProcessor(caseLocations, with, 1u << 20).Process(caseWriter, reader);
    EXPECT_TRUE(NumberedFiles(caseLocations.Collection()).empty()) << c.what;
    ASSERT_EQ(NumberedFiles(caseLocations.Forwarding()), std::vector<std::string>{"0000000000000001"})
        << c.what;
    EXPECT_EQ(ReadFileBytes(caseLocations.Forwarding() + "/0000000000000001"), c.body) << c.what;
  }
}

TEST_F(PostResultsProcessorTest, ReportForAnotherRecipientIsDroppedWithADebugLine) {
  TestSupport::NamedLogCapture log;
  const std::string body = Encrypted(Section("not for this relay"));
  EXPECT_NO_THROW(Process(body, Keys("stranger")));
  EXPECT_TRUE(log.Has("debug", "Received an encrypted report that cannot be decrypted: NoMatchingRecipient"));
  EXPECT_TRUE(writer.queues.empty());
  ExpectNothingStored();
}

TEST_F(PostResultsProcessorTest, ReportsInsideAnEncryptedCompressedArchiveAreCollected) {
  const std::string body =
      Encrypted(Compressed(Section("decrypted report one") + Section("decrypted report two")));
  Process(body, Keys("recipient"));
  ASSERT_EQ(NumberedFiles(locations.Collection()),
            (std::vector<std::string>{"0000000000000001", "0000000000000002"}));
  EXPECT_EQ(Collected("0000000000000001"), "decrypted report one");
  EXPECT_EQ(Collected("0000000000000002"), "decrypted report two");
  EXPECT_TRUE(NumberedFiles(locations.Forwarding()).empty());
}

TEST_F(PostResultsProcessorTest, EncryptedPlainReportIsCollectedDecrypted) {
  Process(Encrypted("a report encrypted without packing"), Keys("recipient"));
  ASSERT_EQ(NumberedFiles(locations.Collection()), std::vector<std::string>{"0000000000000001"});
  EXPECT_EQ(Collected("0000000000000001"), "a report encrypted without packing");
}

TEST_F(PostResultsProcessorTest, DamagedEnvelopeIsDroppedWithItsReason) {
  TestSupport::NamedLogCapture log;
  std::string body = Encrypted(Section("damaged"));
  body[8] = 0x31; // no SEQUENCE where the ContentInfo begins
  EXPECT_NO_THROW(Process(body, Keys("recipient")));
  EXPECT_TRUE(log.Has("debug", "Received an encrypted report that cannot be decrypted: FormatError"));
  ExpectNothingStored();
}

// Each level an archive with one section that holds the next level.
std::string NestedArchives(unsigned levels, const std::string& inner) {
  std::string body = inner;
  for (unsigned i = 0; i < levels; ++i)
    body = Section(body);
  return body;
}

TEST_F(PostResultsProcessorTest, NestingIsHeldToEightLevels) {
  Process(NestedArchives(PostResultsProcessor::kMostNesting, "innermost report"));
  ASSERT_EQ(NumberedFiles(locations.Collection()), std::vector<std::string>{"0000000000000001"});
  EXPECT_EQ(Collected("0000000000000001"), "innermost report");

  TestSupport::TempDir deeperRoot;
  ReportLocations deeper(deeperRoot.Path());
  const std::string body = NestedArchives(PostResultsProcessor::kMostNesting + 1, "innermost report");
  ConstDataReader reader(ConstData(body.data(), body.data() + body.size()));
  EXPECT_THROW(PostResultsProcessor(deeper, {}, 1u << 20).Process(writer, reader), FormatError);
  EXPECT_TRUE(NumberedFiles(deeper.Collection()).empty());
}

TEST_F(PostResultsProcessorTest, TenThousandNestedHeadersFailWithoutExhaustingTheStack) {
  // Only the headers: every length is a lie, the reader fails on depth long before it could notice.
  std::string body;
  for (int i = 0; i < 10000; ++i)
    body += std::string("PRFILE:\0\0\0\0\0\0\xff\xff", 15);
  EXPECT_THROW(Process(body), FormatError);
  ExpectNothingStored();
}

TEST_F(PostResultsProcessorTest, EnvelopesCountAsLevels) {
  // Envelope, inflated file and archive are three levels: six more archives fit, seven do not.
  const std::vector<EncryptionCredentials> with = Keys("recipient");
  Process(Encrypted(Compressed(NestedArchives(6, "deep report"))), with);
  ASSERT_EQ(NumberedFiles(locations.Collection()), std::vector<std::string>{"0000000000000001"});
  EXPECT_EQ(Collected("0000000000000001"), "deep report");
  EXPECT_THROW(Process(Encrypted(Compressed(NestedArchives(7, "too deep report"))), with), FormatError);
  EXPECT_EQ(NumberedFiles(locations.Collection()).size(), 1u);
}

// In a child of its own: the body limit is read once per process, and the peak resident size is its own.
struct BombCase {
  std::string body;
  std::string keyFile;
  std::string root;
};

uint64_t StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, std::string(field).size(), field) == 0)
      return std::stoull(line.substr(std::string(field).size()));
  return 0;
}

int RunBomb(void* arg) {
  const auto& c = *static_cast<const BombCase*>(arg);
  TestSupport::SettingsRoot settings;
  TestSupport::WriteFileBytes(settings.Path() + "/var/opt/QRNRelay/qrnrelay.config",
                              "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNRelay_HTTPServer_"
                              "BodySizeLimit]\nvalue = 1\n");
  ReportLocations locations(c.root);
  const std::vector<EncryptionCredentials> with = {ReadEncryptionCredentials(TestSupport::Loc(c.keyFile))};
  PostResultsCollectionDirectoryWriter writer;
  ConstDataReader reader(ConstData(c.body.data(), c.body.data() + c.body.size()));
  // Only the peak from here on counts.
  std::ofstream("/proc/self/clear_refs") << "5";
  const uint64_t before = StatusKiB("VmRSS:");
  try {
    PostResultsProcessor(locations, with).Process(writer, reader);
    return 1;
  } catch (const FormatError&) {
  } catch (...) {
    return 2;
  }
  const uint64_t peak = StatusKiB("VmHWM:");
  if (peak > before + 16 * 1024) {
    std::fprintf(stderr, "resident memory grew by %llu KiB\n",
                 static_cast<unsigned long long>(peak - before));
    return 3;
  }
  return 0;
}

TEST_F(PostResultsProcessorTest, DeflateBombInsideAnEnvelopeFailsAtTheBodyLimit) {
  // 256 MiB of zeros deflate to about 256 KiB: far past a 1 MiB body limit once inflated.
  const std::string zeros = work / "bomb";
  Shell("python3 -c 'import sys,zlib; c=zlib.compressobj(); o=open(sys.argv[1],\"wb\"); "
        "o.write(b\"##SC001\"+bytes(5)); z=bytes(1<<20); "
        "[o.write(c.compress(z)) for _ in range(256)]; o.write(c.flush())' " +
        zeros);
  const std::string compressed = ReadFileBytes(zeros);
  ASSERT_LT(compressed.size(), 1u << 20);
  BombCase c{Encrypted(compressed), *keys / "recipient.pvk", root.Path()};
  EXPECT_EQ(TestSupport::RunInChild({}, RunBomb, &c), 0);
  // The unfinished report was never moved into place.
  EXPECT_TRUE(NumberedFiles(locations.Collection()).empty());
  EXPECT_TRUE(TestSupport::Entries(locations.Temporary()).empty());
}

TEST_F(PostResultsProcessorTest, InflatedBytesCountAgainstTheLimitAcrossReports) {
  // Two packed reports of 600 KiB each inside one envelope's archive: each fits, both do not.
  const std::vector<EncryptionCredentials> with = Keys("recipient");
  const std::string part = Compressed(std::string(600 * 1024, 'r'));
  const std::string body = Encrypted(Section(Encrypted(part)) + Section(Encrypted(part)));
  EXPECT_THROW(Process(body, with, 1u << 20), FormatError);
  EXPECT_EQ(NumberedFiles(locations.Collection()).size(), 1u);
  EXPECT_EQ(Collected("0000000000000001").size(), 600u * 1024u);
}

} // namespace
