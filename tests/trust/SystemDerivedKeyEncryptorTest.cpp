/*
 * Checks how text is encrypted under a key and IV derived from a salt, a key base and the host
 * name, and how it is decrypted again. The plain text is a four-character marker, twelve random
 * characters and then the text itself. Some tests pass the three inputs directly; the others let
 * the encryptor take them from the system under a test root. Those that need a host name of their
 * own or a fresh process-wide instance run in child processes, whose exit status names the step
 * that failed.
 */
#include "trust/SystemDerivedKeyEncryptor.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "core/Base64.h"
#include "core/Hex.h"
#include "log/RequirementFailure.h"
#include "platform/FileErrors.h"
#include "support/TextTestSupport.h"
#include "trust/IVHistory.h"
#include "trust/SystemDerivedKeyMaterial.h"
#include "trust/SystemDerivedKeyTestSupport.h"

namespace {

using TestSupport::Base64Decoded;
using TestSupport::CommandOutput;
using TestSupport::Ref;
using TestSupport::Str;

// A value whose plain text is exactly the given bytes.
std::string EncryptedPlain(const std::string& plain, const SymmetricKeyAndIV& keyAndIV) {
  // Encrypts the bytes as given, without the marker and random characters that EncryptUString puts
  // in front, so a test can choose or omit them.
  const std::vector<unsigned char> cipher =
      Encrypt(ConstData(plain.data(), static_cast<uint32_t>(plain.size())), keyAndIV);
  return Str(Base64EncodeU(ConstData(cipher.data(), static_cast<uint32_t>(cipher.size()))));
}

class SystemDerivedKeyEncryptorTest : public TestSupport::SystemDerivedKeyRoot {};

// Derives the key and IV again outside the class, so a change to the derivation or the layout
// fails here even if encryption and decryption still agree with each other.
TEST_F(SystemDerivedKeyEncryptorTest, ValueDecryptsWithTheOpenSSLToolAndTheDocumentedKey) {
  SystemDerivedKeyEncryptor encryptor;
  const std::string value = Str(encryptor.EncryptUString(Ref("stored secret")));
  const std::string salt = Str(UnixPlatform::GetSystemDerivedSalt());
  const std::string host = Str(ComputerName().Ref());
  TestSupport::WriteFileBytes(root_ / "value", value);
  // The line feed separates the key's input from the IV's. The script splits at the first one, so
  // neither the constant nor the salt may contain a line feed.
  TestSupport::WriteFileBytes(root_ / "inputs",
                              "v2G3J8RIUCrEqcrJAMZHQ/2+x5u4QKkyeeaO" + salt + "\n" + host + salt);
  // The key is the first 64 hex digits (32 bytes) of one SHA-512, the IV the first 32 digits (16
  // bytes) of the other.
  const std::string keys =
      CommandOutput("python3 -c \"import hashlib,sys; k,i=open(sys.argv[1],'rb').read().split(b'\\n',1); "
                    "print(hashlib.sha512(k).hexdigest()[:64], hashlib.sha512(i).hexdigest()[:32])\" " +
                    (root_ / "inputs"));
  // 64 digits, a space, 32 digits and the final line feed; the IV therefore starts at offset 65.
  ASSERT_EQ(keys.size(), 64u + 1 + 32 + 1) << keys;
  EXPECT_EQ(Str(encryptor.IVText()), host + salt);
  const std::string plain = CommandOutput("openssl enc -d -aes-256-cbc -a -A -K " + keys.substr(0, 64) +
                                          " -iv " + keys.substr(65, 32) + " -in " + (root_ / "value"));
  // Marker 4 + random part 12 = 16, then the 13 characters of "stored secret".
  ASSERT_EQ(plain.size(), 16u + 13) << plain;
  EXPECT_EQ(plain.substr(0, 4), "QRN1");
  // Twelve base64 characters without padding carry exactly nine bytes.
  EXPECT_EQ(Base64Decoded(plain.substr(4, 12)).size(), 9u);
  EXPECT_EQ(plain.substr(4, 12).find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
            std::string::npos);
  EXPECT_EQ(plain.substr(16), "stored secret");
}

TEST(SystemDerivedKeyEncryptorForm, LengthsAndRoundTrips) {
  SystemDerivedKeyEncryptor encryptor(Ref("123"), Ref("key base"), Ref("host"));
  struct Case {
    std::size_t textBytes;
    std::size_t cipherBytes;
  };
  // The 16 characters in front count too, and padding adds 1 to 16 bytes. 15 bytes of text make
  // 31, padded to 32; 16 make 32, which needs a whole padding block and gives 48; 100 make 116,
  // padded to 128.
  for (const Case& c : {Case{0, 32}, Case{1, 32}, Case{15, 32}, Case{16, 48}, Case{100, 128}}) {
    const std::string text(c.textBytes, 'x');
    const std::string value = Str(encryptor.EncryptUString(Ref(text)));
    EXPECT_EQ(Base64Decoded(value).size(), c.cipherBytes) << c.textBytes;
    EXPECT_EQ(value.size(), (c.cipherBytes + 2) / 3 * 4);
    EXPECT_EQ(Str(SystemDerivedKeyEncryptor::DecryptUString(Ref(value), encryptor.KeyAndIV())), text);
  }
  const std::string empty = Str(encryptor.EncryptUString(Ref("")));
  // 32 bytes are ten groups of three and two bytes over: 11 groups of four characters, the last
  // ending in exactly one '='.
  EXPECT_EQ(empty.size(), 44u);
  EXPECT_EQ(empty.back(), '=');
  EXPECT_NE(empty[42], '=');

  const std::string first = Str(encryptor.EncryptUString(Ref("same")));
  const std::string second = Str(encryptor.EncryptUString(Ref("same")));
  // Key and IV are the same for both calls, so only the random characters make the values differ.
  EXPECT_NE(first, second);
  EXPECT_EQ(Str(SystemDerivedKeyEncryptor::DecryptUString(Ref(second), encryptor.KeyAndIV())), "same");
  // Characters outside the alphabet are skipped.
  const std::string broken = first.substr(0, 10) + "\r\n " + first.substr(10);
  EXPECT_EQ(Str(SystemDerivedKeyEncryptor::DecryptUString(Ref(broken), encryptor.KeyAndIV())), "same");

  // Another key, salt or IV base gives another key and IV.
  const SystemDerivedKeyEncryptor others[] = {{Ref("124"), Ref("key base"), Ref("host")},
                                              {Ref("123"), Ref("key basf"), Ref("host")},
                                              {Ref("123"), Ref("key base"), Ref("hosu")}};
  // A difference in either is enough: the key base enters only the key and the host name only the
  // IV.
  for (const SystemDerivedKeyEncryptor& other : others)
    EXPECT_TRUE(other.KeyAndIV().key != encryptor.KeyAndIV().key ||
                other.KeyAndIV().iv != encryptor.KeyAndIV().iv);
}

TEST(SystemDerivedKeyEncryptorForm, PlainTextsWithoutMarkerAndRandomPartAreRefused) {
  const SystemDerivedKeyEncryptor encryptor(Ref("123"), Ref("key base"), Ref("host"));
  const SymmetricKeyAndIV& key = encryptor.KeyAndIV();
  // Zero and three bytes are both too short for the four-byte marker.
  EXPECT_THROW(SystemDerivedKeyEncryptor::DecryptUString(Ref(EncryptedPlain("", key)), key),
               NoPrefixInDecryptedString);
  EXPECT_THROW(SystemDerivedKeyEncryptor::DecryptUString(Ref(EncryptedPlain("QRN", key)), key),
               NoPrefixInDecryptedString);
  EXPECT_THROW(SystemDerivedKeyEncryptor::DecryptUString(Ref(EncryptedPlain("QRN1abcdef", key)), key),
               DecryptedStringHasNoSaltAndPrefix);
  // 15 bytes, one short of marker and random part; the case of exactly 16 below is valid and gives
  // an empty text.
  EXPECT_THROW(SystemDerivedKeyEncryptor::DecryptUString(Ref(EncryptedPlain("QRN1abcdefghijk", key)), key),
               DecryptedStringHasNoSaltAndPrefix);
  EXPECT_THROW(
      SystemDerivedKeyEncryptor::DecryptUString(Ref(EncryptedPlain("QRN2abcdefghijkltext", key)), key),
      PlainTextPrefixDoesNotMatch);
  EXPECT_EQ(Str(SystemDerivedKeyEncryptor::DecryptUString(Ref(EncryptedPlain("QRN1abcdefghijkl", key)), key)),
            "");
  // The random part is skipped without a look at its characters: '?' is not in the base64
  // alphabet.
  EXPECT_EQ(
      Str(SystemDerivedKeyEncryptor::DecryptUString(Ref(EncryptedPlain("QRN1????????????text", key)), key)),
      "text");
  // A wrong key or a cut cipher text fails in the cipher.
  const std::string value = EncryptedPlain("QRN1abcdefghijkltext", key);
  const SystemDerivedKeyEncryptor other(Ref("124"), Ref("key base"), Ref("host"));
  EXPECT_THROW(SystemDerivedKeyEncryptor::DecryptUString(Ref(value), other.KeyAndIV()), OpenSSLError);
  // 20 base64 characters decode to 15 bytes, less than one cipher block.
  EXPECT_THROW(SystemDerivedKeyEncryptor::DecryptUString(Ref(value.substr(0, 20)), key), OpenSSLError);
}

TEST_F(SystemDerivedKeyEncryptorTest, EarlierHostNameDecryptsWhileItIsInTheHistory) {
  const std::string valueFile = root_ / "value";
  // The first child encrypts as host "old", the second decrypts as "new"; both work under the same
  // root, which carries the history from one to the other.
  const int made = TestSupport::RunChild("old", [&] {
    SystemDerivedKeyEncryptor encryptor;
    TestSupport::WriteFileBytes(valueFile, Str(encryptor.EncryptUString(Ref("secret"))));
    return 0;
  });
  if (made == 250)
    GTEST_SKIP() << "no UTS namespace for a host name of the test's own";
  ASSERT_EQ(made, 0);
  const int status = TestSupport::RunChild("new", [&] {
    const std::string value = TestSupport::ReadFileBytes(valueFile);
    SystemDerivedKeyEncryptor encryptor;
    // The member function also tries the host names in the history; the static one below has only
    // the key and IV it is given.
    if (Str(encryptor.DecryptUString(Ref(value))) != "secret")
      return 1;
    const std::type_info* own = nullptr;
    try {
      // The host name changes only the IV, and in CBC a different IV spoils just the first block.
      // The plain text here has 16 + 6 bytes, so the padding in the second block still passes and
      // the marker has to reveal the mismatch.
      SystemDerivedKeyEncryptor::DecryptUString(Ref(value), encryptor.KeyAndIV());
      return 2;
    } catch (const std::exception& e) {
      // A type_info lives as long as the program, so the pointer stays valid after the exception
      // is gone.
      own = &typeid(e);
    }
    // Leaves only the current host's entry, so the value from "old" can no longer be decrypted.
    PurgeIVHistory();
    const std::list<IVHistory> history = GetIVHistory();
    if (history.size() != 1 || Str(history.front().hostName.Ref()) != "new")
      return 3;
    try {
      encryptor.DecryptUString(Ref(value));
      return 4;
    } catch (const std::exception& e) {
      // With no other name to try, the caller must see the same exception type as from the own key
      // alone.
      return typeid(e) == *own ? 0 : 5;
    }
  });
  EXPECT_EQ(status, 0);
}

TEST_F(SystemDerivedKeyEncryptorTest, WrongMarkerFailsOnlyAfterEveryHostName) {
  const int status = TestSupport::RunChild("marker-host", [] {
    AddIVToFile(Ref("earlier-1"), Ref("Relay"));
    AddIVToFile(Ref("earlier-2"), Ref("Client"));
    SystemDerivedKeyEncryptor encryptor;
    // Encrypted under the current key and IV, so the cipher accepts it and only the marker is at
    // fault.
    const std::string value = EncryptedPlain("QRN2abcdefghijkltext", encryptor.KeyAndIV());
    try {
      encryptor.DecryptUString(Ref(value));
      return 1;
    } catch (const PlainTextPrefixDoesNotMatch&) {
      // The two names added above and this host's own.
      return GetIVHistory().size() == 3 ? 0 : 2;
    }
  });
  if (status == 250)
    GTEST_SKIP() << "no UTS namespace for a host name of the test's own";
  EXPECT_EQ(status, 0);
}

TEST_F(SystemDerivedKeyEncryptorTest, FirstUseAcrossThreadsBuildsOneInstanceAndWritesOnce) {
  const std::string dir = Dir();
  // The() keeps one instance per process, so the first use needs a process of its own.
  const int status = TestSupport::RunChild("threads-host", [&] {
    if (::mkdir(dir.c_str(), 0755) != 0)
      return 1;
    // The watch must exist before the threads start, or an early write would be missed.
    // Non-blocking reads end the loop below once the queue is empty.
    const int watch = ::inotify_init1(IN_NONBLOCK);
    // IN_MOVED_TO reports files renamed into the directory, so each replacement of the history
    // file counts once.
    if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO) < 0)
      return 2;
    std::atomic<int> ready{0};
    std::vector<SystemDerivedKeyEncryptor*> seen(16, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        // Holds every thread until all 16 are running, so that their first calls to The() collide.
        while (ready.load() < 16) {
        }
        // Each thread writes its own element and the vector is read after the joins, so it needs
        // no lock.
        seen[i] = &SystemDerivedKeyEncryptor::The();
      });
    for (std::thread& t : threads)
      t.join();
    for (SystemDerivedKeyEncryptor* p : seen)
      if (p != seen[0] || p == nullptr)
        return 3;
    int writes = 0;
    alignas(struct inotify_event) char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(watch, buffer, sizeof buffer)) > 0)
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(p);
        if (event->len > 0 && std::string(event->name) == "QRNHostname.id")
          ++writes;
        // Records vary in length: len covers the name with its padding, so the next header starts
        // right after it.
        p += sizeof(struct inotify_event) + event->len;
      }
    ::close(watch);
    // The status carries the count: no write gives 10, two give 12.
    return writes == 1 ? 0 : 10 + writes;
  });
  if (status == 250)
    GTEST_SKIP() << "no UTS namespace for a host name of the test's own";
  EXPECT_EQ(status, 0);
}

TEST_F(SystemDerivedKeyEncryptorTest, FailedFirstUseIsTriedAgain) {
  const std::string dir = Dir();
  const int status = TestSupport::RunChild(nullptr, [&] {
    if (::mkdir(dir.c_str(), 0755) != 0)
      return 1;
    // The stray file makes construction fail with FileFoundError.
    TestSupport::WriteFileBytes(dir + "/QRNShared.id", "stray");
    // The second call must fail in the same way; returning normally would mean that The() had kept
    // something from the failed attempt.
    for (int call = 0; call < 2; ++call) {
      try {
        SystemDerivedKeyEncryptor::The();
        return 2;
      } catch (const FileFoundError&) {
      }
    }
    // The failed attempts must not have created this file either.
    if (TestSupport::Exists(dir + "/QRNComm.id"))
      return 3;
    ::unlink((dir + "/QRNShared.id").c_str());
    // With the stray file gone, the same process can build the instance, and later calls must
    // return that one.
    SystemDerivedKeyEncryptor& built = SystemDerivedKeyEncryptor::The();
    if (&SystemDerivedKeyEncryptor::The() != &built)
      return 4;
    const std::string value = Str(built.EncryptUString(Ref("again")));
    return Str(built.DecryptUString(Ref(value))) == "again" ? 0 : 5;
  });
  EXPECT_EQ(status, 0);
}

} // namespace
