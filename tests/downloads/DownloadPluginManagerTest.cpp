#include "downloads/DownloadPluginManager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "downloads/DownloadManagerTestSupport.h"
#include "platform/Thread.h"
#include "sqlite/SQLite.h"

namespace {

using namespace DownloadManagerTesting;

std::string Text(const T& target) {
  return Str(DownloadRequestTargetToText(target).Ref());
}

// Waits until the process has ended, leaving it to be reaped.
void AwaitEnd(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0) << pid;
}

bool AwaitFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(30));
  while (!TestSupport::Exists(path)) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits until the process sits in its sleep: its loader has closed what it opened by then.
bool AwaitSleeping(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(30));
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string call = TestSupport::ReadFileBytes("/proc/" + std::to_string(pid) + "/syscall");
    if (call.rfind("230 ", 0) == 0 || call.rfind("35 ", 0) == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A python3 plug-in. It records its argument vector and argument file, then per mode: "succeed" writes every
// download ("file <n>" for .../n) and reports it; "first" does so for the first download only; "fail"
// reports each failed with "no route to <n>"; "null" with a null error; "silent" reports nothing.
const char* kPythonPlugin = R"(#!/usr/bin/python3
import json, os, sys
mode, record = sys.argv[0].rsplit("/", 1)[1].split("-")[0], "@RECORD@"
doc = json.load(open(sys.argv[1][len("--downloads="):]))
with open(record, "a") as f:
    f.write(json.dumps({"argv": sys.argv, "doc": doc}) + "\n")
statuses = []
for d in doc["downloads"]:
    name = d["url"].rsplit("/", 1)[1]
    if mode == "succeed" or (mode == "first" and not statuses):
        with open(d["file"], "w") as out:
            out.write("file " + name)
        statuses.append({"id": d["id"], "success": True, "error": None})
    elif mode == "fail":
        statuses.append({"id": d["id"], "success": False, "error": "no route to " + name})
    elif mode == "null":
        statuses.append({"id": d["id"], "success": False, "error": None})
if statuses:
    part = os.path.join(doc["inbox"], ".part%d" % doc["id"])
    with open(part, "w") as out:
        json.dump({"message": "status", "id": doc["id"], "status": statuses}, out)
    os.rename(part, os.path.join(doc["inbox"], "plugin_%d" % doc["id"]))
)";

class DownloadPluginManagerTest : public ManagerFixture {
protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    ::mkdir(pluginDir_.c_str(), 0755);
    inbox_ = Str(options_.GetInboxLocation().PathRef());
    before_ = NowUnixTime();
    plugins_ = std::make_unique<DownloadPluginManager>(settings_, Loc(inbox_), *manager_);
    after_ = NowUnixTime();
    manager_->SetPlugins(plugins_.get());
  }
  void TearDown() override {
    plugins_->Suspend();
    manager_->SetPlugins(nullptr);
    plugins_.reset();
    // Every plug-in has ended or was just killed.
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    ManagerFixture::TearDown();
  }

  // An executable in a folder whose name has a blank.
  std::string Script(const std::string& name, const std::string& text, mode_t mode = 0755) {
    const std::string path = pluginDir_ + "/" + name;
    TestSupport::WriteFileBytes(path, text);
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string Python(const std::string& mode) {
    std::string text = kPythonPlugin;
    text.replace(text.find("@RECORD@"), 8, record_);
    return Script(mode + "-plugin", text);
  }
  std::string Sleeper() { return Script("sleeper", "#!/bin/sh\nexec /bin/sleep 1000\n"); }

  // A message file as a plug-in leaves it in the inbox.
  std::string Message(const std::string& name, const std::string& text, mode_t mode = 0644) {
    const std::string path = inbox_ + "/" + name;
    TestSupport::WriteFileBytes(path, text);
    ::chmod(path.c_str(), mode);
    return path;
  }
  void Register(const std::string& protocol, const std::string& plugin) {
    plugins_->ReceiveMessage(Loc(Message("plugin_add", R"({"message":"add","protocol":")" + protocol +
                                                           R"(","location":")" + plugin + R"("})")));
    std::filesystem::remove(inbox_ + "/plugin_add");
  }
  std::string PluginOf(const std::string& protocol) {
    const NullOr<FileLocation> plugin = plugins_->PluginFor(Ref(protocol));
    return plugin ? Str(plugin->PathRef()) : "none";
  }

  // One gather pass as the loop makes it: mark, the inbox, sweep, then the download manager's work.
  void Pass(bool work = true) {
    plugins_->MarkDeadPlugins();
    for (const std::string& name : TestSupport::Entries(inbox_)) {
      if (name.rfind("plugin_", 0) != 0)
        continue;
      try {
        plugins_->ReceiveMessage(Loc(inbox_ + "/" + name));
      } catch (...) {
        failedMessages_.push_back(name);
      }
      std::filesystem::remove(inbox_ + "/" + name);
    }
    plugins_->SweepDeadPlugins();
    if (work)
      manager_->DoWork();
  }
  std::vector<long long> RunningIDs() const {
    std::vector<long long> ids;
    for (const auto& entry : plugins_->RunningBatches())
      ids.push_back(entry.first);
    return ids;
  }
  pid_t PidOf(long long id) const { return plugins_->RunningBatches().at(id).Process().ProcessID(); }
  std::vector<std::string> Records() const {
    if (!TestSupport::Exists(record_))
      return {};
    std::vector<std::string> lines;
    const std::string text = TestSupport::ReadFileBytes(record_);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
  // A value of a recorded run, by a python3 expression over r (the record).
  std::string Recorded(std::size_t run, const std::string& expression) const {
    return TestSupport::TrimmedCommandOutput(
        "python3 -c 'import json,sys; r=json.loads(open(sys.argv[1]).read()."
        "splitlines()[" +
        std::to_string(run) + "]); print(" + expression + ")' " + record_);
  }
  std::vector<std::string> KelvarFiles() const {
    std::vector<std::string> found;
    for (const std::string& name : TestSupport::Entries(settingsRoot_.Path() + "/var/tmp"))
      if (name.rfind("kelvar", 0) == 0)
        found.push_back(name);
    return found;
  }

  std::string pluginDir_ = files_ / "plug ins";
  std::string record_ = files_ / "record";
  std::string inbox_;
  uint64_t before_ = 0;
  uint64_t after_ = 0;
  std::unique_ptr<DownloadPluginManager> plugins_;
  std::vector<std::string> failedMessages_;
};

TEST_F(DownloadPluginManagerTest, ANewRegistryHoldsItsTwoTablesAndOnlyVersionOneOpens) {
  const std::string path = Str(settings_.DownloadPluginDatabaseLocation().PathRef());
  EXPECT_EQ(path.substr(path.rfind('/')), "/DownloadPlugins.db");
  {
    const SQLite::AutoDatabase db = SQLite::open_db(path.c_str());
    EXPECT_EQ(SQLite::DatabaseSchema(db),
              "CREATE TABLE DBINFO (    Version            INTEGER );"
              "CREATE TABLE PLUGINS (     Protocol TEXT NOT NULL,     Plugin   TEXT "
              "NOT NULL,     PRIMARY KEY ( Protocol ) );");
    const SQLite::AutoStmt stmt = SQLite::prepare(db, "select Version from DBINFO");
    SQLite::Stepper rows(stmt.get());
    rows.step();
    ASSERT_TRUE(rows.HasRow());
    EXPECT_EQ(SQLite::column_int(stmt.get(), 0), 1);
    rows.step();
    EXPECT_FALSE(rows.HasRow());
  }
  // A second manager on the same file keeps the one row.
  EXPECT_NO_THROW(DownloadPluginManager(settings_, Loc(inbox_), *manager_));
  {
    const SQLite::AutoDatabase db = SQLite::open_db(path.c_str());
    SQLite::exec(db, "update DBINFO set Version = 2");
  }
  try {
    DownloadPluginManager refused(settings_, Loc(inbox_), *manager_);
    ADD_FAILURE() << "a version 2 registry was opened";
  } catch (const DownloadPluginException& error) {
    EXPECT_EQ(Str(error.uwhat()), "Invalid download plugin SQLite database version");
  }
}

TEST_F(DownloadPluginManagerTest, AddReplacesAndRemoveStopsOnlyItsOwnProtocolsRuns) {
  const std::string sleeper = Sleeper();
  const std::string other = Script("other", "#!/bin/sh\nexec /bin/sleep 1000\n");
  log_.Take("critical");
  Register("ftp", other);
  Register("ftp", sleeper);
  Register("FTP", sleeper);
  EXPECT_EQ(log_.Take("critical"),
            (std::vector<std::string>{
                "DownloadPluginManager: Adding plugin for protocol: \"ftp\" Plugin file: " + other,
                "DownloadPluginManager: Adding plugin for protocol: \"ftp\" Plugin file: " + sleeper,
                "DownloadPluginManager: Adding plugin for protocol: \"FTP\" Plugin file: " + sleeper}));
  EXPECT_EQ(PluginOf("ftp"), sleeper);
  EXPECT_FALSE(plugins_->HasPluginFor(Url("Ftp://files/1")));
  EXPECT_FALSE(plugins_->HasPluginFor(Url("files/ftp")));

  const T lower = Dynamic(1, "ftp");
  const T upper = Dynamic(2, "FTP");
  manager_->QueueDownloads({lower, upper}, DownloadWhen::Normal);
  manager_->DoWork();
  const std::vector<long long> ids = RunningIDs();
  ASSERT_EQ(ids.size(), 2u);
  // "FTP" sorts first, so it has the first ID.
  EXPECT_EQ(Str(plugins_->RunningBatches().at(ids[0]).Protocol()), "FTP");
  const pid_t lowerPid = PidOf(ids[1]);
  const pid_t upperPid = PidOf(ids[0]);

  Message("plugin_remove", R"({"message":"remove","protocol":"ftp"})");
  Pass();
  EXPECT_EQ(log_.Take("critical"),
            std::vector<std::string>{"DownloadPluginManager: Removing plugin for protocol: ftp"});
  EXPECT_EQ(RunningIDs(), std::vector<long long>{ids[0]});
  int status = 0;
  ASSERT_EQ(::waitpid(lowerPid, &status, 0), lowerPid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(State(lower), "SUSPENDED");
  EXPECT_EQ(State(upper), "DOWNLOADING");
  EXPECT_EQ(::waitpid(upperPid, &status, WNOHANG), 0);
  EXPECT_EQ(PluginOf("ftp"), "none");
  EXPECT_EQ(PluginOf("FTP"), sleeper);

  // Nothing registered: the line, and nothing else changes.
  Message("plugin_remove", R"({"message":"remove","protocol":"gopher"})");
  Pass();
  EXPECT_EQ(log_.Take("critical"),
            std::vector<std::string>{"DownloadPluginManager: Removing plugin for protocol: gopher"});
  EXPECT_EQ(RunningIDs(), std::vector<long long>{ids[0]});
}

TEST_F(DownloadPluginManagerTest, OneRunPerSchemeInSchemeOrderWithConsecutiveIDsAndItsArgumentFile) {
  const std::string plugin = Python("succeed");
  Register("qb", plugin);
  Register("qa", plugin);
  const std::vector<T> targets{Dynamic(1, "qb"), Dynamic(2, "qa"), Dynamic(3, "qa")};
  log_.Take("debug");
  manager_->QueueDownloads(targets, DownloadWhen::Normal);
  manager_->DoWork();
  const std::vector<std::string> debug = log_.Take("debug");
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "DownloadPluginManager: About to start plugins for batch of 3 downloads"),
            debug.end());
  const std::vector<long long> ids = RunningIDs();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_GE(ids[0], static_cast<long long>(before_));
  EXPECT_LE(ids[0], static_cast<long long>(after_));
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(Str(plugins_->RunningBatches().at(ids[0]).Protocol()), "qa");
  const std::string argumentFile =
      Str(plugins_->RunningBatches().at(ids[0]).Process().ArgumentFile()->PathRef());
  EXPECT_EQ(argumentFile.rfind(settingsRoot_.Path() + "/var/tmp/kelvar", 0), 0u) << argumentFile;
  for (const long long id : ids)
    AwaitEnd(PidOf(id));
  ASSERT_TRUE(AwaitFile(inbox_ + "/plugin_" + std::to_string(ids[1])));

  ASSERT_EQ(Records().size(), 2u);
  std::vector<std::string> numbers;
  for (std::size_t run = 0; run < 2; ++run) {
    const std::string id = Recorded(run, "r[\"doc\"][\"id\"]");
    const std::size_t index = id == std::to_string(ids[0]) ? 0 : 1;
    ASSERT_EQ(id, std::to_string(ids[index]));
    const std::string file =
        Str(plugins_->RunningBatches().at(ids[index]).Process().ArgumentFile()->PathRef());
    EXPECT_EQ(Recorded(run, "json.dumps(r[\"argv\"])"), "[\"" + plugin + "\", \"--downloads=" + file + "\"]");
    EXPECT_EQ(Recorded(run, "r[\"doc\"][\"inbox\"]"), inbox_);
    // qa's two downloads in the first run, qb's one in the second, each in increasing number.
    const std::vector<T> mine =
        index == 0 ? std::vector<T>{targets[1], targets[2]} : std::vector<T>{targets[0]};
    EXPECT_EQ(Recorded(run, "len(r[\"doc\"][\"downloads\"])"), std::to_string(mine.size()));
    EXPECT_EQ(Recorded(run, "[d[\"id\"] for d in r[\"doc\"][\"downloads\"]] == sorted(d[\"id\"] for d in "
                            "r[\"doc\"][\"downloads\"])"),
              "True");
    for (std::size_t i = 0; i < mine.size(); ++i) {
      const std::string url = Str(mine[i].Url()->UTextWithFragment());
      const std::string pick = "[d for d in r[\"doc\"][\"downloads\"] if d[\"url\"] == \"" + url + "\"][0]";
      const std::string number = Recorded(run, pick + "[\"id\"]");
      numbers.push_back(number);
      EXPECT_EQ(Recorded(run, "json.dumps(" + pick + ", sort_keys=True)"),
                "{\"file\": \"" + Progress(mine[i]) + "\", \"id\": " + number +
                    ", \"sha1\": {\"algorithm\": \"sha1\", \"value\": \"" +
                    mine[i].Hashes()[0].AsHexString() + "\"}, \"size\": 6, \"url\": \"" + url + "\"}");
    }
  }
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2"}));

  Pass();
  EXPECT_TRUE(failedMessages_.empty());
  for (const T& t : targets)
    EXPECT_EQ(State(t), "COMPLETED") << Text(t);
  EXPECT_TRUE(downloader_.Starts().empty());
  EXPECT_TRUE(RunningIDs().empty());
  // The finished runs took their argument files with them.
  EXPECT_TRUE(KelvarFiles().empty());
  EXPECT_EQ(manager_->NumInProgress(), 0u);
}

TEST_F(DownloadPluginManagerTest, StatusesReachTheDownloadManagerAndUnreportedDownloadsAreSwept) {
  struct Case {
    std::string mode;
    std::vector<std::string> reasons; // per download: "" succeeded
  };
  const std::vector<Case> cases = {
      {"fail", {"no route to @", "no route to @"}},
      {"null", {"No error specified", "No error specified"}},
      {"first", {"", "The download plugin exited unexpectedly"}},
      {"silent", {"The download plugin exited unexpectedly", "The download plugin exited unexpectedly"}},
  };
  int action = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Register("q" + c.mode, Python(c.mode));
    std::vector<T> targets;
    std::vector<std::string> reasons = c.reasons;
    for (int n = 0; n < 2; ++n) {
      // Contents of their own: a file of an earlier case would be served from the cache.
      const std::string name = std::to_string(action);
      const std::string content = "file " + name;
      targets.push_back(T::Dynamic(ActionID(action++), DigestOf(content), content.size(),
                                   Url("q" + c.mode + "://files/" + name)));
      if (!reasons[n].empty() && reasons[n].back() == '@')
        reasons[n] = reasons[n].substr(0, reasons[n].size() - 1) + name;
      // The fallback without the plug-in fails too, so the plug-in's reason is what stays.
      downloader_.Script(targets.back(), {DownloadScript::Fail, "", "downloader error"});
    }
    const std::size_t startsBefore = downloader_.Starts().size();
    manager_->QueueDownloads(targets, DownloadWhen::Normal);
    manager_->DoWork();
    const std::vector<long long> ids = RunningIDs();
    ASSERT_EQ(ids.size(), 1u);
    AwaitEnd(PidOf(ids[0]));
    log_.Take("debug");
    Pass();
    const std::vector<std::string> debug = log_.Take("debug");
    EXPECT_TRUE(RunningIDs().empty());
    std::size_t failures = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (reasons[i].empty()) {
        EXPECT_EQ(State(targets[i]), "COMPLETED");
        continue;
      }
      ++failures;
      const std::string line = "Plugin download failed: " + Text(targets[i]) + "\r\nReason: " + reasons[i] +
                               "\r\nAttempting download without plugin";
      EXPECT_NE(std::find(debug.begin(), debug.end(), line), debug.end()) << line;
    }
    const bool reported = c.mode != "silent";
    EXPECT_EQ(std::find(debug.begin(), debug.end(),
                        "DownloadPluginManager: received status update from plugin " +
                            std::to_string(ids[0])) != debug.end(),
              reported);
    ASSERT_TRUE(downloader_.AwaitReports(downloader_.Starts().size()));
    EXPECT_EQ(downloader_.Starts().size() - startsBefore, failures);
    manager_->DoWork();
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (!reasons[i].empty()) {
        EXPECT_EQ(State(targets[i]), "FAILED");
        EXPECT_EQ(Error(targets[i]), reasons[i]);
      }
    }
  }
  EXPECT_TRUE(failedMessages_.empty());
}

TEST_F(DownloadPluginManagerTest, MessagesOfOtherKindsOrShapes) {
  struct Case {
    std::string text;
    std::string outcome; // the debug line's start, or the error's class
  };
  const std::vector<Case> cases = {
      {R"({"message":"Status","id":1,"status":[]})", "discarded"},
      {R"({"message":"add ","protocol":"x","location":"/bin/sh"})", "discarded"},
      {R"({"message":"status","id":"5","status":[]})", "JSONTypeMismatch"},
      {R"({"message":"status","id":1.5,"status":[]})", "JSONTypeMismatch"},
      {R"({"message":"status","id":5,"status":[{"id":1,"success":false}]})", "NoSuchJSONValue"},
      {R"({"message":"status","id":5,"status":[]})", "status"},
  };
  for (const Case& c : cases) {
    const std::string path = Message("plugin_m", c.text);
    log_.Take("debug");
    std::string outcome;
    try {
      plugins_->ReceiveMessage(Loc(path));
      const std::vector<std::string> debug = log_.Take("debug");
      if (debug == std::vector<std::string>{"DownloadPluginManager: Unrecognized plugin message in inbox; "
                                            "discarding " +
                                            path})
        outcome = "discarded";
      else if (debug ==
               std::vector<std::string>{"DownloadPluginManager: received status update from plugin 5"})
        outcome = "status";
      else
        outcome = debug.empty() ? "nothing" : debug[0];
    } catch (const JSONTypeMismatch&) {
      outcome = "JSONTypeMismatch";
    } catch (const NoSuchJSONValue&) {
      outcome = "NoSuchJSONValue";
    }
    EXPECT_EQ(outcome, c.outcome) << c.text;
    // The caller deletes it; the manager leaves it.
    EXPECT_TRUE(TestSupport::Exists(path));
    std::filesystem::remove(path);
  }
  EXPECT_EQ(PluginOf("x"), "none");
}

TEST_F(DownloadPluginManagerTest, UntrustedMessagesAndExecutablesRegisterNothing) {
  const std::string good = Sleeper();
  const std::string groupWritable = Script("group", "#!/bin/sh\n", 0775);
  const std::string notExecutable = Script("plain", "#!/bin/sh\n", 0644);
  auto add = [](const std::string& location) {
    return R"({"message":"add","protocol":"ftp","location":")" + location + R"("})";
  };
  struct Case {
    std::string text;
    mode_t mode;
    uid_t owner;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {add(good), 0644, 1234, "owned by user 1234"},
      {add(good), 0666, 0, "writable by group or others"},
      {add("sh"), 0644, 0, "the plugin location is not an absolute path"},
      {add(groupWritable), 0644, 0, "the plugin file is writable by group or others"},
      {add(notExecutable), 0644, 0, "the plugin file is not executable"},
      {add(pluginDir_), 0644, 0, "the plugin file is not a regular file"},
      {add(pluginDir_ + "/missing"), 0644, 0, "the plugin file cannot be examined"},
      {R"({"message":"add","protocol":null,"location":"/bin/sh"})", 0644, 0, "no protocol or no location"},
      {R"({"message":"status","id":null,"status":[]})", 0644, 0, "no batch ID"},
  };
  for (const Case& c : cases) {
    const std::string path = Message("plugin_x", c.text, c.mode);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    }
    log_.Take("critical");
    plugins_->ReceiveMessage(Loc(path));
    EXPECT_EQ(
        log_.Take("critical"),
        std::vector<std::string>{"DownloadPluginManager: Refusing plugin message plugin_x: " + c.reason})
        << c.text;
    EXPECT_EQ(PluginOf("ftp"), "none");
    std::filesystem::remove(path);
  }
  Register("ftp", good);
  EXPECT_EQ(PluginOf("ftp"), good);
}

TEST_F(DownloadPluginManagerTest, AMissingExecutableIsReportedThroughTheInboxAndTheDownloadsGoOnWithout) {
  const std::string plugin = Python("succeed");
  Register("gone", plugin);
  std::filesystem::remove(plugin);
  const std::vector<T> targets{Dynamic(1, "gone"), Dynamic(2, "gone")};
  manager_->QueueDownloads(targets, DownloadWhen::Normal);
  manager_->DoWork();
  const std::vector<long long> ids = RunningIDs();
  ASSERT_EQ(ids.size(), 1u);
  const DownloadPluginProcess& process = plugins_->RunningBatches().at(ids[0]).Process();
  ASSERT_FALSE(process.ExitStatus().IsNull());
  EXPECT_EQ(process.ExitStatus().Value(), 1);
  const std::string message = inbox_ + "/plugin_" + std::to_string(ids[0]);
  ASSERT_TRUE(TestSupport::Exists(message));
  const std::string reason = "Failed to launch download plugin: No such file or directory";
  EXPECT_EQ(TestSupport::ReadFileBytes(message), R"({"message":"status","id":)" + std::to_string(ids[0]) +
                                                     R"(,"status":[{"id":0,"success":false,"error":")" +
                                                     reason + R"("},{"id":1,"success":false,"error":")" +
                                                     reason + R"("}]})");
  log_.Take("debug");
  Pass();
  EXPECT_TRUE(RunningIDs().empty());
  const std::vector<std::string> debug = log_.Take("debug");
  for (const T& t : targets) {
    const std::string line = "Plugin download failed: " + Text(t) + "\r\nReason: " + reason +
                             "\r\nAttempting download without plugin";
    EXPECT_NE(std::find(debug.begin(), debug.end(), line), debug.end()) << line;
  }
  ASSERT_TRUE(downloader_.AwaitReports(2));
  manager_->DoWork();
  for (const T& t : targets)
    EXPECT_EQ(State(t), "COMPLETED");
  EXPECT_TRUE(KelvarFiles().empty());
}

// Forwards to the manager, but unregisters the protocol between the collection and the start.
class RemovedBeforeTheStart : public DownloadPlugins {
public:
  RemovedBeforeTheStart(DownloadPluginManager& plugins, std::function<void()> remove)
      : plugins_(plugins), remove_(std::move(remove)) {}
  bool HasPluginFor(const URL& url) override { return plugins_.HasPluginFor(url); }
  void AddToBatch(const T& target, const FileLocation& file) override { plugins_.AddToBatch(target, file); }
  void StartBatch() override {
    remove_();
    plugins_.StartBatch();
  }
  void Suspend() override { plugins_.Suspend(); }

private:
  DownloadPluginManager& plugins_;
  std::function<void()> remove_;
};

TEST_F(DownloadPluginManagerTest, AProtocolRemovedBeforeTheStartFailsItsDownloads) {
  Register("ftp", Python("succeed"));
  RemovedBeforeTheStart removing(*plugins_, [this] {
    plugins_->ReceiveMessage(Loc(Message("plugin_remove", R"({"message":"remove","protocol":"ftp"})")));
  });
  manager_->SetPlugins(&removing);
  const T target = Dynamic(1, "ftp");
  downloader_.Script(target, {DownloadScript::Fail, "", "downloader error"});
  log_.Take("debug");
  const unsigned long long next = plugins_->NextBatchID();
  manager_->QueueDownloads({target}, DownloadWhen::Normal);
  manager_->DoWork();
  EXPECT_TRUE(RunningIDs().empty());
  manager_->DoWork();
  const std::vector<std::string> debug = log_.Take("debug");
  const std::string line =
      "Plugin download failed: " + Text(target) +
      "\r\nReason: The download plugin has been deleted.\r\nAttempting download without plugin";
  EXPECT_NE(std::find(debug.begin(), debug.end(), line), debug.end());
  // The ID was used up all the same.
  EXPECT_EQ(plugins_->NextBatchID(), next + 1);
  ASSERT_TRUE(downloader_.AwaitReports(1));
  manager_->DoWork();
  EXPECT_EQ(State(target), "FAILED");
  EXPECT_EQ(Error(target), "The download plugin has been deleted.");
  manager_->SetPlugins(plugins_.get());
}

// A listening socket on a loopback port that a child would inherit (no close-on-exec).
int InheritableListener(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

bool CanBind(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TEST_F(DownloadPluginManagerTest, ASleepingPluginHoldsOnlyTheStandardDescriptorsAndASuspendStopsIt) {
  uint16_t port = 0;
  const int listener = InheritableListener(port);
  Register("ftp", Sleeper());
  const T target = Dynamic(1, "ftp");
  manager_->QueueDownloads({target}, DownloadWhen::Normal);
  manager_->DoWork();
  const std::vector<long long> ids = RunningIDs();
  ASSERT_EQ(ids.size(), 1u);
  const pid_t pid = PidOf(ids[0]);
  ASSERT_TRUE(AwaitSleeping(pid));
  std::vector<std::string> fds = TestSupport::Entries("/proc/" + std::to_string(pid) + "/fd");
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  // The relay's port is free again as soon as the relay lets it go, plug-in or not.
  ::close(listener);
  EXPECT_TRUE(CanBind(port));

  plugins_->MarkDeadPlugins();
  plugins_->SweepDeadPlugins();
  EXPECT_EQ(RunningIDs(), ids);
  manager_->Suspend();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(State(target), "SUSPENDED");
  // The killed run leaves at the next sweep without another report.
  plugins_->MarkDeadPlugins();
  plugins_->SweepDeadPlugins();
  EXPECT_TRUE(RunningIDs().empty());
}

// In the namespace's first process: a plug-in is reaped the way the service reaps, its process ID is
// handed to a sleeper, and a suspend must leave the sleeper alone. The exit code says what went wrong.
int ReusedProcessID(DownloadPluginManager& plugins, const T& target, const FileLocation& file) {
  plugins.AddToBatch(target, file);
  plugins.StartBatch();
  if (plugins.RunningBatches().size() != 1)
    return 2;
  const pid_t pid = plugins.RunningBatches().begin()->second.Process().ProcessID();
  int status = 0;
  if (::waitpid(-1, &status, 0) != pid)
    return 3;
  const int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  const std::string previous = std::to_string(pid - 1);
  if (last < 0 || ::write(last, previous.data(), previous.size()) != static_cast<ssize_t>(previous.size()))
    return 77;
  ::close(last);
  // The sleeper holds SIGTERM and SIGUSR1 blocked from its start. A SIGTERM sent to it stays pending; the
  // SIGUSR1 sent after the suspend tells it to look, and anything sent before that is pending by then.
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &held, nullptr);
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    sigset_t look;
    sigemptyset(&look);
    sigaddset(&look, SIGUSR1);
    ::sigwaitinfo(&look, nullptr);
    sigset_t pending;
    ::sigpending(&pending);
    ::_exit(sigismember(&pending, SIGTERM) == 1 ? 5 : 0);
  }
  if (sleeper != pid) {
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, &status, 0);
    return 4;
  }
  plugins.Suspend();
  ::kill(sleeper, SIGUSR1);
  if (::waitpid(sleeper, &status, 0) != sleeper || !WIFEXITED(status))
    return 6;
  return WEXITSTATUS(status);
}

TEST_F(DownloadPluginManagerTest, ASuspendNeverSignalsTheProcessThatGotAReapedPluginsID) {
  Register("ftp", Script("quick", "#!/bin/sh\nexit 0\n"));
  const T target = Dynamic(1, "ftp");
  const FileLocation file = settings_.ProgressFileLocation(target);
  const pid_t helper = ::fork();
  if (helper == 0) {
    // A new PID namespace for the helper's children; without the rights, as a user namespace's root.
    if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0)
      ::_exit(77);
    const pid_t first = ::fork();
    if (first == 0)
      ::_exit(ReusedProcessID(*plugins_, target, file));
    int status = 0;
    ::waitpid(first, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
  }
  ASSERT_GT(helper, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no private PID namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "2: no run, 3: not reaped, 4: ID not reused, 5: the sleeper was signalled";
  std::filesystem::remove(Progress(target));
}

TEST_F(DownloadPluginManagerTest, LaunchFailuresUnderLoadReturnQuicklyAndLeaveNothingBehind) {
  const std::string plugin = Python("succeed");
  Register("gone", plugin);
  std::filesystem::remove(plugin);
  const std::size_t descriptors = TestSupport::OpenDescriptors();
  std::atomic<bool> stop{false};
  std::vector<std::thread> noise;
  for (int i = 0; i < 8; ++i) {
    noise.emplace_back([&stop, i] {
      std::vector<std::unique_ptr<char[]>> held(64);
      for (std::size_t n = 0; !stop.load(); ++n) {
        for (int k = 0; k < 64; ++k)
          held[(n + k) % held.size()] = std::make_unique<char[]>(64 + ((n * 31 + k + i) % 4096));
        WriteNamedLogLine(U8("noise"), U8("a line while a plug-in starts"));
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      DoThreadExitRoutines();
    });
  }
  int slowest = 0;
  for (int n = 0; n < 100; ++n) {
    plugins_->AddToBatch(Dynamic(n, "gone"), Loc(files_ / ("download" + std::to_string(n))));
    const auto start = std::chrono::steady_clock::now();
    plugins_->StartBatch();
    const long long id = RunningIDs().back();
    ASSERT_TRUE(TestSupport::Exists(inbox_ + "/plugin_" + std::to_string(id)));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    slowest = std::max(slowest, static_cast<int>(took.count()));
    // The downloads are the manager's alone here: the download manager never started them.
    Pass(false);
    log_.Take("noise");
  }
  stop = true;
  for (std::thread& thread : noise)
    thread.join();
  log_.Take("noise");
  EXPECT_LT(slowest, 5000);
  EXPECT_TRUE(RunningIDs().empty());
  EXPECT_TRUE(failedMessages_.empty());
  // No zombie and no child at all: every failed child was waited for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(TestSupport::OpenDescriptors(), descriptors);
  EXPECT_TRUE(KelvarFiles().empty());
}

} // namespace
