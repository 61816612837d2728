// One site gathered end to end through the thread body against the python3 gather parent, which serves a
// version signed by the test deployment's site owner: the folder it fills and commits, and the one outcome
// each ending gives.

#include "gather/SiteGather.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/PEMText.h"
#include "crypto/X509RevocationStore.h"
#include "gather/GatherParentSupport.h"
#include "gather/MirrorDirectoryLock.h"
#include "gather/SiteGatherTestSupport.h"
#include "platform/Thread.h"
#include "relay/RelayHTTPRequesterTestSupport.h"
#include "sitefiles/MirroredSiteLocation.h"

namespace {

using namespace SiteGatherFixtures; // NOLINT: the fixture's helpers
using GatherParentTesting::GatherParent;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new ParentRequestTesting::Environment);

// The deployment masthead's location is read once per process, before any gather: it is set here, and the
// test that needs the file writes it.
class DeploymentMastheadEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    dir_ = std::make_unique<TestSupport::TempDir>();
    path = dir_->Path() + "/actionsite.afxm";
    ::setenv("QRNClientActionMastheadPath", path.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QRNClientActionMastheadPath");
    dir_.reset();
  }
  std::string path;

private:
  std::unique_ptr<TestSupport::TempDir> dir_;
};
auto* const deploymentMasthead = static_cast<DeploymentMastheadEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new DeploymentMastheadEnvironment));

// The bytes as a JSON string the parent turns back into them (it reads bodies as latin-1).
std::string JSONBytes(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    }
  }
  return out + "\"";
}

class SiteGatherTest : public SignedSiteFixture {
protected:
  void SetUp() override {
    SignedSiteFixture::SetUp();
    Set("_QRNGather_Comm_ParentRelayURL", parent_.Url("/cgi-bin/kvgather/gather.exe"));
    SiteGatherTesting::SetRetryWaitSeconds(1);
    // An external site of the test server, under the owner's masthead.
    const std::string masthead =
        make_->Sign(TestSupport::MastheadFixtures::Content(
                        "x-vendik-site-gather-url: " + url_ + "\r\nx-vendik-site-name: ExternalSite\r\n",
                        {{"Content-Type: text/plain\r\n", "ExternalSite"}}),
                    "owner", {"registrar"});
    MastheadItem item;
    item.Load(Loc(make_->Write("external.avdm", masthead)), MastheadTypes::ActionSite);
    MastheadCollection::The().Add(item);
  }
  void TearDown() override {
    SiteGatherTesting::SetRetryWaitSeconds(0);
    SignedSiteFixture::TearDown();
  }

  // The listing of the version and its whole-version archive under "full<version>"; fullAnswer replaces the
  // archive's answer (fields of a JSON object without braces).
  std::string Answers(uint32_t version, const std::string& fullAnswer = "",
                      const std::string& listHeaders = "") {
    const std::string list = Signed(ListDocument(version, files_v_, "", listHeaders));
    std::vector<std::pair<std::string, std::string>> entries;
    for (const SiteFile& f : files_v_)
      entries.emplace_back(f.name, f.content);
    const std::string archive = files_ / ("full" + std::to_string(version));
    WriteArchive(archive, entries);
    const std::string full = "full" + std::to_string(version);
    return "\"gather.exe\": {\"body\": " + JSONBytes(Wrapped(list)) +
           ", \"fields\": [[\"x-qrngather-single-fullsite-url\", \"/sites/" + full + "\"]]}, \"" + full +
           "\": {" +
           (fullAnswer.empty() ? "\"body\": " + JSONBytes(TestSupport::ReadFileBytes(archive)) : fullAnswer) +
           "}, \"*\": {\"status\": 404}";
  }
  void Serve(uint32_t version, const std::string& fullAnswer = "", const std::string& listHeaders = "") {
    parent_.Script("{\"answers\": {" + Answers(version, fullAnswer, listHeaders) + "}}");
  }
  // The request as the main loop takes it from the queue.
  std::shared_ptr<SiteGatherParams> Request(bool forced = false,
                                            const VersionOrCRC& version = VersionOrCRC()) {
    state_->QueueSiteGatherRequest(URL(Ref(url_)), version, 0, false);
    std::unique_ptr<SiteGatherParams> popped = state_->PopSiteGatherRequest();
    EXPECT_NE(popped, nullptr);
    if (popped == nullptr)
      return std::make_shared<SiteGatherParams>();
    popped->forcedGather = forced;
    return std::shared_ptr<SiteGatherParams>(std::move(popped));
  }
  void Gather(std::shared_ptr<SiteGatherParams> request) {
    ProcessSiteGatherRequest(std::move(request), options_, stop_, *state_, *requester_);
  }
  uint32_t ID() const { return map_->GetID(URL(Ref(url_))); }
  std::vector<std::string> Mirrors() const {
    std::vector<std::string> names;
    for (const std::string& name : Walk(ContentPath()))
      if (name.rfind("enterprisemirror_", 0) == 0 && name.find('/') == std::string::npos)
        names.push_back(name);
    return names;
  }
  // The debug lines that contain the text.
  std::vector<std::string> DebugWith(const std::vector<std::string>& lines, const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& line : lines)
      if (line.find(text) != std::string::npos)
        found.push_back(line);
    return found;
  }
  std::string Message(uint32_t id) const { return Str(StatusOf(id).Message().Ref()); }
  // The outcome lines of the site among the lines (the gather state writes each outcome as "{id}:
  // {message}").
  static std::vector<std::string> Outcomes(uint32_t id, const std::vector<std::string>& lines) {
    std::vector<std::string> found;
    const std::string prefix = std::to_string(id) + ": ";
    for (const std::string& line : lines)
      if (line.rfind(prefix, 0) == 0 && line.find("GatherFinishedEarly.") == std::string::npos)
        found.push_back(line);
    return found;
  }
  // Of the log lines written since the last call.
  std::vector<std::string> Outcomes(uint32_t id) {
    std::vector<std::string> lines = Debug();
    for (std::string& line : Critical())
      lines.push_back(std::move(line));
    return Outcomes(id, lines);
  }
  std::vector<std::string> Targets(const std::string& part) const {
    std::vector<std::string> found;
    for (const auto& r : parent_.Requests())
      if (r.target.find(part) != std::string::npos)
        found.push_back(r.target);
    return found;
  }
  // Until the parent has seen a request naming the part.
  void AwaitRequest(const std::string& part) const {
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(120));
    while (Targets(part).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(Targets(part).empty()) << part;
  }

  GatherParent parent_;
  const std::string url_ = Site("ExternalSite");
  const std::vector<SiteFile> files_v_{{"a.txt", "alpha\n"}, {"b.bin", std::string("\0\1\2beta", 7)}};
};

TEST_F(SiteGatherTest, AVersionIsGatheredIntoItsFolderCommittedAndAnnounced) {
  Serve(5);
  std::shared_ptr<SiteGatherParams> request = Request();
  Debug();
  Gather(request);
  const uint32_t id = ID();
  const std::string folder = SiteFolder(id, 5);
  std::vector<std::string> inFolder = Walk(folder);
  for (const char* name : {"a.txt", "b.bin", "__sdirlist", "__sdirlistc", "__fullsite"})
    EXPECT_NE(std::find(inFolder.begin(), inFolder.end(), name), inFolder.end()) << name;
  EXPECT_EQ(TestSupport::ReadFileBytes(folder + "/b.bin"), files_v_[1].content);
  EXPECT_EQ(TestSupport::ReadFileBytes(folder + "/__sdirlistc").substr(0, 7), "##SC001");
  const std::string stateFile = TestSupport::ReadFileBytes(StateFile());
  EXPECT_NE(stateFile.find(folder), std::string::npos);
  EXPECT_NE(stateFile.find("GatherComplete"), std::string::npos);
  EXPECT_EQ(notifications_->Take(), (std::vector<std::string>{"external " + url_ + " 5"}));
  const std::vector<std::string> debug = Debug();
  ASSERT_FALSE(debug.empty());
  EXPECT_EQ(debug.front(), "Beginning gather of site " + url_);
  EXPECT_EQ(Outcomes(id, debug), (std::vector<std::string>{std::to_string(id) + ": Gather successful."}));
  EXPECT_TRUE(Walk(unpack_).empty());

  // Again: the committed version is the parent's, nothing more is fetched than the listing.
  const std::size_t before = parent_.Requests().size();
  Gather(Request());
  EXPECT_EQ(parent_.Requests().size(), before + 1);
  EXPECT_EQ(Outcomes(id),
            (std::vector<std::string>{std::to_string(id) + ": Already have latest version of site."}));
  EXPECT_TRUE(notifications_->Take().empty());
  EXPECT_EQ(StatusOf(id).CommittedVersion(), 5u);
}

TEST_F(SiteGatherTest, NothingNewEndsBeforeAnyFolderIsTaken) {
  // An empty listing answer.
  parent_.AnswerAll(R"({"body": ""})");
  Gather(Request());
  const uint32_t id = ID();
  const std::vector<std::string> same{std::to_string(id) + ": Already have latest version of site."};
  EXPECT_EQ(Outcomes(id), same);
  EXPECT_TRUE(Mirrors().empty());

  // The listing's version is the committed one.
  Committed(url_, 12);
  Serve(12);
  Gather(Request());
  EXPECT_EQ(Outcomes(id), same);
  EXPECT_TRUE(Mirrors().empty());
  EXPECT_TRUE(Targets("full12").empty());

  // Forced, the gather goes on, and the site's listing cache is emptied first.
  const std::string cache = ContentPath() + "/manydirlists_" + std::to_string(id);
  std::filesystem::create_directories(cache);
  TestSupport::WriteFileBytes(cache + "/__mdirlist_stale", "x");
  Gather(Request(true));
  EXPECT_EQ(Outcomes(id), std::vector<std::string>{std::to_string(id) + ": Gather successful."});
  EXPECT_TRUE(std::filesystem::exists(SiteFolder(id, 12) + "/a.txt"));
  EXPECT_FALSE(std::filesystem::exists(cache + "/__mdirlist_stale"));
}

TEST_F(SiteGatherTest, TheCommittedFolderOfTheVersionIsNotGatheredAgain) {
  const uint32_t id = Committed(url_, 12);
  std::filesystem::create_directories(SiteFolder(id, 12));
  TestSupport::WriteFileBytes(SiteFolder(id, 12) + "/kept", "x");
  Serve(12);
  // A request made when the site had an older version.
  auto request = std::make_shared<SiteGatherParams>();
  request->siteID = id;
  request->siteURL = Ref(url_);
  request->committedVersion = 11;
  Gather(request);
  const std::vector<std::string> debug = Debug();
  EXPECT_EQ(DebugWith(debug, "Site location already committed"),
            (std::vector<std::string>{
                std::to_string(id) +
                ": GatherFinishedEarly.  Site location already committed: " + SiteFolder(id, 12)}));
  EXPECT_EQ(Outcomes(id, debug),
            std::vector<std::string>{std::to_string(id) + ": Already have latest version of site."});
  EXPECT_TRUE(std::filesystem::exists(SiteFolder(id, 12) + "/kept"));
}

TEST_F(SiteGatherTest, EachEndingGivesItsOneOutcome) {
  struct Case {
    const char* name;
    std::string fullAnswer;
    std::string message;
    std::size_t retries;
    std::size_t fullRequests;
  };
  const std::vector<Case> cases{
      {"a retried failure three times", R"("bodysize": 200000, "reset": true)", "", 2, 3},
      // Cut short by an orderly close: a transfer failure that is not tried again.
      {"a failure not retried", R"("nolength": true, "head": "Content-Length: 100000\r\n", "body": "short")",
       "GetURL failure on " + parent_.Url("/sites/full5"), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ContentPath());
    Serve(5, c.fullAnswer);
    const std::size_t before = Targets("full5").size();
    Debug();
    Gather(Request());
    const uint32_t id = ID();
    std::vector<std::string> debug = Debug();
    EXPECT_EQ(DebugWith(debug, "Retrying Get of URL " + parent_.Url("/sites/full5")).size(), c.retries);
    for (std::string& line : Critical())
      debug.push_back(std::move(line));
    EXPECT_EQ(Outcomes(id, debug).size(), 1u);
    EXPECT_EQ(Targets("full5").size() - before, c.fullRequests);
    EXPECT_EQ(StatusOf(id).CurrentStatus(), SiteGatherStatus::GatherError);
    EXPECT_NE(Message(id).find(c.message), std::string::npos) << Message(id);
    EXPECT_EQ(StatusOf(id).CommittedVersion(), 0u);
    EXPECT_TRUE(state_->QueuedRequests().empty());
  }

  // The stop event set while the gather waits to retry.
  SiteGatherTesting::SetRetryWaitSeconds(3600);
  Serve(5, R"("bodysize": 200000, "reset": true)");
  std::thread gather([&] {
    Gather(Request());
    DoThreadExitRoutines();
  });
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(120));
  while (stop_.LinkCount() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop_.SetEvent();
  gather.join();
  EXPECT_EQ(Message(ID()), std::to_string(ID()) + ": Gather cancelled by stop request.");
  stop_.ResetEvent();
  SiteGatherTesting::SetRetryWaitSeconds(1);

  // The folder held by another gather: tried again later, nothing in the folder touched.
  std::filesystem::remove_all(ContentPath());
  Serve(5);
  const uint32_t id = ID();
  std::filesystem::create_directories(SiteFolder(id, 5));
  TestSupport::WriteFileBytes(SiteFolder(id, 5) + "/theirs", "x");
  {
    MirrorDirectoryLockToken other;
    other.AcquireLock(Loc(SiteFolder(id, 5)));
    Gather(Request());
  }
  EXPECT_EQ(Message(id), std::to_string(id) + ": Files in use by some other process.  Will try again later.");
  EXPECT_EQ(Walk(SiteFolder(id, 5)), std::vector<std::string>{"theirs"});
  ASSERT_EQ(state_->QueuedRequests().size(), 1u);
  EXPECT_EQ(state_->QueuedRequests()[0].siteID, id);
}

TEST_F(SiteGatherTest, AnEncodingFailureIsReportedWithItsWarning) {
  // A whole version whose one record claims a UTF-8 name that is none.
  const std::string date = "Mon, 14 Dec 2026 21:23:28 +0000";
  const std::string name("\xff\xfe", 2);
  std::string archive = "2_";
  archive += static_cast<char>(name.size() + 1);
  archive += name + std::string(1, '\0');
  archive += static_cast<char>(date.size());
  archive += date + std::string("\1\0\0\0", 4) + "x" + std::string("_\0", 2);
  Serve(5, "\"body\": " + JSONBytes(archive));
  Gather(Request());
  const uint32_t id = ID();
  const std::string warning =
      std::to_string(id) + ": WARNING: gathering attempt of site with id: " + std::to_string(id) +
      " failed due to an encoding error. If forcibly gathered, this site version could "
      "result unreliable.\r\n";
  EXPECT_EQ(Message(id).substr(0, warning.size()), warning) << Message(id);
  EXPECT_GT(Message(id).size(), warning.size());
  EXPECT_EQ(StatusOf(id).CommittedVersion(), 0u);
}

TEST_F(SiteGatherTest, AnEpochChangeEndsWithoutOutcomeAndAWrongEpochDiscardsTheSite) {
  const std::string epoch = "actionsiteepoch: Tue, 01 Dec 2026 10:00:00 +0000\n";
  const std::string later = "actionsiteepoch: Wed, 02 Dec 2026 10:00:00 +0000\n";
  // The first epoch seen is recorded and the gather goes on.
  Serve(5, "", epoch);
  Gather(Request());
  const uint32_t id = ID();
  EXPECT_EQ(Outcomes(id), std::vector<std::string>{std::to_string(id) + ": Gather successful."});

  // Another epoch on an external site's list: the site is discarded.
  Serve(6, "", later);
  Gather(Request());
  EXPECT_EQ(Message(id), std::to_string(id) + ": Discarding site (id " + std::to_string(id) +
                             ") because it has an invalid action site epoch.");

  // Another epoch on the action site's list resets the epoch: the site is forgotten, no outcome reported.
  const std::string action = Site("actionsite");
  state_->QueueSiteGatherRequest(URL(Ref(action)), VersionOrCRC(), 0, false);
  std::shared_ptr<SiteGatherParams> request(state_->PopSiteGatherRequest());
  ASSERT_NE(request, nullptr);
  const uint32_t actionID = request->siteID;
  Debug();
  Critical();
  parent_.Script("{\"answers\": {\"gather.exe\": {\"body\": " +
                 JSONBytes(Wrapped(Signed(ListDocument(3, files_v_, "", later)))) + "}}}");
  Gather(request);
  EXPECT_EQ(state_->Statuses().count(actionID), 0u);
  EXPECT_EQ(StatusOf(id).CommittedVersion(), 5u);
  const std::vector<std::string> debug = Debug();
  EXPECT_TRUE(DebugWith(debug, std::to_string(actionID) + ": ").empty());
  EXPECT_EQ(DebugWith(debug, "Resetting the ActionSite Epoch").size(), 1u);
  EXPECT_TRUE(Critical().empty());
}

// Two gathers of one site meet versions 42 and 43 of the parent; whichever finishes first, the newer version
// is the committed one and both folders stay.
TEST_F(SiteGatherTest, TwoGathersOfOneSiteNeverDeleteEachOthersFolder) {
  for (bool newerFirst : {true, false}) {
    SCOPED_TRACE(newerFirst ? "43 commits first" : "42 commits first");
    std::filesystem::remove_all(ContentPath());
    const std::string release = files_ / (newerFirst ? "release42" : "release43");
    const uint32_t held = newerFirst ? 42 : 43;
    const uint32_t free = newerFirst ? 43 : 42;
    // The held one's whole version waits until the other has committed.
    Serve(
        held, R"("until": ")" + release + R"(", "body": )" + [&] {
          std::vector<std::pair<std::string, std::string>> entries;
          for (const SiteFile& f : files_v_)
            entries.emplace_back(f.name, f.content);
          WriteArchive(files_ / "held", entries);
          return JSONBytes(TestSupport::ReadFileBytes(files_ / "held"));
        }());
    std::thread first([&] {
      Gather(Request(false, VersionOrCRC::Integral(held)));
      DoThreadExitRoutines();
    });
    AwaitRequest("full" + std::to_string(held));
    Serve(free);
    Gather(Request(false, VersionOrCRC::Integral(free)));
    const uint32_t id = ID();
    TestSupport::WriteFileBytes(release, "");
    first.join();
    EXPECT_TRUE(std::filesystem::exists(SiteFolder(id, 42) + "/a.txt"));
    EXPECT_TRUE(std::filesystem::exists(SiteFolder(id, 43) + "/a.txt"));
    EXPECT_EQ(Str(StatusOf(id).CommittedLocation().PathRef()), SiteFolder(id, 43));
    EXPECT_EQ(StatusOf(id).CommittedVersion(), 43u);
    state_->RemoveStatus(id);
  }
}

// A list of revoked computers signed by the masthead's owner, as "openssl ca" makes it (DER).
std::string OwnerCRL(const std::string& keys, const std::string& work) {
  std::filesystem::create_directories(work);
  TestSupport::WriteFileBytes(work + "/index.txt",
                              "R\t301231235959Z\t230101000000Z\t51\tunknown\t/CN=computer\n");
  TestSupport::WriteFileBytes(work + "/crlnumber", "01\n");
  TestSupport::WriteFileBytes(work + "/ca.cnf",
                              "[ca]\ndefault_ca=d\n[d]\ndatabase=" + work + "/index.txt\ncrlnumber=" + work +
                                  "/crlnumber\ncertificate=" + keys + "/owner.pem\nprivate_key=" + keys +
                                  "/owner.key\ndefault_md=sha256\ndefault_crl_days=30\n");
  const std::string command = "openssl ca -gencrl -config " + work + "/ca.cnf -out " + work +
                              "/crl.pem && openssl crl -in " + work + "/crl.pem -outform DER -out " + work +
                              "/crl.der";
  EXPECT_EQ(std::system(("(" + command + ") >/dev/null 2>&1").c_str()), 0);
  return TestSupport::ReadFileBytes(work + "/crl.der");
}

// The action site is a many-version site; its parent offers the plain single-version list only. The folder
// ends with both forms of that list, the second made here, and the revocation list it carries reaches the
// store under the deployment masthead.
TEST_F(SiteGatherTest, AManyVersionSiteGetsBothSingleListsAndTheActionSiteItsRevocations) {
  std::filesystem::copy_file(mastheadFile_, deploymentMasthead->path,
                             std::filesystem::copy_options::overwrite_existing);
  const std::vector<SiteFile> files{{"a.txt", "alpha\n"},
                                    {"ComputersRevoked.crl", OwnerCRL(make_->Dir(), files_ / "ca")}};
  const std::string ownerPEM = TestSupport::ReadFileBytes(make_->Dir() + "/owner.pem");
  const AutoX509 owner =
      PEMReadX509String(ConstData(ownerPEM.data(), static_cast<uint32_t>(ownerPEM.size())));
  ASSERT_EQ(X509RevocationStore::The().GetBestCRL(owner.Get()).Get(), nullptr);
  std::vector<std::pair<std::string, std::string>> entries;
  for (const SiteFile& f : files)
    entries.emplace_back(f.name, f.content);
  WriteArchive(files_ / "whole", entries);
  const std::string whole = JSONBytes(TestSupport::ReadFileBytes(files_ / "whole"));
  // The parent's single-version list of that version (another version first: the gather must fail). With the
  // files already in the hash cache the second gather takes the single-version content from the single full
  // site.
  const auto serve = [&](const std::string& single) {
    parent_.Script("{\"answers\": {\"gather.exe\": {\"body\": " +
                   JSONBytes(Wrapped(Signed(ListDocument(7, files, "1,2")))) +
                   ", \"fields\": [[\"x-qrngather-fullsite-url\", \"/sites/whole\"], "
                   "[\"x-qrngather-single-fullsite-url\", \"/sites/single/full\"]]}, "
                   "\"whole\": {\"body\": " +
                   whole + "}, \"full\": {\"body\": " + whole +
                   "}, \"__sdirlist\": {\"body\": " + JSONBytes(single) + "}, \"*\": {\"status\": 404}}}");
  };
  const std::string action = Site("actionsite");
  const auto request = [&] {
    state_->QueueSiteGatherRequest(URL(Ref(action)), VersionOrCRC(), 0, false);
    std::shared_ptr<SiteGatherParams> popped(state_->PopSiteGatherRequest());
    EXPECT_NE(popped, nullptr);
    return popped;
  };
  serve(Signed(ListDocument(8, files)));
  std::shared_ptr<SiteGatherParams> first = request();
  ASSERT_NE(first, nullptr);
  const uint32_t id = first->siteID;
  Gather(first);
  EXPECT_NE(Message(id).find("fileList.GetVersion() == singleFileList.GetVersion()"), std::string::npos)
      << Message(id);
  EXPECT_EQ(StatusOf(id).CommittedVersion(), 0u);
  EXPECT_EQ(X509RevocationStore::The().GetBestCRL(owner.Get()).Get(), nullptr);

  const std::string single = Signed(ListDocument(7, files));
  serve(single);
  std::shared_ptr<SiteGatherParams> second = request();
  ASSERT_NE(second, nullptr);
  Debug();
  Critical();
  Gather(second);
  EXPECT_EQ(Outcomes(id), std::vector<std::string>{std::to_string(id) + ": Gather successful."});
  const std::string folder = Str(MakeMirroredSiteLocation(content_, id, 7, Many({1, 2})).PathRef());
  EXPECT_EQ(Str(StatusOf(id).CommittedLocation().PathRef()), folder);
  EXPECT_EQ(TestSupport::ReadFileBytes(folder + "/__sdirlist"), single);
  EXPECT_EQ(TestSupport::ReadFileBytes(folder + "/__sdirlistc"), Wrapped(single));
  EXPECT_EQ(TestSupport::ReadFileBytes(folder + "/a.txt"), "alpha\n");
  EXPECT_FALSE(Targets("/sites/single/__sdirlistc").empty());
  EXPECT_FALSE(Targets("/sites/single/__sdirlist").empty());
  EXPECT_NE(X509RevocationStore::The().GetBestCRL(owner.Get()).Get(), nullptr);
}

} // namespace
