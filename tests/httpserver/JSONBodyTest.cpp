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

} // namespace
