/*
 * Drives DeploymentMasthead with signed files that are swapped under it. A test signs a text,
 * Write puts it in place with a chosen modification time, and Update loads it when that time
 * differs from the last one seen. A load also pushes its hash lists, its cipher list and its item
 * into process-wide objects and logs changes as critical lines, which Record collects and
 * TakeLines hands to the test. TearDown resets those objects so that the tests do not depend on
 * each other.
 */
#include "relay/DeploymentMasthead.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "config/ConfigurationString.h"
#include "config/SettingsTestSupport.h"
#include "core/Streams.h"
#include "crypto/OpenSSLInitialization.h"
#include "net/TLSCipherList.h"
#include "platform/FileErrors.h"
#include "platform/NamedLogLine.h"
#include "relay/DeploymentMastheadLocation.h"
#include "relay/QRNRelayEpoch.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/ProcessEncodings.h"
#include "trust/AllowableHashAlgorithms.h"
#include "trust/MastheadCollection.h"
#include "trust/MastheadParameters.h"
#include "trust/MastheadTestSupport.h"

namespace {

using TestSupport::Str;

// Serves both as the gather header of the signed files and as the key under which the collection
// is asked for the masthead.
const char* const kGather = "http://root.example:52311/cgi-bin/kvgather/actionsite";
const char* const kDefaultCiphers = "HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP";

// Guards g_lines, since the concurrent test calls Update from several threads and a line may be
// logged on any of them.
std::mutex g_linesLock;
std::vector<std::string> g_lines;

void Record(const UStringRef<UTF8>& name, const UStringRef<UTF8>& line) noexcept {
  // Lines for other logs are dropped, so an empty list means no critical line rather than no
  // logging at all.
  if (!(name == U8("critical")))
    return;
  const std::scoped_lock lock(g_linesLock);
  g_lines.push_back(Str(line));
}

// The critical lines since the last call.
std::vector<std::string> TakeLines() {
  const std::scoped_lock lock(g_linesLock);
  std::vector<std::string> lines;
  // The swap takes the lines and empties the store under one lock, so a line recorded meanwhile
  // goes to the next call instead of being lost.
  lines.swap(g_lines);
  return lines;
}

HashAlgorithms Names(std::initializer_list<const char*> names) {
  HashAlgorithms list;
  for (const char* name : names)
    list.push_back(UStringRef<UTF8>(reinterpret_cast<const uint8_t*>(name),
                                    reinterpret_cast<const uint8_t*>(name) + std::strlen(name)));
  return list;
}

class DeploymentMastheadTest : public ::testing::Test {
protected:
  // The certificates are issued once and shared by the tests, which only sign with them.
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    make = new TestSupport::MastheadFixtures(dir->Path());
    make->Issue("registrar", "owner", "/CN=Action Owner/O=Org/name=Server:root.example", "0x4567");
    // Once SHA-1 signatures are refused, only the 4096-bit root is trusted.
    make->Issue("registrar4096", "owner4096", "/CN=Action Owner/O=Org/name=Server:root.example", "0x4568");
  }
  static void TearDownTestSuite() {
    // make was built on dir's path, so it is deleted before the directory.
    delete make;
    delete dir;
  }

  void SetUp() override {
    const char* saved = std::getenv("QRNClientActionMastheadPath");
    // Kept apart from the text, so that a variable set to an empty value is restored as such and
    // not removed.
    hadLocation_ = saved != nullptr;
    savedLocation_ = hadLocation_ ? saved : "";
    // Only the path is set up here. The file does not exist until a test calls Write.
    path_ = settings_.Path() + "/ActionSite.avdm";
    ::setenv("QRNClientActionMastheadPath", path_.c_str(), 1);
    SetNamedLogLineWriter(&Record);
    // Throws away lines that an earlier test left behind.
    TakeLines();
  }
  void TearDown() override {
    SetNamedLogLineWriter(nullptr);
    if (hadLocation_)
      ::setenv("QRNClientActionMastheadPath", savedLocation_.c_str(), 1);
    else
      ::unsetenv("QRNClientActionMastheadPath");
    // Without these resets a test would start from the lists of the one before it: the hash list
    // test, for instance, ends with sha256 as the only download algorithm, and tests that expect
    // no log line rely on the defaults.
    AllowableHashAlgorithms::The().SetAlgorithms(Names({"sha256", "sha1"}), Names({"sha256", "sha1"}));
    TLSCipherList::gTLSCipherList.SetCipherList(U8(""));
    MastheadCollection::The().MakeEmpty();
  }

  // A masthead of the deployment signed by its action-site owner.
  static std::string Signed(const std::string& headerLines, const std::string& gather = kGather,
                            bool under4096 = false) {
    // headerLines is pasted in as it is, so each line in it has to bring its own CRLF.
    const std::string content = TestSupport::MastheadFixtures::Content(
        "x-vendik-site-gather-url: " + gather + "\r\nx-vendik-site-name: ActionSite\r\n" + headerLines,
        {{"Content-Type: text/plain\r\n", "The deployment."}});
    return under4096 ? make->Sign(content, "owner4096", {"registrar4096"})
                     : make->Sign(content, "owner", {"registrar"});
  }

  // The file replaced whole, with a modification time of its own (seconds from a fixed past base).
  void Write(const std::string& text, int seconds) const {
    const std::string temporary = path_ + ".new";
    TestSupport::WriteFileBytes(temporary, text);
    // The time is set before the rename. A reader therefore finds either the old file or the
    // complete new one with its final time, never a half-written text or a passing time that would
    // cause an extra load.
    Touch(temporary, seconds);
    ASSERT_EQ(std::rename(temporary.c_str(), path_.c_str()), 0);
  }
  static void Touch(const std::string& path, int seconds) {
    // The same number gives the same file time, which a test can use to hide a change; a different
    // one forces a load.
    const time_t when = 1700000000 + seconds;
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }

  static TestSupport::TempDir* dir;
  static TestSupport::MastheadFixtures* make;

  TestSupport::SettingsRoot settings_;
  std::string path_;
  bool hadLocation_ = false;
  std::string savedLocation_;
};

TestSupport::TempDir* DeploymentMastheadTest::dir = nullptr;
TestSupport::MastheadFixtures* DeploymentMastheadTest::make = nullptr;

TEST_F(DeploymentMastheadTest, LocationAndFileErrorsPassAndTheNextCallTriesAgain) {
  DeploymentMasthead masthead;
  ::unsetenv("QRNClientActionMastheadPath");
  EXPECT_THROW(masthead.Update(), UnknownMastheadLocation);
  EXPECT_EQ(TakeLines(),
            std::vector<std::string>{"Environment variable QRNClientActionMastheadPath missing."});

  ::setenv("QRNClientActionMastheadPath", path_.c_str(), 1);
  EXPECT_THROW(masthead.Update(), FileNotFoundError);
  // GetParameters checks the file by itself and so fails like Update. SerialNumber and GatherURL
  // answer from what was loaded last.
  EXPECT_THROW(masthead.GetParameters(), FileNotFoundError);
  Write(Signed("x-vendik-site-serial-number: 7\r\n"), 10);
  masthead.Update();
  EXPECT_EQ(masthead.SerialNumber(), 7u);
  EXPECT_EQ(Str(masthead.GatherURL().UTextWithFragment()), kGather);
  // Neither the missing file nor a first load with default lists writes a critical line; only the
  // missing variable did.
  EXPECT_TRUE(TakeLines().empty());
}

TEST_F(DeploymentMastheadTest, EncryptionCertificateAsksTheInstalledLoaderForTheFile) {
  DeploymentMasthead masthead;
  SetEncryptionCertificateLoader(nullptr);
  EXPECT_THROW(masthead.EncryptionCertificate(), EncryptionCertificateLoaderUnset);

  std::vector<std::string> asked;
  // The loader is installed process-wide and refers to the local asked, so it has to be removed
  // before the test returns.
  SetEncryptionCertificateLoader([&asked](const FileLocation& location) {
    asked.push_back(Str(location.PathRef()));
    if (asked.size() == 2)
      throw NoMoreData();
    return AutoX509();
  });
  // No masthead file has been written: the loader is handed the location only, and its empty
  // result comes back unchanged.
  EXPECT_EQ(masthead.EncryptionCertificate().Get(), nullptr);
  EXPECT_THROW(masthead.EncryptionCertificate(), NoMoreData);
  // Two calls, two requests: neither the empty answer nor the exception is remembered.
  EXPECT_EQ(asked, (std::vector<std::string>{path_, path_}));
  // No location: the loader is not called.
  ::unsetenv("QRNClientActionMastheadPath");
  EXPECT_THROW(masthead.EncryptionCertificate(), UnknownMastheadLocation);
  EXPECT_EQ(asked.size(), 2u);
  SetEncryptionCertificateLoader(nullptr);
  EXPECT_THROW(masthead.EncryptionCertificate(), EncryptionCertificateLoaderUnset);
}

TEST_F(DeploymentMastheadTest, ReloadsOnlyWhenTheFileTimeChanges) {
  DeploymentMasthead masthead;
  Write(Signed("x-vendik-site-serial-number: 1\r\norganization: First\r\n"), 20);
  // The first Update loads and also enters the masthead in the collection, where it is found by
  // its gather URL.
  masthead.Update();
  EXPECT_EQ(masthead.SerialNumber(), 1u);
  EXPECT_EQ(Str(masthead.Organization()), "First");
  EXPECT_EQ(MastheadCollection::The()
                .GetMastheadWithGatherURL(URL(TestSupport::Ref(kGather)))
                .HeaderSet()
                .serialNumber,
            1u);

  // New content under the old time is not seen.
  Write(Signed("x-vendik-site-serial-number: 2\r\n"), 20);
  masthead.Update();
  EXPECT_EQ(masthead.SerialNumber(), 1u);
  EXPECT_EQ(masthead.GetParameters().port, 52311u);

  // A new time reloads and puts the item back into the collection.
  MastheadCollection::The().DeleteMastheadWithGatherURL(URL(TestSupport::Ref(kGather)));
  // Only the time moves. The text with serial number 2 is already in place and is picked up now.
  Touch(path_, 21);
  masthead.Update();
  EXPECT_EQ(masthead.SerialNumber(), 2u);
  EXPECT_EQ(masthead.GetMastheadItem().HeaderSet().serialNumber, 2u);
  EXPECT_EQ(MastheadCollection::The()
                .GetMastheadWithGatherURL(URL(TestSupport::Ref(kGather)))
                .HeaderSet()
                .serialNumber,
            2u);
  // An older time is a change too.
  Write(Signed("x-vendik-site-serial-number: 3\r\n"), 5);
  // Time 5 lies before 21, so the check is for a different time and not for a later one.
  masthead.Update();
  EXPECT_EQ(masthead.SerialNumber(), 3u);
  // The lists stayed the defaults: nothing to log.
  EXPECT_TRUE(TakeLines().empty());
}

TEST_F(DeploymentMastheadTest, HashListsArePushedAndLoggedWhenTheyChange) {
  DeploymentMasthead masthead;
  // Signed under the 4096-bit root, since this masthead itself takes SHA-1 off the signature list.
  Write(Signed("x-vendik-site-signature-hash-algorithms: sha256\r\n", kGather, true), 30);
  masthead.Update();
  // A change in one list logs both, the unchanged download list included.
  EXPECT_EQ(TakeLines(),
            (std::vector<std::string>{"Signature Algorithms: sha256", "Download Algorithms: sha256, sha1"}));
  EXPECT_TRUE(AllowableHashAlgorithms::The().GetSignatureAlgorithms() == Names({"sha256"}));
  EXPECT_TRUE(AllowableHashAlgorithms::The().GetDownloadAlgorithms() == Names({"sha256", "sha1"}));

  // The new time causes a load, but equal lists give no line.
  Touch(path_, 31);
  masthead.Update();
  EXPECT_TRUE(TakeLines().empty());

  // The signature header is gone, so that list returns to sha256, sha1 while the download list
  // shrinks. Both change in one load.
  Write(Signed("x-vendik-site-download-hash-algorithms: sha256\r\n", kGather, true), 32);
  masthead.Update();
  EXPECT_EQ(TakeLines(),
            (std::vector<std::string>{"Signature Algorithms: sha256, sha1", "Download Algorithms: sha256"}));

  // An explicit call logs the current lists whether or not they changed.
  masthead.LogAllowableHashAlgorithms();
  EXPECT_EQ(TakeLines(),
            (std::vector<std::string>{"Signature Algorithms: sha256, sha1", "Download Algorithms: sha256"}));
}

TEST_F(DeploymentMastheadTest, CipherListIsPushedAndLoggedOnce) {
  DeploymentMasthead masthead;
  Write(Signed("x-qrn-tls-ciphers: ECDHE-RSA-AES256-GCM-SHA384\r\n"), 40);
  masthead.Update();
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"TLS Cipher List: ECDHE-RSA-AES256-GCM-SHA384"});
  EXPECT_EQ(Str(TLSCipherList::gTLSCipherList.GetCipherList()), "ECDHE-RSA-AES256-GCM-SHA384");
  // Loads the same header again; the list in force already equals it, so nothing is logged.
  Touch(path_, 41);
  masthead.Update();
  EXPECT_TRUE(TakeLines().empty());

  // The header gone: back to the default, logged; already the default, nothing.
  Write(Signed(""), 42);
  masthead.Update();
  EXPECT_EQ(TakeLines(), std::vector<std::string>{std::string("TLS Cipher List: ") + kDefaultCiphers});
  EXPECT_EQ(Str(TLSCipherList::gTLSCipherList.GetCipherList()), kDefaultCiphers);
  Touch(path_, 43);
  masthead.Update();
  EXPECT_TRUE(TakeLines().empty());
  // Like the call for the hash lists, this logs without a change.
  masthead.LogTLSCipherList();
  EXPECT_EQ(TakeLines(), std::vector<std::string>{std::string("TLS Cipher List: ") + kDefaultCiphers});
}

// The running crypto library is not switched: one line asks for a restart, and only once per process.
TEST_F(DeploymentMastheadTest, FipsDemandInANonFipsProcessAsksForARestartOnce) {
  // In a process already in FIPS mode the demand would be no change, and the line expected below
  // would not come.
  ASSERT_FALSE(CurrentFIPSMode());
  DeploymentMasthead masthead;
  Write(Signed("x-qrn-require-fips-cryptography: 1\r\nx-vendik-site-serial-number: 11\r\n"), 50);
  masthead.Update();
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"FIPS mode changed, restart required."});
  // The demand does not stop the load: serial number, signers and collection entry are all in
  // place although the mode stays off.
  EXPECT_EQ(masthead.SerialNumber(), 11u);
  EXPECT_GT(masthead.TrustedSigners().AuthorizedSignerCount(), 0u);
  EXPECT_FALSE(CurrentFIPSMode());
  EXPECT_TRUE(MastheadCollection::The().ExistsMastheadWithGatherURL(URL(TestSupport::Ref(kGather))));

  // Neither a repeated demand nor, with number 13, its withdrawal writes another line, while the
  // loads themselves go on.
  Write(Signed("x-qrn-require-fips-cryptography: 1\r\nx-vendik-site-serial-number: 12\r\n"), 51);
  masthead.Update();
  Write(Signed("x-vendik-site-serial-number: 13\r\n"), 52);
  masthead.Update();
  EXPECT_EQ(masthead.SerialNumber(), 13u);
  EXPECT_TRUE(TakeLines().empty());
}

TEST_F(DeploymentMastheadTest, BadlySignedMastheadKeepsTheGoodOneAndFailsAtOnceAfterwards) {
  DeploymentMasthead masthead;
  const std::string good = Signed("x-vendik-site-serial-number: 21\r\n");
  Write(good, 60);
  masthead.Update();

  // Gather URL, cipher list and hash list all differ from the good file, so a value applied before
  // the signature check would be visible below.
  std::string bad =
      Signed("x-vendik-site-serial-number: 22\r\nx-qrn-tls-ciphers: ECDHE-RSA-AES256-GCM-SHA384\r\n"
             "x-vendik-site-signature-hash-algorithms: sha256\r\n",
             "http://other.example:52311/cgi-bin/kvgather/actionsite");
  const std::size_t at = bad.find("serial-number: 22");
  ASSERT_NE(at, std::string::npos);
  // The 17 characters are swapped for as many others, so the structure of the message stays intact
  // and only the signed content differs.
  bad.replace(at, 17, "serial-number: 23"); // the signature no longer matches
  Write(bad, 61);
  std::string firstType;
  try {
    masthead.Update();
    ADD_FAILURE() << "a badly signed masthead was loaded";
  } catch (const std::exception& e) {
    // Through the reference, typeid gives the thrown type itself and not std::exception, so the
    // repeated failure can be compared with it.
    firstType = typeid(e).name();
  }
  // The getters go on answering from the last good masthead instead of throwing.
  EXPECT_EQ(masthead.SerialNumber(), 21u);
  EXPECT_EQ(Str(masthead.GatherURL().UTextWithFragment()), kGather);
  EXPECT_TRUE(AllowableHashAlgorithms::The().GetSignatureAlgorithms() == Names({"sha256", "sha1"}));
  EXPECT_EQ(Str(TLSCipherList::gTLSCipherList.GetCipherList()), kDefaultCiphers);
  EXPECT_TRUE(TakeLines().empty());

  // A good file under the failed time: the failure is thrown again without the file being read.
  Write(Signed("x-vendik-site-serial-number: 24\r\n"), 61);
  // Two rounds, because the stored failure must survive being thrown once.
  for (int i = 0; i < 2; ++i) {
    try {
      masthead.Update();
      ADD_FAILURE() << "the failed time was loaded again";
    } catch (const std::exception& e) {
      EXPECT_EQ(typeid(e).name(), firstType);
    }
  }
  EXPECT_EQ(masthead.SerialNumber(), 21u);
  // The failure belongs to the file time. Moving it from 61 to 62 lets the same good text load.
  Touch(path_, 62);
  masthead.Update();
  EXPECT_EQ(masthead.SerialNumber(), 24u);
}

TEST_F(DeploymentMastheadTest, ParametersAreDerivedFromTheLoadedMasthead) {
  const MastheadParams fresh;
  EXPECT_EQ(fresh.port, 52311u);
  EXPECT_EQ(fresh.gatherIntervalIndex, 5u);
  EXPECT_EQ(fresh.actionLockController, 0u);
  EXPECT_EQ(fresh.actionLockInitialState, 2u);
  EXPECT_EQ(fresh.actionLockInitialMinutes, 5u);
  EXPECT_EQ(Str(fresh.vdfCharset), GetVDFEncodingName());
  EXPECT_EQ(Str(fresh.reportCharset), "utf-8");
  EXPECT_TRUE(fresh.actionLockOmitSite.IsEmpty() && fresh.tlsCiphers.IsEmpty() &&
              fresh.fallbackServer.IsEmpty());
  EXPECT_FALSE(fresh.requireFIPS || fresh.requireTLS12 || fresh.archiveAllowUTF8);

  DeploymentMasthead masthead;
  Write(Signed(""), 70);
  // No Update beforehand: GetParameters loads the new file itself.
  const MastheadParams plain = masthead.GetParameters();
  // The stored parameters have to equal those derived afresh from the item, so the two cannot
  // drift apart.
  EXPECT_TRUE(plain == GetMastheadParameters(masthead.GetMastheadItem()));
  EXPECT_EQ(plain.port, 52311u);
  EXPECT_EQ(Str(plain.reportCharset), "utf-8");

  // A number is taken as seconds, so 3600 gives state 1 and 60 minutes. "soon" is neither a number
  // nor a known word and gives state 1 with 0 minutes. The words "OFF" and "on" set states 2 and 0
  // and leave the default of 5 minutes.
  const struct {
    const char* value;
    uint32_t state;
    uint32_t minutes;
  } cases[] = {{"OFF", 2, 5}, {"3600", 1, 60}, {"soon", 1, 0}, {"on", 0, 5}};
  int seconds = 71;
  for (const auto& c : cases) {
    // Each round needs a new time or the previous masthead would stay. The gather URL names port
    // 8080 to show that the port comes from there.
    Write(Signed(std::string("x-qrn-action-lock-initial: ") + c.value + "\r\n",
                 "http://root.example:8080/cgi-bin/kvgather/actionsite"),
          seconds++);
    const MastheadParams params = masthead.GetParameters();
    EXPECT_EQ(params.actionLockInitialState, c.state) << c.value;
    EXPECT_EQ(params.actionLockInitialMinutes, c.minutes) << c.value;
    EXPECT_EQ(params.port, 8080u) << c.value;
  }
  Write(Signed("x-qrn-require-tls12: 1\r\n"), seconds++);
  EXPECT_TRUE(masthead.GetParameters().requireTLS12);
  EXPECT_TRUE(masthead.RequireTLS12());
  TakeLines();

  ASSERT_EQ(std::remove(path_.c_str()), 0);
  // Once the file is gone the call throws rather than returning the parameters loaded before.
  EXPECT_THROW(masthead.GetParameters(), FileNotFoundError);
}

// Two mastheads alternate under readers: every answer belongs to one of them, never half of each.
TEST_F(DeploymentMastheadTest, ConcurrentReadersSeeOneMastheadAtATime) {
  // The two differ in serial number, port and action lock, so a mixture can be told from either.
  const std::string a = Signed("x-vendik-site-serial-number: 100\r\nx-qrn-action-lock-initial: 3600\r\n");
  const std::string b = Signed("x-vendik-site-serial-number: 200\r\nx-qrn-action-lock-initial: off\r\n",
                               "http://root.example:8080/cgi-bin/kvgather/actionsite");
  DeploymentMasthead masthead;
  Write(a, 100);
  masthead.Update();

  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<int> failures{0};
  std::atomic<long> answers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. With 16
    // threads, four run each kind of call.
    threads.emplace_back([&, t] {
      while (!done.load()) {
        try {
          switch (t % 4) {
          case 0: {
            const MastheadParams p = masthead.GetParameters();
            // Port and lock setting come from different headers, so port 8080 with 60 minutes
            // would betray a mix of both files.
            if (!((p.port == 52311 && p.actionLockInitialMinutes == 60) ||
                  (p.port == 8080 && p.actionLockInitialState == 2)))
              ++mixed;
            break;
          }
          case 1: {
            const MastheadItem item = masthead.GetMastheadItem();
            const bool isA =
                item.HeaderSet().serialNumber == 100 && Str(item.HeaderSet().gatherURL.Ref()) == kGather;
            const bool isB = item.HeaderSet().serialNumber == 200 &&
                             Str(item.HeaderSet().gatherURL.Ref()).find(":8080/") != std::string::npos;
            if (!isA && !isB)
              ++mixed;
            break;
          }
          case 2:
            masthead.Update();
            break;
          default: {
            // One call, one value: the serial number alone can be judged here, as a reload may
            // fall between separate getter calls.
            const uint32_t serial = masthead.SerialNumber();
            if (serial != 100 && serial != 200)
              ++mixed;
            (void)masthead.GatherURL();
            (void)masthead.RequireTLS12();
          }
          }
          ++answers;
        } catch (...) {
          // An exception leaving the thread function would end the process, so it is counted
          // instead and reported after the join.
          ++failures;
        }
      }
    });
  }
  for (int i = 1; i <= 100; ++i) {
    // Odd rounds write b and even ones a, at times 101 to 200. Each time is new, so no replacement
    // goes unseen for having the old time.
    Write(i % 2 == 0 ? a : b, 100 + i);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // On a loaded machine the replacements can outrun the readers, which wait while a load verifies.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answers.load() <= 100 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The threads use locals of this test by reference, so they are stopped and joined before
  // anything is checked or destroyed.
  done.store(true);
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(answers.load(), 100);
  masthead.Update();
  // Round 100 was even, so the file left in place is a.
  EXPECT_EQ(masthead.SerialNumber(), 100u);
}

// The epoch check refreshes the masthead, as the relay's server has it do: its failures pass first.
TEST_F(DeploymentMastheadTest, EpochCheckRefreshesTheMasthead) {
  DeploymentMasthead masthead;
  const DeploymentMastheadRefresh refresh = [&masthead] { masthead.Update(); };
  // The client's epoch, which the relay is expected to take over as its own record.
  TestSupport::WriteFileBytes(settings_.Path() + "/var/opt/QRNClient/qrnclient.config",
                              "[Software\\Kelvar\\ZuzederidoZaziza\\GlobalOptions]\nActionSiteEpoch = 5\n");
  ::unsetenv("QRNClientActionMastheadPath");
  // The refresh runs before the epoch is compared or recorded, so its failure leaves the relay
  // without a record.
  EXPECT_THROW(QRNRelayEpoch::IsChanged(refresh), UnknownMastheadLocation);
  const ConfigurationString relay(ConfigurationTypeNative, U8("QRNRelay"), U8("GlobalOptions"),
                                  U8("ActionSiteEpoch"), U8("absent"));
  EXPECT_EQ(Str(relay.Value()), "absent");

  ::setenv("QRNClientActionMastheadPath", path_.c_str(), 1);
  Write(Signed("x-vendik-site-serial-number: 31\r\n"), 300);
  // With no epoch recorded yet, the client's 5 is not reported as a change; it is stored as the
  // relay's own, as the last check shows.
  EXPECT_FALSE(QRNRelayEpoch::IsChanged(refresh));
  EXPECT_EQ(masthead.SerialNumber(), 31u);
  const ConfigurationString recorded(ConfigurationTypeNative, U8("QRNRelay"), U8("GlobalOptions"),
                                     U8("ActionSiteEpoch"), U8("absent"));
  EXPECT_EQ(Str(recorded.Value()), "5");
}

} // namespace
