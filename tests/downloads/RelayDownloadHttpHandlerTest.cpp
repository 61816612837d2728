#include "downloads/RelayDownloadHttpHandler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "config/ClientSettings.h"
#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "core/TextView.h"
#include "downloads/DownloadSettingsProvider.h"
#include "downloads/DownloadState.h"
#include "gather/GatherOptionsManager.h"
#include "net/Curl.h"
#include "net/HttpHandlerResponseReceiver.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::Str;
using T = DownloadRequestTarget;
using Fields = std::vector<std::pair<std::string, std::string>>;

std::string Content(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>('a' + i * 7 % 26);
  return bytes;
}

bool PathExists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

std::string Sum(const std::string& path, const char* tool) {
  return TestSupport::TrimmedCommandOutput(std::string(tool) + " '" + path + "' | cut -d' ' -f1");
}

class RelayDownloadHttpHandlerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                    U8("GlobalOptions"), U8("StoragePath"),
                                                    Ref(root_.Path() + "/storage")));
    InitializeDownloadState(settings_, false);
    state_ = std::make_unique<DownloadState>(settings_);
  }

  // One answer through the client's adapter, as the transfer delivers it (field names in lower case).
  void Answer(RelayDownloadHttpHandler& handler, int status, const Fields& fields, const std::string& body) {
    HttpHandlerResponseReceiver adapter(handler);
    adapter.Start(static_cast<HTTP::StatusCode>(status), U8("Reason"));
    for (const auto& [name, value] : fields) {
      DataReceiver& field = adapter.StartField(Ref(name));
      field.Start();
      field.Receive(TextView::Bytes(value));
      field.ReceiveEnd();
      adapter.EndField();
    }
    DataReceiver& receiver = adapter.StartBody();
    receiver.Start();
    // In pieces, as a transfer hands them over.
    for (std::size_t at = 0; at < body.size(); at += 1000)
      receiver.Receive(TextView::Bytes(body.substr(at, 1000)));
    receiver.ReceiveEnd();
    adapter.ReceiveEnd();
  }
  std::unique_ptr<RelayDownloadHttpHandler> Handler(const T& target, uint64_t resume) {
    return std::make_unique<RelayDownloadHttpHandler>(target, *target.Url(), Loc(file_), *state_,
                                                      interruptor_, resume);
  }
  // Runs one answer and gives the text of what it raised ("" when it passed).
  std::string Failure(const T& target, uint64_t resume, int status, const Fields& fields,
                      const std::string& body) {
    auto handler = Handler(target, resume);
    try {
      Answer(*handler, status, fields, body);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  TestSupport::SettingsRoot root_;
  GatherOptionsManager options_;
  RelayDownloadSettings settings_{options_};
  std::unique_ptr<DownloadState> state_;
  Interruptor interruptor_;
  TestSupport::TempDir files_;
  const std::string file_ = files_ / "progress";
  const std::string content_ = Content(5000);
  const T dynamic_ = T::Dynamic(ActionID(1), OpenSSLHashValue(U8("sha1")), 5000, URL(U8("http://origin/f")));
};

TEST_F(RelayDownloadHttpHandlerTest, ARangeAtTheFileEndAppendsWithoutDigest) {
  TestSupport::WriteFileBytes(file_, content_.substr(0, 1000));
  auto handler = Handler(dynamic_, 1000);
  Answer(*handler, 206, {{"content-range", "bytes 1000-4999/5000"}, {"content-length", "4000"}},
         content_.substr(1000));
  EXPECT_EQ(TestSupport::ReadFileBytes(file_), content_);
  EXPECT_TRUE(handler->GetIncrementalHash().IsNull());
}

TEST_F(RelayDownloadHttpHandlerTest, AnAnswerWithoutRangeRewritesTheFileWithItsDigest) {
  struct Case {
    std::vector<OpenSSLHashValue> hashes;
    const char* tool;
  };
  const OpenSSLHashValue noDigest(U8("sha256")); // an algorithm and no value: not a usable hash
  const std::vector<Case> cases = {
      {{}, "sha1sum"},
      {{MakeOpenSSLHashValueFromHex(TextView::Bytes(std::string(64, 'a')), U8("sha256"))}, "sha256sum"},
      {{noDigest, MakeOpenSSLHashValueFromHex(TextView::Bytes(std::string(128, 'b')), U8("sha512"))},
       "sha512sum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    TestSupport::WriteFileBytes(file_, std::string(1000, 'z') + "longer than the file will be");
    const URL url(U8("http://origin/f"));
    const T target = c.hashes.empty() ? T::Indexed(ActionID(1), 1, url, {}, {})
                                      : T::Dynamic(ActionID(1), c.hashes, 5000, url);
    auto handler = Handler(target, 1000);
    Answer(*handler, 200, {{"content-length", "5000"}}, content_);
    EXPECT_EQ(handler->ResumeOffset(), 0u);
    EXPECT_EQ(TestSupport::ReadFileBytes(file_), content_);
    const NullOr<OpenSSLHashValue> digest = handler->GetIncrementalHash();
    ASSERT_FALSE(digest.IsNull());
    EXPECT_EQ(digest->AsHexString(), Sum(file_, c.tool));
  }
}

// Bodies around the sizes where the digest moves to a thread of its own and its buffers change hands.
TEST_F(RelayDownloadHttpHandlerTest, TheDigestOfALargeBodyIsTheFilesOwn) {
  for (const std::size_t size : {(1u << 20) - 1, 1u << 20, (1u << 20) + 1, (3u << 20) + 17}) {
    SCOPED_TRACE(size);
    const std::string body = Content(size);
    const T target = T::Indexed(ActionID(1), 1, URL(U8("http://origin/f")), {}, {});
    auto handler = Handler(target, 0);
    Answer(*handler, 200, {}, body);
    const NullOr<OpenSSLHashValue> digest = handler->GetIncrementalHash();
    ASSERT_FALSE(digest.IsNull());
    EXPECT_EQ(digest->AsHexString(), Sum(file_, "sha1sum"));
    EXPECT_EQ(TestSupport::ReadFileBytes(file_).size(), size);
  }
}

TEST_F(RelayDownloadHttpHandlerTest, MalformedOrMisplacedHeadersFailBeforeTheFileChanges) {
  const std::string range = "Received bad content-range header from server";
  const std::string length = "Received bad content-length header from server";
  struct Case {
    uint64_t resume;
    Fields fields;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {1000, {{"content-range", "bytes 0-4999/5000"}}, range},
      {1000, {{"content-range", "bytes 1000-3999/5000"}}, range},
      {1000, {{"content-range", "bytes */5000"}}, range},
      {1000, {{"content-range", "bytes 1000-4999/"}}, range},
      {1000, {{"content-range", "bytes 1000-4999"}}, range},
      {1000, {{"content-range", "bytes "}}, range},
      {1000, {{"content-range", "Bytes 1000-4999/5000"}}, range},
      {1000, {{"content-range", "bytes 1000-+4999/5000"}}, range},
      {0, {{"content-range", "bytes 0-18446744073709551615/18446744073709551616"}}, range},
      {0, {{"content-range", "bytes 0-9223372036854775807/9223372036854775808"}}, range},
      {0, {{"x-qrn-downloadservice-contentlength", "12a"}}, length},
      {0, {{"x-qrn-downloadservice-contentlength", "-1"}}, length},
      {0, {{"x-qrn-downloadservice-contentlength", "18446744073709551616"}}, length},
      {0, {{"x-long", std::string(65537, 'v')}}, "Received a response header line over 64 KiB from server"},
  };
  const T target = T::Indexed(ActionID(1), 1, URL(U8("http://origin/f")), {}, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields[0].first + ": " + c.fields[0].second.substr(0, 60));
    TestSupport::WriteFileBytes(file_, content_.substr(0, 1000));
    EXPECT_EQ(Failure(target, c.resume, 206, c.fields, content_), c.expected);
    EXPECT_EQ(TestSupport::ReadFileBytes(file_), content_.substr(0, 1000));
  }
  // A line just at the limit passes.
  EXPECT_EQ(Failure(target, 0, 200, {{"x-long", std::string(65536 - 8, 'v')}}, content_), "");
}

TEST_F(RelayDownloadHttpHandlerTest, AnUnexpectedStatusFailsWithoutCreatingTheFile) {
  auto handler = Handler(dynamic_, 0);
  HttpHandlerResponseReceiver adapter(*handler);
  try {
    adapter.Start(404, U8("Not Found"));
    FAIL() << "404 accepted";
  } catch (const UnexpectedHTTPResponse& e) {
    EXPECT_STREQ(e.what(), "Unexpected HTTP response: 404 Not Found");
  }
  EXPECT_FALSE(PathExists(file_));
}

TEST_F(RelayDownloadHttpHandlerTest, TheAnnouncedSizeIsCheckedAndRecorded) {
  // The service length wins over the content length.
  EXPECT_EQ(Failure(dynamic_, 0, 200,
                    {{"x-qrn-downloadservice-contentlength", "4000"}, {"content-length", "5000"}}, content_),
            "Requested size 5000 does not match actual size 4000");
  EXPECT_FALSE(PathExists(file_)) << "refused before the body";
  EXPECT_EQ(Failure(dynamic_, 0, 200,
                    {{"x-qrn-downloadservice-contentlength", "5000"}, {"content-length", "300"}}, content_),
            "");

  // An indexed target: the size the state knows is the expected one; any announced size is recorded.
  const T indexed = T::Indexed(ActionID(9), 2, URL(U8("http://origin/i")), {}, {});
  state_->SetIndexedDownloads(ActionID(9), {indexed});
  EXPECT_EQ(Failure(indexed, 0, 200, {{"content-length", "4000"}}, content_.substr(0, 4000)), "");
  const NullOr<unsigned long long> recorded = state_->GetContentLength(ActionID(9), 2);
  ASSERT_FALSE(recorded.IsNull());
  EXPECT_EQ(*recorded, 4000u);
  state_->SetSize(ActionID(9), 2, 5000);
  EXPECT_EQ(Failure(indexed, 0, 200, {{"content-length", "4000"}}, content_.substr(0, 4000)),
            "Requested size 5000 does not match actual size 4000");

  // Without any length nothing is compared.
  EXPECT_EQ(Failure(dynamic_, 0, 200, {}, content_.substr(0, 10)), "");
}

TEST_F(RelayDownloadHttpHandlerTest, TheBackChannelFlagFollowsItsField) {
  auto handler = Handler(dynamic_, 0);
  Answer(*handler, 200, {{"x-qrn-sendbackchannel", "1"}}, "x");
  EXPECT_TRUE(handler->GetSendBackChannelFlag());
  handler = Handler(dynamic_, 0);
  Answer(*handler, 200, {}, "x");
  EXPECT_FALSE(handler->GetSendBackChannelFlag());
}

TEST_F(RelayDownloadHttpHandlerTest, AProgressFileThatCannotBeMadeIsNamed) {
  // Below a regular file: no one can create it, root included.
  TestSupport::WriteFileBytes(file_, "a file");
  auto handler = std::make_unique<RelayDownloadHttpHandler>(dynamic_, *dynamic_.Url(), Loc(file_ + "/p"),
                                                            *state_, interruptor_, 0);
  try {
    Answer(*handler, 200, {}, "x");
    FAIL();
  } catch (const RelayDownloadHttpError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unable to open progress file: ", 0), 0u) << e.what();
  }
}

} // namespace
