// The upload manager against the relay's own upload endpoint as its parent: the endpoint of a second relay
// (this process's server loop, with a buffer directory of its own) that already holds part of the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/RegistryImplementation.h"
#include "httpserver/HTTPServerTestSupport.h"
#include "net/HTTPRequester.h"
#include "reports/PostFileOptionsManager.h"
#include "reports/PostFilePlugIn.h"
#include "reports/UploadManager.h"
#include "reports/UploadManagerTestSupport.h"

namespace {

using TestSupport::Exists;
using TestSupport::ReadFileBytes;
using TestSupport::Ref;
using TestSupport::RunCommand;
using TestSupport::WriteFileBytes;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new HTTPServerTesting::Environment);

class UploadToPostFileTest : public HTTPServerTesting::ServerLoop {
protected:
  static void Write(const char* section, const char* name, const std::string& value) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"), Ref(section),
                                                    Ref(name), Ref(value)));
  }

  TestSupport::TempDir work_;
  const std::string child_ = work_ / "child";
  const std::string parent_ = work_ / "parent";
  UploadTestSupport::RecordingLog log_;
  HTTPRequester requester_;
};

TEST_F(UploadToPostFileTest, AnUploadTheParentHoldsPartOfResumesThereAndArrivesWhole) {
  const std::string bytes = TestSupport::PatternBytes(1000, 7);
  WriteFileBytes(work_ / "content", bytes);
  const std::string sha1 = RunCommand("sha1sum '" + work_ / "content" + "'").output.substr(0, 40);
  std::filesystem::create_directories(child_ + "/sha1");
  WriteFileBytes(child_ + "/sha1/" + sha1, bytes);

  // The manager reads its buffer once, at its start; the endpoint reads its own at each request.
  Write("UploadManager", "BufferDirectory", child_);
  UploadManager manager(log_, true, TestSupport::Loc(work_ / "chunk"));
  manager.SetRequester(&requester_);
  Write("UploadManager", "BufferDirectory", parent_);
  Write("HTTPServer", "ServerRootPath", work_ / "www");
  PostFileOptionsManager options;
  registry_.Register(std::make_unique<RelayPostFilePlugIn>(options));
  Start();
  // With a trailing "/", as an agent's parent setting may have it.
  manager.SetParentRelayHost(Ref(Url("/")));

  // An earlier, interrupted transfer left the parent 300 bytes.
  WriteFileBytes(work_ / "first", bytes.substr(0, 300));
  const TestSupport::CommandResult seeded =
      RunCommand("curl -s -H Expect: --data-binary @'" + work_ / "first" + "' '" +
                 Url("/PostFile?sha1=" + sha1 + "&range=0,299,1000") + "'");
  ASSERT_EQ(seeded.output, "Success: 300,0,0\r\n");

  EXPECT_TRUE(UploadTestSupport::IsScanWait(manager.DoWork()));
  ASSERT_EQ(manager.FileList().size(), 1u);
  EXPECT_EQ(manager.DoWork(), 100u);
  EXPECT_EQ(manager.Position(), 300u) << "the first chunk only learns where the parent stands";
  EXPECT_EQ(manager.DoWork(), 100u);

  EXPECT_FALSE(Exists(child_ + "/sha1/" + sha1));
  // Whole and verified, the parent hands it to its own upload manager (this process's).
  const std::string arrived = parent_ + "/sha1/" + sha1;
  ASSERT_TRUE(Exists(arrived));
  EXPECT_EQ(ReadFileBytes(arrived), bytes);
  EXPECT_EQ(RunCommand("sha1sum '" + arrived + "'").output.substr(0, 40), sha1);
  EXPECT_EQ(log_.Messages().back(), "Successfully uploaded file '" + child_ + "/sha1/" + sha1 + "'");
}

} // namespace
