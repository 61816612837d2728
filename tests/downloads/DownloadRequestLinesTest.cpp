/*
 * Checks the line formats of download requests and responses, and the bodies that frame them. A
 * body is a first line taken as the version, then one item per line; small helpers run the body
 * functions on strings in memory. The two directions treat a bad line differently: a request is
 * refused whole, while a response loses only that line and logs it.
 */
#include "downloads/DownloadRequestLines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Numerals.h"
#include "core/StreamReaders.h"
#include "core/TextView.h"
#include "crypto/HashAlgorithm.h"
#include "downloads/DownloadTargetText.h"
#include "support/NamedLogRecorder.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;
using T = DownloadRequestTarget;
using R = DownloadResponse;

const std::string kSha1Hex = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kSha256Hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

OpenSSLHashValue Hash(const std::string& hex, const char* name) {
  return MakeOpenSSLHashValueFromHex(TextView::Bytes(hex), TextView::Ref(name));
}

std::string Written(const std::vector<R>& responses) {
  std::string out;
  StringReceiver receiver(out);
  WriteDownloadResponse(responses, receiver);
  return out;
}

std::vector<T> Requested(const std::string& body) {
  ConstDataReader reader(TextView::Bytes(body));
  return ReadDownloadRequest(reader);
}

std::vector<R> Answered(const std::string& body) {
  ConstDataReader reader(TextView::Bytes(body));
  return ReadDownloadResponse(reader);
}

TEST(DownloadResponseLine, WrittenFieldsInOrder) {
  // Only the first hash is written, so the third case shows sha1 and drops sha256, the size 3 and
  // the url. An absent index is null, which differs from index 0, and the unnamed status 9 is
  // written as Unknown.
  const struct {
    R response;
    std::string line;
  } cases[] = {
      {R(T::Indexed(ActionID(7), 2, URL(U8("http://a/b")), Hash(kSha256Hex, "sha256"), {}), R::Available),
       "aid=7,index=2,sha256=" + kSha256Hex + ",status=Available"},
      {R(T::URLRequest(ActionID(42)), R::InProcess), "aid=42,index=null,hash=null,status=InProcess"},
      {R(T::Dynamic(ActionID(1), {Hash(kSha1Hex, "sha1"), Hash(kSha256Hex, "sha256")}, 3, URL(U8("u"))),
         R::Available),
       "aid=1,index=null,sha1=" + kSha1Hex + ",status=Available"},
      {R(ActionID(5), 0u, {}, static_cast<R::Status>(9)), "aid=5,index=0,hash=null,status=Unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Str(DownloadResponseToText(c.response).Ref()), c.line);
  EXPECT_EQ(Written({cases[0].response, cases[1].response}),
            "0\n" + cases[0].line + "\n" + cases[1].line + "\n");
  EXPECT_EQ(Written({}), "0\n");
}

TEST(DownloadResponseLine, ReadsWhatIsWrittenAndRefusesTheRest) {
  // Accepted lines and what they name.
  const struct {
    std::string line;
    R expected;
  } good[] = {
      {"aid=7,index=0,hash=null,status=NotAvailable", R(ActionID(7), 0u, {}, R::InProcess)},
      {"aid=7,index=3,hash=" + kSha1Hex + ",status=Available",
       R(ActionID(7), 3u, Hash(kSha1Hex, "sha1"), R::Available)},
      {"aid=null,index=null,SHA-256=" + kSha256Hex + ",status=InProcess",
       R({}, {}, Hash(kSha256Hex, "sha256"), R::InProcess)},
      // The answer for a download list names the action alone.
      {"aid=42,index=null,hash=null,status=Available", R(ActionID(42), {}, {}, R::Available)},
      {"id=9,index=1,hash=null,status=Available", R(ActionID(9), 1u, {}, R::Available)},
  };
  // The reader takes more than the writer produces: NotAvailable reads as InProcess, id serves for
  // aid, SHA-256 for sha256, and "hash" with 40 hex digits is taken as SHA-1.
  for (const auto& c : good) {
    SCOPED_TRACE(c.line);
    const R read = TextToDownloadResponse(Ref(c.line));
    EXPECT_TRUE(read == c.expected);
    EXPECT_EQ(read.GetStatus(), c.expected.GetStatus());
    // Writing it again gives a line that reads back the same.
    EXPECT_TRUE(TextToDownloadResponse(DownloadResponseToText(read).Ref()) == read);
  }
  // A line needs an action number or a hash to name a target; an index alone is not enough. Status
  // names are matched exactly, and Unknown is refused although the writer can produce it, so such
  // a line does not read back.
  const std::string refusedAsResponse[] = {
      "aid=null,index=null,hash=null,status=Available", // names no target
      "aid=null,index=4,hash=null,status=Available",
      "aid=7,index=0,hash=null,status=Unknown",
      "aid=7,index=0,hash=null,status=available",
      "aid=7,index=0,hash=null",
      "aid=7,index=0",
      "garbage",
      "",
  };
  for (const std::string& line : refusedAsResponse) {
    SCOPED_TRACE(line);
    // EXPECT_THROW would test the type alone; the catch also checks that the message is the
    // refused line itself.
    try {
      TextToDownloadResponse(Ref(line));
      ADD_FAILURE() << "accepted";
    } catch (const NotADownloadResponse& e) {
      if (!line.empty()) { // an empty message reads as the class name
        EXPECT_EQ(std::string(e.what()), line);
      }
    }
  }
  // A bad value inside a field is reported by an error type of its own: x is no number, and
  // 4294967296 is 2^32, one past the largest action number.
  EXPECT_THROW(TextToDownloadResponse(U8("aid=x,index=0,hash=null,status=Available")), NotANumeral);
  EXPECT_THROW(TextToDownloadResponse(U8("aid=4294967296,index=0,hash=null,status=Available")),
               NumeralTooLarge);
  EXPECT_THROW(TextToDownloadResponse(U8("aid=1,index=0,sha7=00,status=Available")),
               InvalidHashAlgorithmName);
  EXPECT_THROW(TextToDownloadResponse(Ref("aid=1,index=0,sha1=" + kSha1Hex.substr(1) + ",status=Available")),
               std::exception);
}

TEST(DownloadRequestBody, FramingAndRefusal) {
  // The url holds a comma and an equals sign, which would otherwise be taken for field separators;
  // written as %2c and %3d, they come back intact.
  const T indexed = T::Indexed(ActionID(5), 2, URL(U8("http://x/a,b=c")), {}, {});
  const T dynamic = T::Dynamic(ActionID(6), Hash(kSha256Hex, "sha256"), 10, URL(U8("http://y/z")));
  std::string body;
  StringReceiver receiver(body);
  WriteDownloadRequest({indexed, dynamic}, receiver);
  EXPECT_EQ(body, "0\naid=5,index=2,sha1=null,size=null,url=http%3a%2f%2fx%2fa%2cb%3dc\n"
                  "aid=6,index=null,sha1=null,size=10,url=http%3a%2f%2fy%2fz,sha256=" +
                      kSha256Hex + "\n");
  const std::vector<T> back = Requested(body);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(back[0] == indexed);
  EXPECT_TRUE(back[1] == dynamic);

  const std::string line = Str(DownloadRequestTargetToText(indexed).Ref());
  const struct {
    std::string body;
    std::size_t items;
  } framings[] = {
      {"0\n", 0},
      {"0", 0},
      {"", 0},
      {"0\r\n\r\n" + line, 1},
      {"7\r" + line + "\r" + line, 2},
      {"not a number\n" + line + "\n\n\n", 1},
  };
  // The first line is not checked, so 7 and plain words both pass as the version. Empty lines are
  // not counted: "0", an empty line and one item give 1. CR, LF and CRLF all end a line, and the
  // last item needs no break.
  for (const auto& f : framings) {
    SCOPED_TRACE(f.body);
    EXPECT_EQ(Requested(f.body).size(), f.items);
  }

  // A first line that is an item is the version: lost, but noticed.
  TestSupport::NamedLogRecorder log;
  EXPECT_EQ(Requested(line + "\n" + line + "\n").size(), 1u);
  const std::vector<std::string> debug = log.Take("debug");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_NE(debug[0].find(line), std::string::npos);

  // One bad line refuses the body whole.
  for (const std::string& bad : {std::string("aid=5,index=2,sha1=null,size=null,url=u,"), std::string("x"),
                                 "aid=5,index=2,sha1=" + kSha1Hex + ",size=null,url=u,SHA-1=" + kSha1Hex}) {
    SCOPED_TRACE(bad);
    // The bad line comes after two good ones, so a reader that returned what it had so far would
    // fail here. One bad line ends in a comma, and another gives the same hash twice, as sha1 and
    // SHA-1.
    EXPECT_THROW(Requested("0\n" + line + "\n" + line + "\n" + bad + "\n"), NotADownloadRequestTarget);
  }
}

TEST(DownloadResponseBody, ABadLineIsSkippedAndTheRestRead) {
  TestSupport::NamedLogRecorder log;
  // The second item names no target and is dropped with a log entry. The empty line is passed over
  // without one, so three responses and one debug message are left; the last item is read although
  // no line break follows it.
  const std::vector<R> read = Answered("0\naid=1,index=1,hash=null,status=Available\r\n"
                                       "aid=null,index=null,hash=null,status=Available\n"
                                       "\n"
                                       "aid=2,index=null,hash=null,status=InProcess\n"
                                       "aid=3,index=0,hash=null,status=Available");
  ASSERT_EQ(read.size(), 3u);
  EXPECT_TRUE(read[0] == R(ActionID(1), 1u, {}, R::Available));
  EXPECT_TRUE(read[1] == R(ActionID(2), {}, {}, R::InProcess));
  EXPECT_EQ(read[2].GetStatus(), R::Available);
  const std::vector<std::string> debug = log.Take("debug");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_NE(debug[0].find("aid=null,index=null,hash=null,status=Available"), std::string::npos);
}

} // namespace
