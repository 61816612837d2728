/*
 * Fills the download state with 5000 actions, lets RunMirrorRequest write their HTML report into a
 * sink that keeps only its end, and compares the largest allocation seen meanwhile with the size
 * of the page. The allocation watch is shared state, so it is zeroed and switched on right before
 * the request and off right after it.
 */
#include <gtest/gtest.h>

#include <string>

#include "downloads/DownloadManagerTestSupport.h"
#include "downloads/QRNMirrorRequestPlugIn.h"
#include "support/LargestAllocation.h"
#include "support/ServerTestSupport.h"

namespace {

using namespace DownloadManagerTesting;
using TestSupport::RunCommand;

// Counts the answer's bytes and keeps only its end.
class CountingSink : public ClientWriter {
public:
  bool WriteClient(const UStringRef<UTF8>& text) override {
    bytes += text.SizeInUnits();
    tail.append(TextView::StdView(text));
    // The cap keeps the sink's own buffer tiny, so it cannot be the large allocation the test
    // looks for.
    if (tail.size() > 64)
      tail.erase(0, tail.size() - 64);
    return true;
  }
  std::size_t bytes = 0;
  std::string tail;
};

class MirrorReportMemoryTest : public ManagerFixture {};

TEST_F(MirrorReportMemoryTest, TheHTMLReportOfFiveThousandActionsIsStreamedNotBuiltWhole) {
  // Action 1 through the API, its rows copied to actions 2 to 5000 by the database itself.
  const std::string longPath(180, 'p');
  std::vector<T> targets;
  for (uint32_t n = 1; n <= 2; ++n)
    targets.push_back(T::Indexed(ActionID(1), n, Url("http://files/" + longPath + std::to_string(n)),
                                 NullOr<OpenSSLHashValue>(), 1000));
  check_->SetIndexedDownloads(ActionID(1), targets);
  check_->MarkCompleted(T::URLRequest(ActionID(1)));
  for (const T& target : targets)
    check_->MarkFailed(target, DownloadError(DownloadError::Generic, U8("refused & gone")));
  const std::string db = Str(settings_.DownloadStateLocation().PathRef());
  // The recursion yields 2 to 5000 and pairs each number with both rows of action 1, adding 4999 *
  // 2 = 9998 rows without as many API calls.
  ASSERT_EQ(
      RunCommand("sqlite3 '" + db +
                 "' 'with recursive n(i) as (select 2 union all select i+1 from n where i<5000) "
                 "insert into INDEXED_DOWNLOADS select n.i, DownloadIndex, URL, HashAlgorithm, HashValue, "
                 "Size, ContentLength, Status, LastUpdate, RetryCount, ErrorCode, ErrorString from "
                 "INDEXED_DOWNLOADS, n where ActionID=1;'")
          .status,
      0);
  ASSERT_EQ(check_->GetAllActionIDs().size(), 5000u);

  CountingSink out;
  GenericFunctor log;
  const MirrorRequestSources sources{settings_, *cache_, *manager_};
  TestSupport::largest = 0;
  TestSupport::watching = true;
  RunMirrorRequest(out, "GET", Url("http://relay/QRNMirrorRequest/-report"), HTTPHeaders(), sources, log);
  TestSupport::watching = false;

  // The closing tags are 14 characters long; finding them last shows the page was written to its
  // end.
  EXPECT_EQ(out.tail.substr(out.tail.size() - 14), "</BODY></HTML>");
  EXPECT_GT(out.bytes, 4u << 20) << "a page of several MiB";
  // The records are held (one vector of 5000), the page never: no allocation comes near its size.
  EXPECT_LT(TestSupport::largest.load(), out.bytes / 4);
  // An absolute bound of 64 MiB, which holds however large the page grows.
  EXPECT_LT(TestSupport::largest.load(), std::size_t{64} << 20);
}

} // namespace
