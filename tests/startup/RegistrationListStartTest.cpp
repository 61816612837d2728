// The older registration list and the registration database at the start of the QRNRelay program, run in its
// private mount namespace (RelayProcessTestSupport.h) with the list at its default location.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/Lines.h"
#include "startup/RelayProcessTestSupport.h"

namespace {

using namespace RelayProcessTesting;

class RegistrationListStartTest : public RelayProcessTest {
protected:
  void SetUp() override {
    RelayProcessTest::SetUp();
    if (IsSkipped())
      return;
    ASSERT_EQ(::mkdir(Data().c_str(), 0755), 0);
  }

  std::string Data() const { return root_ / "opt/QRNRelay/ClientRegisterData"; }
  std::string List() const { return Data() + "/registrationlist.txt"; }
  std::string Database() const { return Data() + "/registrationlist.db"; }
  std::vector<std::string> Rows() const {
    return SplitLines(Output("sqlite3 -batch '" + Database() +
                             "' 'select * from COMPUTER_REGISTRATIONS order by ComputerID'"));
  }
};

TEST_F(RegistrationListStartTest, TheOlderListIsImportedAndRemovedBeforeTheComponentsAreBuilt) {
  privateNetwork_ = true;
  TestSupport::WriteFileBytes(List(), "4711\t10.1.2.3\t52311\t86400\n"
                                      "4712\tRelay:10.1.2.4\t52311\t86401\t\t\t\t1\t4711\n");
  const pid_t pid = Start({"-noservice"}, "import");
  ASSERT_TRUE(WaitForLog(kServing)) << Join(Log()) << Errors("import") << State(pid);
  ASSERT_TRUE(WaitForLog("Registration list migration complete")) << Join(Log()) << Errors("import");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitForEnd(pid), 0) << Join(Log());

  EXPECT_FALSE(TestSupport::Exists(List()));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"4711|0|0|0|0|10.1.2.3|||||||86400",
                                              "4712|4711|1|0|0|10.1.2.4|||||||86401"}));
  const auto texts = Log();
  const std::size_t crypto = Find(texts, kServing);
  const std::size_t migrating = Find(texts, "Migrating registration list");
  const std::size_t complete = Find(texts, "Registration list migration complete");
  // The hash algorithms are logged once the masthead is read, after the migrations; until the masthead is
  // read at the start, the stop request is the next line of the start.
  std::size_t after = Find(texts, "Signature Algorithms: ");
  if (after == std::string::npos)
    after = Find(texts, "QRN Relay received stop request");
  EXPECT_LT(crypto, migrating) << Join(texts);
  EXPECT_EQ(complete, migrating + 1) << Join(texts);
  EXPECT_LT(complete, after) << Join(texts);

  // A second start has nothing to import and leaves the database as it was.
  ::unlink(LogPath().c_str());
  const std::string before = TestSupport::ReadFileBytes(Database());
  const pid_t again = Start({"-noservice"}, "again");
  ASSERT_TRUE(WaitForLog(kServing)) << Join(Log()) << Errors("again") << State(again);
  ::kill(again, SIGTERM);
  EXPECT_EQ(WaitForEnd(again), 0) << Join(Log());
  EXPECT_EQ(Count(Log(), "Migrating registration list"), 0u) << Join(Log());
  EXPECT_EQ(TestSupport::ReadFileBytes(Database()), before);
}

TEST_F(RegistrationListStartTest, AListThatCannotBeReadFailsTheStartAndStays) {
  ASSERT_EQ(::mkdir(List().c_str(), 0755), 0);
  const pid_t pid = Start({"-noservice"}, "unreadable");
  EXPECT_EQ(WaitForEnd(pid), 1) << Join(Log()) << Errors("unreadable");
  const auto texts = Log();
  const std::size_t migrating = Find(texts, "Migrating registration list");
  ASSERT_NE(migrating, std::string::npos) << Join(texts);
  EXPECT_EQ(Find(texts, "Error detected during RelayRun() :"), migrating + 1) << Join(texts);
  EXPECT_EQ(Count(texts, "QRN Relay shutting down"), 0u);
  EXPECT_TRUE(TestSupport::Exists(List()));
  EXPECT_TRUE(Rows().empty());
}

} // namespace
