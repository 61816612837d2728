/*
 * Feeds small multipart bodies through chains of receivers and compares the calls that come out,
 * written into one string, with an expected log. A maker or splitter is called with the next
 * receiver and returns the receiver for its own input, so a chain is built from the inside out and
 * driven by FeedLines at its outer end. The logs carry byte positions, which pin down not only a
 * part's text but also which line breaks count as its own. Many bodies are fed again in small
 * pieces, and the log must not change. Later tests cover exception texts and a message signed by
 * the openssl tool.
 */
#include "formats/Multipart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "formats/MessageEventLog.h"
#include "formats/MessageMaker.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using FormatsTest::FeedLines;
using FormatsTest::LoggedLines;
using FormatsTest::LoggedSigned;
using TestSupport::Bytes;

// R<p>; at Start, P<p>; and the part's lines at each part, e<p>; at its end, ]<p> at the end.
class LoggedParts : public MultipartReceiver {
public:
  void Start(unsigned long long p) override { log += "R" + std::to_string(p) + ";"; }
  // The same receiver serves each part and writes to the same string, so a part's lines land in
  // the log between its P and its e.
  LineReceiver& StartPart(unsigned long long p) override {
    log += "P" + std::to_string(p) + ";";
    return lines_;
  }
  void EndPart(unsigned long long p) override { log += "e" + std::to_string(p) + ";"; }
  void ReceiveEnd(unsigned long long p) override { log += "]" + std::to_string(p); }
  std::string log;

private:
  // Writes into log, which is declared first and so is already constructed when it is passed here.
  LoggedLines lines_{log};
};

std::string Parts(const std::string& boundary, const std::string& body, uint32_t piece) {
  LoggedParts log;
  MultipartMaker maker;
  FeedLines(maker(Bytes(boundary), log), Bytes(body), piece);
  return log.log;
}

struct PartsCase {
  const char* what;
  std::string body;
  std::string log;
};

// Offsets behind the expected logs: the first delimiter is at 9-12 with its break at 13, so the
// first part starts at 14. Its x is at 14, the break at 15, y at 16. The break at 17 belongs to
// the second delimiter, so the part ends at 17. "sig" is at 23-25, and the whole text is 42 bytes
// long.
const std::string kSample = "preamble\n--b1\nx\ny\n--b1\nsig\n--b1--\nepilogue";

// The break before a delimiter belongs to the delimiter, even when the part is empty: in
// "--b1\n--b1\nz" the first part starts at 5, after the break at 4, yet ends at 4, where that
// break begins. Its end is thus smaller than its start, and code that subtracts the two must allow
// for it.
TEST(MultipartMaker, SectionsBetweenDelimitersWhateverThePieces) {
  const std::vector<PartsCase> cases = {
      {"two parts, preamble and epilogue dropped", kSample,
       "R0;P14;S14;x<15-16>y|17;e17;P23;S23;sig|26;e26;]42"},
      {"CR LF breaks", "pre\r\n--b1\r\nx\r\ny\r\n--b1--\r\n", "R0;P11;S11;x<12-14>y|15;e15;]25"},
      {"blanks after the delimiter", "--b1   \nx\n--b1--", "R0;P8;S8;x|9;e9;]16"},
      {"text after the closing delimiter", "--b1\na\n--b1--x\n--b1\nz", "R0;P5;S5;a|6;e6;]21"},
      {"--b1- is an ordinary delimiter", "--b1\na\n--b1-\nb\n--b1--", "R0;P5;S5;a|6;e6;P13;S13;b|14;e14;]21"},
      {"--b is text, passed on whole", "--b1\n--b\nx\n--b1--", "R0;P5;S5;--b<8-9>x|10;e10;]17"},
      {"no delimiter: no part", "just\ntext", "R0;]9"},
      {"no closing delimiter still ends the part", "--b1\nx\ny", "R0;P5;S5;x<6-7>y|8;e8;]8"},
      {"the break before the end belongs to the part", "--b1\nx\n", "R0;P5;S5;x<6-7>|7;e7;]7"},
      {"empty part", "--b1\n--b1\nz\n--b1--", "R0;P5;S5;|4;e4;P10;S10;z|11;e11;]18"},
      {"empty body", "", "R0;]0"},
  };
  // One log is expected for all piece sizes, so a delimiter or a CR LF cut between two pieces must
  // be recognised as if it had come whole.
  for (const PartsCase& c : cases)
    for (uint32_t piece : {0u, 1u, 2u, 3u, 5u})
      EXPECT_EQ(Parts("b1", c.body, piece), c.log) << c.what << ", pieces of " << piece;
}

// D<first-last> for delimiters, Z<first-last> for the closing one, between the logged lines.
class LoggedBoundaries : public MultipartBoundaryReceiver {
public:
  void Start(unsigned long long p) override { log += "S" + std::to_string(p) + ";"; }
  void Receive(ConstData d) override { FormatsTest::AppendEscaped(log, d); }
  void ReceiveLineBreak(Range<unsigned long long> r) override {
    log += "<" + std::to_string(r.first) + "-" + std::to_string(r.last) + ">";
  }
  // The range is half-open and takes in the breaks on both sides: in "text\r\n--b1\r\n" it runs
  // from the CR at 4 up to 12, and the break after "text" is not reported as a line break.
  void ReceiveBoundary(Range<unsigned long long> r) override {
    log += "D" + std::to_string(r.first) + "-" + std::to_string(r.last) + ";";
  }
  void ReceiveFinalBoundary(Range<unsigned long long> r) override {
    log += "Z" + std::to_string(r.first) + "-" + std::to_string(r.last) + ";";
  }
  void ReceiveEnd(unsigned long long p) override { log += "|" + std::to_string(p); }
  std::string log;
};

// At this level the text outside the parts still comes through: "after" follows the closing
// delimiter and is logged, whereas MultipartMaker drops it. The start offset of 7 shifts all
// positions, so its first delimiter covers 7-12 rather than 0-5.
TEST(MultipartBoundaryMaker, RangesStartAtTheBreakBeforeTheDelimiter) {
  struct Case {
    std::string boundary, body;
    unsigned long long start;
    std::string log;
  };
  const std::string b70(70, 'q');
  const std::vector<Case> cases = {
      // A delimiter on the body's first line: no preamble, the range from the body's start.
      {"b1", "--b1\nx\n--b1--\nafter", 7, "S7;D7-12;xZ13-21;after|26"},
      {"b1", "text\r\n--b1\r\n", 0, "S0;textD4-12;|12"},
      {b70, "--" + b70 + "\nx\n--" + b70 + "--", 0, "S0;D0-73;xZ74-149;|149"},
      // Over RFC 2046's 70 bytes nothing delimits, not even the whole boundary or a line cut alike.
      {b70 + "r", "--" + b70 + "r\nx\n--" + b70 + "s", 0,
       "S0;--" + b70 + "r<73-74>x<75-76>--" + b70 + "s|149"},
  };
  for (const Case& c : cases)
    for (uint32_t piece : {0u, 1u, 4u}) {
      LoggedBoundaries log;
      MultipartBoundaryMaker maker;
      FeedLines(maker(Bytes(c.boundary), log), Bytes(c.body), piece, c.start);
      EXPECT_EQ(log.log, c.log) << c.body << ", pieces of " << piece;
    }
}

// Here the parts go to signedMaker's receiver, which takes the hash algorithms from its caller
// instead of from a header.
std::string Signed(const std::string& body, HashAlgorithmSet micalg) {
  LoggedSigned log;
  MultipartMaker parts;
  MultipartSignedMaker signedMaker;
  FeedLines(parts(ConstData("b1"), signedMaker(log, micalg)), Bytes(body));
  return log.log;
}

// The number logged for kSHA256 is 672, and those for kSHA1 and kSHA512 are 64 and 674. A third
// part gets a "signature" entry of its own, just like the second.
TEST(MultipartSignedMaker, FirstPartSignedEveryLaterOneASignature) {
  EXPECT_EQ(Signed(kSample, HashAlgorithmSet(HashAlgorithmNID::kSHA256)),
            "[signed(672,)S14;x<15-16>y|17;signatureS23;sig|26;]");
  EXPECT_EQ(Signed("--b1\na\n--b1\nb\n--b1\nc\n--b1--",
                   HashAlgorithmSet(HashAlgorithmNID::kSHA1, HashAlgorithmNID::kSHA512)),
            "[signed(64,674,)S5;a|6;signatureS12;b|13;signatureS19;c|20;]");
}

// The maker separates header from body, the splitter picks the boundary and algorithms out of the
// header, and what it throws passes out through FeedLines to the caller.
std::string Split(const std::string& message) {
  LoggedSigned log;
  MultipartSignedSplitter splitter;
  MessageMaker maker;
  FeedLines(maker(splitter(log)), Bytes(message));
  return log.log;
}

TEST(MultipartSignedSplitter, RoutesTheBodyByTheContentType) {
  const std::string header = "MIME-Version: 1.0\n"
                             "Content-Type: multipart/signed; protocol=\"application/x-pkcs7-signature\";\n"
                             "\tmicalg=\"sha-256\"; boundary=\"b1\"\n\n";
  // The header ends with its blank line, so its size is the offset of the body, and the expected
  // positions are those of kSample moved by that much.
  EXPECT_EQ(Split(header + kSample),
            "[signed(672,)S" + std::to_string(header.size() + 14) + ";x<" +
                std::to_string(header.size() + 15) + "-" + std::to_string(header.size() + 16) + ">y|" +
                std::to_string(header.size() + 17) + ";signatureS" + std::to_string(header.size() + 23) +
                ";sig|" + std::to_string(header.size() + 26) + ";]");
  // The field name is matched in any case.
  EXPECT_EQ(Split("CONTENT-TYPE: multipart/signed; boundary=b1\n\n--b1\nx\n--b1--"), "[signed()S50;x|51;]");
}

TEST(MultipartSignedSplitter, RefusesWhatIsNotMultipartSigned) {
  const std::vector<std::string> refused = {
      "Content-Type: text/plain\n\n--b1\nx\n--b1--",
      "Subject: none\n\n--b1\nx\n--b1--",
      "Content-Type: multipart/mixed; boundary=b1\n\n--b1\nx\n--b1--",
      "",
  };
  // The message is split twice, once to check the exact exception type and once to check that a
  // handler for the base type gets it with the derived type's text.
  for (const std::string& message : refused) {
    EXPECT_THROW(Split(message), NotASignedMessage) << message;
    // Handlers of signature failures catch it as theirs.
    try {
      Split(message);
    } catch (const NoAuthorizedSignature& e) {
      EXPECT_STREQ(e.what(), "NotASignedMessage");
    }
  }
  // A splitter is reused: the type of one message does not carry over to the next.
  LoggedSigned log;
  MultipartSignedSplitter splitter;
  MessageMaker maker;
  // Accepted although the body is empty, because the type is multipart/signed. The next message
  // has no Content-Type at all, so it would pass too if the splitter still held this one's.
  FeedLines(maker(splitter(log)), ConstData("Content-Type: multipart/signed; boundary=b1\n\n"));
  EXPECT_THROW(FeedLines(maker(splitter(log)), ConstData("X: y\n\nbody")), NotASignedMessage);
}

TEST(MultipartSignedSignatureIgnorer, PassesOnlyTheSignedContent) {
  std::string lines;
  LoggedLines content(lines);
  MultipartSignedSignatureIgnorer ignorer;
  MultipartSignedSplitter splitter;
  MessageMaker maker;
  FeedLines(
      maker(splitter(ignorer(content))),
      ConstData("Content-Type: multipart/signed; boundary=b1\n\n--b1\nsigned\n--b1\nsignature\n--b1--\n"));
  EXPECT_EQ(lines, "S50;signed|56;");
}

TEST(NoAuthorizedSignature, TextCarriesTheCause) {
  EXPECT_STREQ(NoVerifiedSignature().what(), "NoVerifiedSignature");
  // The exception takes ownership of the caught cause and puts the cause's text in brackets after
  // its own name.
  const NoAuthorizedSignature e(AutoPtr<CaughtException>(
      new CaughtExceptionOfType<ExceptionPL>(ExceptionPL(U8("the digest is wrong")))));
  const NoAuthorizedSignature copy = e;
  EXPECT_STREQ(copy.what(), "NoAuthorizedSignature (the digest is wrong)");
  const UStringRef<UTF8> text = e.uwhat();
  EXPECT_EQ(std::string(text.begin(), text.end()), "NoAuthorizedSignature (the digest is wrong)");
}

// Copies share the text, built on first use: copies read on two threads at once build it once, the same.
TEST(NoAuthorizedSignature, CopiesReadOnTwoThreads) {
  for (int round = 0; round < 50; ++round) {
    // A new exception in each round, since the text is built just once per set of copies and a
    // used one would leave the threads nothing to race for.
    const NoAuthorizedSignature e(AutoPtr<CaughtException>(
        new CaughtExceptionOfType<ExceptionPL>(ExceptionPL(U8("the digest is wrong")))));
    const NoAuthorizedSignature a = e, b = e;
    const char* seenA = nullptr;
    const char* seenB = nullptr;
    std::thread ta([&] { seenA = a.what(); });
    // This thread enters through uwhat and the other through what, so the first build may be
    // started from either accessor.
    std::thread tb([&] {
      (void)b.uwhat();
      seenB = b.what();
    });
    ta.join();
    tb.join();
    // Compares addresses, not characters: equal pointers mean that both copies read the same
    // buffer. The copies are still alive here, so the pointers are still valid.
    EXPECT_EQ(seenA, seenB);
    EXPECT_STREQ(seenA, "NoAuthorizedSignature (the digest is wrong)");
  }
}

// A detached signature made by the openssl tool, split here, gives the very content its verifier prints.
TEST(MultipartSignedSplitter, OpensslDetachedSignature) {
  TestSupport::TempDir dir;
  // Chosen to tempt a splitter: a body line that looks like a header field, a line that starts
  // with two hyphens, a blank line, and a last line without a break.
  TestSupport::WriteFileBytes(dir / "content.txt",
                              "first line\nContent-Type: not a header\n\n--not a boundary\n\tindented\nlast");
  // The certificate is self-signed, and -noverify skips the check of its chain, while the
  // signature itself is still checked. The steps are joined by &&, so any failing one gives a
  // non-zero status and stops the test below.
  const std::string sh =
      "cd '" + dir.Path() +
      "' && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=t -days 1 -keyout k.pem "
      "-out c.pem 2>/dev/null && openssl smime -sign -md sha256 -in content.txt -signer c.pem "
      "-inkey k.pem -out m.eml && openssl smime -verify -noverify -in m.eml -out v.txt "
      "2>/dev/null";
  ASSERT_EQ(std::system(sh.c_str()), 0);
  const std::string message = TestSupport::ReadFileBytes(dir / "m.eml");
  const std::string verified = TestSupport::ReadFileBytes(dir / "v.txt");

  for (uint32_t piece : {0u, 1u, 7u}) {
    std::string content;
    StringReceiver bytes(content);
    // Writes the breaks as CR LF, the canonical form that S/MIME signs and that the verifier
    // prints.
    LineFlattener flattener(LineFlattener::crlf, bytes);
    // Notes the algorithms announced in the message, then lets the base class choose the receiver,
    // so the content still reaches the flattener.
    struct : MultipartSignedSignatureIgnorer {
      LineReceiver& StartSignedPart(HashAlgorithmSet set) override {
        micalg = set;
        return MultipartSignedSignatureIgnorer::StartSignedPart(set);
      }
      HashAlgorithmSet micalg;
    } ignorer;
    MultipartSignedSplitter splitter;
    MessageMaker maker;
    FeedLines(maker(splitter(ignorer(flattener))), Bytes(message), piece);
    EXPECT_EQ(content, verified) << "pieces of " << piece;
    EXPECT_EQ(ignorer.micalg, HashAlgorithmSet(HashAlgorithmNID::kSHA256));
  }
}

} // namespace
