/*
 * Drives the upload endpoint from outside with curl, raw connections and a Python client, and
 * judges it by its answers, by the files it leaves and by its log. The fixture points both base
 * directories into a temporary directory; a test writes its settings, starts the server with the
 * plug-in and posts chunks of generated content. Client uploads gather in "Temp" below the buffer
 * directory and move to "sha1" once verified, if an upload manager is installed. Console uploads
 * gather below the web root and are published under "Uploads". One test calls the plug-in
 * directly, without a server, to break bodies off at chosen bytes.
 */
#include "reports/PostFilePlugIn.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/RegistryImplementation.h"
#include "core/StreamReaders.h"
#include "crypto/HashAlgorithm.h"
#include "httpserver/HTTPServerTestSupport.h"
#include "log/LogManager.h"
#include "log/RecordingLogWriter.h"
#include "reports/PostFileCleanup.h"
#include "reports/UploadManager.h"

namespace {

using TestSupport::Entries;
using TestSupport::Exists;
using TestSupport::ReadFileBytes;
using TestSupport::Ref;
using TestSupport::RunCommand;
using TestSupport::WriteFileBytes;

// The initializer runs before main, because the environment has to be registered before the tests
// are started. googletest takes ownership of the object, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new HTTPServerTesting::Environment);

constexpr const char* kMismatch = "\r\nError: Hash mismatch.  File may have been corrupted.\r\n";

// A real upload manager, kept paused: it is installed, and the files handed over to it stay where the
// endpoint put them.
class InstalledManager {
public:
  InstalledManager() : manager_(log_, true, FileLocation()) {}

private:
  // Declared before manager_, whose constructor receives it: members are initialized in the order
  // of their declaration.
  UploadManagerLog log_;
  UploadManager manager_;
};

// Admits every request as the relay's admission admits a peer whose server-signing certificate it verified.
class ServerSigningAdmission : public HTTPServer {
public:
  using HTTPServer::HTTPServer;
  // The state is set before the base class decides, so that both its decision and the endpoint
  // later see a server-signing peer. A plain connection is marked in the same way, which lets a
  // test show that the mark alone is not enough.
  bool AllowRequest(const std::shared_ptr<HTTPRequestParameters>& request, HTTPPlugIn* plugIn) override {
    request->socket.SetCertificateState(ConnectedSocket::kCertificateServerSigning);
    return HTTPServer::AllowRequest(request, plugIn);
  }
  bool MayServeOnRequestThread(const std::shared_ptr<HTTPRequestParameters>&, const HTTPPlugIn&) override {
    return false;
  }
};

struct Answer {
  int exit = -1;
  std::string status; // "" when no answer came
  std::string head;
  std::string body;
  // The search is case-sensitive and expects the header name in lower case.
  bool HasResultHeader() const { return head.find("x-qrn-upload-result") != std::string::npos; }
};

// The digest of a file by the command line tool ("sha1sum" or "sha256sum").
std::string Digest(const std::string& tool, const std::string& file) {
  // Both tools print the digest in hexadecimal first and the file name after it: 160 bits make 40
  // digits, 256 bits make 64.
  return RunCommand(tool + " '" + file + "'").output.substr(0, tool == "sha1sum" ? 40 : 64);
}

class PostFilePlugInTest : public HTTPServerTesting::ServerLoop {
protected:
  // options_ already exists when these settings are written. That works because the directories
  // are read at each call; a time-out written here or in a test would come too late for it.
  void SetUp() override {
    Write("UploadManager", "BufferDirectory", buffer_);
    Write("HTTPServer", "ServerRootPath", www_);
    RegistryImplementation::WriteInteger(ConfigurationTypeClient, U8("HTTPServer"), U8("ThreadLimit"),
                                         U8("PostFile"), 400);
    LogManager::The().AddWriter(&log_);
  }
  // The server is stopped before the writer is taken out, so that requests still finishing can log
  // to it.
  void TearDown() override {
    Stop();
    LogManager::The().RemoveWriter(&log_);
  }

  static void Write(const char* section, const char* name, const std::string& value) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"), Ref(section),
                                                    Ref(name), Ref(value)));
  }

  // The server class is a parameter so that a test can put in its own admission. Changes to
  // configuration_ have to be made before this call, as the last statement starts the server.
  template <class Server = HTTPServer>
  void StartServer(bool tls = false) {
    if (tls) {
      configuration_.UseSSLFlag = true;
      configuration_.SSLCertificateFilePath = TestSupport::Loc(HTTPServerTesting::certificates->certificate);
      configuration_.SSLPrivateKeyFilePath = TestSupport::Loc(HTTPServerTesting::certificates->key);
    }
    auto plugIn = std::make_unique<RelayPostFilePlugIn>(options_);
    // The pointer is taken before the move, since the unique_ptr is empty afterwards. The registry
    // owns the plug-in; plugIn_ only looks at it.
    plugIn_ = plugIn.get();
    registry_.Register(std::move(plugIn));
    Start<Server>();
  }

  // curl's answer to a POST of the body to "PostFile?{query}".
  Answer Post(const std::string& query, const std::string& body, const std::string& options = "",
              const char* scheme = "http") {
    // The counter gives each request its own body file, body1, body2 and so on. The empty
    // "Expect:" header keeps curl from asking for an interim "100 Continue" answer, whose head
    // Parse would take for the real one, and --data-binary sends the bytes unchanged. The -k
    // option accepts the test certificate.
    const std::string file = work_ / ("body" + std::to_string(++bodies_));
    WriteFileBytes(file, body);
    const TestSupport::CommandResult result =
        RunCommand("curl -s -k -i --max-time 60 -H Expect: " + options + " --data-binary @" + file + " '" +
                   Url("/PostFile?" + query, scheme) + "'");
    ::unlink(file.c_str());
    return Parse(result);
  }
  Answer Console(const std::string& query, const std::string& body, const char* from = "127.0.0.1") {
    return Post(query, body, std::string("--interface ") + from, "https");
  }
  static Answer Parse(const TestSupport::CommandResult& result) {
    Answer answer;
    answer.exit = result.status;
    // Without the empty line that ends the head there was no answer: status stays empty and only
    // the exit code of curl is filled in.
    const std::size_t end = result.output.find("\r\n\r\n");
    if (end == std::string::npos)
      return answer;
    // In "HTTP/1.1 200 OK" the status code starts at offset 9 and has three digits.
    answer.status = result.output.substr(9, 3);
    // Two of the four bytes found are kept, so that the last header line also ends in a line end
    // and searches for whole lines match it.
    answer.head = result.output.substr(0, end + 2);
    answer.body = result.output.substr(end + 4);
    return answer;
  }

  // A file of n pattern bytes in the work directory, and its digests.
  struct Upload {
    std::string bytes;
    std::string file;
    std::string sha1;
    std::string sha256;
    // Both ends are inclusive: for 100 bytes, Range(0, 49) gives "range=0,49,100", and Part(0, 49)
    // gives the 50 bytes that belong to it.
    std::string Range(uint64_t start, uint64_t end) const {
      return "range=" + std::to_string(start) + "," + std::to_string(end) + "," +
             std::to_string(bytes.size());
    }
    std::string Part(uint64_t start, uint64_t end) const { return bytes.substr(start, end - start + 1); }
  };
  // The seed selects the pattern and names the file, so tests that need different contents pass
  // different seeds. A second call with the same seed overwrites the first file, while the bytes
  // and digests already returned stay as they were.
  Upload Content(std::size_t n, uint32_t seed = 1) {
    Upload upload;
    upload.bytes = TestSupport::PatternBytes(n, seed);
    upload.file = work_ / ("content" + std::to_string(seed));
    WriteFileBytes(upload.file, upload.bytes);
    upload.sha1 = Digest("sha1sum", upload.file);
    upload.sha256 = Digest("sha256sum", upload.file);
    return upload;
  }

  // The three numbers are the stored size, the throttle in bytes per second and the chunk size:
  // Success(10, 1024, 1024) gives "10,1024,1024" and a line end.
  static std::string Success(uint64_t size, uint64_t throttle = 0, uint64_t chunk = 0) {
    return std::to_string(size) + "," + std::to_string(throttle) + "," + std::to_string(chunk) + "\r\n";
  }
  // The expected result ends in a line end and the header is searched from the line end before it,
  // so a longer number or further fields would not pass as a match.
  static void ExpectSuccess(const Answer& answer, const std::string& result) {
    EXPECT_EQ(answer.status, "200");
    EXPECT_NE(answer.head.find("\r\nx-qrn-upload-result: Success=" + result), std::string::npos)
        << answer.head;
    EXPECT_EQ(answer.body, "Success: " + result);
  }
  // Errors also come with status 200. What tells a refusal from a success is the text of the body
  // and the absence of the result header.
  static void ExpectError(const Answer& answer, const std::string& message) {
    EXPECT_EQ(answer.status, "200");
    EXPECT_EQ(answer.body, "\r\nError: " + message + "\r\n");
    EXPECT_FALSE(answer.HasResultHeader()) << answer.head;
  }

  // The name is the digest the request declares, not the digest of the bytes received: a wrong
  // SHA-1 names the file too, and an upload declared by SHA-256 is found under that one. The
  // underscore is what the clean-up of old files looks for.
  std::string ClientTemp(const std::string& guid) const { return buffer_ + "/Temp/_" + guid; }
  std::string ConsoleTemp(const std::string& guid) const { return www_ + "/Temp/_" + guid; }

  TestSupport::TempDir work_;
  std::string buffer_ = work_ / "Buffer";
  std::string www_ = work_ / "www";
  TestSupport::RecordingLogWriter log_{{"critical", "debug"}};
  PostFileOptionsManager options_;
  // Null until StartServer has run.
  RelayPostFilePlugIn* plugIn_ = nullptr;
  int bodies_ = 0;
};

TEST_F(PostFilePlugInTest, AWholeFileInOneRequestIsVerifiedAndHandedToTheManagerByItsSHA1) {
  const InstalledManager manager;
  StartServer();
  for (const bool sha256 : {false, true}) {
    SCOPED_TRACE(sha256 ? "sha256" : "sha1");
    // The second round declares only a SHA-256, yet the file is expected under its SHA-1: the
    // hand-over name does not depend on which digest the client sent.
    const Upload upload = Content(100, sha256 ? 2 : 1);
    const std::string digest = sha256 ? "sha256=" + upload.sha256 : "sha1=" + upload.sha1;
    // A file of that name handed over before is replaced.
    if (sha256)
      WriteFileBytes(buffer_ + "/sha1/" + upload.sha1, "an older copy");
    const Answer answer = Post(upload.Range(0, 99) + "&" + digest, upload.bytes);
    ExpectSuccess(answer, Success(100));
    EXPECT_NE(answer.head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(buffer_ + "/sha1/" + upload.sha1), upload.bytes);
    EXPECT_EQ(Entries(buffer_ + "/Temp"), std::vector<std::string>{});
  }
  EXPECT_EQ(TestSupport::ModeOf(buffer_ + "/Temp") & 0777, 0700U);
  EXPECT_EQ(TestSupport::ModeOf(buffer_ + "/sha1") & 0777, 0700U);
}

// Differs from the test before it in having no InstalledManager: the upload is verified and
// answered as complete, but there is no one to hand it to, so it keeps its temporary name.
TEST_F(PostFilePlugInTest, WithoutAManagerTheVerifiedFileStaysInTemp) {
  StartServer();
  const Upload upload = Content(100);
  ExpectSuccess(Post(upload.Range(0, 99) + "&sha1=" + upload.sha1, upload.bytes), Success(100));
  EXPECT_EQ(ReadFileBytes(ClientTemp(upload.sha1)), upload.bytes);
  EXPECT_EQ(Entries(buffer_ + "/sha1"), std::vector<std::string>{});
}

TEST_F(PostFilePlugInTest, AChunkStartingElsewhereThanTheStoredSizeIsNotStored) {
  const InstalledManager manager;
  StartServer();
  const Upload upload = Content(100);
  const std::string sha1 = "&sha1=" + upload.sha1;
  // Nothing stored yet: a chunk from 10 is answered with 0.
  ExpectSuccess(Post(upload.Range(10, 49) + sha1, upload.Part(10, 49)), Success(0));
  EXPECT_FALSE(Exists(ClientTemp(upload.sha1)));
  ExpectSuccess(Post(upload.Range(0, 49) + sha1, upload.Part(0, 49)), Success(50));
  // The number in the answer is where the client has to go on. With 50 bytes stored, a chunk from
  // 60 would leave a gap and a repeated chunk from 0 would store bytes twice; both get 50 and
  // change nothing.
  ExpectSuccess(Post(upload.Range(60, 99) + sha1, upload.Part(60, 99)), Success(50));
  ExpectSuccess(Post(upload.Range(0, 49) + sha1, upload.Part(0, 49)), Success(50));
  EXPECT_EQ(ReadFileBytes(ClientTemp(upload.sha1)), upload.Part(0, 49));
  // "chunkrange" and "totalsize" say the same as "range".
  ExpectSuccess(Post("totalsize=100&chunkrange=50,99" + sha1, upload.Part(50, 99)), Success(100));
  EXPECT_EQ(ReadFileBytes(buffer_ + "/sha1/" + upload.sha1), upload.bytes);
}

TEST_F(PostFilePlugInTest, DirectoriesRemovedDuringAnUploadAreMadeAgainWhenNeeded) {
  const InstalledManager manager;
  StartServer();
  const Upload upload = Content(100);
  const std::string sha1 = "&sha1=" + upload.sha1;
  ExpectSuccess(Post(upload.Range(0, 49) + sha1, upload.Part(0, 49)), Success(50));
  // The temporary directory gone with the file: the upload starts again, in a directory made again.
  std::filesystem::remove_all(buffer_ + "/Temp");
  // The offset comes from the file on disk and not from memory: with the file gone, the chunk from
  // 50 no longer fits and is answered with 0. Even this chunk, which is not stored, makes the
  // directory again.
  ExpectSuccess(Post(upload.Range(50, 99) + sha1, upload.Part(50, 99)), Success(0));
  EXPECT_EQ(TestSupport::ModeOf(buffer_ + "/Temp") & 0777, 0700U);
  ExpectSuccess(Post(upload.Range(0, 49) + sha1, upload.Part(0, 49)), Success(50));
  // The hand-over directory gone: made again for the complete file.
  std::filesystem::remove_all(buffer_ + "/sha1");
  ExpectSuccess(Post(upload.Range(50, 99) + sha1, upload.Part(50, 99)), Success(100));
  EXPECT_EQ(ReadFileBytes(buffer_ + "/sha1/" + upload.sha1), upload.bytes);
  EXPECT_EQ(TestSupport::ModeOf(buffer_ + "/sha1") & 0777, 0700U);
}

TEST_F(PostFilePlugInTest, AWrongDigestDeletesTheFileAndTheUploadStartsAgainFromZero) {
  const InstalledManager manager;
  StartServer();
  const Upload upload = Content(100);
  const Upload other = Content(100, 9);
  // The declared digest belongs to other content of the same length. The first half is accepted
  // all the same, since a digest can be judged only when the last byte is there.
  const std::string wrong = "&sha1=" + other.sha1;
  ExpectSuccess(Post(upload.Range(0, 49) + wrong, upload.Part(0, 49)), Success(50));
  const Answer mismatch = Post(upload.Range(50, 99) + wrong, upload.Part(50, 99));
  EXPECT_EQ(mismatch.body, kMismatch);
  ExpectError(mismatch, "Hash mismatch.  File may have been corrupted.");
  EXPECT_FALSE(Exists(ClientTemp(other.sha1)));
  EXPECT_EQ(Entries(buffer_ + "/sha1"), std::vector<std::string>{});
  // The chunk that completed the file a moment ago is now answered with 0, because the mismatch
  // deleted the 50 bytes before it.
  ExpectSuccess(Post(upload.Range(50, 99) + wrong, upload.Part(50, 99)), Success(0));
}

TEST_F(PostFilePlugInTest, RefusedRequestsAreAnsweredWithTheirTextAndNoResult) {
  StartServer();
  const Upload upload = Content(10);
  const std::string sha1 = "sha1=" + upload.sha1;
  // Some rows need their numbers. The end 18446744073709551615 is the largest 64-bit value, so the
  // position after it cannot be expressed. "chunkrange" carries no total, which therefore stays 0
  // unless "totalsize" is given. 130 hexadecimal digits are 65 bytes, one more than a SHA-512
  // digest has. The total of twenty nines does not fit into 64 bits.
  const struct {
    std::string query; // empty: no query at all
    std::string message;
  } cases[] = {
      {"", "no query parameters specified -- no hash value specified"},
      {"range=5&" + sha1, "invalid range specification (first comma not found)"},
      {"range=5,6&" + sha1, "invalid range specification (second comma not found)"},
      {"chunkrange=5&" + sha1, "invalid range specification (comma not found)"},
      {"range=5,4,10&" + sha1, "invalid range value (start > end)"},
      {"range=0,18446744073709551615,10&" + sha1, "invalid range value (end too large)"},
      {sha1, "total size of file cannot be 0 (possibly invalid or missing range value)"},
      {"chunkrange=0,9&" + sha1, "total size of file cannot be 0 (possibly invalid or missing range value)"},
      {"range=0,9,10", "no hash value specified"},
      {"range=0,9,10&sha1=", "no hash value specified"},
      {"range=0,9,10&sha1=abc", "InvalidHexDigit"},
      {"range=0,9,10&sha1=zz", "InvalidHexDigit"},
      {"range=0,9,10&sha1=" + std::string(130, 'a'), "hash value too long"},
      {"range=x,9,10&" + sha1, "NotANumeral"},
      {"range=0,9,99999999999999999999&" + sha1, "NumeralTooLarge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Post always appends a question mark, so the case without a query has to call curl itself.
    const Answer answer = c.query.empty()
                              ? Parse(RunCommand("curl -s -i --max-time 60 -H Expect: --data-binary "
                                                 "x " +
                                                 Url("/PostFile")))
                              : Post(c.query, upload.bytes);
    ExpectError(answer, c.message);
  }
  // The query is one a POST could use, so the method is the one thing left to refuse.
  const Answer get =
      Parse(RunCommand("curl -s -i --max-time 60 '" + Url("/PostFile?range=0,9,10&" + sha1) + "'"));
  ExpectError(get, "this script only accepts POST operations");
  EXPECT_FALSE(Exists(ClientTemp(upload.sha1)));
}

TEST_F(PostFilePlugInTest, SHA256WinsInEitherOrderAndTheFirstSHA1Counts) {
  const InstalledManager manager;
  StartServer();
  const Upload upload = Content(30);
  const std::string wrong = Content(30, 5).sha1;
  // Parameter names are matched in any letter case: "SHA1" counts as the first SHA-1 in one row,
  // and "Sha1" comes second and is ignored in the next. A SHA-256 decides wherever it stands, even
  // beside a wrong SHA-1.
  const struct {
    std::string digests;
    bool verified;
  } cases[] = {
      {"sha1=" + wrong + "&sha256=" + upload.sha256, true},
      {"sha256=" + upload.sha256 + "&sha1=" + wrong, true},
      {"SHA1=" + upload.sha1 + "&sha1=" + wrong, true},
      {"sha1=" + wrong + "&Sha1=" + upload.sha1, false},
      // A digest of the wrong length is taken; only the end finds it wrong.
      {"sha1=" + upload.sha1 + "00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digests);
    // The first chunk is accepted in every row, the wrong ones included, because nothing is
    // compared before the last chunk.
    ExpectSuccess(Post(upload.Range(0, 9) + "&" + c.digests, upload.Part(0, 9)), Success(10));
    const Answer last = Post(upload.Range(10, 29) + "&" + c.digests, upload.Part(10, 29));
    if (c.verified)
      ExpectSuccess(last, Success(30));
    else
      EXPECT_EQ(last.body, kMismatch);
    EXPECT_EQ(Exists(buffer_ + "/sha1/" + upload.sha1), c.verified);
    ::unlink((buffer_ + "/sha1/" + upload.sha1).c_str());
    // "Temp" is empty after either outcome: a verified file was moved away and a mismatched one
    // deleted. This also lets the next row start from 0 with the same content.
    EXPECT_EQ(Entries(buffer_ + "/Temp"), std::vector<std::string>{});
  }
}

TEST_F(PostFilePlugInTest, AFullBufferRefusesNewUploadsButNotFurtherChunks) {
  StartServer();
  // 10000 empty files reach the default maximum count without adding a byte, so the count is the
  // limit that refuses here.
  ASSERT_EQ(
      RunCommand("mkdir -p " + buffer_ + "/sha1 && cd " + buffer_ + "/sha1 && seq 1 10000 | xargs touch")
          .status,
      0);
  const Upload started = Content(20, 3);
  ASSERT_EQ(RunCommand("mkdir -p " + buffer_ + "/Temp").status, 0);
  // The first half is put there directly, because the endpoint would refuse to begin this upload
  // now. The server meets it as one already under way.
  WriteFileBytes(ClientTemp(started.sha1), started.Part(0, 9));
  const Upload fresh = Content(20, 4);
  std::vector<std::string> lines;
  Answer refused;
  lines =
      log_.LinesDuring([&] { refused = Post(fresh.Range(0, 9) + "&sha1=" + fresh.sha1, fresh.Part(0, 9)); });
  ExpectError(refused, "Overloaded buffer directory. Try again later.");
  EXPECT_FALSE(Exists(ClientTemp(fresh.sha1)));
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "critical:Overloaded buffer directory reached, maxsize=1073741824 bytes, maxcount=10000"),
      lines.end());
  ExpectSuccess(Post(started.Range(10, 19) + "&sha1=" + started.sha1, started.Part(10, 19)), Success(20));
}

// The limit of 4 * 1024 = 4096 bytes per second is divided by the unfinished uploads: the three
// files made here and the upload itself give 4096 / 4 = 1024 for each. The chunk size of 1 is
// announced as 1024, its lowest value other than 0.
TEST_F(PostFilePlugInTest, TheThrottleIsSharedByTheUnfinishedUploadsAndTheChunkSizeIsAnnounced) {
  Write("PostFile", "ThrottleKBPS", "4");
  Write("PostFile", "ChunkSize", "1");
  StartServer();
  ASSERT_EQ(RunCommand("mkdir -p " + buffer_ + "/Temp").status, 0);
  for (const char* name : {"_a", "_b", "_c"})
    WriteFileBytes(buffer_ + "/Temp/" + name, "x");
  const Upload upload = Content(20);
  ExpectSuccess(Post(upload.Range(0, 9) + "&sha1=" + upload.sha1, upload.Part(0, 9)),
                Success(10, 1024, 1024));
  // Changed while the server runs: the next answer already carries the new value.
  Write("PostFile", "ChunkSize", "1025");
  ExpectSuccess(Post(upload.Range(10, 19) + "&sha1=" + upload.sha1, upload.Part(10, 19)),
                Success(20, 1024, 1025));
}

TEST_F(PostFilePlugInTest, ABrokenChunkRollsBackAndAShortBodyIsKept) {
  StartServer();
  const Upload upload = Content(200);
  // The same range of 100 bytes is used twice below, first with a connection that ends early and
  // then with a complete request whose body is short.
  const std::string query = upload.Range(10, 109) + "&sha1=" + upload.sha1;
  ExpectSuccess(Post(upload.Range(0, 9) + "&sha1=" + upload.sha1, upload.Part(0, 9)), Success(10));
  // 50 of the 100 bytes the head announces, then the connection ends.
  const std::string head = "POST /PostFile?" + query + " HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n";
  // The head promises 100 bytes and 50 follow. The announced length is what makes this a broken
  // request rather than a short one.
  const HTTPServerTesting::RawResult broken = Raw(head + upload.Part(10, 59), 2.0);
  EXPECT_EQ(broken.response.find("Success"), std::string::npos) << broken.response;
  // The request thread ends its append once it sees the end of the connection.
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(30));
  // The client cannot see when the server has undone the append, so the test waits until the
  // plug-in has no running thread. The deadline turns a thread that hangs into a failed check
  // instead of an endless wait.
  while (plugIn_->RunningThreads() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The 50 bytes that did arrive are gone again and the file is back at its 10 bytes, so the retry
  // below starts at an offset that still fits.
  EXPECT_EQ(ReadFileBytes(ClientTemp(upload.sha1)), upload.Part(0, 9));
  // A body that simply holds 50 bytes is stored as far as it goes.
  ExpectSuccess(Post(query, upload.Part(10, 59)), Success(60));
  // Here the announced length matches the 50 bytes sent, so they count although the range named
  // 100: 10 + 50 = 60, and the client goes on from there.
  EXPECT_EQ(ReadFileBytes(ClientTemp(upload.sha1)), upload.Part(0, 59));
}

// A type of its own, so that the test can tell the broken body from a digest mismatch and from
// other errors.
class BrokenBody : public DebuggableException {};

// A request body that breaks off after its bytes, as a connection that ends, or simply ends.
class BreakingReader : public DataReader {
public:
  BreakingReader(const std::string& bytes, bool breaks)
      : bytes_(ConstData(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())),
        breaks_(breaks) {}
  void Reset() override { bytes_.Reset(); }
  // A breaking body never reports its end. A loop that reads until the end therefore comes back
  // for more and runs into the exception.
  bool Finished() const override { return !breaks_ && bytes_.Finished(); }
  DataReader& operator>>(Buffer& buffer) override {
    // Throws only on a read after the last byte was delivered, so the receiver has already taken
    // the bytes when the failure comes and has something to undo.
    if (breaks_ && bytes_.Finished())
      throw BrokenBody();
    bytes_ >> buffer;
    return *this;
  }
  using DataReader::operator>>;

private:
  ConstDataReader bytes_;
  bool breaks_;
};

// The digest run while the chunks were stored stands in for reading the finished file only while it has
// seen every byte of it: an upload begun by another instance (a restart) or after a failed append is read.
TEST_F(PostFilePlugInTest, AClientUploadIsVerifiedWhetherOrNotItsRunningDigestSawEveryChunk) {
  const InstalledManager manager;
  const Upload upload = Content(300, 3);
  const Upload other = Content(300, 4);
  const FileLocation temp = TestSupport::Loc(buffer_ + "/Temp");
  const FileLocation handOver = TestSupport::Loc(buffer_ + "/sha1");
  const FileLocation tempFile = TestSupport::Loc(ClientTemp(upload.sha1));
  std::filesystem::create_directories(buffer_ + "/Temp");
  std::filesystem::create_directories(buffer_ + "/sha1");
  struct Chunk {
    // Index into the two plug-ins made for each case. Going from 0 to 1 plays a restart: the file
    // is still there, but the new plug-in has no running digest for it.
    int instance;
    uint64_t start;
    uint64_t end;
    bool failing; // the body ends after half its bytes
  };
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    bool corruptLast; // the last chunk carries other bytes
  };
  const std::vector<Case> cases = {
      {"one instance", {{0, 0, 99, false}, {0, 100, 199, false}, {0, 200, 299, false}}, false},
      {"one instance, a wrong last chunk",
       {{0, 0, 99, false}, {0, 100, 199, false}, {0, 200, 299, false}},
       true},
      {"restarted", {{0, 0, 99, false}, {1, 100, 199, false}, {1, 200, 299, false}}, false},
      {"restarted, a wrong last chunk",
       {{0, 0, 99, false}, {1, 100, 199, false}, {1, 200, 299, false}},
       true},
      {"a failed append in between",
       {{0, 0, 99, false}, {0, 100, 199, true}, {0, 100, 199, false}, {0, 200, 299, false}},
       false},
      {"a failed append, a wrong last chunk",
       {{0, 0, 99, false}, {0, 100, 199, true}, {0, 100, 199, false}, {0, 200, 299, false}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases upload the same content under the same names, so what the case before left has to
    // go first.
    ForceNonexistence(tempFile);
    ForceNonexistence(handOver.Child(FileName(Ref(upload.sha1))));
    std::array<std::unique_ptr<RelayPostFilePlugIn>, 2> instances = {
        std::make_unique<RelayPostFilePlugIn>(options_), std::make_unique<RelayPostFilePlugIn>(options_)};
    // Parsed from a query with the endpoint's own parser, so the digest has the form it has in a
    // real request.
    const OpenSSLHashValue digest =
        ParsePostFileQuery(URLEncodedData(Ref(upload.Range(0, 299) + "&sha1=" + upload.sha1))).digest;
    bool mismatch = false;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const Chunk& chunk = c.chunks[i];
      const bool last = i + 1 == c.chunks.size();
      // The wrong last chunk takes the same range from the other content. Its length is right, so
      // only the digest can give it away.
      const std::string bytes = (last && c.corruptLast ? other : upload).Part(chunk.start, chunk.end);
      // For the failing chunk 100 to 199 this leaves 50 of the 100 bytes. The repeated chunk
      // starts at 100 again and succeeds only if those 50 were rolled back.
      const std::string sent = chunk.failing ? bytes.substr(0, bytes.size() / 2) : bytes;
      BreakingReader body(sent, chunk.failing);
      try {
        // The size the endpoint reads under the upload's lock before the chunk.
        std::error_code error;
        // For a missing file file_size sets the error and returns the largest value, so the error
        // decides below and the size becomes 0.
        const std::uintmax_t stored = std::filesystem::file_size(ClientTemp(upload.sha1), error);
        // The range is half-open here, unlike the inclusive one in a query: 0 to 99 is passed as
        // {0, 100}.
        instances[chunk.instance]->DoClientUpload(tempFile, temp, handOver, {chunk.start, chunk.end + 1}, 300,
                                                  digest, body, error ? 0 : stored);
        EXPECT_FALSE(chunk.failing);
      } catch (const HashMismatch&) {
        EXPECT_TRUE(last);
        mismatch = true;
      } catch (const BrokenBody&) {
        EXPECT_TRUE(chunk.failing);
      }
    }
    // A mismatch has to appear in exactly the cases with a wrong last chunk. One in another case
    // would mean that the running digest was trusted after missing bytes or after counting the
    // rolled back ones.
    EXPECT_EQ(mismatch, c.corruptLast);
    if (!c.corruptLast)
      EXPECT_EQ(ReadFileBytes(buffer_ + "/sha1/" + upload.sha1), upload.bytes);
    else
      EXPECT_FALSE(Exists(buffer_ + "/sha1/" + upload.sha1));
  }
}

TEST_F(PostFilePlugInTest, TwoUploadersOfOneFileAtOnceLeaveOneVerifiedFile) {
  const InstalledManager manager;
  StartServer();
  // 1048576 bytes in chunks of 65536 make 16 chunks for each client, so the two have many chances
  // to meet on the same file.
  const Upload upload = Content(1048576, 7);
  const std::string command = "python3 " + TestSupport::SupportFile("chunked_upload.py") + " " +
                              Url("/PostFile") + " " + upload.file + " 65536 sha1 > ";
  // Both clients run in the background of one shell. Waiting for each job in turn makes the status
  // non-zero if either of them fails, and their output goes to two files to be shown in that case.
  const TestSupport::CommandResult both = RunCommand("(" + command + work_ / "first" + " & " + command +
                                                     work_ / "second" + " & wait %1 && wait %2)");
  EXPECT_EQ(both.status, 0) << both.output << ReadFileBytes(work_ / "first")
                            << ReadFileBytes(work_ / "second");
  EXPECT_EQ(Digest("sha1sum", buffer_ + "/sha1/" + upload.sha1), upload.sha1);
  EXPECT_EQ(Entries(buffer_ + "/Temp"), std::vector<std::string>{});
}

// Console uploads.

TEST_F(PostFilePlugInTest, ConsoleUploadsAreRefusedWhileOffAndFromPeersOtherThanThisHostOverTLS) {
  StartServer(true);
  const Upload upload = Content(10);
  const std::string query = upload.Range(0, 9) + "&sha256=" + upload.sha256 + "&wwwname=f.txt";
  // The setting is off by default, so even this host over TLS is refused, and the two checks below
  // show that this happens before a directory is made.
  ExpectError(Console(query, upload.bytes), "Invalid operation");
  EXPECT_FALSE(Exists(www_ + "/Uploads"));
  EXPECT_FALSE(Exists(www_ + "/Temp"));
  Write("UploadManager", "AllowConsoleUploads", "1");
  ExpectError(Console(query, upload.bytes, "127.0.0.2"), "Invalid operation");
  EXPECT_FALSE(Exists(www_ + "/Temp"));
  ExpectSuccess(Console(query, upload.bytes), Success(10));
}

TEST_F(PostFilePlugInTest, AServerSigningPeerElsewhereMayUploadOverTLSOnly) {
  Write("UploadManager", "AllowConsoleUploads", "1");
  // Plain and TLS on one port, as the relay serves.
  configuration_.AllowSSLMixedMode = true;
  StartServer<ServerSigningAdmission>(true);
  const Upload upload = Content(10);
  const std::string query = upload.Range(0, 9) + "&sha256=" + upload.sha256 + "&wwwname=f.txt";
  // The admission has marked this connection as server-signing too, so what refuses it is the
  // missing TLS. The next request adds TLS from the same address and is accepted.
  ExpectError(Post(query, upload.bytes, "--interface 127.0.0.2"), "Invalid operation");
  ExpectSuccess(Console(query, upload.bytes, "127.0.0.2"), Success(10));
  EXPECT_EQ(ReadFileBytes(www_ + "/Uploads/" + upload.sha1 + "/f.txt"), upload.bytes);
}

TEST_F(PostFilePlugInTest, ConsoleUploadsOverPlainHTTPAreRefused) {
  Write("UploadManager", "AllowConsoleUploads", "1");
  StartServer();
  const Upload upload = Content(10);
  // The setting is on and no other source address is asked for, which leaves the plain connection
  // as the reason for the refusal.
  ExpectError(Post(upload.Range(0, 9) + "&sha256=" + upload.sha256 + "&wwwname=f.txt", upload.bytes),
              "Invalid operation");
  EXPECT_FALSE(Exists(www_ + "/Temp"));
}

TEST_F(PostFilePlugInTest, ConsoleChunksAreDigestedAsTheyComeAndTheFileIsPublishedByItsSHA1) {
  Write("UploadManager", "AllowConsoleUploads", "1");
  StartServer(true);
  const Upload upload = Content(30);
  // Three chunks, 0 to 9, 10 to 19 and 20 to 29, answered with 10, 20 and 30.
  for (uint64_t start = 0; start < 30; start += 10) {
    const std::string query =
        upload.Range(start, start + 9) + "&sha256=" + upload.sha256 + "&wwwname=report%20one.txt";
    ExpectSuccess(Console(query, upload.Part(start, start + 9)), Success(start + 10));
  }
  // The client declared only the SHA-256, but the directory is named by the SHA-1, so the server
  // has to work out both. The %20 in the query has become a space in the file name.
  EXPECT_EQ(ReadFileBytes(www_ + "/Uploads/" + upload.sha1 + "/report one.txt"), upload.bytes);
  EXPECT_EQ(Entries(www_ + "/Temp"), std::vector<std::string>{});
  // The running digest is kept under the declared digest and has to be dropped when the upload
  // ends, or it would stay behind for a file that no longer exists.
  EXPECT_FALSE(plugIn_->Hashes().Contains(upload.sha256));
  EXPECT_EQ(TestSupport::ModeOf(www_ + "/Uploads/" + upload.sha1) & 0777, 0750U);
  EXPECT_EQ(TestSupport::ModeOf(www_ + "/Temp") & 0777, 0750U);
}

TEST_F(PostFilePlugInTest, AConsoleUploadWithAWrongDigestIsDeleted) {
  Write("UploadManager", "AllowConsoleUploads", "1");
  StartServer(true);
  const Upload upload = Content(20);
  const std::string wrong = Content(20, 8).sha1;
  // The content is announced under the SHA-1 of another one; as with client uploads, the first
  // chunk passes and the last one brings it out.
  ExpectSuccess(Console(upload.Range(0, 9) + "&sha1=" + wrong + "&wwwname=f", upload.Part(0, 9)),
                Success(10));
  EXPECT_EQ(Console(upload.Range(10, 19) + "&sha1=" + wrong + "&wwwname=f", upload.Part(10, 19)).body,
            kMismatch);
  EXPECT_FALSE(Exists(ConsoleTemp(wrong)));
  EXPECT_EQ(Entries(www_ + "/Uploads"), std::vector<std::string>{});
}

TEST_F(PostFilePlugInTest, AConsoleUploadWithoutItsRunningDigestStartsAgain) {
  Write("UploadManager", "AllowConsoleUploads", "1");
  StartServer(true);
  const Upload upload = Content(20);
  // What an earlier run of the relay left: the file, but no running digest.
  ASSERT_EQ(RunCommand("mkdir -p " + www_ + "/Temp").status, 0);
  WriteFileBytes(ConsoleTemp(upload.sha256), upload.Part(0, 9));
  const std::string query = upload.Range(10, 19) + "&sha256=" + upload.sha256 + "&wwwname=f";
  // The chunk fits the 10 bytes stored, but the digest of those bytes is not held. A client upload
  // would be verified by reading the finished file; a console upload is deleted instead and the
  // sender told to begin at 0.
  ExpectSuccess(Console(query, upload.Part(10, 19)), Success(0));
  EXPECT_FALSE(Exists(ConsoleTemp(upload.sha256)));
}

TEST_F(PostFilePlugInTest, AConsoleUploadWhoseDigestIsHeldIsRefusedAndKeepsItsFile) {
  Write("UploadManager", "AllowConsoleUploads", "1");
  StartServer(true);
  const Upload upload = Content(20);
  const std::string rest = "&sha256=" + upload.sha256 + "&wwwname=f";
  ExpectSuccess(Console(upload.Range(0, 9) + rest, upload.Part(0, 9)), Success(10));
  {
    // Keeping the result of Get marks the running digest as in use, as another request on the same
    // upload would. The inner scope releases it before the retry.
    const auto held = plugIn_->Hashes().Get(upload.sha256);
    ExpectError(Console(upload.Range(10, 19) + rest, upload.Part(10, 19)), "LockedHashSetInUse");
  }
  // The refusal came before a byte was stored: the file still has its first 10 bytes, so the same
  // chunk is accepted right after.
  EXPECT_EQ(ReadFileBytes(ConsoleTemp(upload.sha256)), upload.Part(0, 9));
  ExpectSuccess(Console(upload.Range(10, 19) + rest, upload.Part(10, 19)), Success(20));
}

TEST_F(PostFilePlugInTest, ATaggedConsoleRequestWithoutProtocolVersionGetsNoAnswer) {
  Write("UploadManager", "AllowConsoleUploads", "1");
  StartServer(true);
  const Upload upload = Content(10);
  const Answer answer =
      Console(upload.Range(0, 9) + "&sha256=" + upload.sha256 + "&wwwname=f&tag=t", upload.bytes);
  // An empty status means that Parse found no HTTP head at all, so this is not an error answer but
  // none.
  EXPECT_EQ(answer.status, "");
  EXPECT_FALSE(Exists(www_ + "/Temp"));
  // With a version the tag is only carried.
  ExpectSuccess(
      Console(upload.Range(0, 9) + "&sha256=" + upload.sha256 + "&wwwname=f&tag=t&protocolVersion=1",
              upload.bytes),
      Success(10));
}

TEST_F(PostFilePlugInTest, AConsoleNameMustBeOnePlainComponent) {
  Write("UploadManager", "AllowConsoleUploads", "1");
  StartServer(true);
  const Upload upload = Content(10);
  // Encoding does not help a name through: "%2F" and "%2e%2e" are refused like the plain forms,
  // "%00" stands for a zero byte, and "%252F", which decodes once to "%2F", is refused as well.
  for (const char* name : {".", "..", "a/b", "a%2Fb", "a%252Fb", "a%00b", "%2e%2e", "/etc"}) {
    SCOPED_TRACE(name);
    ExpectError(Console(upload.Range(0, 9) + "&sha256=" + upload.sha256 + "&wwwname=" + name, upload.bytes),
                "invalid file name specified");
  }
  // The name is checked before a directory is made: after eight refusals neither "Temp" nor
  // "Uploads" exists.
  EXPECT_FALSE(Exists(www_ + "/Temp"));
  EXPECT_FALSE(Exists(www_ + "/Uploads"));
}

// The buffer's byte limit holds for every chunk stored, whatever the uploads declare.
TEST_F(PostFilePlugInTest, EveryChunkIsCountedAgainstTheByteLimit) {
  Write("UploadManager", "BufferDirectoryMaxSize", "1000");
  StartServer();
  const std::string from = "--interface 127.0.0.2";
  const std::string overloaded = "Overloaded buffer directory. Try again later.";
  const Upload huge = Content(100, 5);
  // The body has only 100 bytes, well within the limit of 1000. The declared total of
  // 1000000000000 is what gets it refused.
  std::vector<std::string> lines = log_.LinesDuring(
      [&] { ExpectError(Post("range=0,99,1000000000000&sha1=" + huge.sha1, huge.bytes, from), overloaded); });
  EXPECT_FALSE(Exists(ClientTemp(huge.sha1)));
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "critical:Overloaded buffer directory reached, maxsize=1000 bytes, maxcount=10000"),
            lines.end());
  // Two uploads within the limit each: the second is refused the chunk that would pass it.
  const Upload first = Content(600, 6);
  const Upload second = Content(600, 7);
  ExpectSuccess(Post(first.Range(0, 299) + "&sha1=" + first.sha1, first.Part(0, 299), from), Success(300));
  ExpectSuccess(Post(second.Range(0, 299) + "&sha1=" + second.sha1, second.Part(0, 299), from), Success(300));
  ExpectSuccess(Post(first.Range(300, 599) + "&sha1=" + first.sha1, first.Part(300, 599), from),
                Success(600));
  ExpectError(Post(second.Range(300, 599) + "&sha1=" + second.sha1, second.Part(300, 599), from), overloaded);
  EXPECT_EQ(ReadFileBytes(ClientTemp(second.sha1)), second.Part(0, 299));
  // A chunk declared beyond the limit is refused before a byte of it is stored, however short its body.
  ExpectError(Post("range=300,1000000000000,600&sha1=" + second.sha1, second.Part(300, 349), from),
              overloaded);
  // 900 + 100 = 1000 reaches the limit exactly and is accepted, which also shows that the two
  // refused chunks left nothing behind.
  ExpectSuccess(Post(second.Range(300, 399) + "&sha1=" + second.sha1, second.Part(300, 399), from),
                Success(400));
  EXPECT_EQ(ReadFileBytes(ClientTemp(second.sha1)), second.Part(0, 399));
}

// One client host holds a bounded share of the unfinished uploads: the others' go on.
TEST_F(PostFilePlugInTest, OneHostHoldsABoundedShareOfTheUnfinishedUploads) {
  Write("PostFile", "MaxUploadsPerAddress", "3");
  StartServer();
  const std::string overloaded = "Overloaded buffer directory. Try again later.";
  std::vector<Upload> uploads;
  // Seeds 10 to 19 give ten different uploads, indexed 0 to 9 below.
  for (uint32_t seed = 10; seed < 20; ++seed)
    uploads.push_back(Content(20, seed));
  // Sends 10 of 20 bytes, so an upload begun this way stays unfinished and keeps counting for its
  // host.
  const auto begin = [&](const Upload& u, const char* from) {
    return Post(u.Range(0, 9) + "&sha1=" + u.sha1, u.Part(0, 9), std::string("--interface ") + from);
  };
  for (int i = 0; i < 3; ++i)
    ExpectSuccess(begin(uploads[i], "127.0.0.2"), Success(10));
  ExpectError(begin(uploads[3], "127.0.0.2"), overloaded);
  EXPECT_FALSE(Exists(ClientTemp(uploads[3].sha1)));
  // Another host, and this host's own tools, begin theirs.
  ExpectSuccess(begin(uploads[4], "127.0.0.3"), Success(10));
  for (int i = 5; i < 9; ++i)
    ExpectSuccess(begin(uploads[i], "127.0.0.1"), Success(10));
  // The host's uploads go on; one finished, or one whose file the clean-up removed, makes room for another.
  ExpectSuccess(Post(uploads[0].Range(10, 19) + "&sha1=" + uploads[0].sha1, uploads[0].Part(10, 19),
                     "--interface 127.0.0.2"),
                Success(20));
  // Upload 0 is complete, so the host is down to uploads 1 and 2 and may begin one more. With 1, 2
  // and 3 open, the next attempt is refused again.
  ExpectSuccess(begin(uploads[3], "127.0.0.2"), Success(10));
  ExpectError(begin(uploads[9], "127.0.0.2"), overloaded);
  // Refused again and again, the host is not looked at anew until the clean-up has deleted files.
  ASSERT_EQ(RunCommand("touch -d '4 days ago' " + ClientTemp(uploads[1].sha1)).status, 0);
  ExpectError(begin(uploads[9], "127.0.0.2"), overloaded);
  CleanFailedUploads(options_);
  EXPECT_FALSE(Exists(ClientTemp(uploads[1].sha1)));
  ExpectSuccess(begin(uploads[9], "127.0.0.2"), Success(10));
  // After the clean-up the host holds 2, 3 and 9. Upload 1 lost its file and its place with it, so
  // beginning it again counts as a new upload and finds the share full.
  ExpectError(begin(uploads[1], "127.0.0.2"), overloaded);
}

// The endpoint's error answer starts and ends with a line end: its log line carries them escaped.
TEST_F(PostFilePlugInTest, TheErrorAnswerIsLoggedOnOneLine) {
  StartServer();
  const Upload upload = Content(10);
  ExpectError(Post("range=5&sha1=" + upload.sha1, upload.bytes),
              "invalid range specification (first comma not found)");
  const std::vector<std::string> lines = logger_.Lines("debug");
  const auto found = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("PostFile: (") != std::string::npos;
  });
  // Has to be an ASSERT: the lines below dereference the iterator. On failure the whole log is
  // printed.
  ASSERT_NE(found, lines.end()) << logger_.All();
  // The doubled backslashes stand for one each, so the log holds the four characters \x0D where
  // the answer had a carriage return.
  EXPECT_NE(found->find(")\\x0D\\x0AError: invalid range specification (first comma not found)\\x0D\\x0A"),
            std::string::npos)
      << *found;
  for (const std::string& line : lines)
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
}

// A console upload that cannot be finished leaves no file in "Temp": a name no directory entry takes is
// refused at once, a destination that cannot be replaced once the file is complete.
TEST_F(PostFilePlugInTest, AConsoleUploadThatFailsLeavesNoTemporaryFile) {
  Write("UploadManager", "AllowConsoleUploads", "1");
  StartServer(true);
  const Upload upload = Content(10);
  // 255 bytes are the longest name a directory entry takes on common Linux file systems. The cases
  // below try 255 and 256 to fix the exact boundary.
  const std::string longest(255, 'n');
  // Puts a directory that is not empty where the file called "taken" should be published, so the
  // upload passes all checks and fails only at the last step.
  ASSERT_EQ(RunCommand("mkdir -p '" + www_ + "/Uploads/" + upload.sha1 + "/taken/inside'").status, 0);
  const struct {
    std::string name;
    std::string error; // empty: published
  } cases[] = {
      {std::string(300, 'n'), "invalid file name specified"},
      {std::string(256, 'n'), "invalid file name specified"},
      {"taken", "File error \"DirectoryFoundError\" on \"" + www_ + "/Uploads/" + upload.sha1 + "/taken\""},
      {longest, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 10) + " " + std::to_string(c.name.size()));
    const Answer answer =
        Console(upload.Range(0, 9) + "&sha256=" + upload.sha256 + "&wwwname=" + c.name, upload.bytes);
    if (c.error.empty()) {
      ExpectSuccess(answer, Success(10));
      EXPECT_EQ(ReadFileBytes(www_ + "/Uploads/" + upload.sha1 + "/" + longest), upload.bytes);
    } else {
      // "\r\nError: " is 9 characters long. Only the start of the body is compared, so the file
      // error may go on after the quoted path.
      EXPECT_EQ(answer.body.substr(0, 9 + c.error.size()), "\r\nError: " + c.error) << answer.body;
    }
    // Checked after each row, the published one included, so a leftover is reported with the row
    // that caused it.
    EXPECT_EQ(Entries(www_ + "/Temp"), std::vector<std::string>{});
  }
}

} // namespace
