/*
 * Checks Diffie-Hellman groups, cipher lists, SSL contexts and live TLS connections, largely
 * against the openssl tool, curl and a scripted client instead of the code's own answers. The
 * earlier tests inspect objects in memory; the TLSServer ones build a context, hand it to a
 * TestServer on a loopback port, run a client and then look at its exit status, its output or the
 * server's record of the connection. TestServer keeps a bare pointer to the context and uses it
 * from its own thread, so the context is declared first and destroyed last. The shared cipher list
 * is process-wide state that one test changes.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include "core/Lines.h"
#include "net/TLSServerTestSupport.h"

namespace {

using namespace TLSServerTesting;

// Registration happens during static initialisation because googletest must know of an environment
// before RUN_ALL_TESTS starts. The framework owns the object and deletes it, so this pointer must
// not be deleted. TestCertificates() depends on the environment having been set up.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new TestSupport::TLSTestEnvironment);

// The prime that the openssl tool holds for the named group, as upper-case hexadecimal.
std::string ToolPrime(int bits) {
  const auto result = RunCommand("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe" +
                                 std::to_string(bits) + " | openssl asn1parse");
  // The run of spaces is the padding asn1parse puts after the type name, so it has to match
  // exactly.
  const std::string marker = "INTEGER           :";
  // The parameters are a sequence with the prime ahead of the generator, so the first INTEGER is
  // the prime. When nothing is found the result is empty, which equals no group's hexadecimal and
  // so fails the comparison in the caller.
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
    // Two calls must give two separate objects with separate numbers, since each Owned disposes of
    // its own. A shared object would be freed twice.
    Owned<dh_st*, DiffieHellman::DisposeDH> group = c.group();
    Owned<dh_st*, DiffieHellman::DisposeDH> another = c.group();
    ASSERT_NE(group.Get(), nullptr) << c.bits;
    EXPECT_NE(group.Get(), another.Get()) << c.bits;
    const BIGNUM *p, *q, *g;
    // The get0 call lends pointers that still belong to the group, so p, q and g are not freed
    // here and are valid only while the group lives.
    DH_get0_pqg(group, &p, &q, &g);
    const BIGNUM* anotherP = nullptr;
    DH_get0_pqg(another, &anotherP, nullptr, nullptr);
    EXPECT_NE(p, anotherP) << c.bits;
    EXPECT_EQ(BN_num_bits(p), c.bits);
    EXPECT_TRUE(BN_is_word(g, 2)) << c.bits;
    // The RFC 7919 primes have their lowest and highest 64 bits all set. For 2048 bits the loop
    // covers bits 0 to 63 from below and 2047 down to 1984 from above, so a mistyped first or last
    // word shows up by bit number.
    for (int bit = 0; bit < 64; ++bit) {
      EXPECT_TRUE(BN_is_bit_set(p, bit)) << c.bits << " bit " << bit;
      EXPECT_TRUE(BN_is_bit_set(p, c.bits - 1 - bit)) << c.bits << " bit " << c.bits - 1 - bit;
    }
    // BN_bn2hex allocates the text and writes upper-case digits, the form ToolPrime returns. It
    // must be released with OPENSSL_free.
    char* hex = BN_bn2hex(p);
    EXPECT_EQ(std::string(hex), ToolPrime(c.bits)) << c.bits;
    OPENSSL_free(hex);
    // The library's own copy of the named group agrees.
    static const int nids[] = {NID_ffdhe2048, NID_ffdhe3072, NID_ffdhe4096, NID_ffdhe6144, NID_ffdhe8192};
    // c refers into the array itself, so the subtraction gives its index: the 3072 row is 1 and
    // picks NID_ffdhe3072. The identifiers must therefore stay in the same order as the rows of
    // groups.
    Owned<dh_st*, DiffieHellman::DisposeDH> named(DH_new_by_nid(nids[&c - groups]));
    const BIGNUM *np, *nq, *ng;
    DH_get0_pqg(named, &np, &nq, &ng);
    EXPECT_EQ(BN_cmp(p, np), 0) << c.bits;
    EXPECT_EQ(BN_cmp(g, ng), 0) << c.bits;
    AutoEVP_PKEY key = c.keyParameters();
    AutoEVP_PKEY anotherKey = c.keyParameters();
    EXPECT_NE(key.Get(), anotherKey.Get());
    EXPECT_EQ(EVP_PKEY_get_bits(key), c.bits);
    // Starting from null makes the library allocate the number, which then belongs to this test,
    // unlike the borrowed p above. Hence the BN_free.
    BIGNUM* keyP = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_P, &keyP), 1);
    EXPECT_EQ(BN_cmp(keyP, p), 0) << c.bits;
    BN_free(keyP);
  }
}

TEST(TLSCipherList, TextsAndTheSuitesTheyLeave) {
  EXPECT_STREQ(TLSCipherList::cDefaultCiphersCString, "HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP");
  EXPECT_STREQ(TLSCipherList::cBroaderCiphersCString, "HIGH:!ADH:!AECDH:!kDH:!kECDH:!PSK:!SRP");
  // Building strings from the bounds also checks the lengths: a terminating null counted inside
  // either reference would make the string one character longer and unequal.
  EXPECT_EQ(std::string(TLSCipherList::cDefaultCiphersRef.begin(), TLSCipherList::cDefaultCiphersRef.end()),
            TLSCipherList::cDefaultCiphersCString);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(TLSCipherList::cDefaultCipherList.begin()),
                        TLSCipherList::cDefaultCipherList.SizeInUnits()),
            TLSCipherList::cDefaultCiphersCString);
  EXPECT_TRUE(GetAllTLSCiphers(nullptr).empty());

  // The oracle: the openssl tool's list of suites with plain RSA key exchange.
  const auto rsa = RunCommand("openssl ciphers -v -ciphersuites '' 'kRSA' | awk '{print $1}'");
  ASSERT_EQ(rsa.status, 0);
  const std::vector<std::string> lines = SplitLines(rsa.output);
  const std::set<std::string> rsaSuites(lines.begin(), lines.end());
  // With an empty set countRSA would return 0 for any context, and the check on the normal one
  // would pass without proving anything.
  ASSERT_FALSE(rsaSuites.empty());
  // Counts the context's suites whose names are in the tool's list. The positive count for the
  // broad context further down shows that names from both sources do match, which gives the zero
  // for the normal one its meaning.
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
    // Joins the names as the tool prints them, with a colon before each name but the first. The
    // comparison is on the whole text, so a different order fails as surely as a missing suite;
    // the added newline is the one that ends the tool's output.
    for (const UStringRef<UTF8>& name : GetAllTLSCiphers(context))
      names += (names.empty() ? "" : ":") +
               std::string(reinterpret_cast<const char*>(name.begin()), name.SizeInUnits());
    EXPECT_EQ(names + "\n", tool.output) << list;
  }
}

TEST(CreateSSLContext, FromOnePEMFileWithAMissingKeyPath) {
  // The key path names a file that does not exist, so the private key found below can only have
  // come from the combined file.
  AutoSSL_CTX context = CreateSSLContext(Location(TestCertificates()->combined),
                                         Location(TestCertificates()->directory / "absent.key"), false);
  ASSERT_NE(context.Get(), nullptr);
  EXPECT_NE(SSL_CTX_get0_certificate(context), nullptr);
  EXPECT_NE(SSL_CTX_get0_privatekey(context), nullptr);
}

TEST(CreateSSLContext, DERCertificateLoadsOnTheSecondAttempt) {
  // The capture has to exist before the context is built. The whole list of debug lines is
  // compared, so an extra, missing or reordered message fails the test.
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
  // The first two rows break the files: a key that does not belong to the certificate, then an
  // absent certificate. The last two have good files but a list that leaves no cipher, either
  // because the name is unknown or because !aNULL removes what aNULL added. The flag tells which
  // handler must be reached.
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
    // The cipher list class is caught ahead of OpenSSLError, so a handler for the more general
    // error cannot take it first. Getting past the call without an exception is itself a failure.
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
  // Both key and credentials.privateKey now hold the same object and each releases it once.
  // Reading the file gave one reference; this adds the second, without which the second release
  // would act on a freed key.
  EVP_PKEY_up_ref(key);
  AutoSSL_CTX fromObjects = CreateSSLContext(credentials, true);
  // The switch shows as the minimum version: true gives TLS 1.2, while false, two lines on, gives
  // TLS 1.0.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(fromObjects), TLS1_2_VERSION);
  AutoSSL_CTX fromKey = CreateSSLContext(Location(TestCertificates()->certificate), key.Get(), false);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(fromKey), TLS1_VERSION);
  f = std::fopen(TestCertificates()->otherKey.c_str(), "r");
  AutoEVP_PKEY other(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  // The other key does not match the public key in the certificate, so the pair must be rejected
  // while the context is built, not later in a handshake.
  EXPECT_THROW(CreateSSLContext(Location(TestCertificates()->certificate), other.Get(), false), OpenSSLError);
}

TEST(TLSServer, ProtocolsThatConnectAndThoseRefused) {
  // Debian's default security level refuses TLS 1.0 and 1.1 even without the TLS 1.2 switch; a list that
  // lowers the level shows what the switch itself does.
  const std::string lowered = std::string(TLSCipherList::cDefaultCiphersCString) + ":@SECLEVEL=0";
  // For TLS 1.1 the client lowers its own security level, so that a refusal comes from the server
  // and not from the client declining to offer the protocol. The last two rows differ only in the
  // switch, which isolates its effect.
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
    // s_client reads from /dev/null and so quits soon after connecting; its exit status then tells
    // whether the handshake succeeded.
    EXPECT_EQ(result.status == 0, c.connects)
        << c.clientOptions << " switch " << c.requireTLS12 << " " << c.serverList << "\n"
        << result.output;
  }
}

// Some builds of the TLS library leave out the finite-field Diffie-Hellman suites altogether; neither our
// server nor the openssl peer can then agree on one, and there is nothing of ours to check.
bool LibraryHasDHESuites() {
  AutoSSL_CTX probe(SSL_CTX_new(TLS_method()));
  // SSL_CTX_set_cipher_list returns 1 only if the list selects at least one suite, so an unknown
  // name gives 0. A context that could not be created also counts as having no such suites, and
  // the callers skip.
  return probe.Get() != nullptr && SSL_CTX_set_cipher_list(probe.Get(), "DHE-RSA-AES256-GCM-SHA384") == 1;
}

TEST(TLSServer, EphemeralDHUsesThe3072BitGroup) {
  if (!LibraryHasDHESuites())
    GTEST_SKIP()
        << "this TLS library offers no DHE cipher suite (DHE-RSA-AES256-GCM-SHA384 is unknown to it)";
  AutoSSL_CTX context = ContextFromFiles(false);
  TestServer server(context, false, false);
  // TLS 1.2 is forced because -cipher does not govern TLS 1.3 suites. The test sets no group
  // itself, so the 3072 bits reported by the client come from CreateSSLContext.
  const auto result = SClient(server.Port(), "-tls1_2 -cipher DHE-RSA-AES256-GCM-SHA384");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("Server Temp Key: DH, 3072 bits"), std::string::npos) << result.output;
}

TEST(TLSServer, EphemeralDHWithThe2048BitGroupGivenInstead) {
  if (!LibraryHasDHESuites())
    GTEST_SKIP()
        << "this TLS library offers no DHE cipher suite (DHE-RSA-AES256-GCM-SHA384 is unknown to it)";
  AutoSSL_CTX context = ContextFromFiles(false);
  // On success the context takes ownership of the key, hence Release() and not Get(). The call
  // comes before the server starts, so no handshake can run with the earlier group.
  ASSERT_EQ(SSL_CTX_set0_tmp_dh_pkey(context, DiffieHellman::RFC7919_ffdhe2048_PKEY().Release()), 1);
  TestServer server(context, false, false);
  const auto result = SClient(server.Port(), "-tls1_2 -cipher DHE-RSA-AES256-GCM-SHA384");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("Server Temp Key: DH, 2048 bits"), std::string::npos) << result.output;
}

TEST(TLSServer, ASharedListChangeReachesNewContextsOnly) {
  // Reads the shared list at the moment of the call, so two calls around a change build contexts
  // with different lists.
  auto fromSharedList = [] {
    return CreateSSLContext(Location(TestCertificates()->certificate), Location(TestCertificates()->key),
                            TLSCipherListText(TLSCipherList::gTLSCipherList.GetLocalCipherList(), false),
                            false);
  };
  TLSCipherList::gTLSCipherList.SetCipherList(U8("ECDHE-RSA-AES128-GCM-SHA256"));
  AutoSSL_CTX before = fromSharedList();
  TLSCipherList::gTLSCipherList.SetCipherList(U8("ECDHE-RSA-AES256-GCM-SHA384"));
  AutoSSL_CTX after = fromSharedList();
  // The shared list changes again before the first connection, so what the servers accept below
  // can only come from the lists the two contexts took when they were built.
  TLSCipherList::gTLSCipherList.SetCipherList(U8(""));
  // Each context is tried with its own suite and with the other's, so a context that followed the
  // shared list, or accepted both suites, would fail a row.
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
  // The order is fixed: the server's single thread records the plain connection before it goes
  // back to accept another, and curl runs one request after the other. Ended gives up after about
  // ten seconds and returns what it has, so the size is asserted before indexing.
  const auto seen = server.Ended(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].tls);
  EXPECT_TRUE(seen[1].tls);
  // rfind with position 0 tests for a prefix. Finding the request line here shows that the server
  // recorded decrypted text.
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
    // The socket lives only in this block, so leaving it closes the connection with nothing sent.
    // The server then has no first byte from which to tell plain from TLS, and must report the
    // close instead of waiting.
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
  // The modes choose what the client script does, while data is the complete plaintext the server
  // must have gathered by the end, however many reads it took.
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
    // With a read size of 10, the 100 bytes need at least ten reads. After the first, the rest can
    // sit decrypted in the session where select does not see them, so the server's loop also asks
    // IsSSLPending.
    TestServer server(context, c.mixed, false, c.readSize);
    EXPECT_EQ(RunClient(c.mode, server.Port()), 0) << c.mode;
    const auto seen = server.Ended(1);
    ASSERT_EQ(seen.size(), 1u) << c.mode;
    EXPECT_TRUE(seen[0].tls) << c.mode;
    EXPECT_EQ(seen[0].data, c.data) << c.mode;
    // A close_notify and a bare TCP close must end in the same exception class, so callers need
    // not tell them apart.
    EXPECT_EQ(seen[0].endedWith, "SocketClosedError") << c.mode;
    if (std::string(c.mode) == "notify") {
      EXPECT_TRUE(seen[0].pendingAfterSmallRead);
    }
    if (std::string(c.mode) == "partial") {
      // Zero-byte reads are counted only once the handshake is finished, so those during it do not
      // satisfy this. The bound is a minimum because the number of wake-ups without data is not
      // fixed.
      EXPECT_GE(seen[0].zeroReadsAfterHandshake, 1);
    }
  }
}

} // namespace
