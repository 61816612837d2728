/*
 * Exercises a set of named parameters from the in-memory container up to a running server. Sets
 * are filled from query strings, URL-encoded bodies or multipart bodies, and most results are
 * compared through Dump, which flattens a set into one line of text. The body size limit is cached
 * per process, so those cases run in child processes with a settings root of their own. The last
 * part starts an HTTPServer on a thread, posts to it with curl and reads back the Dump that the
 * endpoint sends as its answer.
 */
#include "httpserver/CGIParameterMgr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "core/Numerals.h"
#include "core/StreamReaders.h"
#include "httpserver/HTTPPlugIn.h"
#include "httpserver/HTTPPlugInInterface.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPServer.h"
#include "httpserver/RequestTestSupport.h"
#include "log/LogManager.h"
#include "log/NamedLog.h"
#include "log/RecordingLogWriter.h"
#include "net/HTTPResponse.h"
#include "net/SocketAddress.h"
#include "support/FileTestSupport.h"
#include "support/ServerTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Text;

UStringRef<UTF8> U(const std::string& s) {
  return EncodingCast<UStringRef<UTF8>>(s);
}

// ExceptionPL carries its text in uwhat(), so the cast tries that first; other exceptions fall
// back to what().
std::string Message(const std::exception& e) {
  if (const auto* p = dynamic_cast<const ExceptionPL*>(&e))
    return Text(p->uwhat());
  return e.what();
}

// Every parameter as "name=[v1|v2]{type}", names in the set's order.
std::string Dump(const CGIParameterMgr& set) {
  std::string out;
  for (const auto& [name, parameter] : set.GetParameters()) {
    out += Text(name.Ref()) + "=[";
    // The bar goes only between values, so a parameter without values and one with a single empty
    // value both print as "name=[]". Tests that care about the difference must look at
    // GetValues().
    for (std::size_t i = 0; i < parameter.GetValues().size(); ++i)
      out += (i == 0 ? "" : "|") + Text(parameter.GetValues()[i].Ref());
    out += "]";
    if (!parameter.GetContentType().IsEmpty())
      out += "{" + Text(parameter.GetContentType()) + "}";
    out += ";";
  }
  return out;
}

// The text goes into the URL as it stands, so callers write escapes and separators themselves.
CGIParameterMgr FromQuery(const std::string& query) {
  return CGIParameterMgr(URL(U("/p?" + query)));
}

TEST(CGIParameterMgr, QueryValuesAndSingleReads) {
  // Names are case-sensitive: "A" and "a" stay two parameters, and "A" sorts first. Repeated names
  // gather their values in order of arrival, and "e=" holds one empty value.
  CGIParameterMgr set = FromQuery("a=1&a=2&A=3&e=&n=-12");
  EXPECT_EQ(Dump(set), "A=[3];a=[1|2];e=[];n=[-12];");
  EXPECT_EQ(Text(set.ConstructURL().Text()), "A=3&a=1&a=2&e=&n=-12");
  // A try block is used where the message matters as well as the type; ADD_FAILURE is reached only
  // if the read returns normally.
  try {
    set.GetSingleValueString(U8("a"));
    ADD_FAILURE();
  } catch (const MoreThanOneURLValue& e) {
    EXPECT_EQ(Message(e), "More than one value exists for parameter \"a\" when only one was expected.");
  }
  try {
    set.GetSingleValueInt(U8("x"));
    ADD_FAILURE();
  } catch (const URLParameterNotFound& e) {
    EXPECT_EQ(Message(e), "Parameter \"x\" not found.");
    EXPECT_NE(dynamic_cast<const NonDumpableException*>(&e), nullptr);
  }
  // The IfExists reads return the caller's default for a missing name; without a default, the
  // string read gives an empty string.
  EXPECT_EQ(set.GetSingleValueIntIfExists(U8("x"), 7), 7);
  EXPECT_EQ(set.GetSingleValueUInt64IfExists(U8("x"), 9), 9u);
  EXPECT_TRUE(set.GetSingleValueBoolIfExists(U8("x"), true));
  EXPECT_TRUE(set.GetSingleValueStringIfExists(U8("x")).IsEmpty());
  // Addresses are compared, because the lookup must hand back the shared emptyParameter itself and
  // not a parameter that merely looks empty.
  EXPECT_EQ(&set.GetParameterObjectIfExists(U8("x")), &emptyParameter);
  EXPECT_EQ(set.GetSingleValueInt(U8("A")), 3);
  EXPECT_EQ(set.GetSingleValueInt(U8("n")), -12);
  EXPECT_EQ(set.GetSingleValueInt64(U8("n")), -12);
  // An unsigned read refuses the minus sign as NotANumeral instead of wrapping -12 to a large
  // positive number.
  EXPECT_THROW(set.GetSingleValueUInt(U8("n")), NotANumeral);
  // An empty value.
  EXPECT_FALSE(set.GetSingleValueBool(U8("e")));
  EXPECT_TRUE(set.GetSingleValueString(U8("e")).IsEmpty());
  // Empty text is a valid string and a false flag, but it is no numeral, so the numeric reads
  // throw instead of giving 0.
  EXPECT_THROW(set.GetSingleValueInt(U8("e")), NotANumeral);
  EXPECT_THROW(set.GetSingleValueUInt64(U8("e")), NotANumeral);
  // 4294967296 is one more than the largest 32-bit unsigned value, so the 32-bit read must report
  // overflow while the 64-bit read on the next line returns it unchanged.
  EXPECT_THROW(FromQuery("big=4294967296").GetSingleValueUInt(U8("big")), NumeralTooLarge);
  EXPECT_EQ(FromQuery("big=4294967296").GetSingleValueUInt64(U8("big")), 4294967296u);
  // No values at all.
  CGIParameterMgr bare;
  bare.AddParameter(CGIParameter(U8("b")));
  EXPECT_TRUE(bare.GetSingleValueString(U8("b")).IsEmpty());
  EXPECT_FALSE(bare.GetSingleValueBool(U8("b")));
}

TEST(CGIParameterMgr, FlagsReadFalseOnlyForEmptyZeroAndFalse) {
  // The comparison is exact: case, blanks and extra digits count. So "False", " 0" and "00" all
  // read as true, and only "0", "false" and the empty text read as false.
  const struct {
    const char* value;
    bool flag;
  } cases[] = {{"0", false}, {"false", false}, {"", false}, {"False", true}, {"FALSE", true},
               {"no", true}, {"00", true},     {"1", true}, {" 0", true},    {"false ", true}};
  for (const auto& c : cases)
    EXPECT_EQ(CGIParameter(U8("f"), U(c.value)).GetSingleValueBool(), c.flag) << c.value;
  EXPECT_EQ(Text(CGIParameter(U8("n"), -5).GetSingleValueString()), "-5");
  EXPECT_EQ(Text(CGIParameter(U8("n"), 0).GetSingleValueString()), "0");
  EXPECT_EQ(Text(CGIParameter(U8("n"), 2147483647).GetSingleValueString()), "2147483647");
}

TEST(CGIParameterMgr, AConsumingReadThatThrowsChangesNothing) {
  CGIParameterMgr set = FromQuery("a=1&a=2&t=x&s=one");
  // The snapshot is compared after six failed reads: a consuming read may remove its parameter
  // only once the conversion has succeeded.
  const std::string before = Dump(set);
  EXPECT_THROW(set.ConsumeSingleValueString(U8("a")), MoreThanOneURLValue);
  EXPECT_THROW(set.ConsumeSingleValueBool(U8("a")), MoreThanOneURLValue);
  EXPECT_THROW(set.ConsumeSingleValueInt(U8("t")), NotANumeral);
  // The default covers a missing name only. "t" exists with the value "x", so the conversion error
  // comes through and the 1 is not used.
  EXPECT_THROW(set.ConsumeSingleValueIntIfExists(U8("t"), 1), NotANumeral);
  EXPECT_THROW(set.ConsumeSingleValueString(U8("x")), URLParameterNotFound);
  EXPECT_THROW(set.ConsumeParameterObject(U8("x")), URLParameterNotFound);
  EXPECT_EQ(Dump(set), before);
  EXPECT_EQ(Text(set.ConsumeSingleValueString(U8("s")).Ref()), "one");
  EXPECT_FALSE(set.ExistsParam(U8("s")));
  EXPECT_EQ(set.ConsumeSingleValueIntIfExists(U8("x"), 4), 4);
  // The first call reports the parameter and removes it, so the same call straight after reports
  // false.
  EXPECT_TRUE(set.ConsumeExistsParam(U8("t")));
  EXPECT_FALSE(set.ConsumeExistsParam(U8("t")));
  EXPECT_EQ(set.ConsumeParameterObject(U8("a")).GetValues().size(), 2u);
  EXPECT_TRUE(set.GetParameters().empty());
}

TEST(CGIParameterMgr, URLsAndChangesOfTheSet) {
  // The set keeps its parameters ordered by name, so "b=2&a=1" is rebuilt as "a=1&b=2".
  // GetRequestURL gives the same address without the query.
  const CGIParameterMgr set(URL(U8("/p?b=2&a=1")));
  EXPECT_EQ(Text(set.GetURL().UTextWithFragment()), "/p?a=1&b=2");
  EXPECT_EQ(Text(set.GetRequestURL().UTextWithFragment()), "/p");
  EXPECT_EQ(Text(CGIParameterMgr(URL(U8("http://h:8/p"))).GetURL().UTextWithFragment()), "http://h:8/p");
  // Values are decoded on the way in and encoded again on the way out: "a+b%26c" is held as "a
  // b&c", and the "&" must return as "%26" or it would split the value.
  EXPECT_EQ(Text(CGIParameterMgr(URL(U8("http://h/p?x=a+b%26c"))).GetURL().UTextWithFragment()),
            "http://h/p?x=a+b%26c");

  CGIParameterMgr m;
  CGIParameter typed(U8("f"), U8("one"));
  typed.SetContentType(U8("text/plain"));
  m.AddParameter(typed);
  CGIParameter other(U8("f"), U8("two"));
  other.SetContentType(U8("image/png"));
  // Adding to an existing name appends the value but keeps the content type already there, so
  // "image/png" is not taken over here.
  m.AddParameter(other);
  EXPECT_EQ(Dump(m), "f=[one|two]{text/plain};");
  // Setting replaces the whole parameter, values and content type alike, where adding merged them.
  m.SetParameter(other);
  EXPECT_EQ(Dump(m), "f=[two]{image/png};");
  // GetParameterObject gives access to the stored parameter, so these calls change the set itself.
  // The values become two, two, three, and the one DeleteValue removes both copies of "two".
  m.GetParameterObject(U8("f")).AddValue(U8("two"));
  m.GetParameterObject(U8("f")).AddValue(U8("three"));
  m.GetParameterObject(U8("f")).DeleteValue(U8("two"));
  EXPECT_EQ(Dump(m), "f=[three]{image/png};");
  EXPECT_TRUE(m.GetParameterObject(U8("f")).Contains(U8("three")));

  CGIParameterMgr more = FromQuery("f=4&g=5");
  // Merging appends "4" to the existing "f" and leaves its content type alone, while "g" is new
  // and is added. SetParams below drops the old contents first, so "three" and the content type
  // disappear.
  m.AddParams(more);
  EXPECT_EQ(Dump(m), "f=[three|4]{image/png};g=[5];");
  EXPECT_FALSE(m.SameParams(more));
  m.SetParams(more);
  EXPECT_EQ(Dump(m), "f=[4];g=[5];");
  EXPECT_TRUE(m.SameParams(more));
  EXPECT_EQ(Text(m.GetParameterObject(U8("f")).GetAsURL().Text()), "f=4");
  EXPECT_TRUE(m.DeleteParam(U8("g")));
  EXPECT_FALSE(m.DeleteParam(U8("g")));
  m.MakeEmpty();
  EXPECT_TRUE(m.GetParameters().empty());
  // A value with the query's own separators comes back encoded.
  EXPECT_EQ(Text(CGIParameter(U8("k"), U8("a b&c=d")).GetAsURL().Text()), "k=a+b%26c%3dd");
}

TEST(CGIParameterMgr, URLEncodedBodies) {
  CGIParameterMgr set;
  // One line break at the very end of the body is tolerated and does not become part of the last
  // value.
  set.SetParamsFromString(URLEncodedData(U8("a=1&b=2\r\n")), U8("application/x-www-form-urlencoded"));
  EXPECT_EQ(Dump(set), "a=[1];b=[2];");
  try {
    // A line break inside the data makes the whole string invalid. The set held a and b before
    // this call and must be empty after it, so old parameters cannot pass for the new request's.
    set.SetParamsFromString(URLEncodedData(U8("a=1\nb=2")), U8(""));
    ADD_FAILURE();
  } catch (const InvalidParameterString& e) {
    EXPECT_EQ(Message(e), "Tried to load invalid parameters into a CGIParameterMgr.");
  }
  EXPECT_TRUE(set.GetParameters().empty());
  for (const char* bad : {"a=1\r\n\r\n", "a=1\rb", "\na=1"})
    EXPECT_THROW(set.AddParamsFromString(URLEncodedData(U(bad))), InvalidParameterString) << bad;
  // A multipart type that names no boundary is read as URL-encoded data. The pair "=x" has no name
  // and is dropped, and "%41+B" decodes to "A B".
  set.SetParamsFromString(URLEncodedData(U8("a=1;=x;b=%41+B")), U8("multipart/form-data"));
  EXPECT_EQ(Dump(set), "a=[1];b=[A B];");
}

// The last line gets its line break too. A body that must end without one, such as the case that
// stops right after the closing boundary, has to be spelled out by hand.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string body;
  for (const char* line : lines)
    body += std::string(line) + "\r\n";
  return body;
}

TEST(CGIParameterMgr, MultipartBodies) {
  const char* const disposition = "Content-Disposition: form-data; name=\"field\"";
  // Body lines are joined with a bare "\n" and empty ones are left out: "one", "", "two" gives
  // "one\ntwo". The Content-Type header is matched with its exact case, so "content-type" leaves
  // the type empty. File names from all parts gather under wr__filename, in the order of the
  // parts.
  const struct {
    std::string body;
    std::string parameters;
  } cases[] = {
      {Lines({"--XyZ", disposition, "", "one", "", "two", "--XyZ--"}), "field=[one\ntwo];"},
      {Lines({"--XyZ", disposition, "Content-Type: text/plain; charset=x", "", "one", "--XyZ--"}),
       "field=[one]{text/plain; charset=x};"},
      {Lines({"--XyZ", disposition, "content-type: text/plain", "", "one", "--XyZ--"}), "field=[one];"},
      // The Content-Type line ends the headers: what follows is body.
      {Lines({"--XyZ", disposition, "Content-Type: a/b", "X-More: 1", "", "one", "--XyZ--"}),
       "field=[X-More: 1\none]{a/b};"},
      {Lines({"preamble", "--XyZ", "Content-Disposition: form-data; name=\"up\"; filename=\"a.txt\"", "", "x",
              "--XyZ", "Content-Disposition: form-data; name=\"up2\"; filename=\"b.txt\"", "", "y",
              "--XyZ--"}),
       "up=[x];up2=[y];wr__filename=[a.txt|b.txt];"},
      // The boundary anywhere in a line ends the part.
      {Lines({"--XyZ", disposition, "", "one", "tail XyZ tail", "--XyZ", disposition, "", "two", "--XyZ--"}),
       "field=[one|two];"},
      // No name: dropped; no closing boundary line: dropped.
      {Lines({"--XyZ", "Content-Disposition: form-data", "", "lost", "--XyZ", disposition, "", "open"}), ""},
      {"--XyZ\r\n" + std::string(disposition) + "\r\n\r\nlast\r\n--XyZ--", ""},
      // A boundary split over preamble lines still counts (line breaks never enter the word).
      {Lines({"--X", "yZ", disposition, "", "v", "--XyZ"}), "field=[v];"},
      {Lines({"no boundary here", disposition, "", "v"}), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The set starts with "old=1" so that each case also shows the earlier contents being dropped,
    // even when the body yields no parameters.
    CGIParameterMgr set = FromQuery("old=1");
    set.SetParamsFromString(URLEncodedData(U(c.body)), U8("multipart/form-data; boundary=XyZ"));
    EXPECT_EQ(Dump(set), c.parameters) << c.body;
  }
  // "filename" is stored as soon as its header line is read.
  CGIParameterMgr set;
  set.GetParamsFromMIME(
      URLEncodedData(U8("--B\nContent-Disposition: form-data; name=\"u\"; filename=\"f\"\n")), U8("B"));
  EXPECT_EQ(Dump(set), "wr__filename=[f];");
}

// The body limit is read once per process, so each case runs in a child of its own.
struct LimitCase {
  const char* setting; // null: none
  uint64_t accepted;   // a body of this size is read
  // When false, only acceptance is checked, and neither refusal check in RunLimitCase runs.
  bool refusesOneMore;
};

// The modification time is set 1000 + tick seconds ahead. A larger tick gives a later time even if
// both writes fall within the same second, so the two files differ in time as well as content.
void WriteLimitSetting(const TestSupport::SettingsRoot& root, const std::string& value, int tick) {
  const std::string path = root.Path() + "/var/opt/QRNRelay/qrnrelay.config";
  TestSupport::WriteFileBytes(
      path,
      "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNRelay_HTTPServer_BodySizeLimit]\nvalue = " +
          value + "\n");
  const time_t when = ::time(nullptr) + 1000 + tick;
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ::utimes(path.c_str(), times);
}

// 1 when a body of the size is read whole, 0 when it is refused with the size message, -1 otherwise.
int Reads(uint64_t size) {
  // The size covers the whole body including "a=", so the value has size - 2 characters. Callers
  // must pass at least 2, or the resize would cut into the name.
  std::string body = "a=";
  body.resize(size, 'x');
  ConstDataReader reader(ConstData(body.data(), body.data() + body.size()));
  try {
    return ReadParameters(reader, U8("")).GetSingleValueString(U8("a")).SizeInUnits() == size - 2 ? 1 : -1;
  } catch (const HTTPBodySizeLimitReached& e) {
    return Message(e) == "The request cannot be fulfilled because the maximum size for the HTTP body has "
                         "been reached."
               ? 0
               : -1;
  }
}

// Runs in the child process, and its return value names the step that failed: 1 for a body wrongly
// refused, 2 for one byte too many let through, 3 for a later setting taking effect.
int RunLimitCase(void* arg) {
  const auto& c = *static_cast<const LimitCase*>(arg);
  TestSupport::SettingsRoot root;
  // The setting must be in place before the first Reads, because that call fixes the limit for the
  // rest of the process.
  if (c.setting != nullptr)
    WriteLimitSetting(root, c.setting, 1);
  if (Reads(c.accepted) != 1)
    return 1;
  if (c.refusesOneMore && Reads(c.accepted + 1) != 0)
    return 2;
  // Read once: a changed setting is not seen.
  WriteLimitSetting(root, "1000", 2);
  // The new setting of 1000 would admit this body easily, so a refusal shows that the first limit
  // still holds.
  if (c.refusesOneMore && Reads(c.accepted + 1) != 0)
    return 3;
  return 0;
}

int RunDefaultLimit(void*) {
  TestSupport::SettingsRoot root;
  // With no setting in the fresh root the limit is 100 * 1048576 = 104857600 bytes.
  return HTTPBodySizeLimit() == 100u * 1048576u ? 0 : 1;
}

TEST(CGIParameterMgr, BodySizeLimit) {
  // The setting counts units of 1048576 bytes: "2" accepts exactly 2097152 bytes and refuses
  // 2097153. For "4096" a body of 5242880 bytes is enough to show that a larger limit is in force.
  LimitCase cases[] = {{"1", 1048576, true}, {"2", 2097152, true}, {"4096", 5 * 1048576, false}};
  for (LimitCase& c : cases)
    EXPECT_EQ(TestSupport::RunInChild({}, RunLimitCase, &c), 0) << c.setting;
  EXPECT_EQ(TestSupport::RunInChild({}, RunDefaultLimit, nullptr), 0);
}

TEST(CGIParameterMgr, DebugLogMasksSensitiveNames) {
  TestSupport::RecordingLogWriter writer({"debug"});
  LogManager::The().AddWriter(&writer);
  // "Password" has two values but must give one masked line, so the log does not even show how
  // many there were. "x" gives a line for each value, and the password in the URL is masked as
  // well.
  const CGIParameterMgr set = FromQuery("Password=a&Password=b&user=u&x=1&x=2");
  const URL url(U8("http://h/p?user=u&password=secret"));
  {
    // The thread object lives only inside this block, so it is gone before the writer is removed
    // and the recorded lines are compared.
    LogWriterThread running;
    ASSERT_TRUE(IsLogging(U8("debug")));
    StreamParametersToDebugLog(set, url);
  }
  LogManager::The().RemoveWriter(&writer);
  // With "debug" off nothing is written, not even the first line.
  TestSupport::RecordingLogWriter critical({"critical"});
  LogManager::The().AddWriter(&critical);
  {
    LogWriterThread running;
    EXPECT_FALSE(IsLogging(U8("debug")));
    StreamParametersToDebugLog(set, url);
  }
  LogManager::The().RemoveWriter(&critical);
  EXPECT_TRUE(critical.Lines().empty());
  EXPECT_EQ(writer.Lines(),
            (std::vector<std::string>{"debug:--- printing parameters from http://h/p?user=u&password=XXXXX",
                                      "debug:Password=XXXXX", "debug:user=u", "debug:x=1", "debug:x=2",
                                      "debug:--- done."}));
}

// ---------------------------------------------------------------------------------------------------------------
// Real clients: curl posts to a server whose endpoint reads its parameters.

class Endpoint : public HTTPPlugIn {
public:
  Endpoint() : HTTPPlugIn(U8("form"), ThreadPerRequest) {}
  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override {
    std::string answer;
    try {
      const CGIParameterMgr set =
          ReadParameters(*interface, interface->Request().headers.ValueOrEmpty(U8("content-type")));
      answer = Dump(set);
    } catch (const std::exception& e) {
      // The error text becomes the answer, so a failed read shows up in the curl output instead of
      // leaving Run as an exception.
      answer = "error: " + Message(e);
    }
    StartReceiveAndEnd(interface->response, PlainTextHTTPResponse(U(answer)));
  }
};

class CGIParameterServer : public ::testing::Test {
protected:
  // The order matters: the socket is bound first, its port is read back, and the configuration
  // receives that port before the server is built from it. The endpoint is registered before the
  // server starts.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    configuration_.SetDefaults();
    configuration_.ServeFiles = false;
    configuration_.HttpLogDirectoryPath = TestSupport::Loc(logs_.Path());
    ServerSocketSettings settings = configuration_.SocketSettings();
    // Port 0 lets the system pick a free port, so runs side by side do not collide; getsockname
    // then tells which port it chose.
    settings.PortNumber = 0;
    sockets_.push_back(new ServerSocket(TryUTextToIPAddress(U8("127.0.0.1")), settings));
    UnifiedSockAddr a{};
    socklen_t length = sizeof a;
    ::getsockname(sockets_.back().Descriptor(), &a.sa, &length);
    port_ = ntohs(a.in4.sin_port);
    configuration_.PortNumber = port_;
    registry_.Register(std::make_unique<Endpoint>());
    server_ = std::make_unique<HTTPServer>(configuration_, registry_, stop_, &sockets_);
    // Run gets a thread of its own so that the test body can go on and act as the client.
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    // Signal, join, then destroy: joining without the event would wait on a server that was never
    // told to stop, and destroying first would pull the object from under its running thread.
    stop_.SetEvent();
    thread_.join();
    server_.reset();
  }
  // The command runs inside files_, so "@f.txt" needs no path. Arguments pass through a shell, so
  // callers quote anything with blanks, "&" or ";" themselves. The 20 second limit keeps a stuck
  // server from hanging the test.
  std::string Curl(const std::string& arguments) {
    return TestSupport::RunCommand("cd " + files_.Path() + " && curl -s --max-time 20 " + arguments +
                                   " http://127.0.0.1:" + std::to_string(port_) + "/form")
        .output;
  }

  TestSupport::SettingsRoot settings_;
  TestSupport::TempDir logs_;
  TestSupport::TempDir files_;
  TestSupport::InstalledServerLogger logger_;
  HTTPServerConfiguration configuration_;
  HTTPPlugInRegistry registry_;
  EventMaster stop_;
  // The server receives a pointer to this container, so it must outlive server_; TearDown resets
  // the server while the sockets still exist.
  boost::ptr_vector<ServerSocket> sockets_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

TEST_F(CGIParameterServer, CurlFormsReadAsPredicted) {
  // The file mixes "\r\n" and "\n" endings and has an empty line. The result has single "\n"
  // breaks, no empty line and no trailing break. "second: line" looks like a header but comes
  // after the part's headers, so it stays in the value.
  TestSupport::WriteFileBytes(files_ / "f.txt", "first line\r\nsecond: line\n\nlast\n");
  EXPECT_EQ(Curl("-F field=one -F 'up=@f.txt;type=text/plain'"),
            "field=[one];up=[first line\nsecond: line\nlast]{text/plain};wr__filename=[f.txt];");
  EXPECT_EQ(Curl("--data-urlencode 'p=a b&c'"), "p=[a b&c];");
  EXPECT_EQ(Curl("--data 'a=1&a=2&b=%41'"), "a=[1|2];b=[A];");
}

} // namespace
