// OpenSSL's DH object API is deprecated in 3.0; the test compares the group with the library's named one.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "crypto/CryptoTestSetUp.h"
#include "crypto/OpenSSLInitialization.h"
#include "net/DiffieHellman.h"
#include "net/ServerSockets.h"
#include "net/TLSCipherList.h"
#include "net/TLSContext.h"
#include "net/TLSTestEnvironment.h"
#include "support/ServerTestSupport.h"

namespace {

using TestSupport::NamedLogCapture;
using TestSupport::RunCommand;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new TestSupport::TLSTestEnvironment);

TestSupport::TestCertificates* TestCertificates() {
  return TestSupport::TLSTestEnvironment::Certificates();
}

UStringRef<UTF8> View(const std::string& text) {
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  return UStringRef<UTF8>(b, b + text.size());
}

FileLocation Location(const std::string& path) {
  return FileLocation(View(path));
}

TLSCipherListText List(const std::string& text) {
  const char* b = text.data();
  return TLSCipherListText(MakeUString(UStringRef<Local8Bit>(b, b + text.size())), false);
}

AutoSSL_CTX ContextFromFiles(bool requireTLS12,
                             const std::string& list = TLSCipherList::cDefaultCiphersCString) {
  return CreateSSLContext(Location(TestCertificates()->certificate), Location(TestCertificates()->key),
                          List(list), requireTLS12);
}

// What the server side saw of one connection.
struct Seen {
  std::string data;
  std::string endedWith; // class of the exception that ended it, or "" when the server answered
  bool tls = false;
  bool pendingAfterSmallRead = false;
  int zeroReadsAfterHandshake = 0;
};

// Accepts connections on 127.0.0.1 and reads each until the peer goes. With answer set, a request head gets
// an HTTP answer whose body says whether the connection was TLS.
class TestServer {
public:
  TestServer(ssl_ctx_st* context, bool mixedMode, bool answer, uint32_t readSize = 4096)
      : context_(context), answer_(answer), readSize_(readSize) {
    ServerSocketSettings settings;
    settings.PortNumber = 0;
    settings.AllowSSLMixedMode = mixedMode;
    server_.reset(new ServerSocket(IPAddressUnified(127, 0, 0, 1), settings));
    UnifiedSockAddr a{};
    socklen_t length = sizeof a;
    ::getsockname(server_->Descriptor(), &a.sa, &length);
    port_ = ntohs(a.in4.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  // Waits until count connections have ended.
  std::vector<Seen> Ended(std::size_t count) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_.size() >= count)
          return ended_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }

private:
  struct Connection {
    std::unique_ptr<ConnectedSocket> socket;
    Seen seen;
  };

  void Loop() {
    std::vector<std::unique_ptr<Connection>> open;
    while (!stop_) {
      SocketSet set;
      set.AddReadSocket(server_->Descriptor());
      for (auto& c : open)
        set.AddReadSocket(c->socket->Descriptor());
      set.Select(TimeInterval(10000));
      if (set.ReadyForRead(server_->Descriptor())) {
        auto c = std::make_unique<Connection>();
        c->socket.reset(new ConnectedSocket(server_->Accept(context_)));
        open.push_back(std::move(c));
      }
      for (auto it = open.begin(); it != open.end();) {
        Connection& c = **it;
        bool done = false;
        if (set.ReadyForRead(c.socket->Descriptor()) || c.socket->IsSSLPending())
          done = Pump(c);
        if (done) {
          std::lock_guard<std::mutex> lock(mutex_);
          ended_.push_back(c.seen);
          it = open.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // True when the connection has ended.
  bool Pump(Connection& c) {
    try {
      std::vector<unsigned char> bytes(readSize_);
      Buffer buffer(bytes.data(), bytes.data() + bytes.size());
      const uint32_t n = c.socket->Read(buffer);
      c.seen.tls = c.socket->IsSSL();
      if (n == 0 && c.socket->IsSSL() && SSL_is_init_finished(c.socket->Session()))
        ++c.seen.zeroReadsAfterHandshake;
      if (n == readSize_ && readSize_ < 4096 && c.socket->IsSSLPending())
        c.seen.pendingAfterSmallRead = true;
      c.seen.data.append(reinterpret_cast<char*>(bytes.data()), n);
      if (answer_ && c.seen.data.find("\r\n\r\n") != std::string::npos) {
        const std::string body = c.seen.tls ? "tls" : "plain";
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\nConnection: close\r\n\r\n" + body;
        ConstBuffer out(response.data(), response.data() + response.size());
        while (!out.IsEmpty())
          if (c.socket->Write(out) == 0)
            SelectWriteSocket(c.socket->Descriptor(), TimeInterval(10000));
        c.socket->Reset();
        return true;
      }
      return false;
    } catch (const std::exception& e) {
      c.seen.endedWith = DemangledClassName(typeid(e));
      return true;
    }
  }

  ssl_ctx_st* context_;
  bool answer_;
  uint32_t readSize_;
  std::unique_ptr<ServerSocket> server_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Seen> ended_;
  std::thread thread_;
};

TestSupport::CommandResult SClient(uint16_t port, const std::string& options) {
  return RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + options +
                    " </dev/null");
}

// A TLS client under the test's control, in python3: a handshake whose first flight may go out in two
// segments, then one of the endings below.
const char* const kClient = R"PY(
import socket, ssl, sys, time
mode, port = sys.argv[1], int(sys.argv[2])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = socket.create_connection(("127.0.0.1", port))
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(incoming, outgoing, server_side=False)
first = True
def flush(split=False):
    data = outgoing.read()
    if split and len(data) > 5:
        s.sendall(data[:5]); time.sleep(0.1); s.sendall(data[5:])
    elif data:
        s.sendall(data)
while True:
    try:
        tls.do_handshake(); flush(); break
    except ssl.SSLWantReadError:
        flush(split=(mode == "split" and first)); first = False
        d = s.recv(65536)
        if not d: sys.exit(3)
        incoming.write(d)
time.sleep(0.2)
def finish():
    # A FIN, never a reset: read what the server still sends (session tickets) before closing.
    s.shutdown(socket.SHUT_WR)
    s.settimeout(3)
    try:
        while s.recv(65536): pass
    except OSError: pass
    s.close()
if mode == "split" or mode == "notify":
    tls.write(b"hello" if mode == "split" else b"x" * 100); flush(); time.sleep(0.2)
    try: tls.unwrap()
    except ssl.SSLWantReadError: pass
    flush(); finish()
elif mode == "bare":
    tls.write(b"abc"); flush(); time.sleep(0.2); finish()
elif mode == "partial":
    tls.write(b"data"); record = outgoing.read()
    s.sendall(record[:3]); time.sleep(0.3); s.sendall(record[3:]); time.sleep(0.3); finish()
)PY";

int RunClient(const std::string& mode, uint16_t port) {
  TestSupport::TempDir dir;
  TestSupport::WriteFileBytes(dir / "client.py", kClient);
  return RunCommand("python3 " + (dir / "client.py") + " " + mode + " " + std::to_string(port)).status;
}

// The prime that the openssl tool holds for the named group, as upper-case hexadecimal.
std::string ToolPrime(int bits) {
  const auto result = RunCommand("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe" +
                                 std::to_string(bits) + " | openssl asn1parse");
  const std::string marker = "INTEGER           :";
  const std::size_t at = result.output.find(marker);
  if (result.status != 0 || at == std::string::npos)
    return "";
  const std::size_t from = at + marker.size();
  return result.output.substr(from, result.output.find('\n', from) - from);
}

TEST(DiffieHellman, EveryGroupIsTheRFC7919Prime) {
  const struct {
    int bits;
    Owned<dh_st*, DiffieHellman::DisposeDH> (*group)();
    AutoEVP_PKEY (*keyParameters)();
  } groups[] = {
      {2048, DiffieHellman::RFC7919_ffdhe2048, DiffieHellman::RFC7919_ffdhe2048_PKEY},
      {3072, DiffieHellman::RFC7919_ffdhe3072, DiffieHellman::RFC7919_ffdhe3072_PKEY},
      {4096, DiffieHellman::RFC7919_ffdhe4096, DiffieHellman::RFC7919_ffdhe4096_PKEY},
      {6144, DiffieHellman::RFC7919_ffdhe6144, DiffieHellman::RFC7919_ffdhe6144_PKEY},
      {8192, DiffieHellman::RFC7919_ffdhe8192, DiffieHellman::RFC7919_ffdhe8192_PKEY},
  };
  for (const auto& c : groups) {
    Owned<dh_st*, DiffieHellman::DisposeDH> group = c.group();
    Owned<dh_st*, DiffieHellman::DisposeDH> another = c.group();
    ASSERT_NE(group.Get(), nullptr) << c.bits;
    EXPECT_NE(group.Get(), another.Get()) << c.bits;
    const BIGNUM *p, *q, *g;
    DH_get0_pqg(group, &p, &q, &g);
    const BIGNUM* anotherP = nullptr;
    DH_get0_pqg(another, &anotherP, nullptr, nullptr);
    EXPECT_NE(p, anotherP) << c.bits;
    EXPECT_EQ(BN_num_bits(p), c.bits);
    EXPECT_TRUE(BN_is_word(g, 2)) << c.bits;
    for (int bit = 0; bit < 64; ++bit) {
      EXPECT_TRUE(BN_is_bit_set(p, bit)) << c.bits << " bit " << bit;
      EXPECT_TRUE(BN_is_bit_set(p, c.bits - 1 - bit)) << c.bits << " bit " << c.bits - 1 - bit;
    }
    char* hex = BN_bn2hex(p);
    EXPECT_EQ(std::string(hex), ToolPrime(c.bits)) << c.bits;
    OPENSSL_free(hex);
    // The library's own copy of the named group agrees.
    static const int nids[] = {NID_ffdhe2048, NID_ffdhe3072, NID_ffdhe4096, NID_ffdhe6144, NID_ffdhe8192};
    Owned<dh_st*, DiffieHellman::DisposeDH> named(DH_new_by_nid(nids[&c - groups]));
    const BIGNUM *np, *nq, *ng;
    DH_get0_pqg(named, &np, &nq, &ng);
    EXPECT_EQ(BN_cmp(p, np), 0) << c.bits;
    EXPECT_EQ(BN_cmp(g, ng), 0) << c.bits;
    AutoEVP_PKEY key = c.keyParameters();
    AutoEVP_PKEY anotherKey = c.keyParameters();
    EXPECT_NE(key.Get(), anotherKey.Get());
    EXPECT_EQ(EVP_PKEY_get_bits(key), c.bits);
    BIGNUM* keyP = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_P, &keyP), 1);
    EXPECT_EQ(BN_cmp(keyP, p), 0) << c.bits;
    BN_free(keyP);
  }
}

TEST(TLSCipherList, TextsAndTheSuitesTheyLeave) {
  EXPECT_STREQ(TLSCipherList::cDefaultCiphersCString, "HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP");
  EXPECT_STREQ(TLSCipherList::cBroaderCiphersCString, "HIGH:!ADH:!AECDH:!kDH:!kECDH:!PSK:!SRP");
  EXPECT_EQ(std::string(TLSCipherList::cDefaultCiphersRef.begin(), TLSCipherList::cDefaultCiphersRef.end()),
            TLSCipherList::cDefaultCiphersCString);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(TLSCipherList::cDefaultCipherList.begin()),
                        TLSCipherList::cDefaultCipherList.SizeInUnits()),
            TLSCipherList::cDefaultCiphersCString);
  EXPECT_TRUE(GetAllTLSCiphers(nullptr).empty());

  // The oracle: the openssl tool's list of suites with plain RSA key exchange.
  const auto rsa = RunCommand("openssl ciphers -v -ciphersuites '' 'kRSA' | awk '{print $1}'");
  ASSERT_EQ(rsa.status, 0);
  std::set<std::string> rsaSuites;
  for (size_t at = 0, end; (end = rsa.output.find('\n', at)) != std::string::npos; at = end + 1)
    rsaSuites.insert(rsa.output.substr(at, end - at));
  ASSERT_FALSE(rsaSuites.empty());
  auto countRSA = [&](ssl_ctx_st* context) {
    int n = 0;
    for (const UStringRef<UTF8>& name : GetAllTLSCiphers(context))
      n += rsaSuites.count(std::string(reinterpret_cast<const char*>(name.begin()), name.SizeInUnits())) ? 1
                                                                                                         : 0;
    return n;
  };
  AutoSSL_CTX normal = CreateSSLContext(false);
  AutoSSL_CTX broad = CreateBroadSSLContext(false);
  EXPECT_FALSE(GetAllTLSCiphers(normal).empty());
  EXPECT_EQ(countRSA(normal), 0);
  EXPECT_GT(countRSA(broad), 0);
}

TEST(TLSCipherList, SuitesInTheToolsOrder) {
  // The tool lists a list's suites as a fresh server connection holds them, TLS 1.3 suites first.
  for (const std::string& list :
       {std::string(TLSCipherList::cDefaultCiphersCString),
        std::string(TLSCipherList::cBroaderCiphersCString), std::string("ECDHE+AESGCM")}) {
    const auto tool = RunCommand("openssl ciphers '" + list + "'");
    ASSERT_EQ(tool.status, 0) << list;
    std::string names;
    AutoSSL_CTX context = CreateSSLContext(List(list), false);
    for (const UStringRef<UTF8>& name : GetAllTLSCiphers(context))
      names += (names.empty() ? "" : ":") +
               std::string(reinterpret_cast<const char*>(name.begin()), name.SizeInUnits());
    EXPECT_EQ(names + "\n", tool.output) << list;
  }
}

TEST(CreateSSLContext, FromOnePEMFileWithAMissingKeyPath) {
  AutoSSL_CTX context = CreateSSLContext(Location(TestCertificates()->combined),
                                         Location(TestCertificates()->directory / "absent.key"), false);
  ASSERT_NE(context.Get(), nullptr);
  EXPECT_NE(SSL_CTX_get0_certificate(context), nullptr);
  EXPECT_NE(SSL_CTX_get0_privatekey(context), nullptr);
}

TEST(CreateSSLContext, DERCertificateLoadsOnTheSecondAttempt) {
  NamedLogCapture log;
  AutoSSL_CTX context = CreateSSLContext(Location(TestCertificates()->derCertificate),
                                         Location(TestCertificates()->key), false);
  ASSERT_NE(context.Get(), nullptr);
  const std::vector<std::string> expected = {
      "Attempting to load certificate and private key file assuming PEM encoding/formatting...",
      "Attempting to load certificate and private key file assuming ASN1 / DER encoding...",
      "Certificate and Private Key load successful"};
  EXPECT_EQ(log.Lines("debug"), expected);
}

TEST(CreateSSLContext, FailuresAndTheirClasses) {
  const struct {
    std::string certificate, key, list;
    bool cipherListFailure;
  } cases[] = {
      {TestCertificates()->certificate, TestCertificates()->otherKey, TLSCipherList::cDefaultCiphersCString,
       false},
      {TestCertificates()->directory / "absent.pem", TestCertificates()->key,
       TLSCipherList::cDefaultCiphersCString, false},
      {TestCertificates()->certificate, TestCertificates()->key, "NO-SUCH-CIPHER", true},
      {TestCertificates()->certificate, TestCertificates()->key, "aNULL:!aNULL", true},
  };
  for (const auto& c : cases) {
    try {
      CreateSSLContext(Location(c.certificate), Location(c.key), List(c.list), false);
      ADD_FAILURE() << c.certificate << " " << c.list;
    } catch (const SetSSLCipherListFailure&) {
      EXPECT_TRUE(c.cipherListFailure) << c.certificate;
    } catch (const OpenSSLError& e) {
      EXPECT_FALSE(c.cipherListFailure) << c.list;
      EXPECT_NE(std::string(e.what()).find("OpenSSLError"), std::string::npos) << e.what();
    }
  }
}

TEST(CreateSSLContext, FromObjectsAndFromAKeyObject) {
  FILE* f = std::fopen(TestCertificates()->key.c_str(), "r");
  ASSERT_NE(f, nullptr);
  AutoEVP_PKEY key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  f = std::fopen(TestCertificates()->certificate.c_str(), "r");
  ASSERT_NE(f, nullptr);
  AutoX509 certificate(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  EncryptionCredentials credentials;
  credentials.certificate.Reset(X509_dup(certificate));
  credentials.privateKey.Reset(key.Get());
  EVP_PKEY_up_ref(key);
  AutoSSL_CTX fromObjects = CreateSSLContext(credentials, true);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(fromObjects), TLS1_2_VERSION);
  AutoSSL_CTX fromKey = CreateSSLContext(Location(TestCertificates()->certificate), key.Get(), false);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(fromKey), TLS1_VERSION);
  f = std::fopen(TestCertificates()->otherKey.c_str(), "r");
  AutoEVP_PKEY other(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  EXPECT_THROW(CreateSSLContext(Location(TestCertificates()->certificate), other.Get(), false), OpenSSLError);
}

TEST(TLSServer, ProtocolsThatConnectAndThoseRefused) {
  // Debian's default security level refuses TLS 1.0 and 1.1 even without the TLS 1.2 switch; a list that
  // lowers the level shows what the switch itself does.
  const std::string lowered = std::string(TLSCipherList::cDefaultCiphersCString) + ":@SECLEVEL=0";
  const struct {
    bool requireTLS12;
    std::string serverList, clientOptions;
    bool connects;
  } cases[] = {
      {false, TLSCipherList::cDefaultCiphersCString, "-tls1_3", true},
      {false, TLSCipherList::cDefaultCiphersCString, "-tls1_2", true},
      {true, TLSCipherList::cDefaultCiphersCString, "-tls1_3", true},
      {true, TLSCipherList::cDefaultCiphersCString, "-tls1_2", true},
      {false, TLSCipherList::cDefaultCiphersCString, "-tls1_1 -cipher DEFAULT@SECLEVEL=0", false},
      {true, TLSCipherList::cDefaultCiphersCString, "-tls1_1 -cipher DEFAULT@SECLEVEL=0", false},
      {false, lowered, "-tls1_1 -cipher DEFAULT@SECLEVEL=0", true},
      {true, lowered, "-tls1_1 -cipher DEFAULT@SECLEVEL=0", false},
  };
  for (const auto& c : cases) {
    AutoSSL_CTX context = ContextFromFiles(c.requireTLS12, c.serverList);
    TestServer server(context, false, false);
    const auto result = SClient(server.Port(), c.clientOptions);
    EXPECT_EQ(result.status == 0, c.connects)
        << c.clientOptions << " switch " << c.requireTLS12 << " " << c.serverList << "\n"
        << result.output;
  }
}

TEST(TLSServer, EphemeralDHUsesThe3072BitGroup) {
  AutoSSL_CTX context = ContextFromFiles(false);
  TestServer server(context, false, false);
  const auto result = SClient(server.Port(), "-tls1_2 -cipher DHE-RSA-AES256-GCM-SHA384");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("Server Temp Key: DH, 3072 bits"), std::string::npos) << result.output;
}

TEST(TLSServer, EphemeralDHWithThe2048BitGroupGivenInstead) {
  AutoSSL_CTX context = ContextFromFiles(false);
  ASSERT_EQ(SSL_CTX_set0_tmp_dh_pkey(context, DiffieHellman::RFC7919_ffdhe2048_PKEY().Release()), 1);
  TestServer server(context, false, false);
  const auto result = SClient(server.Port(), "-tls1_2 -cipher DHE-RSA-AES256-GCM-SHA384");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("Server Temp Key: DH, 2048 bits"), std::string::npos) << result.output;
}

TEST(TLSServer, ASharedListChangeReachesNewContextsOnly) {
  auto fromSharedList = [] {
    return CreateSSLContext(Location(TestCertificates()->certificate), Location(TestCertificates()->key),
                            TLSCipherListText(TLSCipherList::gTLSCipherList.GetLocalCipherList(), false),
                            false);
  };
  TLSCipherList::gTLSCipherList.SetCipherList(U8("ECDHE-RSA-AES128-GCM-SHA256"));
  AutoSSL_CTX before = fromSharedList();
  TLSCipherList::gTLSCipherList.SetCipherList(U8("ECDHE-RSA-AES256-GCM-SHA384"));
  AutoSSL_CTX after = fromSharedList();
  TLSCipherList::gTLSCipherList.SetCipherList(U8(""));
  const struct {
    ssl_ctx_st* context;
    const char* cipher;
    bool connects;
  } cases[] = {
      {after, "ECDHE-RSA-AES256-GCM-SHA384", true},
      {after, "ECDHE-RSA-AES128-GCM-SHA256", false},
      {before, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {before, "ECDHE-RSA-AES256-GCM-SHA384", false},
  };
  for (const auto& c : cases) {
    TestServer server(c.context, false, false);
    const auto result = SClient(server.Port(), std::string("-tls1_2 -cipher ") + c.cipher);
    EXPECT_EQ(result.status == 0, c.connects) << c.cipher << "\n" << result.output;
  }
}

TEST(TLSServer, MixedModeServesPlainAndTLSOnOnePort) {
  AutoSSL_CTX context = ContextFromFiles(false);
  TestServer server(context, true, true);
  const std::string url = "127.0.0.1:" + std::to_string(server.Port()) + "/";
  EXPECT_EQ(RunCommand("curl -s http://" + url).output, "plain");
  EXPECT_EQ(RunCommand("curl -s -k https://" + url).output, "tls");
  const auto seen = server.Ended(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].tls);
  EXPECT_TRUE(seen[1].tls);
  EXPECT_EQ(seen[1].data.rfind("GET / HTTP/1.1\r\n", 0), 0u);
}

TEST(TLSServer, MixedModeWithGeneratedCredentials) {
  const EncryptionCredentials credentials = GenericEncryptionCredentials(ConstData("Kelvar Server"));
  AutoSSL_CTX context = CreateSSLContext(credentials, false);
  TestServer server(context, true, true);
  const std::string url = "127.0.0.1:" + std::to_string(server.Port()) + "/";
  EXPECT_EQ(RunCommand("curl -s http://" + url).output, "plain");
  EXPECT_EQ(RunCommand("curl -s -k https://" + url).output, "tls");
  // The certificate the server shows, as the tool reads it.
  const auto shown = RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(server.Port()) +
                                " </dev/null 2>/dev/null | openssl x509 -noout -subject -issuer");
  EXPECT_EQ(shown.output, "subject=CN = Kelvar Server\nissuer=CN = Kelvar Server\n");
  // Without -k the client refuses the self-signed certificate.
  EXPECT_NE(RunCommand("curl -s https://" + url).status, 0);
  // A list that leaves no cipher fails the context built from these credentials as from files.
  EXPECT_THROW(CreateSSLContext(credentials, List("NO-SUCH-CIPHER"), false), SetSSLCipherListFailure);
}

TEST(TLSServer, MixedModeClientClosingBeforeItsFirstByte) {
  AutoSSL_CTX context = ContextFromFiles(false);
  TestServer server(context, true, false);
  {
    AutoSOCKET client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  const auto seen = server.Ended(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].endedWith, "SocketClosedError");
}

TEST(TLSServer, TLSReadsAndTheirEndings) {
  AutoSSL_CTX context = ContextFromFiles(false);
  const struct {
    const char* mode;
    bool mixed;
    uint32_t readSize;
    std::string data;
  } cases[] = {
      // A ClientHello in two segments 100 ms apart completes inside later reads; close_notify ends it.
      {"split", true, 4096, "hello"},
      {"split", false, 4096, "hello"},
      // A small read leaves decrypted bytes in the session.
      {"notify", false, 10, std::string(100, 'x')},
      // A TCP close without close_notify.
      {"bare", false, 4096, "abc"},
      // A record in two pieces: the first read of it gives nothing.
      {"partial", false, 4096, "data"},
  };
  for (const auto& c : cases) {
    TestServer server(context, c.mixed, false, c.readSize);
    EXPECT_EQ(RunClient(c.mode, server.Port()), 0) << c.mode;
    const auto seen = server.Ended(1);
    ASSERT_EQ(seen.size(), 1u) << c.mode;
    EXPECT_TRUE(seen[0].tls) << c.mode;
    EXPECT_EQ(seen[0].data, c.data) << c.mode;
    EXPECT_EQ(seen[0].endedWith, "SocketClosedError") << c.mode;
    if (std::string(c.mode) == "notify") {
      EXPECT_TRUE(seen[0].pendingAfterSmallRead);
    }
    if (std::string(c.mode) == "partial") {
      EXPECT_GE(seen[0].zeroReadsAfterHandshake, 1);
    }
  }
}

} // namespace
