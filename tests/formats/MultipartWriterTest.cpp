/*
 * Tests writing a multipart body, splitting one, and the two against each other. Written drives a
 * writer with lists of lines and returns the bytes, while Split drives a splitter and returns a
 * log of the parts. The link between them is the boundary: a writer that meets a part line which
 * would delimit throws and takes a new random boundary, so the caller must write the whole body
 * again and read the boundary only after that. Positions in the logs show that the break before a
 * delimiter is not part of the content. The last test sends the first part and the later ones to
 * different receivers.
 */
#include "formats/MultipartWriter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "formats/MessageEventLog.h"
#include "formats/Multipart.h"
#include "support/TextTestSupport.h"

namespace {

using FormatsTest::FeedLines;
using FormatsTest::LoggedLines;
using TestSupport::Bytes;

// The characters a random boundary may consist of. The hyphen and the blank are left out, though
// SetBoundary accepts both inside a boundary.
const std::string kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,./:=?";

// Points into s and copies nothing.
UStringRef<UTF8> U(const std::string& s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

// Parts reach a single line receiver, each as its own Start to ReceiveEnd, with no call for the
// body as a whole. A body without parts therefore leaves the log empty.
std::string Split(const std::string& boundary, const std::string& body, uint32_t piece) {
  std::string log;
  LoggedLines parts(log);
  MultipartSplitter splitter;
  FeedLines(splitter(parts, U(boundary)), Bytes(body), piece);
  return log;
}

// In "--B\n--B\nz" the empty part is logged as "S4;|3;": it starts after the break at 3, but that
// break already belongs to the second delimiter, so the part ends before it starts. With no
// closing delimiter the last break has no delimiter to belong to, so "x\r\n" keeps it as "<5-7>".
TEST(MultipartSplitter, EachPartAsItsOwnRunOfLines) {
  struct Case {
    const char* what;
    std::string body, log;
  };
  const std::vector<Case> cases = {
      {"the first line is the delimiter", "--B\nx\n--B--", "S4;x|5;"},
      {"text after the boundary still delimits", "pre\n--B  tail\nx\n--B--", "S14;x|15;"},
      {"--B- is an ordinary delimiter, --B-- closes", "--B\na\n--B-\nb\n--B--\nc\n--B\nd",
       "S4;a|5;S11;b|12;"},
      {"the boundary mid-line is content", "--B\nx --B y\n--B--", "S4;x --B y|11;"},
      {"a line starting like the delimiter then differing passes whole", "--B\n--Cx\n-B\n--B--",
       "S4;--Cx<8-9>-B|11;"},
      {"two delimiters in a row give an empty part", "--B\n--B\nz\n--B--", "S4;|3;S8;z|9;"},
      {"no delimiter, no part", "a\n-B\n--C\n", ""},
      {"a missing close ends the last part, its final break as content", "--B\nx\r\n", "S4;x<5-7>|7;"},
      {"CR LF breaks before delimiters are not content", "--B\r\nx\r\ny\r\n--B\r\nz\r\n--B--\r\n",
       "S5;x<6-8>y|9;S16;z|17;"},
  };
  for (const Case& c : cases)
    for (uint32_t piece : {0u, 1u, 2u, 3u})
      EXPECT_EQ(Split("B", c.body, piece), c.log) << c.what << ", pieces of " << piece;
}

// Calls the splitter by hand to fix where the cuts fall. The pieces spell "--B\nx\n--C\n--B--",
// with the positions of that text.
TEST(MultipartSplitter, DelimiterAcrossTwoReceives) {
  std::string log;
  LoggedLines parts(log);
  MultipartSplitter splitter(parts, U("B"));
  splitter.Start(0);
  splitter.Receive(ConstData("--"));
  splitter.Receive(ConstData("B"));
  splitter.ReceiveLineBreak({3, 4});
  splitter.Receive(ConstData("x"));
  splitter.ReceiveLineBreak({5, 6});
  // A lone hyphen may still begin a delimiter, so nothing can be decided yet. The "-C" that
  // follows settles it as content, and the log must then hold "--C" with no hyphen lost.
  splitter.Receive(ConstData("-"));
  splitter.Receive(ConstData("-C"));
  splitter.ReceiveLineBreak({9, 10});
  splitter.Receive(ConstData("--"));
  splitter.Receive(ConstData("B--"));
  splitter.ReceiveEnd(15);
  EXPECT_EQ(log, "S4;x<5-6>--C|9;");
}

// RFC 2046 allows 70 bytes: a longer boundary delimits nothing rather than matching by a cut prefix.
TEST(MultipartSplitter, BoundaryOverSeventyBytesYieldsNoPart) {
  const std::string b70(70, 'q');
  const std::string b71 = b70 + "r";
  EXPECT_EQ(Split(b70, "--" + b70 + "\nx\n--" + b70 + "--", 0), "S73;x|74;");
  // Two bodies for the 71-byte boundary: one repeats it in full, the other agrees with it in the
  // first 70 bytes only. Neither may open a part.
  for (const std::string& body : {"--" + b71 + "\nx\n--" + b71 + "--", "--" + b70 + "s\nx\n--" + b70 + "s--"})
    for (uint32_t piece : {0u, 1u})
      EXPECT_EQ(Split(b71, body, piece), "") << piece;
}

// Positions are all passed as 0, since only the bytes written are compared. Whatever the writer
// throws leaves through here, and the partial output is lost with it.
std::string Written(MultipartWriter& writer, const std::vector<std::vector<std::string>>& parts) {
  std::string out;
  StringReceiver bytes(out);
  LineFlattener flattener(LineFlattener::crlf, bytes);
  MultipartReceiver& body = writer(flattener);
  body.Start(0);
  for (const std::vector<std::string>& lines : parts) {
    LineReceiver& part = body.StartPart(0);
    part.Start(0);
    // Breaks go between lines, not after the last one, because the writer puts its own break
    // before the next delimiter. An empty list gives a part with no text call at all.
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i != 0)
        part.ReceiveLineBreak({0, 0});
      part.Receive(Bytes(lines[i]));
    }
    part.ReceiveEnd(0);
    body.EndPart(0);
  }
  body.ReceiveEnd(0);
  return out;
}

// The output opens with a break before the first delimiter. For the list ending in an empty line,
// "--" is followed by two breaks: one separates it from the empty line, the other belongs to the
// closing delimiter.
TEST(MultipartWriter, PartsBetweenDelimiterLines) {
  MultipartWriter writer;
  writer.SetBoundary(ConstData("B"));
  EXPECT_EQ(Written(writer, {{"P1"}, {"P2"}}), "\r\n--B\r\nP1\r\n--B\r\nP2\r\n--B--\r\n");
  // Lines that merely resemble the delimiter are content.
  EXPECT_EQ(Written(writer, {{"-B", "x--B", "--", ""}}), "\r\n--B\r\n-B\r\nx--B\r\n--\r\n\r\n--B--\r\n");
}

// Must return void for ASSERT_EQ to compile. A wrong length ends this helper only, and the calling
// test goes on.
void ExpectRandomBoundary(ConstData boundary) {
  ASSERT_EQ(boundary.Length(), 32u);
  for (unsigned char c : boundary)
    EXPECT_NE(kAlphabet.find(static_cast<char>(c)), std::string::npos) << c;
}

TEST(MultipartWriter, PartLineThatDelimitsIsRefusedWithANewBoundary) {
  MultipartWriter writer;
  ExpectRandomBoundary(writer.Boundary());
  for (const char* line : {"--B", "--B--", "--B and more"}) {
    // Set again in each turn, as the refusal in the turn before replaced it with a random one.
    writer.SetBoundary(ConstData("B"));
    EXPECT_THROW(Written(writer, {{"ok", line}}), PartContainsPartBoundary) << line;
    ExpectRandomBoundary(writer.Boundary());
  }
  // The caller writes again under the new boundary.
  EXPECT_NE(Written(writer, {{"ok", "--B"}}).find("\r\n--B\r\n--"), std::string::npos);
}

// A line break has its own call, so a CR or LF inside the text would end up as a break that no one
// announced.
TEST(MultipartWriter, LineTextHoldingABreakIsRefused) {
  MultipartWriter writer;
  writer.SetBoundary(ConstData("B"));
  for (const char* line : {"a\rb", "a\nb", "\r"})
    EXPECT_THROW(Written(writer, {{line}}), LineContainsLineBreak) << line;
}

// A blank is accepted inside a boundary but not at its end, which is why the permitted sample
// closes with an x and "B " is refused.
TEST(MultipartBoundary, OnlyPermittedBoundariesAreSet) {
  const std::string permitted = "09azAZ'()+_,-./:=? x";
  std::string b70 = permitted;
  while (b70.size() < 70)
    b70 += "q";
  MultipartWriter writer;
  writer.SetBoundary(Bytes(b70));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(writer.Boundary().Start()), writer.Boundary().Length()),
            b70);
  for (const std::string& bad :
       {b70 + "q", std::string("B "), std::string("a@b"), std::string(), std::string("a\rb")}) {
    EXPECT_THROW(writer.SetBoundary(Bytes(bad)), BadMultipartBoundary) << bad;
    // The writer keeps the boundary it had.
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(writer.Boundary().Start()), writer.Boundary().Length()),
        b70);
  }
  // Random characters after a given prefix and a blank.
  MultipartBoundary boundary;
  // The result is 39 bytes long: 6 of prefix, 1 blank and 32 random characters, which therefore
  // begin at offset 7.
  boundary.ChooseNewBoundary(ConstData("prefix"), true);
  ASSERT_EQ(boundary.Written().Length(), 6u + 1u + 32u);
  ExpectRandomBoundary(ConstData(boundary.Written().Start() + 7, 32));
}

// Random parts, written and split again, come back byte for byte.
TEST(MultipartWriter, RandomOutputSplitsBackIntoTheSameParts) {
  // The fixed seed gives the same parts on each run. The few letters make lines such as "--B"
  // likely, and odd rounds set "B" so that the refusal gets exercised.
  std::mt19937 random(53);
  const std::string letters = "-B x";
  for (int round = 0; round < 300; ++round) {
    std::vector<std::vector<std::string>> parts(random() % 4);
    for (std::vector<std::string>& lines : parts) {
      lines.resize(random() % 5);
      for (std::string& line : lines)
        for (unsigned n = random() % 6; n != 0; --n)
          line += letters[random() % letters.size()];
    }
    MultipartWriter writer;
    // Under "B" a line may well delimit: refused, then written again under the new random boundary.
    if (round % 2 == 1)
      writer.SetBoundary(ConstData("B"));
    std::string body;
    // An empty body means that nothing has been written yet. A refusal changes the boundary, so
    // the next attempt runs under another one.
    for (int attempt = 0; attempt < 3 && body.empty(); ++attempt) {
      try {
        body = Written(writer, parts);
      } catch (const PartContainsPartBoundary&) {
      }
    }
    ASSERT_FALSE(body.empty());
    // Read after the writing, because a refusal may have replaced the boundary set above.
    const ConstData b = writer.Boundary();
    const std::string boundary(reinterpret_cast<const char*>(b.Start()), b.Length());
    std::string expected;
    for (const std::vector<std::string>& lines : parts) {
      expected += "S;";
      for (size_t i = 0; i < lines.size(); ++i)
        expected += (i != 0 ? "<>" : "") + lines[i];
      expected += "|;";
    }
    std::string log = Split(boundary, body, 1 + random() % 7);
    // Positions aside: the text and the breaks of every part.
    std::string shape;
    // Turns "S14;x<15-17>y|18;" into "S;x<>y|;". The inner loop stops on the ';' or '>' and the
    // outer one steps over it. This relies on the letters above containing none of S, | and <;
    // adding one would garble the comparison.
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i] == 'S' || log[i] == '|' || log[i] == '<') {
        shape += log[i] == '<' ? "<>" : std::string(1, log[i]);
        while (log[i] != ';' && log[i] != '>')
          ++i;
        if (log[i] == ';')
          shape += ';';
      } else {
        shape += log[i];
      }
    }
    EXPECT_EQ(shape, expected) << body;
  }
}

// Digest bytes of the first part with CR LF breaks; later parts to the signature receiver.
TEST(SignatureSplitter, FirstPartToContentAndDigestsTheRestToSignatureParts) {
  const std::string body = "pre\n--B\na\nb\n--B\nsig1\n--B\nsig2\n--B--\n";
  std::string content, signatures, digested;
  LoggedLines contentLog(content), signatureLog(signatures);
  StringReceiver digests(digested);
  for (uint32_t piece : {0u, 1u}) {
    // The digest string is not cleared, so the second round passes only if its receiver starts the
    // string afresh.
    content.clear();
    signatures.clear();
    SignatureSplitter splitter;
    MultipartSplitter multipart;
    FeedLines(multipart(splitter(contentLog, digests, signatureLog), U("B")), Bytes(body), piece);
    EXPECT_EQ(content, "S8;a<9-10>b|11;");
    // The break at 11, before the second delimiter, is not digested, which agrees with
    // FirstPartEnd.
    EXPECT_EQ(digested, "a\r\nb");
    EXPECT_EQ(signatures, "S16;sig1|20;S25;sig2|29;");
    EXPECT_EQ(splitter.FirstPartStart(), 8u);
    EXPECT_EQ(splitter.FirstPartEnd(), 11u);

    std::string removed;
    LoggedLines removedLog(removed);
    // The same multipart splitter is now bound to another receiver. The remover must hand on the
    // first part with the same positions and drop both signatures.
    SignatureRemover remover(removedLog);
    FeedLines(multipart(remover, U("B")), Bytes(body), piece);
    EXPECT_EQ(removed, content);
  }
}

} // namespace
