/*
 * Runs the mailbox state of a relay against real storage and a local HTTP parent, so that tests
 * can watch its requests, files and notifications. The fixture's SetUp builds the collaborators
 * first, stores the parent's URL in the settings and creates the state last. A test then puts
 * answers into the tree that MailboxParent serves, lets the state work, and looks at the parent's
 * request log, the IDs kept by RecordingOutgoing, the log lines and the files on disk. The record
 * helpers build the same data for the parent's answers and for direct commits to the store.
 */
#pragma once

// The fixture of the mailbox service tests: settings over a temporary root, a real mailbox store and a real
// registration list (this relay 4711 with the agents 5, 6 and 7 below it), an outgoing queue that records
// the mailboxes it is told of, and the python3 mailbox parent (support/parent_scripts.py "mailbox") serving
// a tree of files and certificates and, to the mailbox request, bytes made by our own response writer.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "core/Streams.h"
#include "crypto/Digest.h"
#include "mailbox/MailboxLocations.h"
#include "mailbox/MailboxResponse.h"
#include "mailbox/MailboxState.h"
#include "mailbox/RelayMailboxDatabase.h"
#include "net/IPAddress.h"
#include "notify/DisabledPersistentConnections.h"
#include "notify/OutgoingNotificationQueue.h"
#include "registration/RegisterMeRequest.h"
#include "registration/RelayRegistrationList.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"
#include "relay/ThrottleTestSupport.h"
#include "support/FileTestSupport.h"
#include "support/NamedLogRecorder.h"
#include "support/PeerProcess.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace MailboxServiceTesting {

using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::Str;
namespace fs = std::filesystem;

// Serves both as the local computer ID and as the ParentID of the agents, which is what places
// them below this relay in the registration list.
constexpr uint64_t kOwn = 4711;

inline ManyVersionOfSize<128u> Many(std::initializer_list<uint32_t> parts) {
  ManyVersionOfSize<128u> v;
  uint32_t i = 0;
  for (uint32_t p : parts)
    v[i++] = p;
  return v;
}

// The argument 64 selects SHA-1. The value is taken only after the hasher has seen the end of the
// data.
inline OpenSSLHashValue SHA1Of(const std::string& content) {
  OpenSSLHashReceiver hasher;
  StartReceiveAndEnd(hasher(64L), TestSupport::Bytes(content));
  return hasher.Value();
}

// The path follows from the base and the digest alone, so a test can name the place of a file from
// its content, and equal content gives the same path.
inline std::string FilePath(const FileLocation& base, const std::string& content) {
  return Str(MailboxFileLocation(base, SHA1Of(content)).PathRef());
}

// A file record as the parent describes it: its digest and a size when given.
inline MailboxFile FileRecord(uint64_t id, const std::string& content, bool withSize = true) {
  // FileRecord(3, "abc") gets the name "f3" and the size "3". Without the size attribute the
  // record still has its digest.
  MailboxFile file(id, SHA1Of(content), {});
  file.AddAttribute(U8("Name"), Ref("f" + std::to_string(id)));
  if (withSize)
    file.AddAttribute(U8("Size"), Ref(std::to_string(content.size())));
  return file;
}

// A signed-looking record: the relay keeps the signature bytes without checking them.
inline MailboxComputer ComputerRecord(uint64_t id, const ManyVersionOfSize<128u>& version,
                                      uint32_t certificate, std::vector<uint64_t> files) {
  // Each listed file ID becomes a reference with the same four bytes of data. Time, signature and
  // algorithm are fixed too, so two records differ only by the arguments.
  std::vector<MailboxFileReference> references;
  for (uint64_t f : files)
    references.emplace_back(f, ConstData("data"));
  return MailboxComputer(id, version, Instant::FromSeconds(1700000000), {1, 2, 3}, 64, certificate,
                         std::move(references));
}

inline std::string ResponseBytes(const MailboxResponse& response) {
  std::string bytes;
  StringReceiver receiver(bytes);
  WriteMailboxResponse(receiver, response);
  return bytes;
}

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bodyHex;
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name)
        return v;
    return "<none>";
  }
};

class MailboxParent {
public:
  // The members are set up in the order of their declaration. By the time the process starts, both
  // directories exist and the script file holds an empty JSON object; as the last member, the
  // process is also the first to go, before its directories.
  MailboxParent()
      : script_(Empty(directory_ / "script.json")), log_(directory_ / "requests.log"),
        process_(
            {"python3", TestSupport::SupportFile("test_parent.py"), "mailbox", tree_.Path(), script_, log_},
            "the python3 mailbox parent") {}
  MailboxParent(const MailboxParent&) = delete;
  MailboxParent& operator=(const MailboxParent&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(process_.Port()) + "/"; }
  // The answer to the mailbox request.
  void Answer(const MailboxResponse& response) const { Put("response.bin", ResponseBytes(response)); }
  // Served as the parent's file of that content (or of the digest of other content).
  void ServeFile(const std::string& content, const std::string& servedContent) const {
    // Files lie two levels deep by their digest: one that begins with a9993e goes to files/a9/99/
    // under its full hex name. The name comes from content and the bytes from servedContent, so a
    // test can serve bytes that do not match the digest asked for.
    const std::string hex = SHA1Of(content).AsHexString();
    Put("files/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex, servedContent);
  }
  void ServeFile(const std::string& content) const { ServeFile(content, content); }
  void ServeCertificate(uint32_t id, const std::string& bytes) const {
    Put("certificates/" + std::to_string(id) + ".crt", bytes);
  }
  // {"answers": {...}} as parent_scripts.py describes it.
  void Script(const std::string& json) const {
    // Written beside the target and then renamed over it, so the running parent finds either the
    // old script or the new one, not half of one.
    TestSupport::WriteFileBytes(script_ + ".new", json);
    fs::rename(script_ + ".new", script_);
  }
  std::vector<SeenRequest> Requests() const {
    // Turns each JSON line of the log into plain lines: "@method", target and body in hex, parted
    // by tabs, then one line per header with name and value. That spares the C++ side a JSON
    // parser.
    const std::string program =
        "import json,sys\nfor l in open(sys.argv[1]):\n r=json.loads(l)\n print('@%s\\t%s\\t%s' % "
        "(r['method'], "
        "r['target'], r['body_hex']))\n for k,v in r['headers']: print('%s\\t%s' % (k, v))\n";
    TestSupport::WriteFileBytes(directory_ / "read.py", program);
    // Error output is dropped. If there is no log yet, the program fails before it prints, which
    // gives an empty list.
    const std::string out =
        TestSupport::CommandOutput("python3 " + (directory_ / "read.py") + " " + log_ + " 2>/dev/null");
    std::vector<SeenRequest> requests;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      const std::size_t tab = l.find('\t');
      if (tab == std::string::npos)
        continue;
      // The at sign cannot occur in an HTTP header name, so it marks the start of a request. For
      // "@GET", tab, "/x", tab, the first tab is at 4, the method is the three characters after
      // the sign, and the body is empty.
      if (l[0] == '@') {
        const std::size_t second = l.find('\t', tab + 1);
        requests.push_back(
            {l.substr(1, tab - 1), l.substr(tab + 1, second - tab - 1), {}, l.substr(second + 1)});
      } else if (!requests.empty()) {
        requests.back().headers.emplace_back(l.substr(0, tab), l.substr(tab + 1));
      }
    }
    return requests;
  }
  // Empties the log in place, so a test can look at the requests of its next step alone.
  void ClearLog() const { std::ofstream(log_, std::ios::trunc); }
  // Reads the whole log again on each call and keeps the order of the requests, repeats included.
  std::vector<std::string> Targets(const std::string& method = "GET") const {
    std::vector<std::string> targets;
    for (const SeenRequest& r : Requests())
      if (r.method == method)
        targets.push_back(r.target);
    return targets;
  }

private:
  // Creates the directories on the way and renames the finished file into place, because the
  // parent may be serving the tree at that moment.
  void Put(const std::string& relative, const std::string& bytes) const {
    const fs::path path = fs::path(tree_.Path()) / relative;
    fs::create_directories(path.parent_path());
    TestSupport::WriteFileBytes(path.string() + ".new", bytes);
    fs::rename(path.string() + ".new", path);
  }
  static std::string Empty(const std::string& script) {
    TestSupport::WriteFileBytes(script, "{}");
    return script;
  }

  TestSupport::TempDir directory_;
  TestSupport::TempDir tree_;
  std::string script_;
  std::string log_;
  TestSupport::PeerProcess process_;
};

// Keeps the mailboxes it is told of instead of routing them.
class RecordingOutgoing : public OutgoingNotificationQueue {
public:
  using OutgoingNotificationQueue::OutgoingNotificationQueue;
  // Replaces the base class's handling and adds to what is already there, so IDs from several
  // calls pile up in order, with duplicates, until Take.
  void NewMailboxes(const std::vector<MailboxVersion>& versions) override {
    const std::scoped_lock lock(mutex_);
    for (const MailboxVersion& v : versions)
      told_.push_back(v.ComputerID);
  }
  std::vector<uint64_t> Take() {
    const std::scoped_lock lock(mutex_);
    // Hands over the list and leaves an empty one in a single step under the lock, so an ID told
    // at the same time lands in this result or in the next.
    return std::exchange(told_, {});
  }

private:
  std::mutex mutex_;
  std::vector<uint64_t> told_;
};

class MailboxServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The database is initialized before the list opens it, and the local ID is set before
    // anything registers. The relay itself comes first, with parent 0, then the agents that name
    // it as their parent.
    InitializeRelayRegistrationDatabase(Loc(files_ / "registrationlist.db"));
    list_ = std::make_unique<RelayRegistrationList>(Loc(files_ / "registrationlist.db"));
    list_->OverrideLocalComputerID(kOwn);
    Register(kOwn, 0);
    for (uint64_t id : {5, 6, 7})
      Register(id, kOwn);
    store_ = std::make_unique<RelayMailboxDatabase>(base_);
    relayRequester_ = std::make_unique<RelayHTTPRequester>(throttle_, tls12_, stop_);
    // Built after the list and the requester, because it is given both. The callback returns an
    // empty URL.
    outgoing_ = std::make_unique<RecordingOutgoing>(*list_, ClientRegisterConfiguration(), *relayRequester_,
                                                    persistent_, [] { return URL(); });
    // The settings must name the parent before the state exists. The log is emptied last, so Debug
    // and Critical show what the test caused and not what the set-up wrote.
    SetParentURL(parent_.Url());
    Make(true);
    log_.Take();
  }
  // The state goes first, while the store, list, queue and requester it was given are still there.
  // This runs before any member is destroyed, those of a derived fixture included.
  void TearDown() override { state_.reset(); }

  // Registers through a request URL like an agent's: ID 5 below the relay gives
  // "/x?Body=5&ParentID=4711" from 10.0.0.6. The modulo keeps the last part of the address between
  // 1 and 250; 4711 becomes 212.
  void Register(uint64_t id, uint64_t parent) {
    RegisterMeRequest request(
        URL(Ref("/x?Body=" + std::to_string(id) + "&ParentID=" + std::to_string(parent))), HTTPHeaders());
    list_->Register(request, UTextToIPAddress(Ref("10.0.0." + std::to_string(id % 250 + 1))));
  }
  // The old state is destroyed before the new one is built; make_unique alone would let both exist
  // for a moment over the same store. Tests can call this again to start over on the data already
  // stored, or with another rootServer value.
  void Make(bool rootServer) {
    state_.reset();
    state_ = std::make_unique<MailboxState>(base_, *store_, rootServer, *list_, *outgoing_, *relayRequester_,
                                            52311);
  }
  static void SetParentURL(const std::string& url) {
    // A failing ASSERT leaves only this function, not the test that called it; the test is still
    // marked as failed.
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("Razedaredu Riraro"),
                                                    U8("ClientRegister"), U8("ParentRelayURL"), Ref(url)));
  }
  // Stored as if a gather had committed it.
  void Store(uint64_t id, const ManyVersionOfSize<128u>& version,
             Instant epoch = Instant::FromSeconds(1600000000)) {
    // The response holds one computer with certificate 1 and no files or references. It goes
    // straight to the store, past the state.
    MailboxResponse response(epoch);
    response.Computers.push_back(ComputerRecord(id, version, 1, {}));
    store_->Commit(response);
  }
  std::set<uint64_t> Queued() { return state_->TakeQueue().computerIDs; }
  std::vector<std::string> Debug() { return log_.Take("debug"); }
  std::vector<std::string> Critical() { return log_.Take("critical"); }
  URL Parent() const { return URL(Ref(parent_.Url())); }
  // Every regular file below the mailbox tree but the store's own, relative to it.
  std::vector<std::string> TreeFiles() const {
    std::vector<std::string> found;
    const std::string root = Str(base_.PathRef());
    // The tree may not exist yet, and the directory iterator would throw for a root that is not
    // there.
    if (!fs::exists(root))
      return found;
    // Matches by prefix, so files that the database keeps beside itself under longer names, such
    // as Mailboxes.db with a suffix, are left out too.
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file() && entry.path().filename().string().rfind("Mailboxes.db", 0) != 0)
        found.push_back(fs::relative(entry.path(), root).string());
    // Directory order is unspecified; sorting lets tests compare with a fixed list.
    std::sort(found.begin(), found.end());
    return found;
  }

  TestSupport::SettingsRoot settings_;
  TestSupport::TempDir files_;
  // Needs files_ to be declared above it, since its path is made from that directory.
  FileLocation base_ = Loc(files_ / "mailbox");
  std::unique_ptr<RelayRegistrationList> list_;
  std::unique_ptr<RelayMailboxDatabase> store_;
  TestSupport::ThrottleSettings throttle_;
  FixedTLS12Requirement tls12_{true};
  UnixPlatform::Event stop_;
  std::unique_ptr<RelayHTTPRequester> relayRequester_;
  DisabledPersistentConnections persistent_;
  std::unique_ptr<RecordingOutgoing> outgoing_;
  MailboxParent parent_;
  TestSupport::NamedLogRecorder log_;
  // Declared last so that it would be the first member destroyed, even if TearDown had not already
  // reset it. Keep new collaborators of the state above this line.
  std::unique_ptr<MailboxState> state_;
};

} // namespace MailboxServiceTesting
