// Hostile clients against the real QRNRelay program in its private mount and network namespaces, 127.0.0.2
// the hostile host: one host cannot take every connection slot, nor the memory with request heads, and the
// access log does not grow with the length of the URLs it is sent. The clients are python3 raw sockets and
// curl, run in the program's network.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "startup/RelayProcessTestSupport.h"

namespace {

using namespace RelayProcessTesting;

// What the address sanitizer keeps of freed memory is no memory of the program's: the memory tests run
// without its quarantine.
const std::string kNoQuarantine = "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0";

struct Probe {
  std::string from;
  std::string status;
  double seconds = 0;
};

struct Report {
  std::vector<std::string> lines;
  std::vector<Probe> probes;

  // The number after the first word of the line that starts with word.
  long Number(const std::string& word, int position = 1) const {
    for (const auto& line : lines) {
      std::istringstream in(line);
      std::vector<std::string> words;
      for (std::string w; in >> w;)
        words.push_back(w);
      if (!words.empty() && words[0] == word && static_cast<int>(words.size()) > position)
        return std::atol(words[static_cast<std::size_t>(position)].c_str());
    }
    return -1;
  }
};

class HostileClientsProcessTest : public RelayProcessTest {
protected:
  void Prepare() override {
    privateNetwork_ = true;
    WriteDocument("small.txt", "small");
    WriteDocument("big.bin", std::string(1 << 20, 'b'));
    base_ = extra_;
  }

  // Starts the program with the server settings (name, value) and waits until its port listens.
  pid_t StartWith(const std::vector<std::pair<std::string, std::string>>& settings, const std::string& tag) {
    extra_ = base_;
    for (const auto& [name, value] : settings)
      extra_ += ClientSetting("QRNRelay", "HTTPServer", name, value);
    WriteConfiguration();
    ::unlink(LogPath().c_str());
    const pid_t pid = Start({"-noservice"}, tag);
    EXPECT_TRUE(WaitForLog(kListening)) << Join(Log()) << Errors(tag) << State(pid);
    return pid;
  }

  // Starts the program as StartWith does and gives it with what it holds idle (IdleResident: -1 when it did
  // not answer), for the tests of its memory.
  std::pair<pid_t, long> StartIdle(const std::vector<std::pair<std::string, std::string>>& settings,
                                   const std::string& tag) {
    const pid_t pid = StartWith(settings, tag);
    return {pid, IdleResident(pid)};
  }

  struct Measured {
    pid_t pid;
    long idle;
    Report report;
  };
  // For the tests of the program's memory: starts it without the sanitizer's quarantine, takes what it holds
  // idle and, when it answered, runs the hostile clients with the arguments against it.
  Measured StartMeasured(const std::vector<std::pair<std::string, std::string>>& settings,
                         const std::string& tag, const std::string& arguments) {
    environment_.push_back(kNoQuarantine);
    const auto [pid, idle] = StartIdle(settings, tag);
    return {pid, idle, idle > 0 ? Hostile(pid, arguments) : Report()};
  }

  // A client setting: application, section, name, value.
  struct Setting {
    std::string application, section, name, value;
  };
  // Adds the settings to the configuration of this test's starts, starts the program and runs the hostile
  // clients with the arguments (the scenario and its figures) against it.
  std::pair<pid_t, Report> StartAndRun(const std::vector<Setting>& settings, const std::string& tag,
                                       const std::string& arguments) {
    for (const Setting& s : settings)
      base_ += ClientSetting(s.application, s.section, s.name, s.value);
    const pid_t pid = StartWith({}, tag);
    return {pid, Hostile(pid, arguments)};
  }

  Report Hostile(pid_t pid, const std::string& arguments) {
    const std::string out = Output(
        InNetwork(pid) + "env QRN_TEST_TIME_SCALE=" + std::to_string(TestSupport::TimeScale()) +
        " timeout 400 python3 " + TestSupport::SupportFile("hostile_clients.py") + " " + arguments + " 2>&1");
    Report report;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      report.lines.push_back(line);
      std::istringstream words(line);
      Probe p;
      std::string first;
      if (words >> first && first == "probe" && words >> p.from >> p.status >> p.seconds)
        report.probes.push_back(p);
    }
    return report;
  }

  void Stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitForEnd(pid), 0) << Join(Log());
  }

  static std::string All(const Report& r) {
    std::string all;
    for (const auto& line : r.lines)
      all += line + "\n";
    return all;
  }

  // Every probe answered 200 in time; prints the slowest, for the record.
  static void ExpectAnswered(const Report& r, std::size_t count) {
    ASSERT_EQ(r.probes.size(), count) << All(r);
    double slowest = 0;
    for (const Probe& p : r.probes) {
      EXPECT_EQ(p.status, "200") << p.from << "\n" << All(r);
      // 50 ms on an idle machine; a busy one may stall either process for a while.
      EXPECT_LT(p.seconds, 2.0 * TestSupport::TimeScale()) << p.from;
      slowest = std::max(slowest, p.seconds);
    }
    std::cout << "slowest probe: " << slowest * 1000 << " ms\n";
  }

  // The log's lines about the hostile host, each text with its count, for failure messages.
  std::string HostileLines() const {
    std::map<std::string, int> counts;
    for (const std::string& t : Log())
      if (t.find("127.0.0.2") != std::string::npos)
        ++counts[t.substr(0, 120)];
    std::string all;
    for (const auto& [text, n] : counts)
      all += std::to_string(n) + " x " + text + "\n";
    return all;
  }

  static long Resident(pid_t pid, const char* field) {
    const std::string status = TestSupport::ReadFileBytes("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find(field);
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(field)) * 1024;
  }

  // What the program holds idle once it has answered a request, its peak reset so that "VmHWM:" gives the
  // peak from here on; -1 (and a failure) when it did not answer.
  long IdleResident(pid_t pid) {
    const std::string answer = Output("nsenter --target " + std::to_string(pid) +
                                      " --net curl -s --max-time 10 http://127.0.0.1:52311/small.txt");
    EXPECT_EQ(answer, "small");
    if (answer != "small")
      return -1;
    TestSupport::WriteFileBytes("/proc/" + std::to_string(pid) + "/clear_refs", "5");
    return Resident(pid, "VmRSS:");
  }

  // The budget is 64 MiB of heads; the 20 % leaves room for what the heads cost beyond their bytes. The
  // address sanitizer's shadow, red zones and size classes add about half to each byte held (a build
  // without it: idle 21 MB, peak 97 MB).
  static void ExpectWithinHeadBudget(long peak, long idle, const Report& r) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr double kHeldPerByte = 1.6;
#else
    constexpr double kHeldPerByte = 1.0;
#endif
    EXPECT_LT(peak, static_cast<long>((static_cast<double>(idle) + kHeldPerByte * (64L << 20)) * 1.2))
        << All(r);
  }

  std::string base_;
};

TEST_F(HostileClientsProcessTest, OneHostCannotTakeEverySlot) {
  // With no cap the host's 2,048 downloads would fill "MaxConnections": the last 5 % are kept for others.
  const struct {
    const char* cap;
    long held;
    const char* closing;
  } cases[] = {{"512", 512, "MaxConnectionsPerAddress reached"},
               {"0", 1946, "the last connections are kept for other hosts"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("MaxConnectionsPerAddress ") + c.cap);
    const pid_t pid = StartWith({{"MaxConnectionsPerAddress", c.cap}}, std::string("slots") + c.cap);
    const Report r = Hostile(pid, "slots 52311 2048 5");
    EXPECT_EQ(r.Number("held"), c.held) << All(r);
    EXPECT_EQ(r.Number("held", 3), 2048 - c.held) << All(r);
    ExpectAnswered(r, 10);
    const auto texts = Log();
    EXPECT_EQ(Count(texts, std::string("Closing HTTP connection on 127.0.0.2: ") + c.closing),
              static_cast<std::size_t>(2048 - c.held))
        << Join(texts).substr(0, 4000);
    Stop(pid);
  }
}

TEST_F(HostileClientsProcessTest, RequestHeadsOfOneHostStayWithinTheBudget) {
  // No cap per address here: every head reaches the budget. The heads must last the whole test. What the
  // address sanitizer keeps of freed memory is no memory of the program's.
  const auto [pid, idle, r] = StartMeasured({{"MaxConnectionsPerAddress", "0"}, {"ReadTimeOut", "300"}},
                                            "heads", "heads 52311 100 500");
  ASSERT_GT(idle, 0);
  const long peak = Resident(pid, "VmHWM:");
  std::cout << "resident: idle " << idle / 1000000.0 << " MB, peak " << peak / 1000000.0 << " MB\n";
  ExpectWithinHeadBudget(peak, idle, r);
  // The largest heads go first: the small ones (10 MB together) all stay, of the large ones only what fits.
  EXPECT_EQ(r.Number("small-held"), 100) << All(r) << HostileLines();
  EXPECT_GE(r.Number("large-held"), 1) << All(r) << HostileLines();
  EXPECT_LE(r.Number("large-held"), 95) << All(r);
  ExpectAnswered(r, 4);
  EXPECT_GE(Count(Log(), "Closing HTTP connection on 127.0.0.2: the request heads of all clients hold too "
                         "much memory"),
            400u);
  Stop(pid);
}

TEST_F(HostileClientsProcessTest, AFewHostsCannotTakeEverySlot) {
  // Four hosts of 512 throttled downloads each would fill "MaxConnections" (2048) within their caps; the
  // last 5 % (102) are kept for hosts holding fewer than 8, so this host and a fifth one are still served.
  const auto [pid, r] = StartAndRun({}, "hosts", "hosts 52311 512 5");
  EXPECT_EQ(r.Number("held"), 1946) << All(r);
  EXPECT_EQ(r.Number("held", 3), 102) << All(r);
  ExpectAnswered(r, 10);
  EXPECT_EQ(
      Count(Log(), "Closing HTTP connection on 127.0.0.5: the last connections are kept for other hosts"),
      102u)
      << HostileLines();
  Stop(pid);
}

TEST_F(HostileClientsProcessTest, HeadsOfAnyShapeStayWithinTheBudget) {
  // What the heads hold beyond their bytes is charged too: tiny fields cost their table entries, a long line
  // its copies. No cap per address: every head reaches the budget. What the address sanitizer keeps of freed
  // memory (its quarantine, and blocks of each size it holds for that size alone) is no memory of the
  // program's: a long line's buffer, once freed, would otherwise count again beside the URL copied from it.
  environment_.push_back(kNoQuarantine + ":allocator_release_to_os_interval_ms=0");
  for (const char* shape : {"tiny", "line"}) {
    SCOPED_TRACE(shape);
    const auto [pid, idle] = StartIdle({{"MaxConnectionsPerAddress", "0"}, {"ReadTimeOut", "300"}},
                                       std::string("shapes-") + shape);
    ASSERT_GT(idle, 0);
    const Report r = Hostile(pid, std::string("shapes 52311 2048 ") + shape);
    const long peak = Resident(pid, "VmHWM:");
    std::cout << shape << " resident: idle " << idle / 1000000.0 << " MB, peak " << peak / 1000000.0
              << " MB; " << r.Number("held") << " heads held\n";
    ExpectWithinHeadBudget(peak, idle, r);
    // Heads go only as far as the budget needs: at a few hundred KB a head, a hundred or more stay.
    EXPECT_GE(r.Number("held"), 100) << All(r) << HostileLines();
    ExpectAnswered(r, 4);
    Stop(pid);
  }
}

TEST_F(HostileClientsProcessTest, LongURLsDoNotGrowTheAccessLog) {
  ASSERT_EQ(::mkdir((root_ / "log/httplogs").c_str(), 0755), 0);
  const pid_t pid = StartWith({{"HttpLogDirectoryPath", "/var/log/httplogs"}}, "urls");
  const Report r = Hostile(pid, "urls 52311 10");
  Stop(pid);
  const long answered = r.Number("answered");
  ASSERT_GT(answered, 0) << All(r);
  const std::string logged = Output("cat " + root_ / "log/httplogs/*.log");
  std::cout << answered << " requests, " << logged.size() / 1e6 << " MB of access log\n";
  EXPECT_LT(logged.size(), 10u * 1000 * 1000);
  // Whatever the machine's speed: a line per request, each with at most 1 KiB of URL.
  std::istringstream in(logged);
  long lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    const std::size_t url = line.find(" GET ");
    ASSERT_NE(url, std::string::npos) << line.substr(0, 200);
    const std::string text = line.substr(url + 5);
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(text.size() - 3), "\xE2\x80\xA6") << text.substr(0, 200);
    EXPECT_EQ(text.size(), 1024u + 3) << text.substr(0, 200);
    EXPECT_NE(text.find("/small.txt?aaaa"), std::string::npos) << text.substr(0, 200);
    if (::testing::Test::HasFailure())
      break;
  }
  EXPECT_GE(lines, answered);
  EXPECT_LE(lines, answered + 4); // requests sent as the clients stopped
}

namespace {

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

} // namespace

// Request boundaries and what reaches the logs, through the program: each case's answers, in order, and
// whether the connection stays; afterwards neither the program's log nor the access log holds a control
// byte or the password of a URL.
TEST_F(HostileClientsProcessTest, RequestBoundariesAndLoggedTargets) {
  ASSERT_EQ(::mkdir((root_ / "log/httplogs").c_str(), 0755), 0);
  const pid_t pid = StartWith({{"HttpLogDirectoryPath", "/var/log/httplogs"}}, "boundaries");
  const std::string smuggled = "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string next = "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto withBody = [](const std::string& start, const std::string& body) {
    return start + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const struct {
    const char* name;
    std::string request;
    std::vector<std::string> statuses; // of the answers, in order
    const char* state;
  } cases[] = {
      {"a file's unread body is passed over",
       withBody("GET /small.txt HTTP/1.1\r\nHost: x\r\n", smuggled) + next,
       {"200", "200"},
       "open"},
      {"a body over 64 KiB ends the connection",
       "GET /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n" + smuggled +
           std::string(2000, 'a'),
       {"200"},
       "closed"},
      {"a bare CR", "GET /small.txt HTTP/1.1\rHost: a\r\r" + next, {"400"}, "closed"},
      {"LF then CR", "GET /small.txt HTTP/1.1\r\nHost: x\n\rX: y\r\n\r\n" + next, {"400"}, "closed"},
      {"a lone LF still ends a line", "GET /small.txt HTTP/1.1\nHost: x\n\n" + next, {"200", "200"}, "open"},
      {"terminal escapes",
       "GET /hello.txt\x1b[2J\x1b[31mFAKE HTTP/1.1\r\nHost: x\r\n\r\n" + next,
       {"400"},
       "closed"},
      {"NUL and VT",
       std::string("GET /x") + '\0' + "NUL\vVT HTTP/1.1\r\nHost: x\r\n\r\n" + next,
       {"400"},
       "closed"},
      {"user information",
       "GET http://user:pw@127.0.0.1/small.txt HTTP/1.1\r\nHost: x\r\n\r\n",
       {"200"},
       "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Report r = Hostile(pid, "raw 52311 " + Hex(c.request));
    std::string state, response;
    for (const auto& line : r.lines) {
      if (line.rfind("state ", 0) == 0)
        state = line.substr(6);
      else if (line.rfind("response ", 0) == 0 && line != "response -")
        response = Unhex(line.substr(9));
    }
    std::vector<std::string> statuses;
    for (std::size_t at = response.find("HTTP/1.1 "); at != std::string::npos;
         at = response.find("HTTP/1.1 ", at + 1))
      statuses.push_back(response.substr(at + 9, 3));
    EXPECT_EQ(statuses, c.statuses) << response << All(r);
    EXPECT_EQ(state, c.state) << All(r);
  }
  Stop(pid);
  const std::string programLog = TestSupport::ReadFileBytes(LogPath());
  const std::string accessLog = Output("cat " + root_ / "log/httplogs/*.log");
  ASSERT_FALSE(accessLog.empty());
  for (const std::string* log : {&programLog, &accessLog}) {
    for (unsigned char b : *log)
      if ((b < 0x20 && b != '\n') || b == 0x7f) {
        ADD_FAILURE() << "a control byte " << static_cast<int>(b) << " in " << log->substr(0, 2000);
        break;
      }
    EXPECT_EQ(Occurrences(*log, "pw"), 0u) << *log;
  }
  // The request with user information was logged, without it.
  EXPECT_GE(Occurrences(accessLog, "http://127.0.0.1/small.txt"), 1u) << accessLog;
}

// Key-exchange bodies from a host on the network: three posts of 256 MiB at once, one declared and two
// chunked, are each refused with 413 once past 1 MiB, and the program holds none of them.
TEST_F(HostileClientsProcessTest, KeyExchangeBodiesStopAtOneMiB) {
  const auto [pid, idle, r] = StartMeasured({}, "keyexchange", "keyexchange 52311 256");
  ASSERT_GT(idle, 0);
  const long peak = Resident(pid, "VmHWM:");
  std::cout << "key-exchange resident: idle " << idle / 1000000.0 << " MB, peak " << peak / 1000000.0
            << " MB\n";
  EXPECT_EQ(Count(r.lines, "post declared 413"), 1u) << All(r);
  EXPECT_EQ(Count(r.lines, "post chunked 413"), 2u) << All(r);
  // A few MiB of buffers at most; the bodies alone would be 768 MiB.
  EXPECT_LT(peak, idle + (64L << 20)) << All(r);
  Stop(pid);
}

// Loopback posts to "relay-status" are trusted whole, but the map stops at its floor of 100,000 computers:
// 1.5 million posted in ten posts leave the program's memory near what the floor costs.
TEST_F(HostileClientsProcessTest, RelayStatusPostsCannotGrowTheMapWithoutEnd) {
  const auto [pid, idle, r] = StartMeasured({}, "relaystatus", "relaystatus 52311 10 150000");
  ASSERT_GT(idle, 0);
  const long resident = Resident(pid, "VmRSS:");
  const long peak = Resident(pid, "VmHWM:");
  std::cout << "relay-status resident: idle " << idle / 1000000.0 << " MB, after " << resident / 1000000.0
            << " MB, peak " << peak / 1000000.0 << " MB\n";
  EXPECT_EQ(r.Number("posted"), 10) << All(r);
  EXPECT_LT(resident, idle + (200L << 20)) << All(r);
  Stop(pid);
}

// A diagnostics login nonce serves one attempt: after a wrong guess the same nonce does not log in even
// with the right password; the form the guess brought back does.
TEST_F(HostileClientsProcessTest, ALoginNonceServesOneAttempt) {
  const auto [pid, r] = StartAndRun(
      {{"QRNRelay", "Diagnostics", "Enable", "1"}, {"QRNRelay", "Diagnostics", "Password", "pw-right"}},
      "nonce", "nonce 52311 pw-right");
  EXPECT_EQ(r.Number("form"), 200) << All(r);
  EXPECT_EQ(r.Number("guess"), 200) << All(r);
  EXPECT_EQ(r.Number("reused"), 400) << All(r);
  EXPECT_EQ(r.Number("reused", 2), 0) << All(r);
  EXPECT_EQ(r.Number("fresh"), 200) << All(r);
  EXPECT_EQ(r.Number("fresh", 2), 1) << All(r);
  Stop(pid);
}

// An upload declaring more than "BufferDirectoryMaxSize" is refused at its first chunk, before a byte is
// stored; a whole upload within the limit from another host is still taken.
TEST_F(HostileClientsProcessTest, AnUploadBeyondTheByteLimitIsRefusedAtItsFirstChunk) {
  const auto [pid, r] = StartAndRun({{"QRNRelay", "UploadManager", "ParentURL", "\"\""},
                                     {"QRNRelay", "UploadManager", "BufferDirectoryMaxSize", "10485760"}},
                                    "uploadcap", "uploadcap 52311");
  EXPECT_EQ(Count(r.lines, "huge 200 overloaded"), 1u) << All(r);
  EXPECT_EQ(Count(r.lines, "whole 200 success"), 1u) << All(r);
  EXPECT_TRUE(WaitForLog("Overloaded buffer directory reached, maxsize=10485760 bytes")) << Join(Log());
  Stop(pid);
}

// One host holds at most "MaxUploadsPerAddress" unfinished uploads: its further starts are refused, while
// another host's upload goes on.
TEST_F(HostileClientsProcessTest, AbandonedUploadStartsOfOneHostStopAtItsShare) {
  const auto [pid, r] = StartAndRun({{"QRNRelay", "UploadManager", "ParentURL", "\"\""},
                                     {"QRNRelay", "PostFile", "MaxUploadsPerAddress", "20"}},
                                    "uploadstarts", "uploadstarts 52311 60");
  EXPECT_EQ(r.Number("taken"), 20) << All(r);
  EXPECT_EQ(r.Number("taken", 3), 40) << All(r);
  EXPECT_EQ(r.Number("taken", 5), 0) << All(r);
  EXPECT_EQ(Count(r.lines, "another 200 success"), 1u) << All(r);
  EXPECT_TRUE(WaitForLog("Overloaded buffer directory reached for 127.0.0.2, maxuploadsperaddress=20"))
      << Join(Log());
  Stop(pid);
}

// Made-up site URLs from one host: it introduces only its share of 100 new sites, the others are answered
// as a full site-ID map is (500), and the map file keeps no more of them.
TEST_F(HostileClientsProcessTest, MadeUpSitesOfOneHostStopAtItsShare) {
  const auto [pid, r] = StartAndRun({}, "madeup", "madeup 52311 300");
  EXPECT_EQ(r.Number("sites", 2), 100) << All(r);
  EXPECT_EQ(r.Number("sites", 4), 200) << All(r);
  EXPECT_EQ(r.Number("sites", 6), 0) << All(r);
  Stop(pid);
  const std::string map =
      TestSupport::ReadFileBytes(root_ / "opt/QRNRelay/store/Mirror Server/inbox/kvemapfile.xml");
  EXPECT_GE(Occurrences(map, "/madeup"), 1u) << map.substr(0, 2000);
  EXPECT_LE(Occurrences(map, "/madeup"), 100u);
}

// A download whose own URL names this host's loopback, asked for when the parent's mirror lacks the file: the
// relay refuses to fetch it and never connects to the port the URL names.
TEST_F(HostileClientsProcessTest, ADownloadNamingLoopbackIsNotFetched) {
  // The network is the program's own: the parent's port is free there.
  const auto [pid, r] = StartAndRun(
      {{"_Relay", "Control", "Server1", "http://127.0.0.1:52480/cgi-bin/kventerprise/clientregister.exe"},
       {"QRNGather", "Download", "RetryMinutes", "60"}},
      "ownurl", "ownurl 52311 52480");
  EXPECT_EQ(Count(r.lines, "asked inprocess"), 1u) << All(r);
  std::string downloads;
  for (const std::string& t : Log())
    if (t.find("ownload") != std::string::npos || t.find("arent") != std::string::npos)
      downloads += t.substr(0, 200) + "\n";
  EXPECT_EQ(Count(r.lines, "refused yes"), 1u) << All(r) << downloads;
  EXPECT_EQ(Count(r.lines, "connected no"), 1u) << All(r);
  Stop(pid);
}

} // namespace
