#pragma once

// The fixture of the forwarder tests: report directories in a temporary directory with their numbered-file
// counters, forwarding settings the test sets, the scripted python3 parent (test_parent.py "reports") that
// keeps every body it was posted, the relay's requester toward it, a clock the test moves, and the python3
// reader of report files (tests/e2e/report_archive.py) as the oracle of what was posted.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "core/Text.h"
#include "core/TextView.h"
#include "crypto/CryptoTestSetUp.h"
#include "crypto/X509Files.h"
#include "platform/Event.h"
#include "platform/MutexGuarded.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/ThrottleTestSupport.h"
#include "reports/PostResultsFileCounter.h"
#include "reports/PostResultsFileLocations.h"
#include "reports/PostResultsForwardingSettings.h"
#include "reports/PostResultsWriter.h"
#include "reports/forward/PostResultsForwarder.h"
#include "support/FileTestSupport.h"
#include "support/PeerProcess.h"
#include "support/ServerTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace ForwarderTesting {

using TestSupport::Loc;
using TestSupport::Ref;

inline std::string ReadBytes(const std::string& path) {
  return TestSupport::ReadFileBytes(path);
}

// The report directories as the configuration lays them out, below one temporary directory.
class TestLocations : public PostResultsFileLocations {
public:
  explicit TestLocations(const std::string& root)
      : collection_(Loc(root + "/BufferDir")), fast_(Loc(root + "/FastBufferDir")) {
    for (const FileLocation& d : {collection_, fast_, ForwardingDirectory(), TemporaryDirectory()})
      std::filesystem::create_directories(EncodingCast<std::string>(d.PathRef()));
    collectionCounter_ = std::make_unique<PostResultsFileCounter>(collection_);
    forwardingCounter_ = std::make_unique<PostResultsFileCounter>(ForwardingDirectory());
    fastCounter_ = std::make_unique<PostResultsFileCounter>(fast_);
  }

  FileLocation TemporaryDirectory() const override { return Child(collection_, "TemporaryDir"); }
  FileLocation NormalCollectionDirectory() const override { return collection_; }
  FileLocation FastCollectionDirectory() const override { return fast_; }
  FileLocation ForwardingDirectory() const override { return Child(collection_, "ForwardingBufferDir"); }
  FileLocation DebugDirectory() const override { return Child(collection_, "Debug"); }
  NullOr<FileLocation> NormalInputCarbonCopyDirectory() const override { return NullOr<FileLocation>(); }
  NullOr<FileLocation> FastInputCarbonCopyDirectory() const override { return NullOr<FileLocation>(); }
  NullOr<FileLocation> NormalRawCarbonCopyDirectory() const override { return NullOr<FileLocation>(); }
  NullOr<FileLocation> FastRawCarbonCopyDirectory() const override { return NullOr<FileLocation>(); }
  FileLocation NextNormalCollectionDirectoryFile() override { return collectionCounter_->Next(); }
  FileLocation NextFastCollectionDirectoryFile() override { return fastCounter_->Next(); }
  FileLocation NextForwardingDirectoryFile() override { return forwardingCounter_->Next(); }
  NullOr<FileLocation> NextNormalRawCarbonDirectoryFile() override { return NullOr<FileLocation>(); }
  NullOr<FileLocation> NextFastRawCarbonDirectoryFile() override { return NullOr<FileLocation>(); }

  std::string Path(const FileLocation& l) const { return EncodingCast<std::string>(l.PathRef()); }

private:
  static FileLocation Child(const FileLocation& d, const std::string& name) {
    return d.Child(FileName(Ref(name)));
  }

  FileLocation collection_;
  FileLocation fast_;
  std::unique_ptr<PostResultsFileCounter> collectionCounter_;
  std::unique_ptr<PostResultsFileCounter> forwardingCounter_;
  std::unique_ptr<PostResultsFileCounter> fastCounter_;
};

// Forwarding settings with the configuration's defaults, each changeable by the test.
class TestSettings : public PostResultsForwardingSettings {
public:
  TimeInterval ForwardingInterval() const override { return interval; }
  uint64_t ForwardingSizeLimit() const override { return sizeLimit; }
  uint64_t FastQuestionForwardingSizeLimit() const override { return fastSizeLimit; }
  CopiedUString<UTF8> ForwardingURL() const override { return CopiedUString<UTF8>(Ref(url)); }
  TimeInterval ForwardingTimeout() const override { return timeout; }
  AutoX509 EncryptionRecipient() const override {
    return certificate.empty() ? AutoX509() : ReadX509File(Loc(certificate));
  }
  const EVP_CIPHER* EncryptionCipher() const override { return EVP_aes_256_cbc(); }
  bool EncryptionRequired() const override { return keysHeld; }

  TimeInterval interval = TimeInterval(3000000);
  uint64_t sizeLimit = 1048576;
  uint64_t fastSizeLimit = 1048576;
  std::string url;
  TimeInterval timeout = TimeInterval(600000000);
  // A PEM file; empty: no recipient.
  std::string certificate;
  bool keysHeld = false;
};

// The scripted parent: answers by its script file, keeps every body.
class ReportsParent {
public:
  ReportsParent()
      : process_(
            {"python3", TestSupport::SupportFile("test_parent.py"), "reports", script_, directory_.Path()},
            "the python3 parent") {}

  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(process_.Port()) + "/cgi-bin/kventerprise/PostResults.exe";
  }
  // The answer to every request from now on (a JSON object of the script, parent_scripts.py).
  void Answer(const std::string& json) const { TestSupport::WriteFileBytes(script_, json); }
  void Accept() const { Answer(R"({"status": 200, "headers": [["x-kelvar-itclient-status", "1"]]})"); }
  void Status(int status) const { Answer("{\"status\": " + std::to_string(status) + "}"); }
  // Held until Release: the relay's post waits for its answer.
  void Hold() const { Answer("{\"until\": \"" + release_ + "\"}"); }
  void Release() const { TestSupport::WriteFileBytes(release_, ""); }

  // The request lines (JSON) so far.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::ifstream in(directory_ / "requests.log");
    for (std::string l; std::getline(in, l);)
      lines.push_back(l);
    return lines;
  }
  std::size_t Count() const { return Requests().size(); }
  // The body of the n-th request, from 1.
  std::string Body(std::size_t n) const { return ReadBytes(BodyPath(n)); }
  std::string BodyPath(std::size_t n) const { return directory_ / (std::to_string(n) + ".body"); }

private:
  TestSupport::TempDir directory_;
  std::string script_ = directory_ / "script.json";
  std::string release_ = directory_ / "release";
  TestSupport::PeerProcess process_;
};

// The structure of a report file as the python3 reader sees it (report_archive.py describe).
inline std::string Describe(const std::string& path) {
  const TestSupport::CommandResult r = TestSupport::RunCommand(
      "python3 -B " + TestSupport::SupportFile("../e2e/report_archive.py") + " describe " + path);
  return r.status == 0 ? r.output : "describe failed: " + r.output;
}

inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The description of a plain report file whose one compressed section holds these documents.
inline std::string DescribedCompressed(const std::vector<std::string>& documents, const std::string& head) {
  std::string out = head + "\n0 compressed\n";
  for (std::size_t i = 0; i < documents.size(); ++i)
    out += "0." + std::to_string(i) + " " + Hex(documents[i]) + "\n";
  return out;
}

class ForwarderTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    TestSupport::CryptoSetUp().SetUp();
  }
  void SetUp() override {
    settings_.url = parent_.Url();
    PostResultsForwarder::ResetDebugFileCounterForTesting();
  }

  Instant Now() const { return start_ + TimeInterval(offset_.load() * 1000000); }
  std::function<Instant()> Clock() {
    return [this] { return Now(); };
  }
  void Advance(int64_t seconds) { offset_ += seconds; }

  // A report as the intake stores it: through its writer, one numbered file of the queue's directory.
  std::string Write(const std::string& bytes,
                    PostResultsWriter::QueueType queue = PostResultsWriter::CollectionQueue) {
    PostResultsCollectionDirectoryWriter writer;
    DataReceiver& receiver = writer(locations_, queue);
    receiver.Start();
    receiver.Receive(TextView::Bytes(bytes));
    receiver.ReceiveEnd();
    return bytes;
  }
  // The files of a directory (not its subdirectories), in name order.
  std::vector<std::string> Names(const FileLocation& directory) const {
    std::vector<std::string> files;
    for (const std::string& name : TestSupport::Entries(locations_.Path(directory)))
      if (std::filesystem::is_regular_file(locations_.Path(directory) + "/" + name))
        files.push_back(name);
    return files;
  }
  std::string PathIn(const FileLocation& directory, const std::string& name) const {
    return locations_.Path(directory) + "/" + name;
  }
  bool Flag() { return *flag_.Acquire(); }

  TestSupport::SettingsRoot settingsRoot_;
  TestSupport::TempDir root_;
  TestLocations locations_{root_.Path()};
  TestSettings settings_;
  ReportsParent parent_;
  UnixPlatform::Event stop_;
  // The requester's own stop event, never set: only the forwarder's interruptor can end a post.
  UnixPlatform::Event requesterStop_;
  MutexGuarded<bool> flag_;
  TestSupport::ThrottleSettings throttle_;
  FixedTLS12Requirement tls12_{false};
  RelayHTTPRequester requester_{throttle_, tls12_, requesterStop_};
  const Instant start_ = Instant::Now();
  std::atomic<int64_t> offset_{0};
  TestSupport::NamedLogCapture log_;
};

} // namespace ForwarderTesting
