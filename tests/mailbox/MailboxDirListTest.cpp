/*
 * Checks the multipart document that lists a computer's mailbox files, byte for byte. Short
 * documents are compared with literals built on kHead, long ones with OracleList, which makes the
 * same document from the general message writers, and the hash is compared with that of the
 * finished text. List is the common way in: it runs the writer into a StrictReceiver, checks that
 * there was one start and one end, and returns the bytes. The program runs in Tokyo time
 * throughout, so a date written in the local zone would fail the comparisons.
 */
#include "mailbox/MailboxDirList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/Base64.h"
#include "core/TextView.h"
#include "formats/MessageWriter.h"
#include "formats/MultipartWriter.h"
#include "formats/PutField.h"
#include "log/RequirementFailure.h"
#include "support/StreamTestSupport.h"
#include "support/TestSupport.h"
#include "text/NamedEncoding.h"
#include "text/TimeText.h"

namespace {

using TestSupport::StrictReceiver;

// Local time far from GMT, so that a reading in the local zone shows in the bytes.
class TokyoTime : public ::testing::Environment {
public:
  // Runs before the first test. tzset makes the C library take up the new TZ, and the check
  // matters because an unknown zone name may silently be read as UTC, which would leave the time
  // tests proving nothing.
  void SetUp() override {
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    ASSERT_EQ(TimeZone::Local().Seconds(), 9 * 3600) << "the zone data for Asia/Tokyo is missing";
  }
};
// Registered during static initialisation, ahead of the run of the tests. GoogleTest takes
// ownership of the environment and deletes it, so nothing here does.
const auto* const kTokyo = ::testing::AddGlobalTestEnvironment(new TokyoTime);

// In Tokyo this instant is 06:23:28 on Tuesday the 15th, so a reading in the local zone changes
// the weekday and the day as well as the hour.
const Instant kDate = Instant::FromSeconds(1797283408);  // Mon, 14 Dec 2026 21:23:28 +0000
const Instant kEpoch = Instant::FromSeconds(1767225600); // Thu, 01 Jan 2026 00:00:00 +0000

// Ends with the empty line that closes the header. The line break in front of each delimiter is
// not part of it, so expected texts go on with "\r\n--beArMO".
const std::string kHead = "MIME-Version: 1.0\r\n"
                          "Content-Type: multipart/x-directory2; boundary=\"beArMO\"\r\n"
                          "Date: Mon, 14 Dec 2026 21:23:28 +0000\r\n"
                          "Source-versions: 1,2,3\r\n"
                          "ActionSiteEpoch: Thu, 01 Jan 2026 00:00:00 +0000\r\n"
                          "\r\n";

ManyVersionOfSize<128u> Version123() {
  ManyVersionOfSize<128u> v;
  v[0] = 1;
  v[1] = 2;
  v[2] = 3;
  return v;
}

std::string List(const std::vector<MailboxFileReference>& references, const MailboxFileMap& files,
                 const ManyVersionOfSize<128u>& version = Version123()) {
  StrictReceiver out;
  WriteMailboxDirList(out, kEpoch, kDate, version, references, files, IANANamedTextEncoding());
  EXPECT_EQ(out.starts, 1);
  EXPECT_EQ(out.ends, 1);
  EXPECT_EQ(out.outside, 0);
  return out.data;
}

MailboxFile FileWith(uint64_t id, std::vector<std::pair<std::string, std::string>> attributes) {
  MailboxFile file;
  file.FileID = id;
  for (const auto& [name, value] : attributes)
    file.AddAttribute(TextView::Ref(name), TextView::Ref(value));
  return file;
}

// Without data the part gets no Encrypted-Data line at all, rather than an empty one.
MailboxFileReference Reference(uint64_t id, const std::string& data = "") {
  return MailboxFileReference(id, TextView::Bytes(data));
}

// The document made of the general message writer over CR LF: the header, then per reference a delimiter
// line and a message with an empty header whose body is the file's message. The delimiters are written
// here as the document has them (a break, the line, a break): a part written by the general multipart
// writer would end where the message writer's empty body ends, one empty line before the document's own
// delimiter. The oracle of the direct writer.
std::string OracleList(Instant epoch, Instant date, const ManyVersionOfSize<128u>& version,
                       const std::vector<MailboxFileReference>& references, const MailboxFileMap& files) {
  StrictReceiver out;
  // Line events go from the message writer through the flattener, which writes every break as CR
  // LF, into out.
  LineFlattener flat(LineFlattener::crlf, out);
  MessageWriter message(flat);
  message.Start(0);
  PutEntireField(message, "MIME-Version", ConstData("1.0"));
  PutEntireField(message, "Content-Type", ConstData("multipart/x-directory2; boundary=\"beArMO\""));
  PutEntireField(message, "Date", ConstData(TimeToText(date, TimeZone(0))));
  PutEntireField(message, "Source-versions", ConstData(ManyVersionToText(version)));
  PutEntireField(message, "ActionSiteEpoch", ConstData(TimeToText(epoch, TimeZone(0))));
  LineReceiver& body = message.StartBody(0);
  const auto delimiter = [&](const std::string& line) {
    body.ReceiveLineBreak({0, 0});
    body.Receive(TextView::Bytes(line));
    body.ReceiveLineBreak({0, 0});
  };
  for (const MailboxFileReference& reference : references) {
    delimiter("--beArMO");
    // Two messages are nested in each part: the outer one has an empty header, which gives the
    // empty line after the delimiter, and its body is the file's message with one field per
    // attribute.
    MessageWriter partMessage(body);
    partMessage.Start(0);
    LineReceiver& partBody = partMessage.StartBody(0);
    MessageWriter fileMessage(partBody);
    fileMessage.Start(0);
    // at() throws for an ID missing from the map, so the oracle serves only lists whose references
    // are all known.
    for (const MailboxFileAttribute& attribute : files.at(reference.FileID).Attributes)
      PutEntireField(fileMessage, attribute.Name.Ref(), attribute.Value.Ref());
    if (!reference.EncryptedData.empty()) {
      const std::string base64 = Base64Encode(
          ConstData(reference.EncryptedData.data(), static_cast<uint32_t>(reference.EncryptedData.size())));
      // Goes in after the attributes and as a single value, so the Base64 text is not folded.
      PutEntireField(fileMessage, "Encrypted-Data", TextView::Bytes(base64));
    }
    PutEmptyBody(fileMessage, 0);
  }
  delimiter("--beArMO--");
  // The end given to the outermost message is passed down the chain and closes out.
  message.ReceiveEnd(0);
  return out.data;
}

// Where two long documents first differ, with some bytes around it, instead of both documents whole.
std::string FirstDifference(const std::string& a, const std::string& b) {
  // If one text is a prefix of the other, the scan stops at the shorter length and that is
  // reported as the difference; only equal texts give "".
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at])
    ++at;
  if (at == a.size() && at == b.size())
    return "";
  // The sizes are unsigned, so for at below 40 the subtraction would wrap round. For at = 100 the
  // excerpt covers bytes 60 to 139. As from is never past the end of either text, substr cannot
  // throw.
  const std::size_t from = at < 40 ? 0 : at - 40;
  return "at " + std::to_string(at) + ": ..." + a.substr(from, 80) + "... against ..." + b.substr(from, 80) +
         "...";
}

TEST(MailboxDirListTest, AComputerWithoutReferencesGetsTheHeaderAndTheClosingLine) {
  EXPECT_EQ(List({}, {}), kHead + "\r\n--beArMO--\r\n");
}

TEST(MailboxDirListTest, OnePartLooksAsUpstreamWritesIt) {
  const MailboxFileMap files{{9, FileWith(9, {{"Type", "FILE"}})}, {4, FileWith(4, {})}};
  // After the delimiter line come the empty line of the part's header, the field, and the empty
  // line ending the file's header; the last break belongs to the closing delimiter. File 4 is in
  // the map but not referenced, so it does not appear.
  EXPECT_EQ(List({Reference(9)}, files), kHead + "\r\n--beArMO\r\n\r\nType: FILE\r\n\r\n\r\n--beArMO--\r\n");
  // A file without attributes: the boundary line and three empty lines.
  EXPECT_EQ(List({Reference(4)}, files), kHead + "\r\n--beArMO\r\n\r\n\r\n\r\n--beArMO--\r\n");
  // Four bytes show the padding: 01 02 03 becomes AQID, and the single ff left over becomes /w==.
  EXPECT_EQ(List({Reference(9, "\x01\x02\x03\xff")}, files),
            kHead + "\r\n--beArMO\r\n\r\nType: FILE\r\nEncrypted-Data: AQID/w==\r\n\r\n\r\n--beArMO--\r\n");
}

TEST(MailboxDirListTest, TimesAreGMTAndAnEmptyVersionIsEmpty) {
  const std::string list = List({}, {}, ManyVersionOfSize<128u>());
  EXPECT_NE(list.find("\r\nDate: Mon, 14 Dec 2026 21:23:28 +0000\r\n"), std::string::npos);
  // The field stays even without a version, with its space after the colon.
  EXPECT_NE(list.find("\r\nSource-versions: \r\n"), std::string::npos);
  EXPECT_EQ(list.find("+0900"), std::string::npos);
}

TEST(MailboxDirListTest, PartsFollowTheReferencesAndLargeDataStaysOnOneLine) {
  // 102400 bytes make 34134 groups of three, the last one padded, and so 136536 Base64 characters
  // in a single line.
  const std::string large = TestSupport::PatternBytes(100 * 1024, 7);
  const MailboxFileMap files{{1, FileWith(1, {{"Name", "one"}})}, {2, FileWith(2, {{"Name", "two"}})}};
  const std::string list = List({Reference(2, large), Reference(1), Reference(2, "x")}, files);
  const std::size_t first = list.find("Name: two\r\n");
  const std::size_t second = list.find("Name: one\r\n");
  // Looked up from behind the first match, because file 2 is referenced twice and must be written
  // twice.
  const std::size_t third = list.find("Name: two\r\n", first + 1);
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  const std::string encoded = Base64Encode(TextView::Bytes(large));
  EXPECT_NE(list.find("\r\nEncrypted-Data: " + encoded + "\r\n"), std::string::npos);
  std::size_t dataLines = 0;
  // Stepping past each match keeps find from returning the same place for ever. Two are expected
  // for three references, as the one to file 1 carries no data.
  for (std::size_t at = 0; (at = list.find("Encrypted-Data: ", at)) != std::string::npos; ++at)
    ++dataLines;
  EXPECT_EQ(dataLines, 2u);
  // CR LF only: every CR starts a CR LF, every LF ends one.
  for (std::size_t i = 0; i < list.size(); ++i) {
    // A CR as the very last byte is caught too: indexing a string at its size gives a zero
    // character, which is not LF.
    if (list[i] == '\r') {
      ASSERT_EQ(list[i + 1], '\n') << i;
    }
    if (list[i] == '\n') {
      ASSERT_EQ(list[i - 1], '\r') << i;
    }
  }
}

// Every Base64 tail length, breaks inside values in every form, empty names and values, text beyond ASCII,
// and a list long enough to be handed on in several pieces: the bytes of the general writers.
TEST(MailboxDirListTest, MatchesTheGeneralMessageWriter) {
  MailboxFileMap files;
  files[1] = FileWith(1, {{"Name", "a"}, {"Type", "FILE"}, {"Size", "0"}});
  files[2] = FileWith(2, {{"Note", "line one\r\nline two\nline three\rend"}, {"Trailing", "cr\r"}});
  files[3] = FileWith(3, {{"", ""}, {"Name", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"}, {"-", "--beArMO"}});
  files[4] = FileWith(4, {});
  std::vector<MailboxFileReference> references;
  // The references cycle through files 1 to 4 with n % 300 bytes of data, and none where n is a
  // multiple of 7. So n = 8 gives file 1 with 8 bytes, and n = 14 gives file 3 without data.
  for (uint32_t n = 0; n < 600; ++n)
    references.push_back(Reference(1 + n % 4, TestSupport::PatternBytes(n % 7 == 0 ? 0 : n % 300, n)));
  for (const auto& version : {Version123(), ManyVersionOfSize<128u>()}) {
    StrictReceiver out;
    WriteMailboxDirList(out, kEpoch, kDate, version, references, files);
    EXPECT_GT(out.data.size(), 128u * 1024);
    // Compared through FirstDifference, so a failure prints a short excerpt and not two documents
    // of over 128 KiB.
    EXPECT_EQ(FirstDifference(out.data, OracleList(kEpoch, kDate, version, references, files)), "");
  }
}

TEST(MailboxDirListTest, RefusesWhatWouldBreakThePartStructure) {
  // A line that starts with --beArMO is refused whatever follows, while the same text further
  // along or cut short is harmless. The text stands in the attribute's name because a value never
  // starts a line: the test above writes "--beArMO" as a value. Breaks are refused in names only;
  // values may contain them.
  struct Case {
    std::string name;
    bool refused;
  } cases[] = {
      {"--beArMO", true},   {"--beArMO--", true}, {"--beArMOx", true}, {"--beAr", false},
      {"x--beArMO", false}, {"a\rb", true},       {"a\nb", true},
  };
  for (const Case& c : cases) {
    const MailboxFileMap files{{1, FileWith(1, {{c.name, "v"}})}};
    StrictReceiver out;
    bool refused = false;
    // Either exception counts as a refusal. Another type would leave the test and fail it.
    try {
      WriteMailboxDirList(out, kEpoch, kDate, Version123(), {Reference(1)}, files);
    } catch (const PartContainsPartBoundary&) {
      refused = true;
    } catch (const LineContainsLineBreak&) {
      refused = true;
    }
    EXPECT_EQ(refused, c.refused) << c.name;
  }
}

TEST(MailboxDirListTest, AReferenceToAnUnknownFileIsARequirementFailure) {
  const MailboxFileMap files{{1, FileWith(1, {{"Name", "one"}})}};
  StrictReceiver out;
  try {
    // The good reference comes first to show when the lookup happens: part 1 is already written
    // when file 2 is missed, yet neither a delimiter for part 2 nor the closing line follows.
    WriteMailboxDirList(out, kEpoch, kDate, Version123(), {Reference(1), Reference(2)}, files);
    FAIL() << "no failure";
  } catch (const RequirementFailure& failure) {
    const std::string text = failure.what();
    EXPECT_NE(text.find("MailboxDirList"), std::string::npos) << text;
    EXPECT_NE(text.find("file != files.end()"), std::string::npos) << text;
  }
  // What came before stays written.
  EXPECT_EQ(out.data, kHead + "\r\n--beArMO\r\n\r\nName: one\r\n\r\n");
}

TEST(MailboxDirListTest, TheHashIsTheDigestOfTheDocument) {
  const MailboxFileMap files{{1, FileWith(1, {{"Name", "one"}})}};
  const std::vector<MailboxFileReference> references{Reference(1, "secret")};
  const std::string list = List(references, files);
  for (long nid : {64L, 672L}) {
    OpenSSLHashReceiver hasher;
    HashMailboxDirList(hasher, nid, kEpoch, kDate, Version123(), references, files);
    OpenSSLHashReceiver direct;
    // The reference value is the hash of the finished text handed over in one piece, so hashing
    // during the writing must neither add nor lose a byte.
    StartReceiveAndEnd(direct(nid), TextView::Bytes(list));
    EXPECT_EQ(hasher.Value().GetAlgorithm(), nid);
    EXPECT_EQ(hasher.Value(), direct.Value());
  }
}

} // namespace
