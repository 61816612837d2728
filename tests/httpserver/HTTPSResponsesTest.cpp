// Files of the document root over HTTPS, against curl and a python3 TLS client: the exact bytes of small and
// large files and of ranges, also to a client that reads slowly (so that records wait for a full socket and
// are offered again), what one request costs in reads, requests whose records arrive together, and no
// allocation that grows with the response.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "httpserver/HTTPServerTestSupport.h"
#include "support/LargestAllocation.h"

namespace {

using namespace HTTPServerTesting;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Every four bytes hold their own offset, so that a piece sent twice, left out or shifted shows.
std::string Pattern(uint32_t size) {
  std::string bytes(size, '\0');
  for (uint32_t at = 0; at < size; ++at)
    bytes[at] = static_cast<char>((at & ~3u) >> (8 * (at & 3u)));
  return bytes;
}

// The read calls (socket and file reads alike) of the threads of this process so far: not those of the
// children it waited for, which the process's own count takes in.
uint64_t ReadCalls() {
  uint64_t total = 0;
  for (const std::string& task : TestSupport::Entries("/proc/self/task")) {
    std::ifstream io("/proc/self/task/" + task + "/io");
    std::string name;
    uint64_t value = 0;
    while (io >> name >> value)
      if (name == "syscr:")
        total += value;
  }
  return total;
}

class HTTPSFiles : public ServerLoop {
protected:
  HTTPSFiles() {
    configuration_.UseSSLFlag = true;
    configuration_.SSLCertificateFilePath = Loc(certificates->certificate);
    configuration_.SSLPrivateKeyFilePath = Loc(certificates->key);
    TestSupport::WriteFileBytes(root_ / "4k.bin", small_);
    TestSupport::WriteFileBytes(root_ / "1m.bin", large_);
  }

  // curl's answer to the URLs (each saved to a file of its own), with its options; the bodies in order.
  std::vector<std::string> Fetch(const std::string& options, const std::vector<std::string>& paths,
                                 std::string* heads = nullptr, uint64_t* reads = nullptr) {
    std::string command = "curl -sk --max-time 60 -D " + out_ / "heads " + options;
    for (std::size_t i = 0; i < paths.size(); ++i)
      command += " -o " + out_ / ("body" + std::to_string(i)) + " " + Url(paths[i], "https");
    const uint64_t before = ReadCalls();
    const TestSupport::CommandResult result = RunCommand(command);
    if (reads != nullptr)
      *reads = ReadCalls() - before;
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < paths.size(); ++i)
      bodies.push_back(TestSupport::ReadFileBytes(out_ / ("body" + std::to_string(i))));
    if (heads != nullptr)
      *heads = TestSupport::ReadFileBytes(out_ / "heads");
    return bodies;
  }

  // Connections accepted from now on get a small send buffer (the listening socket's), so that a client
  // that reads slowly fills it in the middle of records.
  void StartWithSmallSendBuffers() {
    Listen();
    for (const ServerSocket& socket : sockets_)
      ASSERT_EQ(::setsockopt(socket.Descriptor(), SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer),
                0);
    Start();
  }

  static constexpr int kSendBuffer = 16384;
  const std::string small_ = Pattern(4096);
  const std::string large_ = Pattern(1 << 20);
  TestSupport::TempDir out_;
};

TEST_F(HTTPSFiles, BodiesAndRangesArriveByteForByte) {
  Start();
  struct Case {
    const char* name;
    const char* range;
    const char* path;
    std::string expected;
    const char* status;
  };
  const Case cases[] = {
      {"4 KiB", nullptr, "/4k.bin", small_, "HTTP/1.1 200 OK"},
      {"1 MiB", nullptr, "/1m.bin", large_, "HTTP/1.1 200 OK"},
      {"a range across records", "1000-700000", "/1m.bin", large_.substr(1000, 699001),
       "HTTP/1.1 206 Partial Content"},
      {"the last bytes", "1043576-1048575", "/1m.bin", large_.substr((1 << 20) - 5000),
       "HTTP/1.1 206 Partial Content"},
  };
  for (const Case& c : cases) {
    std::string heads;
    const std::vector<std::string> bodies =
        Fetch(c.range == nullptr ? "" : std::string("-r ") + c.range, {c.path}, &heads);
    EXPECT_EQ(StatusLine(heads), c.status) << c.name;
    EXPECT_TRUE(bodies[0] == c.expected) << c.name << ": " << bodies[0].size() << " bytes";
  }
}

// The client's small receive buffer fills the server's socket in the middle of records, again and again;
// the connection then carries further requests.
TEST_F(HTTPSFiles, ASlowClientGetsEveryByteOnOneConnection) {
  StartWithSmallSendBuffers();
  const TestSupport::CommandResult result =
      PythonFile("tls_slow_reader.py", std::to_string(port_) + " " + out_ / "slow" +
                                           " /1m.bin /4k.bin /1m.bin@16383-540000 /f3 /1m.bin");
  EXPECT_EQ(result.output,
            "HTTP/1.1 200 OK 1048576\nHTTP/1.1 200 OK 4096\n"
            "HTTP/1.1 206 Partial Content 523618\nHTTP/1.1 200 OK 6\nHTTP/1.1 200 OK 1048576\n");
  const std::string expected[] = {large_, small_, large_.substr(16383, 523618), "body-3", large_};
  for (int n = 0; n < 5; ++n) {
    const std::string body = TestSupport::ReadFileBytes(out_ / ("slow." + std::to_string(n)));
    EXPECT_TRUE(body == expected[n]) << n << ": " << body.size() << " bytes";
  }
}

TEST_F(HTTPSFiles, ARequestCostsOneReadOfTheSocket) {
  Start();
  // The handshake and the caches of the first file are not what is counted.
  Fetch("", {"/4k.bin"});
  constexpr int kRequests = 100;
  const std::vector<std::string> paths(kRequests, "/4k.bin");
  uint64_t reads = 0;
  const std::vector<std::string> bodies = Fetch("", paths, nullptr, &reads);
  for (const std::string& body : bodies)
    ASSERT_TRUE(body == small_) << body.size();
  // Per request one read of the file and one of the socket, plus the new connection's handshake and the
  // pipe of curl's output; a record read as header and body in two reads would make it three.
  EXPECT_LT(reads, 2.5 * kRequests) << reads;
}

TEST_F(HTTPSFiles, RequestsWhoseRecordsArriveTogetherAreAllAnswered) {
  Start();
  const auto wait =
      std::chrono::duration_cast<std::chrono::seconds>(TestSupport::Scaled(std::chrono::seconds(20))).count();
  for (const char* path : {"/f1", "/4k.bin"}) {
    const TestSupport::CommandResult result = PythonFile(
        "tls_pipelined_records.py", std::to_string(port_) + " 3 " + path + " " + std::to_string(wait));
    const std::string answer = std::string("HTTP/1.1 200 OK ") + (std::string(path) == "/f1" ? "6" : "4096");
    EXPECT_EQ(result.output, "answers 3\n" + answer + "\n" + answer + "\n" + answer + "\n") << path;
  }
}

TEST_F(HTTPSFiles, ALargeAnswerToASlowClientAllocatesNoCopyOfItsBody) {
  StartWithSmallSendBuffers();
  // The first file of the loop takes its lasting storage.
  Fetch("", {"/4k.bin", "/1m.bin"});
  TestSupport::largest = 0;
  TestSupport::watching = true;
  const TestSupport::CommandResult result =
      PythonFile("tls_slow_reader.py", std::to_string(port_) + " " + out_ / "slow" + " /1m.bin");
  TestSupport::watching = false;
  EXPECT_EQ(result.output, "HTTP/1.1 200 OK 1048576\n");
  EXPECT_TRUE(TestSupport::ReadFileBytes(out_ / "slow.0") == large_);
  EXPECT_LT(TestSupport::largest.load(), 65536u);
}

} // namespace
