/*
 * Checks two small helpers of the response side: the counter that adds up received bytes without
 * ever wrapping, and the lookup from status code to reason phrase, which is compared with a full
 * table over a wide range of codes.
 */
#include "net/HTTPResponseReceiver.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "net/HTTPResponse.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;

TEST(DataCounter, CountsAndSaturates) {
  DataCounter c;
  c.Start();
  // The literal counts as three bytes, without its terminator; with the next four the sum is 7.
  c.Receive(ConstData("abc"));
  c.Receive(ConstData("defg"));
  EXPECT_EQ(c.count, 7u);
  EXPECT_FALSE(c.overflowed);
  // Two below 2^64, set directly because no test could send that much. One more byte reaches the
  // maximum exactly, which is not yet an overflow.
  c.count = ~0ull - 1;
  c.Receive(ConstData("a"));
  EXPECT_EQ(c.count, ~0ull);
  EXPECT_FALSE(c.overflowed);
  // One byte past the maximum: the count stays there instead of wrapping to 0, and the flag is
  // raised.
  c.Receive(ConstData("a"));
  EXPECT_EQ(c.count, ~0ull);
  EXPECT_TRUE(c.overflowed);
  c.Receive(ConstData("abc"));
  EXPECT_EQ(c.count, ~0ull);
  // A new start clears the flag along with the count, so a counter can be used again.
  c.Start();
  EXPECT_EQ(c.count, 0u);
  EXPECT_FALSE(c.overflowed);
}

TEST(HTTPResponse, ReasonPhrasesAreExactlyTheTable) {
  const std::vector<std::pair<int, std::string>> table = {{200, "OK"},
                                                          {206, "Partial Content"},
                                                          {301, "Moved Permanently"},
                                                          {302, "Object Moved"},
                                                          {400, "Bad Request"},
                                                          {401, "Unauthorized"},
                                                          {403, "Forbidden"},
                                                          {404, "Not Found"},
                                                          {405, "Method Not Allowed"},
                                                          {406, "Not Acceptable"},
                                                          {414, "Request-URI Too Long"},
                                                          {500, "Internal Server Error"},
                                                          {501, "Not Implemented"},
                                                          {503, "Service Unavailable"}};
  int named = 0;
  // Runs past both ends of the table, from -1 to 999, to catch phrases for codes that should have
  // none.
  for (int code = -1; code < 1000; ++code) {
    const std::string reason = Str(ReasonPhrase(code));
    if (!reason.empty())
      ++named;
    for (const auto& [c, r] : table)
      if (c == code) {
        EXPECT_EQ(reason, r) << code;
      }
  }
  // Equal to the size of the table. Since each listed code has matched its phrase, an extra named
  // code would raise this to 15.
  EXPECT_EQ(named, 14);
}

} // namespace
