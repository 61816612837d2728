#include "httpserver/JSONBody.h"

#include <gtest/gtest.h>

#include <string>

#include "core/Compression.h"
#include "core/StreamReaders.h"
#include "formats/JSONParser.h"
#include "httpserver/CGIParameterMgr.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Bytes;

SharingPtr<JSONValue> Parse(const std::string& body, const std::string& coding, uint64_t limit = 1048576) {
  ConstDataReader reader(Bytes(body));
  return ParseJSONBody(reader, TestSupport::Utf8(coding), limit);
}

const std::string kBatch = R"({"indexedDownloads":[1,2],"forwarded":[{"command":4}]})";

TEST(JSONBody, PlainAndDeflatedBodiesGiveTheSameTree) {
  const SharingPtr<JSONValue> plain = Parse(kBatch, "");
  ASSERT_FALSE(plain.IsNull());
  const std::string z = Compress(Bytes(kBatch));
  for (const char* coding : {"deflate", "DEFLATE", "DeFlAtE"})
    EXPECT_TRUE(Parse(z, coding) == plain) << coding;
}

TEST(JSONBody, BadBodiesThrow) {
  const std::string z = Compress(Bytes(kBatch));
  EXPECT_THROW(Parse(z, ""), InvalidJSON);                               // deflated, not announced
  EXPECT_THROW(Parse(CompressGzip(Bytes(kBatch)), "gzip"), InvalidJSON); // gzip is not inflated
  EXPECT_THROW(Parse("", ""), InvalidJSON); // the parser refuses a document without a value
  EXPECT_THROW(Parse("[1,", ""), InvalidJSON);
  EXPECT_THROW(Parse(kBatch, "deflate"), ZlibError);                    // announced, not a zlib stream
  EXPECT_THROW(Parse(z.substr(0, z.size() - 3), "deflate"), ZlibError); // truncated stream
  EXPECT_THROW(Parse(std::string(300, '[') + std::string(300, ']'), ""), InvalidJSON); // too deep
}

TEST(JSONBody, BodyAsSentIsHeldToTheLimit) {
  const std::string exact = "[" + std::string(1048574, ' ') + "]";
  EXPECT_FALSE(Parse(exact, "").IsNull());
  EXPECT_THROW(Parse(exact + " ", ""), HTTPBodySizeLimitReached);
}

TEST(JSONBody, InflatedBodyIsHeldToTheLimit) {
  const std::string exact = "[" + std::string(1048574, ' ') + "]";
  EXPECT_FALSE(Parse(Compress(Bytes(exact)), "deflate").IsNull());
  // A bomb: small as sent, far larger inflated; refused once the limit is passed.
  const std::string bomb = Compress(Bytes("[" + std::string(64u << 20, ' ') + "]"));
  ASSERT_LT(bomb.size(), 1048576u);
  EXPECT_THROW(Parse(bomb, "deflate"), ZlibOutputLimitExceeded);
  EXPECT_THROW(Parse(Compress(Bytes(exact + " ")), "deflate"), ZlibOutputLimitExceeded);
}

SharingPtr<JSONValue> ParseWithin(const std::string& body, const std::string& coding,
                                  const JSONBodyLimits& limits) {
  ConstDataReader reader(Bytes(body));
  return ParseJSONBody(reader, TestSupport::Utf8(coding), limits);
}

std::string Repeated(const std::string& piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += piece;
  return text;
}

// Every kind of value counts, containers included, and the bound is exact: ten values pass, eleven do not.
TEST(JSONBody, ValuesOfEveryKindAreCountedToTheLimit) {
  JSONBodyLimits limits{1048576, 1048576, 8, 10};
  for (const char* value : {"1", "-1", "18446744073709551615", "1.5", "\"x\"", "true", "null", "[]", "{}"}) {
    SCOPED_TRACE(value);
    // The array and nine values; then ten.
    const std::string nine = "[" + Repeated(std::string(value) + ",", 8) + value + "]";
    EXPECT_FALSE(ParseWithin(nine, "", limits).IsNull());
    const std::string ten = "[" + Repeated(std::string(value) + ",", 9) + value + "]";
    EXPECT_THROW(ParseWithin(ten, "", limits), JSONBodyHasTooManyValues);
  }
  // Members: the object and its values, not the keys.
  EXPECT_FALSE(ParseWithin(R"({"a":1,"b":2,"c":{"d":[3,4,5,6,7]}})", "", limits).IsNull());
  EXPECT_THROW(ParseWithin(R"({"a":1,"b":2,"c":{"d":[3,4,5,6,7,8]}})", "", limits), JSONBodyHasTooManyValues);
}

TEST(JSONBody, NestingIsHeldToTheLimit) {
  const JSONBodyLimits limits{1048576, 1048576, 3, 1000};
  EXPECT_FALSE(ParseWithin("[{\"a\":[]}]", "", limits).IsNull());
  EXPECT_THROW(ParseWithin("[{\"a\":[[]]}]", "", limits), JSONBodyTooDeep);
  // Closed containers give their level back.
  EXPECT_FALSE(ParseWithin("[[[]],[[]],{\"a\":[],\"b\":{}}]", "", limits).IsNull());
}

TEST(JSONBody, TextIsHeldToItsOwnLimitBelowTheBodyLimit) {
  const JSONBodyLimits limits{1048576, 1000, 8, 1000};
  const std::string exact = "[" + std::string(998, ' ') + "]";
  EXPECT_FALSE(ParseWithin(exact, "", limits).IsNull());
  EXPECT_THROW(ParseWithin(exact + " ", "", limits), JSONBodyTextTooLong);
  EXPECT_FALSE(ParseWithin(Compress(Bytes(exact)), "deflate", limits).IsNull());
  EXPECT_THROW(ParseWithin(Compress(Bytes(exact + " ")), "deflate", limits), ZlibOutputLimitExceeded);
}

// A deflated body of a hundred MiB of "0," is refused at the value limit, long before it is inflated.
TEST(JSONBody, ANumberBombStopsAtTheValueLimit) {
  ZlibFilter packer(ZlibFilter::Compress);
  std::string bomb;
  {
    DataFilterer filterer;
    StringReceiver out(bomb);
    DataReceiver& in = filterer(out, packer);
    in.Start();
    in.Receive(Bytes("["));
    const std::string zeros = Repeated("0,", 1u << 19);
    for (int i = 0; i < 100; ++i)
      in.Receive(Bytes(zeros));
    in.Receive(Bytes("0]"));
    in.ReceiveEnd();
  }
  ASSERT_LT(bomb.size(), 1048576u);
  const JSONBodyLimits limits{1048576, 16u << 20, 64, 1000000};
  EXPECT_THROW(ParseWithin(bomb, "deflate", limits), JSONBodyHasTooManyValues);
}

// The text form: what was inflated and checked, or the same failures as the tree form, and no tree.
TEST(JSONBody, TextIsHandedOverCheckedUnderTheSameLimits) {
  const JSONBodyLimits limits{1048576, 1000, 3, 10};
  auto text = [&limits](const std::string& body, const std::string& coding) {
    ConstDataReader reader(Bytes(body));
    return ReadJSONBodyText(reader, TestSupport::Utf8(coding), limits);
  };
  EXPECT_EQ(text(Compress(Bytes(kBatch)), "deflate"), kBatch);
  EXPECT_EQ(text(kBatch, ""), kBatch);
  EXPECT_THROW(text("[1,", ""), InvalidJSON);
  EXPECT_THROW(text("[[[[]]]]", ""), JSONBodyTooDeep);
  EXPECT_THROW(text("[1,2,3,4,5,6,7,8,9,10]", ""), JSONBodyHasTooManyValues);
  EXPECT_THROW(text(Compress(Bytes(std::string(1001, ' '))), "deflate"), ZlibOutputLimitExceeded);
}

} // namespace
