/*
 * Checks the wrapper around compressed content: an eight-byte signature ending in a zero byte, a
 * four-byte big-endian CRC of the plain content, and a zlib stream. Written to a file, the wrapper
 * gets its CRC filled in; pushed to a receiver, the field stays zero, and the reader ignores it in
 * either case. The helpers wrap by both routes and read back in pieces of a chosen size. The tests
 * then cover exact bytes, agreement with Python, damaged input, the byte limit, delivery as lines
 * or message fields, and the order of calls the writer demands.
 */
#include "sitefiles/CompressedFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "core/StreamReaders.h"
#include "formats/MessageEventLog.h"
#include "formats/MessageMaker.h"
#include "support/FileTestSupport.h"
#include "support/StreamTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Bytes;
using TestSupport::Loc;

// Random bytes mixed with repetitive text lines give content that compresses partly and holds line
// breaks. The loop may overshoot, so the resize cuts the last line to reach the exact size.
std::string Sample(std::size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < size) {
    if (gen() % 2)
      s.push_back(static_cast<char>(gen()));
    else
      s += "line " + std::to_string(gen() % 100) + "\r\n";
  }
  s.resize(size);
  return s;
}

using TestSupport::Hex;

// The wrapped bytes of content written into a file.
std::string WrapToFile(const TestSupport::TempDir& dir, const std::string& content) {
  // Both files stay in the directory under fixed names, and some tests go on to use them. A second
  // call in the same directory overwrites them.
  TestSupport::WriteFileBytes(dir / "plain", content);
  CompressFile(Loc(dir / "plain"), Loc(dir / "wrapped"));
  return TestSupport::ReadFileBytes(dir / "wrapped");
}

// A receiver takes bytes in order and offers no way back to the header, so the CRC, known after
// the last byte, is left as zeros here.
std::string WrapToStream(const std::string& content) {
  std::string out;
  StringReceiver collect(out);
  CompressedFileWriter writer;
  StartReceiveAndEnd(writer(collect), Bytes(content));
  return out;
}

// Everything a reader yields, read in pieces of the given size.
std::string ReadAll(CompressedFileReader& reader, uint32_t piece = 4096) {
  std::string all;
  std::string room(piece, '\0');
  // The last read can fill less than the piece, so just the written part of the buffer is
  // appended. The piece size must not be 0, or unfinished content would never advance.
  while (reader.Unfinished()) {
    Buffer b(Data(room.data(), piece));
    reader >> b;
    all += MakeString(b.Written());
  }
  return all;
}

TEST(CompressedFileWriter, EmptyContentGivesTwentyBytes) {
  TestSupport::TempDir dir;
  // The 20 bytes are 8 of signature, 4 of CRC and 8 of zlib stream. The CRC of nothing is
  // 0xFFFFFFFF ^ 0xFFFFFFFF = 0, so this zero is a computed value and not an unfilled field.
  EXPECT_EQ(Hex(WrapToFile(dir, "")), "2323534330303100"
                                      "00000000"
                                      "789c030000000001");
}

TEST(CompressedFileWriter, TheCRCFieldInFileAndStreamMode) {
  TestSupport::TempDir dir;
  const std::string file = WrapToFile(dir, "abc");
  const std::string stream = WrapToStream("abc");
  EXPECT_EQ(Hex(file.substr(8, 4)), "648cbb73");
  EXPECT_EQ(Hex(stream.substr(8, 4)), "00000000");
  EXPECT_EQ(file.substr(0, 8), stream.substr(0, 8));
  EXPECT_EQ(file.substr(12), stream.substr(12));
}

// A wrapper written after other bytes of the file gets its CRC at its own offset 8, not the file's.
TEST(CompressedFileWriter, TheCRCIsPatchedWhereTheWrapperStarts) {
  TestSupport::TempDir dir;
  // The prefix is 7 bytes long, so the CRC field belongs at 7 + 8 = 15. The new wrapper is longer
  // than the ten digits it overwrites, so nothing of them is left behind it.
  TestSupport::WriteFileBytes(dir / "file", "PREFIX:0123456789");
  {
    FileWritingPath path(Loc(dir / "file"), FileWritingPath::OpenExistingFile());
    CompressedFileWriter writer;
    StartReceiveAndEnd(writer(path, 7), ConstData("abc"));
    path.Close();
  }
  const std::string bytes = TestSupport::ReadFileBytes(dir / "file");
  EXPECT_EQ(bytes.substr(0, 7), "PREFIX:");
  EXPECT_EQ(bytes.substr(7), WrapToFile(dir, "abc"));
}

// Python's zlib reads the stream after the 12 header bytes, and its CRC-32/BZIP2 (computed bit by bit)
// matches the field.
TEST(CompressedFileWriter, PythonReadsTheWrapper) {
  TestSupport::TempDir dir;
  const std::string content = Sample(150000, 3);
  // The returned bytes are not needed; the call is made for the two files, which the script opens
  // by name.
  WrapToFile(dir, content);
  const std::string script =
      "import zlib\n"
      "d = open('wrapped','rb').read()\n"
      "assert d[:8] == b'##SC001\\0'\n"
      "r = 0xFFFFFFFF\n"
      "p = open('plain','rb').read()\n"
      "for b in p:\n"
      "  r ^= b << 24\n"
      "  for i in range(8):\n"
      "    r = ((r << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if r & 0x80000000 else (r << 1) & 0xFFFFFFFF\n"
      "assert int.from_bytes(d[8:12], 'big') == r ^ 0xFFFFFFFF\n"
      "assert zlib.decompress(d[12:]) == p\n";
  TestSupport::WriteFileBytes(dir / "check.py", script);
  // The script uses relative names, hence the change of directory. A failed assert ends Python
  // with a nonzero status, which the next line catches.
  const std::string command = "cd '" + dir.Path() + "' && python3 check.py";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(CompressedFile, UncompressRestoresEveryFile) {
  TestSupport::TempDir dir;
  // The sizes surround the 2,048-byte chunk and include empty content and several chunks.
  for (std::size_t size : {0u, 1u, 1024u, 2047u, 2048u, 2049u, 32768u, 100000u}) {
    const std::string content = Sample(size, static_cast<uint32_t>(size));
    TestSupport::WriteFileBytes(dir / "plain", content);
    CompressFile(Loc(dir / "plain"), Loc(dir / "wrapped"));
    // The target starts out longer than the smallest contents, so a restore that overwrote without
    // truncating would leave a tail and fail.
    TestSupport::WriteFileBytes(dir / "restored", "old content that must go away completely");
    UncompressFile(Loc(dir / "wrapped"), Loc(dir / "restored"));
    EXPECT_EQ(TestSupport::ReadFileBytes(dir / "restored"), content) << size;
  }
  // Python's own wrapping of all 256 byte values, read back.
  std::string all;
  for (int b = 0; b < 256; ++b)
    all.append(3, static_cast<char>(b));
  TestSupport::WriteFileBytes(dir / "plain", all);
  // The CRC field gets the arbitrary bytes 1 to 4, so this also needs UncompressFile to accept a
  // field that does not match.
  const std::string command =
      "cd '" + dir.Path() +
      "' && python3 -c \"import zlib; open('py','wb').write(b'##SC001\\0' + b'\\1\\2\\3\\4' + "
      "zlib.compress(open('plain','rb').read()))\"";
  ASSERT_EQ(std::system(command.c_str()), 0);
  UncompressFile(Loc(dir / "py"), Loc(dir / "restored"));
  EXPECT_EQ(TestSupport::ReadFileBytes(dir / "restored"), all);
}

TEST(CompressedFileReader, RefusesWhatIsNotWrapped) {
  const std::string content = "some content";
  const std::string wrapped = WrapToStream(content);
  // Each input has at least the 12 header bytes, so it is refused for its signature and not for
  // its length. In the first one the eighth byte is already the start of the zlib stream.
  struct {
    const char* name;
    std::string bytes;
  } refused[] = {
      {"signature without its zero byte", "##SC001" + wrapped.substr(12)},
      {"a plain zlib stream", Compress(Bytes(content)) + std::string(12, 'x')},
      {"another signature", "##SC002" + wrapped.substr(7)},
  };
  for (const auto& c : refused) {
    ConstDataReader source(Bytes(c.bytes));
    CompressedFileReader reader;
    EXPECT_THROW(reader.Start(source), FileStartingBytesNotRecognized) << c.name;
  }
  // Anything below 12 bytes is a short read, not a foreign file: even with 8 bytes, where the
  // signature is complete, the CRC field is still missing.
  for (std::size_t n : {0u, 7u, 8u, 11u}) {
    const std::string shorter = wrapped.substr(0, n);
    ConstDataReader source(Bytes(shorter));
    CompressedFileReader reader;
    EXPECT_THROW(reader.Start(source), NoMoreData) << n;
  }
}

TEST(CompressedFileReader, AWrongCRCIsNotChecked) {
  std::string wrapped = WrapToStream("payload");
  // The field was zero and now is not. A reader that compared it would also turn away wrappers
  // made in stream mode, whose field is normally not the content's CRC.
  wrapped[9] = 'X';
  ConstDataReader source(Bytes(wrapped));
  CompressedFileReader reader(source);
  EXPECT_EQ(ReadAll(reader), "payload");
}

TEST(CompressedFileReader, ACutStreamFailsAndTrailingBytesAreIgnored) {
  const std::string content = Sample(40000, 5);
  const std::string wrapped = WrapToStream(content);
  // The cuts leave one byte of the zlib stream, its two-byte header, parts of its data, and
  // everything but the last checksum byte. Construction already decompresses, so the error may
  // come from there or from a later read; the block therefore holds both.
  for (std::size_t keep :
       {std::size_t(13), std::size_t(14), std::size_t(100), wrapped.size() / 2, wrapped.size() - 1}) {
    const std::string cut = wrapped.substr(0, keep);
    ConstDataReader source(Bytes(cut));
    EXPECT_THROW(
        {
          CompressedFileReader reader(source);
          ReadAll(reader);
        },
        ZlibError)
        << keep;
  }
  const std::string longer = wrapped + "bytes after the stream";
  TestSupport::TrickleReader source(longer, 333);
  CompressedFileReader reader(source);
  EXPECT_EQ(ReadAll(reader, 777), content);
}

TEST(CompressedFileReader, TheLimitCountsHeaderAndDecompressedBytes) {
  const std::string content = Sample(5000, 7);
  const std::string wrapped = WrapToStream(content);
  {
    ConstDataReader source(Bytes(wrapped));
    CompressedFileReader reader(source);
    reader.untrustedByteLimit = 1000;
    // Construction has already taken the 12 header bytes and decompressed a first 1,024, giving
    // 1,036. The limit is set afterwards, so it first takes effect at the next read, which must
    // fail without writing anything.
    EXPECT_EQ(reader.ByteCount(), 1036u);
    unsigned char room[100];
    Buffer b(Data(room, 100u));
    EXPECT_THROW(reader >> b, UntrustedByteLimitExceeded);
    EXPECT_EQ(b.WrittenLength(), 0u);
  }
  // A limit of 0 means none. The total here is 12 + 5000 = 5012, and reaching the limit exactly is
  // still allowed.
  for (uint64_t limit : {0ull, 5012ull, 9999ull}) {
    ConstDataReader source(Bytes(wrapped));
    CompressedFileReader reader(source);
    reader.untrustedByteLimit = limit;
    EXPECT_EQ(ReadAll(reader, 500), content) << limit;
  }
  {
    ConstDataReader source(Bytes(wrapped));
    CompressedFileReader reader(source);
    reader.untrustedByteLimit = 3000;
    std::string got;
    unsigned char room[500];
    bool threw = false;
    while (reader.Unfinished() && !threw) {
      // The count is taken before the read because that is what the limit is held against: the two
      // checks below together say that a read fails exactly when the count already exceeds 3000.
      const uint64_t before = reader.ByteCount();
      Buffer b(Data(room, 500u));
      try {
        reader >> b;
      } catch (const UntrustedByteLimitExceeded&) {
        threw = true;
        EXPECT_GT(before, 3000u);
      }
      if (!threw) {
        EXPECT_LE(before, 3000u);
      }
      got += MakeString(b.Written());
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(got, content.substr(0, got.size()));
    // The count runs ahead of delivery by the 12 header bytes and by decompressed bytes still
    // waiting, so up to 12 + 1024 bytes fewer than the limit may have arrived.
    EXPECT_GE(got.size(), 3000u - 12u - 1024u);
  }
}

TEST(CompressedFileReader, FinishedRightAfterStartForEmptyContent) {
  const std::string wrapped = WrapToStream("");
  ConstDataReader source(Bytes(wrapped));
  CompressedFileReader reader(source);
  // The first decompression at construction already meets the end of the stream, so a loop on
  // Unfinished never runs for empty content.
  EXPECT_TRUE(reader.Finished());
  EXPECT_EQ(reader.ByteCount(), 12u);
}

TEST(CompressedFileReader, ExactReadsAndReadingFromAFile) {
  TestSupport::TempDir dir;
  const std::string content = Sample(10000, 9);
  WrapToFile(dir, content);
  FileReadingPath path(Loc(dir / "wrapped"), false);
  CompressedFileReader reader(path);
  std::string head(3000, '\0');
  // Reading into a Data demands the full length and raises NoMoreData otherwise, as the last line
  // of this test shows, while reading into a Buffer accepts less.
  reader >> Data(head.data(), 3000u);
  EXPECT_EQ(head, content.substr(0, 3000));
  EXPECT_EQ(ReadAll(reader, 1), content.substr(3000));
  unsigned char one;
  EXPECT_THROW(reader >> Data(&one, 1u), NoMoreData);
}

TEST(ReadCompressedFile, LinesAcrossChunkBoundaries) {
  TestSupport::TempDir dir;
  // Breaks of each kind placed on both sides of the 2,048-byte chunk boundaries.
  std::string content(2046, 'a');
  content += "\r\n"; // ends exactly at 2048
  content += std::string(2047, 'b');
  content += "\r\n"; // CR at 4095, LF at 4096
  content += std::string(2047, 'c');
  // The third line starts at 4097, so this LF sits at 4097 + 2047 = 6144, the first byte of a
  // chunk. The CR after it is a break of its own, because LF followed by CR is not a pair.
  content += "\n";
  content += "\r";
  content += "last";
  WrapToFile(dir, content);
  TestSupport::RecordingLines lines;
  ReadCompressedFile(Loc(dir / "wrapped"), lines);
  const std::string expected = "S0;[" + std::string(2046, 'a') + "]B2046-2048;[" + std::string(2047, 'b') +
                               "]B4095-4097;[" + std::string(2047, 'c') +
                               "]B6144-6145;B6145-6146;[last]E6150";
  // Pieces of one line may come split at chunk edges; join adjacent pieces before comparing.
  std::string joined;
  // Dropping each "][" joins the pieces of a line. This works because the content itself has no
  // brackets.
  for (std::size_t i = 0; i < lines.log.size(); ++i) {
    if (lines.log[i] == ']' && i + 1 < lines.log.size() && lines.log[i + 1] == '[') {
      ++i;
      continue;
    }
    joined.push_back(lines.log[i]);
  }
  EXPECT_EQ(joined, expected);
}

TEST(ReadCompressedFile, PushesStartPiecesAndEnd) {
  TestSupport::TempDir dir;
  const std::string content = Sample(9000, 11);
  WrapToFile(dir, content);
  struct : DataReceiver {
    void Start() override { log += "S"; }
    void Receive(ConstData d) override {
      bytes += MakeString(d);
      // An oversized piece would leave a "!" in the log, so the expected "SE" also proves that no
      // piece exceeded 2,048 bytes.
      if (d.Length() > 2048)
        log += "!";
    }
    void ReceiveEnd() override { log += "E"; }
    using DataReceiver::Receive;
    std::string log, bytes;
  } receiver;
  ReadCompressedFile(Loc(dir / "wrapped"), receiver);
  EXPECT_EQ(receiver.log, "SE");
  EXPECT_EQ(receiver.bytes, content);

  TestSupport::WriteFileBytes(dir / "plain", content);
  EXPECT_THROW(ReadCompressedFile(Loc(dir / "plain"), receiver), FileStartingBytesNotRecognized);
}

// A wrapped message file reads as fields and body, the same as its plain bytes would, also when a field
// straddles the 2,048-byte chunks of the reader.
TEST(ReadCompressedFile, MessageFormGivesFieldsAndBody) {
  TestSupport::TempDir dir;
  // The long value runs from offset 20 to 3020 and so crosses 2048. The folded line ends at 3029,
  // and its break and the empty line bring the body to 3033, the position expected in the log
  // below.
  const std::string content =
      "Version: 3\r\nX-Long: " + std::string(3000, 'v') + "\r\n\tfolded\r\n\r\n" + Sample(5000, 7);
  WrapToFile(dir, content);
  FormatsTest::LoggedMessage fromFile;
  ReadCompressedFile(Loc(dir / "wrapped"), fromFile);
  FormatsTest::LoggedMessage fromBytes;
  MessageMaker maker;
  FormatsTest::FeedLines(maker(fromBytes), Bytes(content));
  EXPECT_EQ(fromFile.log, fromBytes.log);
  // Searching backwards from position 0 can match just at the start, so this is a prefix test; the
  // body is covered by the comparison of the whole logs above.
  EXPECT_EQ(fromFile.log.rfind("M0;F0'version'{3}E10;F12'x-long'{" + std::string(3000, 'v') +
                                   " folded}E3029;B3033;S3033;",
                               0),
            0u);
}

TEST(CompressedFileWriter, MisuseIsRefused) {
  std::string out;
  StringReceiver collect(out);
  CompressedFileWriter unbound;
  EXPECT_THROW(unbound.Start(), CompressedFileWriterMisused);
  CompressedFileWriter writer;
  writer(collect);
  // A binding that has not been used yet cannot be replaced. The refused calls must also leave the
  // writer intact, since the regular Start and ReceiveEnd below have to succeed.
  EXPECT_THROW(writer(collect), CompressedFileWriterMisused);
  EXPECT_THROW(writer.Receive(ConstData("x")), CompressedFileWriterMisused);
  writer.Start();
  writer.ReceiveEnd();
  // The end of a stream uses up the binding, so another Start needs a new target first, and a
  // second end is refused too.
  EXPECT_THROW(writer.Start(), CompressedFileWriterMisused);
  EXPECT_THROW(writer.ReceiveEnd(), CompressedFileWriterMisused);
}

TEST(CompressedFileSignature, IsEightBytesWithTheZero) {
  EXPECT_EQ(MakeString(CompressedFileSignature()), std::string("##SC001\0", 8));
}

} // namespace
