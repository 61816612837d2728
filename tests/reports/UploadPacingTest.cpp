#include "reports/UploadPacing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::Str;
using namespace UploadPacing;

constexpr int64_t kMillisecond = 1000;
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

TEST(UploadPacing, BackOffDoublesFromOneSecondToThirty) {
  std::vector<uint32_t> waits;
  uint32_t backOff = 0;
  for (int i = 0; i < 8; ++i)
    waits.push_back(backOff = NextBackOff(backOff));
  EXPECT_EQ(waits, (std::vector<uint32_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  // A value out of the table's way (set by an earlier rule) is brought back within the bounds.
  EXPECT_EQ(NextBackOff(499), 1000u);
  EXPECT_EQ(NextBackOff(std::numeric_limits<uint32_t>::max()), 30000u);
}

TEST(UploadPacing, ScanWaitIsAHundredTimesTheScanWithinItsBounds) {
  const struct {
    int64_t microseconds;
    uint32_t wait;
  } cases[] = {
      {0, 1000},
      {9 * kMillisecond, 1000},
      {20 * kMillisecond, 2000},
      {20 * kMillisecond + 999, 2000}, // whole milliseconds only
      {999 * kMillisecond, 99900},
      {2000 * kMillisecond, 100000},
      {std::numeric_limits<int64_t>::max(), 100000},
      {-5, 1000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ScanWait(TimeInterval(c.microseconds)), c.wait) << c.microseconds;
}

TEST(UploadPacing, StepWaitsStayWithinATenthOfASecondAndAHundredSeconds) {
  EXPECT_EQ(BoundStepWait(0), 100u);
  EXPECT_EQ(BoundStepWait(100), 100u);
  EXPECT_EQ(BoundStepWait(10819), 10819u);
  EXPECT_EQ(BoundStepWait(100001), 100000u);
}

TEST(UploadPacing, ChunkLengths) {
  const struct {
    uint32_t setting;
    uint32_t announced; // as the parent sent it
    bool first;
    uint32_t length;
  } cases[] = {
      {131072, 0, true, 200},      // a file's first chunk
      {131072, 0, false, 131072},  // the setting
      {100, 0, false, 1024},       // a setting below 1 KiB counts as 1 KiB
      {0, 0, false, 1024},         //
      {131072, 500, false, 1024},  // so does an announced size below it
      {131072, 4096, false, 4096}, // the parent's smaller size wins
      {2048, 4096, false, 2048},   // a larger one does not
      {131072, 4096, true, 200},   // the first chunk stays short
      {131072, 100, true, 200},    //
  };
  for (const auto& c : cases) {
    const uint32_t server = RaiseServerChunkSize(c.announced);
    EXPECT_EQ(ChunkLength(c.setting, server, c.first), c.length)
        << c.setting << " " << c.announced << " " << c.first;
  }
  EXPECT_EQ(RaiseServerChunkSize(0), 0u);
  EXPECT_EQ(RaiseServerChunkSize(500), 1024u);
  EXPECT_EQ(RaiseServerChunkSize(4096), 4096u);
}

TEST(UploadPacing, ThrottleWaitKeepsTheFileAverageAtTheEffectiveRate) {
  const struct {
    uint64_t kbps;
    uint64_t server;
    uint64_t sent;
    int64_t elapsed;
    uint32_t wait;
  } cases[] = {
      // 10 KiB/s: 131272 bytes are due after 12819 ms (integer steps), 2 s have passed.
      {10, 0, 131272, 2000 * kMillisecond, 10819},
      // The parent's throttle lowers the rate: 5120 B/s makes it 25639 ms.
      {10, 5120, 131272, 2000 * kMillisecond, 23639},
      // ... but never raises it.
      {10, 1000000, 131272, 2000 * kMillisecond, 10819},
      // Unthrottled, whatever the parent announces.
      {0, 5120, 131272, 0, 0},
      {0, 0, kMax64, 0, 0},
      // Already due.
      {10, 0, 10240, 1000 * kMillisecond, 0},
      {10, 0, 10240, 5000 * kMillisecond, 0},
      // Products beyond 64 bits neither wrap nor saturate early.
      {kMax64, 0, kMax64, 0, 1000},
      {kMax64, 0, kMax64, 400 * kMillisecond, 600},
      {1, 0, kMax64, 0, std::numeric_limits<uint32_t>::max()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ThrottleWait(c.kbps, c.server, c.sent, TimeInterval(c.elapsed)), c.wait)
        << c.kbps << " " << c.server << " " << c.sent << " " << c.elapsed;
}

class JudgeAnswerTest : public ::testing::Test {
protected:
  // The answer's body as stored; "<none>" leaves no file.
  Verdict Judge(int32_t code, int32_t status, const std::string& header, const std::string& body,
                uint64_t size = 1000) {
    const std::string path = dir_ / "answer";
    ::unlink(path.c_str());
    if (body != "<none>")
      TestSupport::WriteFileBytes(path, body);
    return JudgeAnswer(code, status, Ref(header), Loc(path), size);
  }

  TestSupport::TempDir dir_;
};

TEST_F(JudgeAnswerTest, Refusals) {
  const std::string big(512, 'x');
  const struct {
    int32_t code;
    int32_t status;
    std::string header;
    std::string body;
    std::string message;
  } cases[] = {
      {7, 200, "Success=1,0,0", "", "Error: PostHttp function returned error code 7"},
      {-3, 200, "", "", "Error: PostHttp function returned error code -3"},
      {0, 503, "Success=1,0,0", "Busy", "Error: PostHttp function returned HTTP status code 503"},
      {0, 200, "Success=300", "", "Error: invalid result header in server response (first comma not found)"},
      {0, 200, "Success=300,0", "",
       "Error: invalid result header in server response (second comma not found)"},
      // The endpoint's own errors come as a short body without the field.
      {0, 200, "", "Busy", "Busy"},
      {0, 200, "", "\r\nError: total size of file cannot be 0\r\n", "Error: total size of file cannot be 0"},
      {0, 200, "Failure=1,2,3", " Busy\t", "Busy"},
      // Line breaks and other control bytes inside the message never reach the log as they are.
      {0, 200, "", "a\r\nb\x1b[2J", "a  b [2J"},
      {0, 200, "", big, "Error: invalid or missing result header in server response"},
      {0, 200, "", big.substr(1), big.substr(1)},
      {0, 200, "", " \r\n\t", "Error: invalid or missing result header in server response"},
      {0, 200, "", "<none>", "Error: invalid or missing result header in server response"},
      {0, 200, "", "\xff\xfe", "Error: invalid or missing result header in server response"},
      {0, 200, "Success", "", "Error: invalid or missing result header in server response"},
      // Numbers beyond 64 bits, and a position beyond the file.
      {0, 200, "Success=18446744073709551616,0,0", "",
       "Error: invalid result header in server response (number out of range)"},
      {0, 200, "Success=1,99999999999999999999,0", "",
       "Error: invalid result header in server response (number out of range)"},
      {0, 200, "Success=1001,0,0", "",
       "Error: invalid result header in server response (position beyond the file's size)"},
  };
  for (const auto& c : cases) {
    const Verdict v = Judge(c.code, c.status, c.header, c.body);
    EXPECT_FALSE(v.accepted) << c.header << "|" << c.body;
    EXPECT_EQ(Str(v.message.Ref()), c.message) << c.header << "|" << c.body;
  }
}

TEST_F(JudgeAnswerTest, Acceptances) {
  const struct {
    std::string header;
    uint64_t size;
    uint64_t position;
    uint64_t throttle;
    uint32_t chunk;
  } cases[] = {
      {"success=300,0,0", 1000, 300, 0, 0},
      {"Success=300,10240,4096", 1000, 300, 10240, 4096},
      {"SUCCESS=1000,0,0\r\n", 1000, 1000, 0, 0},
      // The first digit run of each part, whatever surrounds it.
      {"Success= 12 ,x7y, -9", 1000, 12, 7, 9},
      {"Success=,5,6", 1000, 5, 5, 6},
      {"Success=a,b,c", 1000, 0, 0, 0},
      {"Success=18446744073709551615,18446744073709551615,4294967296", kMax64, kMax64, kMax64,
       std::numeric_limits<uint32_t>::max()},
  };
  for (const auto& c : cases) {
    const Verdict v = Judge(0, 200, c.header, "Busy", c.size);
    ASSERT_TRUE(v.accepted) << c.header << " " << Str(v.message.Ref());
    EXPECT_EQ(v.position, c.position) << c.header;
    EXPECT_EQ(v.throttle, c.throttle) << c.header;
    EXPECT_EQ(v.chunkSize, c.chunk) << c.header;
    EXPECT_TRUE(v.message.IsEmpty());
  }
}

} // namespace
