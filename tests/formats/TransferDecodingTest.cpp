/*
 * Runs encoded text through the transfer decoders and compares the decoded bytes with fixed tables
 * or with data that python3 encoded. For the named encodings a LineMaker splits the text and feeds
 * the LineReceiver that TransferDecodingDataMaker returns for the name, while the Q decoder takes
 * raw pieces with no line splitting. Many checks repeat the same input cut at different offsets,
 * because a decoder has to carry a half-read escape, group or line over from one Receive to the
 * next.
 */
#include "formats/TransferDecoding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Bytes;

// Pushes the text through a LineMaker into the decoder, cut into the given pieces.
std::string DecodeLines(ConstData name, const std::string& text, const std::vector<std::size_t>& cuts) {
  std::string out;
  StringReceiver collector(out);
  TransferDecodingDataMaker maker;
  LineReceiver& lines = maker(name, collector);
  LineMaker splitter(lines);
  splitter.Start();
  // Cuts are offsets into the whole text, so they must be ascending and at most text.size(). With
  // "abcd" and cuts {1, 3} the pieces are "a", "bc" and "d"; a repeated offset or a cut at either
  // end gives an empty piece.
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    splitter.Receive(ConstData(text.data() + from, text.data() + cut));
    from = cut;
  }
  splitter.Receive(ConstData(text.data() + from, text.data() + text.size()));
  splitter.ReceiveEnd();
  return out;
}

std::string DecodeLines(const char* name, const std::string& text,
                        const std::vector<std::size_t>& cuts = {}) {
  const std::string n(name);
  return DecodeLines(Bytes(n), text, cuts);
}

std::string DecodeQ(const std::string& text, const std::vector<std::size_t>& cuts = {}) {
  std::string out;
  StringReceiver collector(out);
  QDecodingDataMaker q;
  // The target has to be set and Start called before the first piece arrives; ReceiveEnd then lets
  // a pending "=" or "=4" come out as plain text.
  q.SetTarget(collector);
  q.Start();
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    q.Receive(ConstData(text.data() + from, text.data() + cut));
    from = cut;
  }
  q.Receive(ConstData(text.data() + from, text.data() + text.size()));
  q.ReceiveEnd();
  return out;
}

// The output of a python3 one-liner that reads the input from standard input.
std::string Python(const std::string& program, const std::string& input) {
  std::string inputPath = testing::TempDir() + "transfer-input-XXXXXX";
  // mkstemp overwrites the X's in place, so from here on inputPath names the file that was really
  // created.
  const int fd = mkstemp(inputPath.data());
  if (fd < 0)
    return "mkstemp failed";
  const bool written = write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  close(fd);
  std::string output;
  if (written) {
    // The shell gets the program in single quotes, so a program must not contain one. Backslashes
    // pass through unchanged and reach Python as its own escapes.
    const std::string command = "python3 -c '" + program + "' < " + inputPath;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
      output.append(buffer, n);
    pclose(pipe);
  }
  unlink(inputPath.c_str());
  return output;
}

TEST(TransferDecodingTest, QuotedPrintableLines) {
  // A soft break joins lines, raw blanks before a line end go, and a malformed escape stays as it
  // was. In "=3D=20 \r\n" the blank decoded from =20 survives while the raw one after it is
  // dropped. The 170 blanks are two buffers of 80, which stay, and 10 that are still held at the
  // line end, which go.
  const struct {
    std::string encoded;
    std::string decoded;
  } cases[] = {
      {"=41=4a=4A", "AJJ"},
      {"a=\r\nb", "ab"},
      {"a=\nb=\n", "ab"},
      {"a  \t\r\nb", "a\r\nb"},
      {"a b\tc", "a b\tc"},
      {"=4G", "=4G"},
      {"=4\r\nx", "=4\r\nx"},
      {"==41", "=A"},
      {"x=", "x="},
      {"x=4", "x=4"},
      {"a= \r\nb", "ab"},
      {"=3D=20 \r\n", "= \r\n"},
      {"", ""},
      // Blanks beyond the held 80 inside a line are not lost; at a line end whole buffers of them stay.
      {std::string(127, '\t') + "x", std::string(127, '\t') + "x"},
      {"=" + std::string(85, ' ') + "4", "=" + std::string(85, ' ') + "4"},
      {"a" + std::string(170, ' ') + "\r\nb", "a" + std::string(160, ' ') + "\r\nb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeLines("quoted-printable", c.encoded), c.decoded) << c.encoded;
    // Cut at every position: the same bytes.
    for (std::size_t cut = 0; cut <= c.encoded.size(); ++cut)
      EXPECT_EQ(DecodeLines("quoted-printable", c.encoded, {cut}), c.decoded) << c.encoded << " cut " << cut;
  }
}

TEST(TransferDecodingTest, QuotedPrintableAgreesWithPython) {
  // The seed is fixed, so each run tests the same bytes.
  std::mt19937 random(11);
  std::string data;
  // Bytes other than line breaks, with runs of blanks and equals signs to exercise the corners.
  const char favourites[] = {' ', '\t', '=', 'a', '\xff', '\x00'};
  for (int i = 0; i < 3000; ++i) {
    const unsigned r = random();
    // The lowest bit chooses the source, so about half of the bytes are favourites. For r = 5 the
    // bit is set and (5 >> 1) % 6 = 2 picks the equals sign.
    char b = (r & 1) ? favourites[(r >> 1) % 6] : static_cast<char>(r >> 8);
    // Without line breaks in the data, the only line ends in the encoded text are soft ones, which
    // decode to nothing, so the result can equal the data exactly.
    if (b == '\r' || b == '\n')
      b = 'x';
    data += b;
  }
  const std::string encoded = Python(
      "import sys,quopri; sys.stdout.buffer.write(quopri.encodestring(sys.stdin.buffer.read()))", data);
  // Empty output means that Python did not run or the input was not written; stopping here keeps
  // that apart from a decoding error.
  ASSERT_FALSE(encoded.empty());
  EXPECT_EQ(DecodeLines("quoted-printable", encoded), data);
  // Steps of 1 to 7 bytes often split an escape or a soft break. The offsets ascend and stay below
  // the size, as DecodeLines needs.
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; at < encoded.size(); at += 1 + random() % 7)
    cuts.push_back(at);
  EXPECT_EQ(DecodeLines("quoted-printable", encoded, cuts), data);
}

TEST(TransferDecodingTest, Base64AgreesWithPythonAtAnyCut) {
  std::mt19937 random(5);
  // encodebytes puts 57 bytes on a line of 76 characters, so 57 fills one line exactly and 58
  // starts a second. Sizes 1 and 2 end in a padded group.
  for (std::size_t size : {0u, 1u, 2u, 3u, 57u, 58u, 1000u}) {
    std::string data(size, '\0');
    for (char& b : data)
      b = static_cast<char>(random());
    const std::string encoded = Python(
        "import sys,base64; sys.stdout.buffer.write(base64.encodebytes(sys.stdin.buffer.read()))", data);
    EXPECT_EQ(DecodeLines("base64", encoded), data) << size;
    for (std::size_t cut = 0; cut <= encoded.size(); cut += (size > 100 ? 13 : 1))
      EXPECT_EQ(DecodeLines("base64", encoded, {cut}), data) << size << " cut " << cut;
    const std::string crlf = Python("import sys; sys.stdout.buffer.write(sys.stdin.buffer.read()"
                                    ".replace(b\"\\n\", b\" \\r\\n\"))",
                                    encoded);
    EXPECT_EQ(DecodeLines("base64", crlf), data) << size;
  }
  // Padding, blanks and stray bytes are skipped; an incomplete last group gives nothing.
  EXPECT_EQ(DecodeLines("base64", "TW E=\r\n"), "Ma");
  EXPECT_EQ(DecodeLines("base64", "TWFu\nT"), "Man");
}

// Names are matched with their case, so "Base64" and "QUOTED-PRINTABLE" pass text through like
// unknown names. Each line end becomes CRLF, and the unterminated last line gets none.
TEST(TransferDecodingTest, OtherNamesPassLinesWithCRLF) {
  for (const char* name : {"", "7bit", "8bit", "binary", "Base64", "QUOTED-PRINTABLE"})
    EXPECT_EQ(DecodeLines(name, "TWFu\na=41\r\nz"), "TWFu\r\na=41\r\nz") << name;
  // A group may span lines: after "TWFu" gives "Man", the characters a, 4, 1 and z, with the "="
  // skipped, have the values 26, 56, 53 and 51 and form the bytes 6b 8d 73.
  EXPECT_EQ(DecodeLines("base64", "TWFu\na=41\r\nz"), std::string("Mank\x8ds"));
}

TEST(TransferDecodingTest, QWords) {
  const struct {
    std::string encoded;
    std::string decoded;
  } cases[] = {
      {"a_b=20c", "a b c"},     {"=4G", "=4G"},   {"=4", "=4"}, {"=", "="},
      {"=e9t=E9", "\xe9t\xe9"}, {"==41_", "=A "}, {"", ""},     {"=_", "= "},
  };
  for (const auto& c : cases)
    for (std::size_t cut = 0; cut <= c.encoded.size(); ++cut)
      EXPECT_EQ(DecodeQ(c.encoded, {cut}), c.decoded) << c.encoded << " cut " << cut;
  EXPECT_EQ(DecodeQ("=4", {1}), "=4");
  // Here the escape arrives one character at a time, so both the "=" and the first digit must be
  // remembered.
  EXPECT_EQ(DecodeQ("=41", {1, 2}), "A");
}

TEST(TransferDecodingTest, FileDataReceiverWritesTheBytes) {
  TestSupport::TempDir dir;
  const std::string f = dir / "out";
  FileWritingPath path(TestSupport::Loc(f), FileWritingPath::OpenNewFile());
  FileWriter writer(path, 0);
  FileDataReceiver receiver(writer);
  // The end of one transfer does not close the file: "def" sent afterwards is still appended. The
  // file is read while the writer exists, so the bytes must already be visible by then.
  StartReceiveAndEnd(receiver, Bytes("abc"));
  receiver.Receive(Bytes("def"));
  EXPECT_EQ(TestSupport::ReadFileBytes(f), "abcdef");
}

} // namespace
