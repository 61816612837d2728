// The QRNRelay program end to end. Each test runs the built program in a private mount namespace with
// temporary directories bound over /var/opt, /var/log and /var/tmp, so that the program keeps its real paths
// (its configuration file, log file and storage directory) while the test owns every file. The test process
// is a child subreaper: a detached service becomes its child, so its exit status can be read too.

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "config/PasswordFile.h"
#include "net/Curl.h"
#include "net/HTTPRequest.h"
#include "startup/RelayProcessTestSupport.h"
#include "text/Exceptions.h"

namespace {

using namespace RelayProcessTesting;

const char* const kDefaultTasks =
    "CommitUpdatedRegistrations, ProcessIncomingNotifications, UpdateAndSendRelayStatus, ClientNotifier, "
    "ClientNotificationHistoryCleaner, RelayNotifier, ProcessMailboxQueue, PollAllMailboxes, "
    "GarbageCollectMailboxes, GarbageCollectParentConnections, DownloadCacheSynchronize, "
    "DownloadCacheCleanup, "
    "DownloadCacheCommit, RemovalTask, SiteClean, LowFrequencyTasks, FailedUploadCleanupIntervalMinutes";

// The names of the process's threads.
std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    std::string name = TestSupport::ReadFileBytes(entry.path() / "comm");
    if (!name.empty() && name.back() == '\n')
      name.pop_back();
    names.push_back(name);
  }
  return names;
}

TEST_F(RelayProcessTest, ForegroundStartLogsInOrderAndEachStopSignalStopsOnce) {
  privateNetwork_ = true;
  for (int signal : {SIGTERM, SIGINT}) {
    ::unlink(LogPath().c_str());
    const pid_t pid = Start({"first", "-noservice", "last"}, "fg");
    // Serving: the credentials are made (a stop before would end their making), which a loaded machine
    // may take a minute for.
    ASSERT_TRUE(WaitForLog("Listening on port 52311 (HTTP and HTTPS)", 1, std::chrono::seconds(300)))
        << Join(Log()) << Errors("fg") << State(pid);
    // The same line on standard output, for whoever started it in the foreground.
    EXPECT_EQ(TestSupport::ReadFileBytes(root_ / "fg.out"), "Listening on port 52311 (HTTP and HTTPS)\n");
    // Still the process the test started, its descriptors as given, in the working directory it was given.
    EXPECT_EQ(Link("/proc/" + std::to_string(pid) + "/fd/0"), root_ / "stdin");
    EXPECT_EQ(Link("/proc/" + std::to_string(pid) + "/fd/2"), root_ / "fg.err");
    EXPECT_EQ(Link("/proc/" + std::to_string(pid) + "/cwd"), root_ / "cwd");
    EXPECT_NE(::getsid(pid), pid);
    // The lock lies in the storage directory of the settings, not in the working directory.
    EXPECT_TRUE(TestSupport::Exists(root_ / "opt/QRNRelay/store/.QRNServiceRunning.write"));
    EXPECT_FALSE(TestSupport::Exists(root_ / "cwd/.QRNServiceRunning.write"));
    // The soft open-file limit was raised to the hard one.
    struct rlimit limit {};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);

    ::kill(pid, SIGPIPE);
    ::kill(pid, SIGALRM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(Alive(pid));
    ::kill(pid, signal);
    EXPECT_EQ(WaitForEnd(pid), 0) << Join(Log());

    // The server's own lines (debug logging is on): it makes its credentials at the first start, reads
    // them at the second, and listens once; a stray signal that cuts a readiness wait short is no error.
    std::vector<std::string> texts;
    std::size_t listening = 0;
    std::size_t credentials = 0;
    std::size_t unregistered = 0;
    std::size_t stored = 0;
    for (const std::string& t : Log()) {
      if (t == "Opening socket with IP address: ::")
        ++listening;
      else if (t.rfind("Generated the server's TLS credentials in ", 0) == 0)
        ++credentials;
      else if (t == "Read the server's TLS credentials from "
                    "/var/opt/QRNRelay/store/GeneratedServerCredentials.pem.")
        ++stored;
      else if (t == "Reports wait: no parent URL yet")
        ++unregistered;
      else if (t.rfind("HTTPS server on port 52311 uses the following TLS ciphers: ", 0) != 0)
        texts.push_back(t);
    }
    // Each report forwarder says once, on its own thread, that the relay's agent named no parent yet.
    EXPECT_EQ(unregistered, 2u) << Join(Log());
    EXPECT_EQ(listening, 1u) << Join(Log());
    EXPECT_EQ(credentials, signal == SIGTERM ? 1u : 0u) << Join(Log());
    EXPECT_EQ(stored, signal == SIGTERM ? 0u : 1u) << Join(Log());
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    std::vector<std::string> order = {
        std::string("Kelvar Relay version 10.0.5.50 built for ") + names.sysname + " " + names.machine +
            " running on sysname:" + names.sysname + " release:" + names.release + " arch:" + names.machine,
        "VDF character set is UTF-8",
        "Soft Limit for Max Open Files: " + std::to_string(limit.rlim_max) + ".",
        "Using cURL library - " + Output("curl-config --version").substr(std::string("libcurl ").size()),
        "OpenSSL Initialized (Non-FIPS Mode)",
        std::string(kServing) + "libQRNcrypto - " +
            Output("python3 -c 'import ssl; print(ssl.OPENSSL_VERSION)'"),
        // The test deployment's masthead names no lists: the defaults, each logged once.
        "Signature Algorithms: sha256, sha1",
        "Download Algorithms: sha256, sha1",
        "TLS Cipher List: HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP",
        "QRN Relay received stop request",
        "QRN Relay shutting down",
    };
    // No local client here: the main pair is chosen and the loader names the certificate it misses.
    const char* const kLegacyCertificateMissing =
        "Legacy client or client CA certificate does not exist, "
        "using main certificate for authenticating relay HTTPS server.";
    order.insert(order.end() - 2,
                 {// The site clean-up and failed-upload tasks, registered with the other tasks in this order.
                  "RelaySiteClean enabled every: 24 hours",
                  "PostFileCleanup enabled, delete files older than 72 hours",
                  // What the default settings register, in the order of the registrations.
                  std::string("Tasks scheduled: ") + kDefaultTasks, kLegacyCertificateMissing,
                  // The report endpoint's masthead holds no encryption certificate: no alarm for that.
                  "No client certificate exists at (none configured)",
                  "Listening on port 52311 (HTTP and HTTPS)"});
    // The first start makes the registration, download cache and mailbox databases and finds no gather
    // state, in the order of the components; the second finds them all, the state saved at the first stop.
    if (signal == SIGTERM) {
      order.insert(order.begin() + 6, "Initializing empty computer registration database");
      order.insert(order.begin() + 10, "DownloadCache: initializing database");
      order.insert(order.begin() + 11, "No GatherState XML file found.  Starting with no state.");
      order.insert(order.begin() + 12, "Initializing empty mailbox database");
    }
    ASSERT_EQ(texts.size(), order.size()) << Join(texts);
    for (std::size_t i = 0; i < order.size(); ++i)
      EXPECT_EQ(texts[i], order[i]) << "line " << i;
  }
}

TEST_F(RelayProcessTest, ASecondStopSignalLogsAgainAndChangesNothingElse) {
  const pid_t pid = Start({"-noservice"}, "twice");
  ASSERT_TRUE(WaitForLog(kServing)) << Join(Log());
  // Stop the main thread from leaving at once: both signals come together.
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGINT);
  EXPECT_EQ(WaitForEnd(pid), 0);
  const auto texts = Log();
  EXPECT_GE(Count(texts, "QRN Relay received stop request"), 1u) << Join(texts);
  EXPECT_LE(Count(texts, "QRN Relay received stop request"), 2u) << Join(texts);
  EXPECT_EQ(Count(texts, "QRN Relay shutting down"), 1u) << Join(texts);
}

TEST_F(RelayProcessTest, WithoutTheExactOptionTheServiceDetaches) {
  int n = 0;
  for (const char* option : {"-NOSERVICE", "--noservice", "-noservicex", static_cast<const char*>(nullptr)}) {
    ::unlink(LogPath().c_str());
    const std::string marker = MarkerPrefix() + std::to_string(++n);
    std::vector<std::string> arguments = {marker};
    if (option != nullptr)
      arguments.push_back(option);
    const auto before = Clock::now();
    const pid_t launcher = Start(arguments, "detach");
    EXPECT_EQ(WaitForEnd(launcher, std::chrono::seconds(20)), 0) << (option ? option : "<none>");
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(20));
    ASSERT_TRUE(WaitForLog(kServing)) << Join(Log()) << (option ? option : "<none>");
    const pid_t service = FindByMarker(marker);
    ASSERT_NE(service, 0) << (option ? option : "<none>");
    started_.push_back(service);
    EXPECT_NE(service, launcher);
    // Leader of a session of its own, without a terminal.
    EXPECT_EQ(::getsid(service), service);
    const std::string stat = TestSupport::ReadFileBytes("/proc/" + std::to_string(service) + "/stat");
    const std::size_t fields = stat.rfind(')') + 2; // state ppid pgrp session tty_nr ...
    int ppid = 0, group = 0, session = 0, tty = -1;
    ASSERT_EQ(std::sscanf(stat.c_str() + fields, "%*c %d %d %d %d", &ppid, &group, &session, &tty), 4);
    EXPECT_EQ(session, service);
    EXPECT_EQ(tty, 0);
    EXPECT_EQ(Link("/proc/" + std::to_string(service) + "/cwd"), "/");
    for (int fd = 0; fd < 3; ++fd)
      EXPECT_EQ(Link("/proc/" + std::to_string(service) + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
    // Nothing else of the launcher's stays open: the three, the stop pipe and what the relay opened itself.
    EXPECT_FALSE(TestSupport::Exists("/proc/" + std::to_string(service) + "/fd/3") &&
                 Link("/proc/" + std::to_string(service) + "/fd/3") == root_ / "stdin");
    ::kill(service, SIGTERM);
    EXPECT_EQ(WaitForEnd(service), 0);
    EXPECT_EQ(Count(Log(), "QRN Relay shutting down"), 1u) << Join(Log());
  }
}

TEST_F(RelayProcessTest, StartFailuresEndWithStatusOne) {
  TestSupport::TempDir emptyLibraries;
  struct Case {
    const char* name;
    std::vector<std::string> environment; // added to the standard one; "-NAME" removes NAME
    std::string settings;                 // added to the configuration
    bool noStorage;
    std::vector<std::string> lines; // in this order, after the cURL line, each right after the one before
    bool gapBeforeFirst = false;    // other lines may come between the cURL line and the first
  };
  const std::string missingFunction = CryptoEntryPointName(QRN_TEST_STUB_MISSING_FIRST);
  const std::vector<Case> cases = {
      {"no crypto library",
       {"QRN_LIBPATH=" + emptyLibraries.Path()},
       "",
       false,
       {"Missing libQRNcrypto library."}},
      {"library lacking a name",
       {std::string("QRN_LIBPATH=") + QRN_TEST_STUB_CRYPTO_DIR},
       "",
       false,
       {"Missing function '" + missingFunction + "' in libQRNcrypto library."}},
      // The exception's own text comes first; it may span lines.
      {"FIPS required",
       {},
       ClientSetting("QRNClient", "Cryptography", "FipsMode", "required"),
       false,
       {"Failed FIPS setup! Exiting."},
       true},
      {"no masthead variable",
       {"-QRNClientActionMastheadPath"},
       "",
       false,
       {"Environment variable QRNClientActionMastheadPath missing.",
        "Unable to determine location of action masthead. Exiting."}},
      {"no storage setting",
       {},
       "",
       true,
       {"OpenSSL Initialized (Non-FIPS Mode)", kServing, "Error detected during RelayRun() :"}},
  };
  for (const Case& c : cases) {
    ::unlink(LogPath().c_str());
    const std::vector<std::string> saved = environment_;
    for (const auto& e : c.environment) {
      if (e[0] == '-')
        std::erase_if(environment_, [&](const std::string& v) { return v.rfind(e.substr(1) + "=", 0) == 0; });
      else
        environment_.push_back(e);
    }
    const std::string savedStorage = storage_;
    if (c.noStorage)
      storage_ = "";
    extra_ = ClientSetting("QRNRelay", "Log", "Verbose", "1") + c.settings;
    WriteConfiguration();
    const pid_t pid = Start({"-noservice"}, "fail");
    EXPECT_EQ(WaitForEnd(pid), 1) << c.name << "\n" << Join(Log());
    const auto texts = Log();
    std::size_t at = Find(texts, "Using cURL library - ");
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << Join(texts);
    for (const auto& line : c.lines) {
      const std::size_t next = Find(texts, line, at + 1);
      ASSERT_NE(next, std::string::npos) << c.name << ": " << line << "\n" << Join(texts);
      if (!(c.gapBeforeFirst && &line == &c.lines.front())) {
        EXPECT_EQ(next, at + 1) << c.name << ": " << line << "\n" << Join(texts);
      }
      at = next;
    }
    // The last line above ends the start: nothing but the tear-down follows it.
    EXPECT_EQ(at + 1, texts.size()) << c.name << "\n" << Join(texts);
    EXPECT_EQ(Count(texts, "QRN Relay shutting down"), 0u) << c.name;
    if (c.noStorage) {
      EXPECT_EQ(Find(texts, "Error detected during RelayRun() :"), texts.size() - 1);
      EXPECT_NE(texts.back().find("Razedaredu Riraro/StoragePath regkey missing"), std::string::npos)
          << texts.back();
    }
    if (std::string(c.name) == "FIPS required") {
      EXPECT_GT(Find(texts, "Failed FIPS setup! Exiting."), Find(texts, "Using cURL library - ") + 1);
      EXPECT_NE(Join(texts).find("QRN_FIPS_mode_set_Failed"), std::string::npos) << Join(texts);
      EXPECT_EQ(Count(texts, "OpenSSL Initialized (Non-FIPS Mode)"), 0u);
    }
    environment_ = saved;
    storage_ = savedStorage;
  }
}

TEST_F(RelayProcessTest, ASecondInstanceOnTheSameStorageEndsAndTheFirstServesOn) {
  const pid_t first = Start({"-noservice"}, "first");
  ASSERT_TRUE(WaitForLog(kServing)) << Join(Log());
  const pid_t second = Start({"-noservice"}, "second");
  EXPECT_EQ(WaitForEnd(second), 0) << Join(Log());
  EXPECT_NE(Errors("second").find("QRNService is already running.\n"), std::string::npos) << Errors("second");
  ASSERT_TRUE(WaitForLog("Another instance of QRNRelay is already running! Exiting.")) << Join(Log());
  EXPECT_TRUE(Alive(first));

  // A relay killed without a clean exit leaves nothing that blocks the next start.
  ::kill(first, SIGKILL);
  EXPECT_EQ(WaitForEnd(first), 256 + SIGKILL);
  const pid_t third = Start({"-noservice"}, "third");
  ASSERT_TRUE(WaitForLog(kServing, 3)) << Join(Log());
  EXPECT_TRUE(Alive(third));
  EXPECT_EQ(Errors("third").find("already running"), std::string::npos) << Errors("third");
  ::kill(third, SIGTERM);
  EXPECT_EQ(WaitForEnd(third), 0);
  EXPECT_EQ(Count(Log(), "Another instance of QRNRelay is already running! Exiting."), 1u) << Join(Log());
  EXPECT_EQ(Count(Log(), "QRN Relay shutting down"), 1u) << Join(Log());
}

TEST_F(RelayProcessTest, TheLockFollowsTheStorageSetting) {
  // Two relays whose storage directories differ run side by side.
  ASSERT_EQ(::mkdir((root_ / "opt/QRNRelay/other").c_str(), 0755), 0);
  const pid_t first = Start({"-noservice"}, "a");
  ASSERT_TRUE(WaitForLog(kServing)) << Join(Log());
  storage_ =
      "[Software\\Kelvar\\Razedaredu Riraro\\GlobalOptions]\nStoragePath = /var/opt/QRNRelay/other\n\n";
  // The second one also logs where its "LogFilePath" says.
  extra_ += ClientSetting("QRNRelay", "HTTPServer", "LogFilePath", "/var/log/other.log");
  WriteConfiguration();
  const pid_t second = Start({"-noservice"}, "b");
  // Its start is complete once its tasks are registered: the lock is taken long before, and a stop from
  // then on is the stop of a running relay.
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (Find(LogTexts(root_ / "log/other.log"), "Tasks scheduled: ") == std::string::npos &&
         Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(Find(LogTexts(root_ / "log/other.log"), kServing), std::string::npos)
      << Join(LogTexts(root_ / "log/other.log")) << Errors("b");
  ASSERT_NE(Find(LogTexts(root_ / "log/other.log"), "Tasks scheduled: "), std::string::npos)
      << Join(LogTexts(root_ / "log/other.log")) << Errors("b");
  EXPECT_TRUE(TestSupport::Exists(root_ / "opt/QRNRelay/other/.QRNServiceRunning.write"));
  EXPECT_TRUE(Alive(first));
  EXPECT_TRUE(Alive(second));
  ::kill(first, SIGTERM);
  ::kill(second, SIGTERM);
  EXPECT_EQ(WaitForEnd(first), 0);
  EXPECT_EQ(WaitForEnd(second), 0);
  EXPECT_EQ(Count(Log(), "Another instance of QRNRelay is already running! Exiting."), 0u) << Join(Log());
  EXPECT_EQ(Count(Log(), "QRN Relay shutting down"), 1u) << Join(Log());
  EXPECT_EQ(Count(LogTexts(root_ / "log/other.log"), "QRN Relay shutting down"), 1u)
      << Join(LogTexts(root_ / "log/other.log")) << Errors("b");
  // The first relay stays in the directory it locked: it never opens the second one's fresh databases.
  EXPECT_EQ(Count(Log(), "no such table"), 0u) << Join(Log());
}

TEST_F(RelayProcessTest, TheReadmeCommandWritesADefaultConfigurationAndRunsUntilCtrlC) {
  // A clean machine: no configuration, no masthead location anywhere and no masthead.
  ::unlink((root_ / "opt/QRNRelay/qrnrelay.config").c_str());
  ::unlink((root_ / "opt/QRNRelay/ActionSite.avdm").c_str());
  std::string masthead;
  std::erase_if(environment_,
                [](const std::string& v) { return v.rfind("QRNClientActionMastheadPath=", 0) == 0; });
  environment_.push_back(std::string("BUILD_DIR=") + QRN_BUILD_DIR);
  const std::vector<std::string> command = {"bash", std::string(QRN_SOURCE_DIR) + "/scripts/run_relay.sh"};
  const std::string config = root_ / "opt/QRNRelay/qrnrelay.config";
  for (int run = 1; run <= 2; ++run) {
    const pid_t pid = StartCommand(command, "readme", true);
    ASSERT_TRUE(WaitForLog(kServing, run, std::chrono::seconds(300))) << Join(Log()) << Errors("readme");
    EXPECT_TRUE(TestSupport::Exists(root_ / "opt/QRNRelay/.QRNServiceRunning.write"));
    // Ctrl-C reaches the whole foreground job.
    ::kill(-pid, SIGINT);
    EXPECT_EQ(WaitForEnd(pid), 0) << Errors("readme");
    EXPECT_EQ(Count(Log(), "QRN Relay shutting down"), static_cast<std::size_t>(run)) << Join(Log());
    const std::string written = TestSupport::ReadFileBytes(config);
    // The relay stores its connectivity result in the same file, which lines the values up when rewritten.
    std::string line = written.substr(written.find("\nStoragePath ") + 1);
    line = line.substr(0, line.find('\n'));
    line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
    EXPECT_EQ(line, "StoragePath=/var/opt/QRNRelay") << written;
    EXPECT_EQ(TestSupport::ReadFileBytes(root_ / "opt/QRNRelay/qrnrelay.env"),
              "QRNClientActionMastheadPath=/var/opt/QRNRelay/ActionSite.avdm\n");
    // The server root is there from the first run, with a page to fetch.
    const std::string index = root_ / "opt/QRNRelay/wwwrootqrn/index.html";
    ASSERT_TRUE(TestSupport::Exists(index));
    // The test deployment's masthead, signed on the first run and kept by the second.
    EXPECT_EQ(Count(Log(), "Signature Algorithms: sha256, sha1"), static_cast<std::size_t>(run))
        << Join(Log());
    const std::string signedMasthead = TestSupport::ReadFileBytes(root_ / "opt/QRNRelay/ActionSite.avdm");
    if (run == 1)
      masthead = signedMasthead;
    EXPECT_EQ(signedMasthead, masthead);
    if (run == 1) {
      EXPECT_NE(TestSupport::ReadFileBytes(index).find("QRNRelay serves the files below "
                                                       "/var/opt/QRNRelay/wwwrootqrn."),
                std::string::npos);
      // An operator's changes survive the next run.
      TestSupport::WriteFileBytes(config, written + ClientSetting("QRNRelay", "Log", "Verbose", "1"));
      TestSupport::WriteFileBytes(index, "own page\n");
    } else {
      EXPECT_EQ(TestSupport::ReadFileBytes(index), "own page\n");
      EXPECT_NE(written.find("_QRNRelay_Log_Verbose]"), std::string::npos) << written;
      EXPECT_NE(Find(Log(), "VDF character set is "), std::string::npos) << Join(Log());
    }
  }
}

} // namespace

TEST_F(RelayProcessTest, ServesTheDocumentRootOnItsPortAndStopsOnSIGTERM) {
  privateNetwork_ = true;
  WriteDocument("hello.txt", "hello from the relay\n");
  const pid_t pid = Start({"-noservice"}, "serve");
  ASSERT_TRUE(WaitForLog(kServing)) << Join(Log()) << Errors("serve") << State(pid);
  // curl in the program's network.
  const std::string curl = InNetwork(pid) + "curl -s --max-time 10 ";
  // The trailing line feed goes with Output's trimming.
  const std::string body = OutputOnceItIs(curl + "http://127.0.0.1:52311/hello.txt", "hello from the relay");
  EXPECT_EQ(body, "hello from the relay") << Join(Log()) << Errors("serve");
  // Plain and TLS on the one port.
  EXPECT_EQ(Output(curl + "-k https://127.0.0.1:52311/hello.txt"), "hello from the relay");
  EXPECT_EQ(Output(curl + "-o /dev/null -w '%{http_code}' http://127.0.0.1:52311/missing"), "404");
  const auto start = Clock::now();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitForEnd(pid), 0) << Join(Log());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(Count(Log(), "QRN Relay shutting down"), 1u) << Join(Log());
}

// An older proxy setting moves to the current ones at the start, its password into the password file; one
// that cannot move is logged once, left where it was, and the relay starts all the same.
TEST_F(RelayProcessTest, AnOlderProxyMovesOrIsLoggedOnceAndTheRelayServesOn) {
  privateNetwork_ = true;
  WriteDocument("hello.txt", "hello from the relay\n");
  std::string diagnostic;
  try {
    throw PasswordFileUnreadable();
  } catch (...) {
    diagnostic = EncodingCast<std::string>(MakeDiagnosticMessage().Ref());
  }
  const std::string prefix =
      "Failed to update proxy keys. Proxy setup must be done manually in order to have "
      "the relay connected to the internet:";
  const std::string password = "Pass-Proxy-42";
  const std::string value = "user7:" + password + "@proxyhost:8080";
  const std::string older = "[Software\\Kelvar\\Razedaredu Riraro\\Proxy]\nProxy = " + value + "\n\n";
  const std::string obfuscated = root_ / "opt/QRNRelay/qrnrelay.obf";
  const struct {
    const char* name;
    bool withOlder;
    bool passwordFileBlocked; // a directory where the password file belongs
  } cases[] = {{"moves", true, false}, {"password file not writable", true, true}, {"none", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(obfuscated);
    if (c.passwordFileBlocked) {
      ASSERT_EQ(::mkdir(obfuscated.c_str(), 0755), 0);
    }
    extra_ = ClientSetting("QRNRelay", "Log", "Verbose", "1") + (c.withOlder ? older : "");
    WriteConfiguration();
    ::unlink(LogPath().c_str());
    const pid_t pid = Start({"-noservice"}, "proxy");
    ASSERT_TRUE(WaitForLog(kServing)) << Join(Log()) << Errors("proxy") << State(pid);
    const std::string body = OutputOnceItIs(
        InNetwork(pid) + "curl -s --max-time 10 http://127.0.0.1:52311/hello.txt", "hello from the relay");
    EXPECT_EQ(body, "hello from the relay") << Join(Log()) << Errors("proxy");
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitForEnd(pid), 0) << Join(Log());
    const auto log = Log();
    const bool failed = c.passwordFileBlocked;
    EXPECT_EQ(Count(log, prefix + diagnostic), failed ? 1u : 0u) << Join(log);
    EXPECT_EQ(Find(log, "Failed to update proxy keys"),
              failed ? Find(log, prefix + diagnostic) : std::string::npos)
        << Join(log);
    const std::string configuration = TestSupport::ReadFileBytes(root_ / "opt/QRNRelay/qrnrelay.config");
    if (!c.withOlder)
      continue;
    // Nothing was lost: a setting that could not move is still there for the next start.
    EXPECT_EQ(configuration.find("= " + value) != std::string::npos, failed) << configuration;
    if (failed)
      continue;
    EXPECT_NE(configuration.find("proxyhost"), std::string::npos) << configuration;
    EXPECT_EQ(configuration.find(password), std::string::npos) << configuration;
    const std::string stored = TestSupport::ReadFileBytes(obfuscated);
    EXPECT_NE(stored.find("[Proxy_Password]\nvalue                          = {aes,1}"), std::string::npos)
        << stored;
    EXPECT_EQ(stored.find(password), std::string::npos) << stored;
  }
}

namespace {

// The response's fields and the SHA-256 of its body, taken with the openssl tool.
class DigestingReceiver : public HTTPResponseReceiver {
public:
  void Start(HTTP::StatusCode s, const UStringRef<UTF8>&) override { status = s; }
  DataReceiver& StartField(const UStringRef<UTF8>& name) override {
    names.emplace_back(reinterpret_cast<const char*>(name.begin()), name.SizeInUnits());
    values.emplace_back();
    return value_(values.back());
  }
  DataReceiver& StartBody() override { return body_(body); }
  bool Has(const std::string& name, const std::string& value) const {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name && values[i] == value)
        return true;
    return false;
  }
  HTTP::StatusCode status = 0;
  std::vector<std::string> names, values;
  std::string body;

private:
  StringReceiver value_, body_;
};

} // namespace

// The client against the real server: a dynamically throttled download answers the server's request for
// arrival times on the same connection, over plain HTTP and over TLS, and the server, told when the last byte
// arrived, ends the response at once and serves the next request on the kept connection, instead of holding
// it until its write time-out.
TEST_F(RelayProcessTest, ADynamicThrottleDownloadReportsItsArrivalsAndTheServerClosesAtOnce) {
  privateNetwork_ = true;
  ::signal(SIGPIPE, SIG_IGN);
  std::string content(4 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 7919) >> 5);
  WriteDocument("big.bin", content);
  WriteDocument("small.txt", "small");
  const std::string certificate = root_ / "opt/QRNRelay/certfile.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                         "subjectAltName=IP:127.0.0.1 -keyout " +
                         root_ / "opt/QRNRelay/private.key" + " -out " + certificate + " >/dev/null 2>&1")
                            .c_str()),
            0);
  extra_ += ClientSetting("QRNRelay", "HTTPServer", "DynamicThrottleEnabled", "1") +
            ClientSetting("QRNRelay", "HTTPServer", "WriteTimeOut", "30") +
            ClientSetting("QRNRelay", "HTTPServer", "UseSSLFlag", "1") +
            ClientSetting("QRNRelay", "HTTPServer", "AllowSSLMixedMode", "1");
  WriteConfiguration();
  const pid_t pid = Start({"-noservice"}, "throttle");
  ASSERT_TRUE(WaitForLog(kServing)) << Join(Log()) << Errors("throttle") << State(pid);
  ASSERT_TRUE(WaitForLog(kListening)) << Join(Log()) << Errors("throttle") << State(pid);
  const std::string expected = Output("openssl dgst -sha256 -r " + root_ / "opt/QRNRelay/wwwrootqrn/big.bin");

  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    DigestingReceiver response;
    std::string failure;
    double nextAfter = -1;
    bool sameConnection = false;
    std::string nextBody;
    // The client runs on a thread of its own that joins the program's network.
    std::thread client([&] {
      if (!JoinNetworkOf(pid)) {
        failure = "cannot join the program's network";
        return;
      }
      HTTPRequestOptions options;
      options.caFile = FileLocation(EncodingCast<UStringRef<UTF8>>(certificate));
      options.throttle.dynamic = DynamicThrottleSettings(true, 1000000000, 100000000, 100);
      try {
        HTTPRequestSender sender(options);
        const auto get = [&](const std::string& path, HTTPResponseReceiver& into) {
          const std::string url = std::string(scheme) + "://127.0.0.1:52311" + path;
          HTTPRequest(sender, HTTPMethod::GET, URL(EncodingCast<UStringRef<UTF8>>(url)), DataReader::Empty(),
                      0, into, options, HTTPHeaders());
        };
        for (int i = 0; i < 100; ++i) {
          try {
            get("/big.bin", response);
            break;
          } catch (const curl::Error& e) {
            if (e.Code() != 7)
              throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }
        const int first = sender.Socket();
        // The server reads the next request on the kept connection only once it has ended the last
        // response, which under the dynamic throttle waits for the report of its last byte.
        const auto last = Clock::now();
        DigestingReceiver next;
        get("/small.txt", next);
        nextAfter = std::chrono::duration<double>(Clock::now() - last).count();
        sameConnection = sender.Socket() == first;
        nextBody = next.body;
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    client.join();
    ASSERT_EQ(failure, "") << Join(Log());
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.Has("x-qrn-sendbackchannel", "1"));
    ASSERT_EQ(response.body.size(), content.size());
    const std::string got = root_ / "got.bin";
    TestSupport::WriteFileBytes(got, response.body);
    EXPECT_EQ(Output("openssl dgst -sha256 -r " + got).substr(0, 64), expected.substr(0, 64));
    EXPECT_EQ(nextBody, "small");
    EXPECT_TRUE(sameConnection);
    EXPECT_LT(nextAfter, 2.0) << "the server held the connection until its write time-out";
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitForEnd(pid), 0) << Join(Log());
}

namespace {

struct ShapedDownload {
  std::string status;
  bool backChannel = false;
  std::size_t bytes = 0;
  std::size_t timed = 0;
  double seconds = 0;
  std::string sha256;
};

ShapedDownload Parse(const std::string& line) {
  ShapedDownload d;
  char status[16] = {};
  char sha[65] = {};
  int backChannel = 0;
  if (std::sscanf(line.c_str(), "status %15s backchannel %d bytes %zu timed %zu seconds %lf sha256 %64s",
                  status, &backChannel, &d.bytes, &d.timed, &d.seconds, sha) == 6) {
    d.status = status;
    d.backChannel = backChannel != 0;
    d.sha256 = sha;
  }
  return d;
}

// Each registration decides from its component's settings which tasks it adds; the order stays the one of
// the registrations. The upload manager runs unless "ParentURL" is set to the empty text.
TEST_F(RelayProcessTest, TasksAreRegisteredWhereTheirSettingsSayAndTheUploadManagerFollowsParentURL) {
  const std::string common = extra_;
  const struct {
    std::string settings;
    std::string tasks;
    bool uploads;
  } cases[] = {
      {ClientSetting("Razedaredu Riraro", "ClientRegister", "PermanentExpirationPeriodDays", "30") +
           ClientSetting("QRNRelay", "PersistentConnection", "Enabled", "1") +
           ClientSetting("QRNRelay", "PersistentConnection", "OpenParent", "1") +
           ClientSetting("QRNRelay", "HealthCheck", "Enable", "1"),
       "CommitUpdatedRegistrations, RemoveExpiredRegistrations, ProcessIncomingNotifications, "
       "UpdateAndSendRelayStatus, ClientNotifier, ClientNotificationHistoryCleaner, RelayNotifier, "
       "ProcessMailboxQueue, PollAllMailboxes, GarbageCollectMailboxes, GarbageCollectParentConnections, "
       "OpenRelayPersistetConnectionTask, DownloadCacheSynchronize, DownloadCacheCleanup, "
       "DownloadCacheCommit, "
       "HealthCheck, RemovalTask, PersistentConnectionPing, PersistentConnectionHeartbeat, SiteClean, "
       "LowFrequencyTasks, FailedUploadCleanupIntervalMinutes",
       true},
      {ClientSetting("QRNRelay", "UploadManager", "ParentURL", "\"\"") +
           ClientSetting("QRNRelay", "HTTPRequester", "EnableParentConnectionPool", "0") +
           ClientSetting("QRNRelay", "SiteClean", "Enable", "0"),
       "CommitUpdatedRegistrations, ProcessIncomingNotifications, UpdateAndSendRelayStatus, ClientNotifier, "
       "ClientNotificationHistoryCleaner, RelayNotifier, ProcessMailboxQueue, PollAllMailboxes, "
       "GarbageCollectMailboxes, DownloadCacheSynchronize, DownloadCacheCleanup, DownloadCacheCommit, "
       "RemovalTask, LowFrequencyTasks, FailedUploadCleanupIntervalMinutes",
       false},
  };
  for (const auto& c : cases) {
    ::unlink(LogPath().c_str());
    extra_ = common + c.settings;
    WriteConfiguration();
    const pid_t pid = Start({"-noservice"}, "tasks");
    ASSERT_TRUE(WaitForLog("Listening on port 52311 (HTTP and HTTPS)", 1, std::chrono::seconds(300)))
        << Join(Log()) << Errors("tasks");
    EXPECT_EQ(Count(Log(), "Tasks scheduled: " + c.tasks), 1u) << Join(Log());
    // The worker names its thread at its first pass, which Resume waits for (at most 30 s).
    const auto end = Clock::now() + std::chrono::seconds(60);
    auto uploading = [&] {
      const std::vector<std::string> names = ThreadNames(pid);
      return std::find(names.begin(), names.end(), "UploadManager") != names.end();
    };
    while (c.uploads && !uploading() && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(uploading(), c.uploads);
    // One thread for the notification task, its name cut to the kernel's 15 bytes.
    const std::vector<std::string> names = ThreadNames(pid);
    EXPECT_EQ(std::count(names.begin(), names.end(), "ProcessIncoming"), 1) << c.tasks;
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitForEnd(pid), 0) << Join(Log());
    const std::vector<std::string> log = Log();
    EXPECT_EQ(Count(log, "QRN Relay shutting down"), 1u) << Join(log);
    EXPECT_EQ(Count(log, "UploadManager: the upload worker did not stop; it is left in place"), 0u);
  }
}

} // namespace

TEST_F(RelayProcessTest, TheDynamicThrottleTakesItsTargetShareOfAShapedPath) {
  privateNetwork_ = true;
  extra_ += ClientSetting("QRNRelay", "HTTPServer", "DynamicThrottleEnabled", "1");
  WriteConfiguration();
  // 32 MiB, about a minute at half the path: long enough for the machine's busy moments to come and go
  // while the throttle must keep its share.
  constexpr std::size_t kSize = 32u << 20;
  std::string content(kSize, '\0');
  uint64_t x = 88172645463325252ULL;
  for (char& c : content) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  WriteDocument("big.bin", content);
  const std::string file = root_ / "opt/QRNRelay/wwwrootqrn/big.bin";
  const std::string expected = Output("sha256sum " + file + " | cut -d' ' -f1");
  ASSERT_EQ(expected.size(), 64u);
  const pid_t pid = Start({"-noservice"}, "throttle");
  ASSERT_TRUE(WaitForLog(kServing)) << Join(Log()) << Errors("throttle") << State(pid);
  ASSERT_TRUE(WaitForLog(kListening)) << Join(Log()) << Errors("throttle") << State(pid);
  const std::string run = InNetwork(pid) + "timeout 120 python3 " +
                          TestSupport::SupportFile("shaped_download.py") + " 52311 big.bin ";
  // (target percentage, least and most share of the shaped 1 MB/s). On a busy machine the relay and the
  // client here wait for the processor now and then: the throttle must not take that for a slow path.
  const struct {
    int percent;
    double least;
    double most;
  } cases[] = {{50, 0.40, 0.60}, {100, 0.85, 1.02}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent);
    const std::string line = Output(run + std::to_string(c.percent) + " 2>&1");
    const ShapedDownload d = Parse(line);
    ASSERT_EQ(d.status, "200") << line << Join(Log());
    EXPECT_TRUE(d.backChannel) << line;
    EXPECT_EQ(d.bytes, kSize) << line;
    EXPECT_EQ(d.sha256, expected) << line;
    ASSERT_GT(d.seconds, 0.0) << line;
    const double share = static_cast<double>(d.timed) / d.seconds / 1e6;
    std::cout << "target " << c.percent << " %: share " << share << " of the shaped rate\n";
    EXPECT_GE(share, c.least) << line;
    EXPECT_LE(share, c.most) << line;
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitForEnd(pid), 0) << Join(Log());
}
