// The built program serves "retrieve-query-content" from its question store: a fresh relay holds no
// question, so an id is answered 503 and a request without one 400, each with the client status header.

#include <gtest/gtest.h>

#include "startup/RelayProcessTestSupport.h"

namespace {

using namespace RelayProcessTesting;

TEST_F(RelayProcessTest, TheFastQueryEndpointAnswersFromTheEmptyStore) {
  privateNetwork_ = true;
  const pid_t pid = Start({"-noservice"}, "fastquery");
  ASSERT_TRUE(WaitForLog(kServing)) << Join(Log()) << Errors("fastquery") << State(pid);
  const std::string curl = InNetwork(pid) + "curl -s --max-time 10 -w '|%{http_code}' ";
  const std::string url = "'http://127.0.0.1:52311/retrieve-query-content";
  // Retried until the port answers.
  EXPECT_EQ(OutputOnceItIs(curl + url + "?query-id=5'", "No query available for the required id|503"),
            "No query available for the required id|503")
      << Join(Log());
  EXPECT_EQ(Output(curl + url + "'"), "\r\nError: no question ID specified\r\n|400");
  const std::string head = Output(curl + "-D - -o /dev/null " + url + "?query-id=5'");
  EXPECT_NE(head.find("x-kelvar-itclient-status: 0\r\n"), std::string::npos) << head;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitForEnd(pid), 0) << Join(Log());
}

} // namespace
