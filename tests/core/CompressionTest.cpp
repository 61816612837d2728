/*
 * Tests zlib and gzip compression at three levels: one-call functions on strings, filters driven
 * by a DataFilterer, and data makers that push their output to an attached receiver. Sample
 * supplies repeatable input, Recorder and Counter stand at the receiving end, and RunTool passes
 * streams through python3 and gzip, which must be installed. A maker is given its target first,
 * then Start, pieces through Receive, and ReceiveEnd, where a stream that is still incomplete is
 * reported.
 */
#include "core/Compression.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Bytes;

// Text-like runs mixed with random bytes, so that both literal and match paths of deflate are used.
std::string Sample(std::size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s;
  s.reserve(size);
  while (s.size() < size) {
    // About one round in three adds up to 50 random bytes; the others add a whole text line, which
    // may overshoot the size, hence the resize after the loop.
    if (gen() % 3 == 0)
      for (int i = 0; i < 50 && s.size() < size; ++i)
        s.push_back(static_cast<char>(gen()));
    else
      s += "the quick brown fox " + std::to_string(gen() % 1000) + "\n";
  }
  s.resize(size);
  return s;
}

// Counts what a receiver is told; keeps the bytes.
struct Recorder : DataReceiver {
  void Start() override { ++starts; }
  // This override would hide the base class's other Receive overloads; the using-declaration below
  // keeps them visible.
  void Receive(ConstData d) override {
    bytes += MakeString(d);
    ++pieces;
  }
  void ReceiveEnd() override { ++ends; }
  using DataReceiver::Receive;
  std::string bytes;
  int starts = 0, ends = 0, pieces = 0;
};

// Runs a shell command over files in a temporary directory: "in" holds the input, "out" the output.
std::string RunTool(const std::string& command, const std::string& input) {
  TestSupport::TempDir dir;
  TestSupport::WriteFileBytes(dir / "in", input);
  // The cd lets commands use the bare names "in" and "out", and && keeps the command from running
  // in the wrong directory if the cd fails.
  const std::string line = "cd '" + dir.Path() + "' && " + command;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns a string.
  EXPECT_EQ(std::system(line.c_str()), 0) << command;
  return TestSupport::ReadFileBytes(dir / "out");
}

TEST(Zlib, RoundTripsInBothFramings) {
  for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 1000000u}) {
    // The size doubles as the seed, so a failure at one length can be repeated with the same
    // content.
    const std::string x = Sample(size, static_cast<uint32_t>(size));
    EXPECT_EQ(Decompress(Bytes(Compress(Bytes(x)))), x) << size;
    EXPECT_EQ(DecompressGzip(Bytes(CompressGzip(Bytes(x)))), x) << size;
  }
}

TEST(Zlib, EmptyInputGivesACompleteNonEmptyStream) {
  const std::string z = Compress(ConstData());
  const std::string g = CompressGzip(ConstData());
  // Header and trailer are written even for no content. That keeps "empty content" apart from "no
  // stream", which BadInputThrowsZlibError expects to fail.
  EXPECT_FALSE(z.empty());
  EXPECT_FALSE(g.empty());
  EXPECT_EQ(Decompress(Bytes(z)), "");
  EXPECT_EQ(DecompressGzip(Bytes(g)), "");
}

// Long runs: a few input bits expand into many pieces of output.
TEST(Zlib, HighlyCompressedRunsRoundTrip) {
  for (std::size_t size : {1u << 20, 10u << 20}) {
    const std::string zeros(size, '\0');
    EXPECT_EQ(Decompress(Bytes(Compress(Bytes(zeros)))), zeros);
    EXPECT_EQ(DecompressGzip(Bytes(CompressGzip(Bytes(zeros)))), zeros);
  }
}

TEST(Zlib, PythonAndGzipReadOurStreamsAndWeReadTheirs) {
  const std::string x = Sample(300000, 7);
  // A round trip through our own code would hide an error made the same way on both sides, so each
  // direction is also paired with a foreign tool.
  EXPECT_EQ(
      RunTool("python3 -c \"import zlib; open('out','wb').write(zlib.decompress(open('in','rb').read()))\"",
              Compress(Bytes(x))),
      x);
  EXPECT_EQ(
      Decompress(Bytes(RunTool(
          "python3 -c \"import zlib; open('out','wb').write(zlib.compress(open('in','rb').read(), 9))\"",
          x))),
      x);
  const std::string gz = CompressGzip(Bytes(x));
  ASSERT_GE(gz.size(), 2u);
  // 1F 8B is the gzip signature. The casts matter where char is signed, since 0x8B would otherwise
  // compare as a negative number.
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1Fu);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8Bu);
  EXPECT_EQ(RunTool("gzip -dc in > out", gz), x);
  EXPECT_EQ(DecompressGzip(Bytes(RunTool("gzip -c in > out", x))), x);
}

TEST(Zlib, BadInputThrowsZlibError) {
  const std::string x = Sample(5000, 3);
  const std::string z = Compress(Bytes(x));
  const std::string g = CompressGzip(Bytes(x));
  // The gzip flag chooses the reader, not the framing of the input, so the first two cases pair a
  // stream with the wrong reader. The streams one byte short lose only part of the trailer: the
  // content is complete, yet the call must still fail.
  struct Case {
    const char* name;
    std::string input;
    bool gzip;
  } cases[] = {
      {"gzip framing to the zlib reader", g, false},
      {"zlib framing to the gzip reader", z, true},
      {"zlib stream one byte short", z.substr(0, z.size() - 1), false},
      {"gzip stream one byte short", g.substr(0, g.size() - 1), true},
      {"zlib stream cut in half", z.substr(0, z.size() / 2), false},
      {"empty zlib input", "", false},
      {"empty gzip input", "", true},
      {"not a stream", "hello, world", false},
  };
  for (const Case& c : cases) {
    if (c.gzip)
      EXPECT_THROW(DecompressGzip(Bytes(c.input)), ZlibError) << c.name;
    else
      EXPECT_THROW(Decompress(Bytes(c.input)), ZlibError) << c.name;
  }
}

TEST(Zlib, BytesAfterTheEndOfTheStreamAreIgnored) {
  const std::string x = Sample(4000, 5);
  EXPECT_EQ(Decompress(Bytes(Compress(Bytes(x)) + "trailing garbage")), x);
  EXPECT_EQ(DecompressGzip(Bytes(CompressGzip(Bytes(x)) + std::string(5000, 'z'))), x);

  // Under a filterer the extra bytes may come in later pieces; the filter takes them and the stream ends.
  ZlibDecompressor filter;
  Recorder out;
  DataFilterer filterer(out, filter);
  const std::string z = Compress(Bytes(x));
  filterer.Start();
  filterer.Receive(Bytes(z));
  // The filter knows the stream is complete from the data alone, before ReceiveEnd is called.
  EXPECT_TRUE(filter.Flushed());
  filterer.Receive(ConstData("more bytes after the end"));
  filterer.ReceiveEnd();
  EXPECT_EQ(out.bytes, x);
  EXPECT_EQ(out.ends, 1);
}

TEST(Zlib, OutputLimit) {
  const std::string x = Sample(100000, 9);
  const std::string z = Compress(Bytes(x));
  // The limit is inclusive: 100000 bytes pass a limit of 100000 and fail one of 99999. A limit of
  // 0 means no limit.
  EXPECT_EQ(Decompress(Bytes(z), x.size()), x);
  EXPECT_EQ(Decompress(Bytes(z), 0), x);
  EXPECT_THROW(Decompress(Bytes(z), x.size() - 1), ZlibOutputLimitExceeded);
  EXPECT_THROW(DecompressGzip(Bytes(CompressGzip(Bytes(x))), 1000), ZlibOutputLimitExceeded);

  // The maker hands on at most the limit before it throws.
  for (uint64_t limit : {1ull, 1000ull, 1024ull, 1025ull, 99999ull}) {
    ZlibDataMaker maker(ZlibFilter::Decompress, limit);
    Recorder out;
    maker(out);
    maker.Start();
    EXPECT_THROW(maker.Receive(Bytes(z)), ZlibOutputLimitExceeded) << limit;
    EXPECT_LE(out.bytes.size(), limit);
    // What did arrive before the throw must be an unchanged prefix of the content.
    EXPECT_EQ(out.bytes, x.substr(0, out.bytes.size()));
  }
}

// Counts bytes without keeping them.
struct Counter : DataReceiver {
  void Start() override {}
  void Receive(ConstData d) override { count += d.Length(); }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;
  uint64_t count = 0;
};

TEST(Zlib, AGibibyteOfZerosStopsAtTheLimit) {
  // The bomb is made piece by piece, so that the test itself never holds the gibibyte.
  std::string bomb;
  {
    ZlibCompressor compressor;
    StringReceiver collect(bomb);
    DataFilterer filterer(collect, compressor);
    const std::string zeros(1 << 20, '\0');
    filterer.Start();
    // 1024 passes over the same 1 MiB string make 1 GiB of input.
    for (int i = 0; i < 1024; ++i)
      filterer.Receive(Bytes(zeros));
    filterer.ReceiveEnd();
  }
  // Deflate shrinks by at most about 1032 to 1, so 1 GiB of zeros comes to roughly 1 MiB. The
  // check shows that the input really is tiny next to its output.
  ASSERT_LT(bomb.size(), 2u << 20);
  const uint64_t limit = 16u << 20;
  ZlibDecompressingDataMaker maker(limit);
  Counter out;
  maker(out);
  maker.Start();
  // Both calls are inside the statement, so the throw may come from either one.
  EXPECT_THROW(
      {
        maker.Receive(Bytes(bomb));
        maker.ReceiveEnd();
      },
      ZlibOutputLimitExceeded);
  EXPECT_LE(out.count, limit);
  // The lower bound shows that output runs nearly up to the limit: more than 16777216 - 1024 =
  // 16776192 bytes must have been delivered.
  EXPECT_GT(out.count, limit - 1024);
}

TEST(ZlibDataMaker, PiecesOfAnySizeGiveTheWholeContent) {
  const std::string x = Sample(200000, 11);
  const std::string z = Compress(Bytes(x));
  std::mt19937 gen(1);
  for (int round = 0; round < 5; ++round) {
    ZlibDecompressingDataMaker maker;
    Recorder out;
    maker(out);
    maker.Start();
    for (std::size_t at = 0; at < z.size();) {
      // The random size may be 0, so empty pieces are fed in as well; the loop then just tries
      // again from the same place.
      const std::size_t n = std::min<std::size_t>(z.size() - at, gen() % 3000);
      maker.Receive(ConstData(z.data() + at, static_cast<uint32_t>(n)));
      at += n;
    }
    maker.ReceiveEnd();
    EXPECT_EQ(out.bytes, x);
    EXPECT_EQ(out.starts, 1);
    EXPECT_EQ(out.ends, 1);
  }

  ZlibCompressingDataMaker compressor;
  std::string compressed;
  StringReceiver collect(compressed);
  compressor(collect);
  compressor.Start();
  // 257 pieces of 777 bytes cover 199689, and the min cuts the last piece to the remaining 311.
  for (std::size_t at = 0; at < x.size(); at += 777)
    compressor.Receive(
        ConstData(x.data() + at, static_cast<uint32_t>(std::min<std::size_t>(777, x.size() - at))));
  compressor.ReceiveEnd();
  EXPECT_EQ(Decompress(Bytes(compressed)), x);
}

TEST(ZlibDataMaker, InputAfterTheEndIsDroppedAndTheTargetEndsOnce) {
  const std::string x = Sample(3000, 13);
  const std::string z = Compress(Bytes(x));
  ZlibDecompressingDataMaker maker;
  Recorder out;
  maker(out);
  maker.Start();
  maker.Receive(Bytes(z + "extra"));
  // Taken after the stream's end has been seen, so that a further Receive can be shown to deliver
  // nothing, not even an empty piece.
  const int pieces = out.pieces;
  maker.Receive(ConstData("still more"));
  EXPECT_EQ(out.pieces, pieces);
  maker.ReceiveEnd();
  EXPECT_EQ(out.bytes, x);
  EXPECT_EQ(out.starts, 1);
  EXPECT_EQ(out.ends, 1);
}

TEST(ZlibDataMaker, ATruncatedStreamFailsAtTheEndWithoutEndingTheTarget) {
  const std::string x = Sample(50000, 17);
  const std::string z = Compress(Bytes(x));
  ZlibDecompressingDataMaker maker;
  Recorder out;
  maker(out);
  maker.Start();
  // The last 4 bytes of a zlib stream are its Adler-32 checksum. Without them the content can be
  // decoded but not verified, so only ReceiveEnd can tell that something is lacking.
  maker.Receive(ConstData(z.data(), static_cast<uint32_t>(z.size() - 4)));
  EXPECT_THROW(maker.ReceiveEnd(), ZlibError);
  // The target is told of the end only on success, so a receiver can take a missing ReceiveEnd as
  // a sign of incomplete data.
  EXPECT_EQ(out.ends, 0);
  EXPECT_FALSE(out.bytes.empty());
  EXPECT_EQ(out.bytes, x.substr(0, out.bytes.size()));
}

// A cut stream still yields every byte that its input encodes before it fails, as Python's decompressor
// object yields them; output held back inside zlib when the input ran out is not lost. Every cut point.
TEST(ZlibDataMaker, ACutStreamDeliversWhatPythonDecodes) {
  // Long runs of zeros with a letter at each 1000th byte let a few input bytes stand for much
  // output, which makes output held back at a cut likely.
  std::string x(100000, '\0');
  for (std::size_t i = 0; i < x.size(); i += 1000)
    x[i] = static_cast<char>('a' + i % 26);
  const std::string z = Compress(Bytes(x));
  const std::string lengths =
      RunTool("python3 -c \"import zlib\nz = open('in','rb').read()\n"
              "open('out','w').write(' '.join(str(len(zlib.decompressobj().decompress("
              "z[:n]))) for n in range(len(z))))\"",
              z);
  std::istringstream expected(lengths);
  // n stops short of the full size, so each stream here is incomplete and ReceiveEnd must throw,
  // also for n = 0, where no byte arrives.
  for (std::size_t n = 0; n < z.size(); ++n) {
    std::size_t length = 0;
    // Stops the test if Python gave fewer lengths than there are cut points, instead of comparing
    // against stale values.
    ASSERT_TRUE(expected >> length);
    ZlibDecompressingDataMaker maker;
    Recorder out;
    maker(out);
    maker.Start();
    maker.Receive(ConstData(z.data(), static_cast<uint32_t>(n)));
    EXPECT_THROW(maker.ReceiveEnd(), ZlibError) << n;
    EXPECT_EQ(out.bytes.size(), length) << n;
    EXPECT_EQ(out.bytes, x.substr(0, out.bytes.size())) << n;
  }
}

TEST(ZlibFilter, AFinishedStreamTakesInputAndGivesNothing) {
  ZlibDecompressor filter;
  const std::string z = Compress(ConstData("abc"));
  std::string out = ApplyFilter(Bytes(z), filter);
  EXPECT_EQ(out, "abc");
  EXPECT_TRUE(filter.Flushed());
  unsigned char room[16];
  Buffer o(Data(room, 16u));
  ConstBuffer in(ConstData("xyz"));
  filter(in, o);
  // The input must be used up although nothing is written; a caller looping until its input is
  // empty would otherwise never finish.
  EXPECT_TRUE(in.IsEmpty());
  EXPECT_EQ(o.WrittenLength(), 0u);
  filter.Flush(o);
  EXPECT_EQ(o.WrittenLength(), 0u);
}

TEST(ZlibFilter, MessagesAreClassNames) {
  EXPECT_STREQ(ZlibError().what(), "ZlibError");
  EXPECT_STREQ(ZlibInitError().what(), "ZlibInitError");
  EXPECT_STREQ(ZlibOutputLimitExceeded().what(), "ZlibOutputLimitExceeded");
}

TEST(EstimateHeapSize, IsTheReservedRoom) {
  std::string s;
  s.reserve(1000);
  // reserve may allocate more than was asked for, so the exact comparison is with capacity and
  // 1000 is only a lower bound.
  EXPECT_EQ(EstimateHeapSize(s), s.capacity());
  EXPECT_GE(EstimateHeapSize(s), 1000u);
}

} // namespace
