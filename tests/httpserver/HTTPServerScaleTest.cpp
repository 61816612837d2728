// The server loop with many clients at once and with clients that send their heads slowly (python3 peers on
// loopback): the connection limit under a crowd, the deadline of a request head over plain TCP and TLS, and
// a probe answered at once while slow clients hold connections.

#include <dirent.h>
#include <gtest/gtest.h>

#include <sstream>

#include "httpserver/HTTPServerTestSupport.h"

namespace {

using namespace HTTPServerTesting;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// count connections each GET /f1 and keep their connection; after settle seconds the number answered is
// printed, the answered ones close, and the rest are waited for. Prints "held N later M twice T refused R".
const char* const kCrowd = R"(
import resource, selectors, socket, sys, time
port, count, settle = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 256)), hard))
sel = selectors.DefaultSelector()
data, answered, refused = {}, {}, 0
for _ in range(count):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(('127.0.0.1', port))
    data[s] = b''
    sel.register(s, selectors.EVENT_WRITE)
def answers(b):
    return b.count(b'HTTP/1.1 200')
def pump(until, stop):
    global refused
    while time.monotonic() < until and not stop():
        for key, ev in sel.select(0.05):
            s = key.fileobj
            if ev & selectors.EVENT_WRITE:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    refused += 1; sel.unregister(s); del data[s]; s.close(); continue
                s.send(b'GET /f1 HTTP/1.1\r\nHost: x\r\n\r\n')
                sel.modify(s, selectors.EVENT_READ)
                continue
            try:
                b = s.recv(65536)
            except ConnectionError:
                b = b''
            if not b:
                sel.unregister(s); refused += s not in answered; del data[s]; s.close(); continue
            data[s] += b
            if data[s].endswith(b'body-1'):
                answered[s] = answers(data[s])
pump(time.monotonic() + settle, lambda: False)
held = list(answered)
print('held', len(held), end=' ')
for s in held:
    sel.unregister(s); del data[s]; s.close()
pump(time.monotonic() + 60, lambda: len(answered) + refused >= count)
# Anything more on the later ones would be a second answer.
pump(time.monotonic() + 0.5, lambda: False)
twice = sum(1 for s in answered if s in data and answers(data[s]) != 1) + sum(1 for s in held if answered[s] != 1)
print('later', len(answered) - len(held), 'twice', twice, 'refused', refused)
)";

// Sends head one byte every interval seconds from its first byte on (over TLS after the handshake when tls
// is 1; the clock starts before the handshake) and reads the answer. Prints the status line (or "closed")
// and the seconds from the first byte to the end.
const char* const kSlowHead = R"(
import socket, ssl, sys, time
port, tls, interval, head = int(sys.argv[1]), sys.argv[2] == '1', float(sys.argv[3]), bytes.fromhex(sys.argv[4])
s = socket.create_connection(('127.0.0.1', port))
start = time.monotonic()
if tls:
    c = ssl.create_default_context(); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE
    s = c.wrap_socket(s)
s.settimeout(30)
status = 'closed'
try:
    for i in range(len(head)):
        s.sendall(head[i:i + 1])
        if i + 1 < len(head):
            time.sleep(interval)
    b = s.recv(65536)
    if b:
        status = b.split(b'\r\n')[0].decode()
        s.settimeout(10)
        # The kept connection, silent, is closed after ReadTimeOut.
        idle = time.monotonic()
        while s.recv(65536):
            pass
        print(status, 'idle-closed-after %.2f' % (time.monotonic() - idle))
        sys.exit(0)
except (ConnectionError, ssl.SSLError, BrokenPipeError, OSError):
    pass
print(status, '%.2f' % (time.monotonic() - start))
)";

// Starts a TLS handshake, sends half of its first flight and waits. Prints the seconds to the server's close.
const char* const kStalledHandshake = R"(
import socket, ssl, sys, time
port = int(sys.argv[1])
c = ssl.create_default_context(); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
o = c.wrap_bio(incoming, outgoing)
try:
    o.do_handshake()
except ssl.SSLWantReadError:
    pass
hello = outgoing.read()
s = socket.create_connection(('127.0.0.1', port))
s.settimeout(30)
start = time.monotonic()
s.sendall(hello[:len(hello) // 2])
try:
    while s.recv(65536):
        pass
except ConnectionError:
    pass
print('%.2f' % (time.monotonic() - start))
)";

// slow clients send a head that never ends, a byte every 100 ms, while a probe GETs /f1 on a new
// connection every 20 ms for seconds. Prints the probes, the good ones and the slowest in milliseconds.
const char* const kProbe = R"(
import socket, sys, threading, time
port, slow, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
clients = [socket.create_connection(('127.0.0.1', port)) for _ in range(slow)]
stop = False
def trickle():
    for c in clients:
        c.sendall(b'GET /f1 HTTP/1.1\r\n')
    while not stop:
        for c in clients:
            try:
                c.send(b'a')
            except OSError:
                pass
        time.sleep(0.1)
t = threading.Thread(target=trickle); t.start()
time.sleep(0.3)
probes, good, slowest = 0, 0, 0.0
end = time.monotonic() + seconds
while time.monotonic() < end:
    start = time.monotonic()
    p = socket.create_connection(('127.0.0.1', port)); p.settimeout(5)
    p.sendall(b'GET /f1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
    data = b''
    while True:
        b = p.recv(65536)
        if not b:
            break
        data += b
    took = (time.monotonic() - start) * 1000
    p.close()
    probes += 1
    good += data.startswith(b'HTTP/1.1 200') and data.endswith(b'body-1')
    slowest = max(slowest, took)
    time.sleep(0.02)
stop = True; t.join()
print(probes, good, '%.1f' % slowest)
)";

// GETs path and reads its answer (64 KiB every 2 ms, so that the buffers between never hold a second's
// worth) for read seconds, then stops reading, sends a
// byte the server never reads (its close then resets the connection) and waits. Prints the status line,
// the bytes read and the seconds from the stop to the reset, or "open" after 10 s; a transfer done before
// the stop prints "done" and its bytes.
const char* const kStalledReader = R"(
import signal, socket, ssl, sys, time
signal.alarm(60)
port, tls, path, read = int(sys.argv[1]), sys.argv[2] == '1', sys.argv[3], float(sys.argv[4])
s = socket.create_connection(('127.0.0.1', port))
if tls:
    c = ssl.create_default_context(); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE
    s = c.wrap_socket(s)
s.settimeout(30)
s.sendall(('GET %s HTTP/1.1\r\nHost: x\r\n\r\n' % path).encode())
head, body, length = b'', 0, None
end = time.monotonic() + read
while time.monotonic() < end:
    b = s.recv(65536)
    if not b:
        print('done', body); sys.exit(0)
    if length is None:
        head += b
        if b'\r\n\r\n' in head:
            head, _, rest = head.partition(b'\r\n\r\n')
            length = [int(l.split(b':')[1]) for l in head.split(b'\r\n') if l.lower().startswith(b'content-length:')][0]
            body = len(rest)
    else:
        body += len(b)
    if length is not None and body >= length:
        print('done', body); sys.exit(0)
    time.sleep(0.002)
status = head.split(b'\r\n')[0].decode().replace(' ', '-')
s.send(b'x')
stop = time.monotonic()
while time.monotonic() < stop + 10:
    # The state of the connection: 7 is closed.
    if s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] == 7:
        print(status, body, '%.2f' % (time.monotonic() - stop)); sys.exit(0)
    time.sleep(0.02)
print(status, body, 'open')
)";

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (const dirent* e = ::readdir(d))
    n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;)
    words.push_back(w);
  return words;
}

class ServerAtScale : public ServerLoop {
protected:
  void StartTLS() {
    configuration_.UseSSLFlag = true;
    configuration_.SSLCertificateFilePath = Loc(certificates->certificate);
    configuration_.SSLPrivateKeyFilePath = Loc(certificates->key);
    Start();
  }
  std::vector<std::string> SlowHead(bool tls, double interval, const std::string& head) {
    return Words(Python(kSlowHead, std::to_string(port_) + (tls ? " 1 " : " 0 ") + std::to_string(interval) +
                                       " " + TestSupport::Hex(head))
                     .output);
  }
  // The debug lines of closes (a time-out's, or a response's end).
  std::size_t Closes() { return logger_.Starting("debug", "Closing HTTP connection on 127.0.0.1"); }
};

TEST_F(ServerAtScale, ACrowdBeyondTheLimitGetsExactlyTheLimitHeldAndTheRestLater) {
  configuration_.MaxConnections = 2048;
  Start();
  const std::size_t before = OpenDescriptors();
  const std::vector<std::string> r = Words(Python(kCrowd, std::to_string(port_) + " 2500 4").output);
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[1], "2048");
  // The rest waited in the backlog: all answered once the held ones went.
  EXPECT_EQ(std::stoi(r[3]) + std::stoi(r[7]), 452);
  EXPECT_EQ(r[7], "0");
  EXPECT_EQ(r[5], "0");
  // Every connection the client closed is released.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (OpenDescriptors() > before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(OpenDescriptors(), before);
}

// Closes due 2 s after the first byte may come late on a loaded machine; a deadline that moved with every
// byte would not close the slow heads below before they end, about 8 s in.
constexpr double kLate = 4.0;

TEST_F(ServerAtScale, ASlowHeadIsClosedReadTimeOutAfterItsFirstByte) {
  configuration_.ReadTimeOut = TimeInterval(2000000);
  Start();
  // A byte every 100 ms would keep an idle check that counts from the last byte satisfied for ever.
  const std::vector<std::string> never =
      SlowHead(false, 0.1, "GET /f1 HTTP/1.1\r\nX-Slow: " + std::string(60, 'a'));
  ASSERT_EQ(never.size(), 2u);
  EXPECT_EQ(never[0], "closed");
  EXPECT_GE(std::stod(never[1]), 2.0);
  EXPECT_LE(std::stod(never[1]), kLate);
  EXPECT_GE(Closes(), 1u);
  // One that completes in time is served, and its kept connection, silent, closes after ReadTimeOut.
  const std::vector<std::string> served = SlowHead(false, 0.05, "GET /f2 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_GE(served.size(), 4u);
  EXPECT_EQ(served[served.size() - 2], "idle-closed-after");
  EXPECT_EQ(served[0] + " " + served[1], "HTTP/1.1 200");
  EXPECT_GE(std::stod(served.back()), 1.9);
  EXPECT_LE(std::stod(served.back()), kLate);
}

TEST_F(ServerAtScale, OverTLSTheHandshakeCountsTowardTheHeadDeadline) {
  configuration_.ReadTimeOut = TimeInterval(2000000);
  StartTLS();
  const std::vector<std::string> never =
      SlowHead(true, 0.1, "GET /f1 HTTP/1.1\r\nX-Slow: " + std::string(60, 'a'));
  ASSERT_EQ(never.size(), 2u);
  EXPECT_EQ(never[0], "closed");
  EXPECT_GE(std::stod(never[1]), 2.0);
  EXPECT_LE(std::stod(never[1]), kLate);
  const std::vector<std::string> served = SlowHead(true, 0.05, "GET /f3 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_GE(served.size(), 4u);
  EXPECT_EQ(served[served.size() - 2], "idle-closed-after");
  EXPECT_EQ(served[0] + " " + served[1], "HTTP/1.1 200");
  EXPECT_GE(std::stod(served.back()), 1.9);
  EXPECT_LE(std::stod(served.back()), kLate);
  // A client that stops in the middle of its handshake.
  const double stalled = std::stod(Python(kStalledHandshake, std::to_string(port_)).output);
  EXPECT_GE(stalled, 2.0);
  EXPECT_LE(stalled, kLate);
  EXPECT_GE(Closes(), 1u);
}

TEST_F(ServerAtScale, AProbeIsAnsweredAtOnceWhileSlowHeadsHoldConnections) {
  configuration_.ReadTimeOut = TimeInterval(5000000);
  Start();
  const std::vector<std::string> r = Words(Python(kProbe, std::to_string(port_) + " 200 3").output);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_GT(std::stoi(r[0]), 20);
  EXPECT_EQ(r[1], r[0]);
  // At once: far below the slow heads' 5 s, with room for a loaded machine's late passes.
  EXPECT_LT(std::stod(r[2]), 50.0 * TestSupport::TimeScale());
}

TEST_F(ServerAtScale, ThePortOpensOnlyOnceGeneratedCredentialsAreMade) {
  configuration_.AllowSSLMixedMode = true;
  configuration_.BindAddressList = CopiedUString<UTF8>(U8("127.0.0.1"));
  // The server binds the port itself; held here all along, no other test gets it meanwhile.
  const TestSupport::HeldPort held;
  port_ = held.Port();
  configuration_.PortNumber = port_;
  std::atomic<bool> made{false};
  thread_ = std::thread([this, &made] {
    try {
      server_ = std::make_unique<HTTPServer>(configuration_, registry_, stop_);
      made = true;
      server_->Run();
    } catch (...) {
      failed_ = true;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::Scaled(std::chrono::seconds(60));
  int fd = -1;
  while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
    fd = TestSupport::ConnectFrom("127.0.0.1", port_, 0);
    if (fd < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(fd, 0);
  // Listening came after the credentials: they are made by the time a client gets in, so the first one is
  // answered without waiting for them.
  EXPECT_EQ(logger_.Starting("debug", "Generated the server's TLS credentials in "), 1u);
  ::close(fd);
  EXPECT_EQ(Curl(Url("/f1")), "body-1");
  EXPECT_TRUE(made);
  EXPECT_EQ(logger_.Starting("debug", "Generated the server's TLS credentials in "), 1u);
}

// The write time-out counts from a response's last progress: a reader that stops is closed WriteTimeOut
// later, however long it read before; one that waits for its throttle for longer is not idle.
class StalledReaders : public ServerAtScale, public ::testing::WithParamInterface<bool> {};

TEST_P(StalledReaders, AreClosedWriteTimeOutAfterTheirLastProgress) {
  const bool tls = GetParam();
  TestSupport::WriteFileBytes(root_ / "big", std::string(64 << 20, 'b'));
  TestSupport::WriteFileBytes(root_ / "slow", std::string(5000, 's'));
  configuration_.WriteTimeOut = TimeInterval(1000000);
  if (tls)
    StartTLS();
  else
    Start();
  const std::string port = std::to_string(port_) + (tls ? " 1 " : " 0 ");
  // Reading for longer than the time-out, then stalled: the buffers between hold less than half a second
  // of the reading, so the last progress came less than that before the stop.
  const std::string output = Python(kStalledReader, port + "/big 1.5").output;
  const std::vector<std::string> stalled = Words(output);
  ASSERT_EQ(stalled.size(), 3u) << output;
  EXPECT_EQ(stalled[0], "HTTP/1.1-200-OK");
  EXPECT_GT(std::stoul(stalled[1]), 1000000u);
  ASSERT_NE(stalled[2], "open");
  EXPECT_GE(std::stod(stalled[2]), 0.5);
  EXPECT_LE(std::stod(stalled[2]), 3.0); // a loaded machine's passes come late
  // 1024 bytes per second, in bursts of 2048: two seconds between bursts.
  const std::string get = "'GET %s HTTP/1.1\\r\\nHost: x\\r\\n";
  std::string script = kStalledReader;
  script.replace(script.find(get), get.size(), get + "x-qrn-download-bytespersecond: 1024\\r\\n");
  EXPECT_EQ(Python(script, port + "/slow 20").output, "done 5000\n");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, StalledReaders, ::testing::Bool());

TEST_F(ServerAtScale, PipelinedRequestsOverTLSAreAllAnswered) {
  // Records far larger than a read: the session holds decrypted requests that no readiness wait can see.
  StartTLS();
  std::string script = kPipeline;
  const std::string plain = "s = socket.create_connection(('127.0.0.1', port))";
  script.replace(
      script.find(plain), plain.size(),
      "import ssl\nc = ssl.create_default_context(); c.check_hostname = False; "
      "c.verify_mode = ssl.CERT_NONE\ns = c.wrap_socket(socket.create_connection(('127.0.0.1', port)))");
  // All sent before any answer is read (one session is not for two threads): few enough to fit the buffers.
  const std::string threaded = "threading.Thread(target=send, daemon=True).start()";
  script.replace(script.find(threaded), threaded.size(), "send()");
  EXPECT_EQ(Python(script, std::to_string(port_) + " 200").output, "200\n");
}

} // namespace
