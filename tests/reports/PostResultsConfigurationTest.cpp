/*
 * Runs PostResultsConfiguration against real directories, registry values and key files under a
 * temporary settings root. The fixture replaces two inputs, the clock and the loader of the
 * masthead's certificate, so a test moves time by adding to a counter and sees each load in
 * another. Tests write settings through the registry, ask the configuration for a path, limit, key
 * list or certificate, then compare the answer with what is on disk and what was logged as
 * critical. Carbon copy state outlives a single configuration, so it is cleared before and after
 * each test.
 */
#include "reports/PostResultsConfiguration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "core/Streams.h"
#include "crypto/EncryptionCredentialsFiles.h"
#include "crypto/X509Certificate.h"
#include "relay/DeploymentMasthead.h"
#include "reports/ReportKeysTestSupport.h"
#include "reports/forward/ReportEncryptionKeys.h"

namespace {

using TestSupport::CriticalLines;
using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::Str;

// Microseconds in one second, the unit of the fake clock and of the durations compared below.
constexpr int64_t kSecond = 1000000;

// The mask drops the file type but keeps the set-id and sticky bits, so a comparison with 0700
// also fails if one of those is set. When stat fails, the failure is recorded and the zeroed
// struct gives 0.
mode_t Bits(const std::string& path) {
  struct stat s {};
  EXPECT_EQ(::stat(path.c_str(), &s), 0) << path;
  return s.st_mode & 07777;
}

bool Exists(const std::string& path) {
  struct stat s {};
  return ::stat(path.c_str(), &s) == 0;
}

// Gives an absent location a text of its own, so one string comparison covers both "there is a
// path" and "there is none" and prints either one readably.
std::string PathOf(const NullOr<FileLocation>& location) {
  return location ? Str(location->PathRef()) : "<none>";
}

// Sets both times of a path to that whole second.
void SetTime(const std::string& path, time_t seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  // An ASSERT in a helper returns from the helper alone: the test is marked failed, but the
  // calling body runs on.
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// GoogleTest makes a new object of this class for each test, so settings, clock and counters start
// fresh. The static key texts are made once and shared by the whole suite, so tests must treat
// them as read only.
class PostResultsConfigurationTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The directory comes first because both key texts are made with it. Of the files written
    // here, a.pvk is also what the default certificate loader reads.
    scratch = new TestSupport::TempDir;
    a = TestSupport::KeyFileText(*scratch, "a");
    b = TestSupport::KeyFileText(*scratch, "b");
    TestSupport::WriteKeyFile(*scratch / "a.pvk", a);
    TestSupport::WriteKeyFile(*scratch / "b.pvk", b);
  }
  static void TearDownTestSuite() { delete scratch; }

  void SetUp() override {
    // A path that failed is remembered outside the configuration objects, so state left by an
    // earlier test would change how many lines the next one sees.
    PostResultsConfigurationTesting::ClearCarbonCopyTable();
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                    U8("GlobalOptions"), U8("StoragePath"), Ref(storage)));
    // The value is copied into a string before setenv runs, since setenv may invalidate the
    // pointer that getenv returned. The flag keeps a variable that was unset apart from one that
    // was set to nothing, so TearDown can restore either.
    const char* saved = std::getenv("QRNClientActionMastheadPath");
    hadLocation_ = saved != nullptr;
    savedLocation_ = hadLocation_ ? saved : "";
    ::setenv("QRNClientActionMastheadPath", (settings_.Path() + "/ActionSite.afxm").c_str(), 1);
    // The masthead's certificate: a's, until a test says otherwise.
    SetEncryptionCertificateLoader([this](const FileLocation&) {
      // Counted before the failure switch is looked at, so a load that throws counts as well.
      ++loads;
      if (failLoads)
        throw NoMoreData();
      // The credentials are a temporary that ends with this statement, so the caller is handed a
      // duplicate of the certificate and not a pointer into them.
      return DuplicateX509(ReadEncryptionCredentials(Loc(*scratch / "a.pvk")).certificate.Get());
    });
  }
  void TearDown() override {
    // The installed loader captures this fixture, so it has to go before the object does. It also
    // drops the loaders that some tests install for themselves.
    SetEncryptionCertificateLoader(nullptr);
    if (hadLocation_)
      ::setenv("QRNClientActionMastheadPath", savedLocation_.c_str(), 1);
    else
      ::unsetenv("QRNClientActionMastheadPath");
    PostResultsConfigurationTesting::ClearCarbonCopyTable();
  }

  static void Native(const char* name, const std::string& value) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                    U8("PostResults"), Ref(name), Ref(value)));
  }
  // Differs from Native in the configuration type and the top-level key; the PostResults key below
  // is the same. Each test has to pick the side from which the setting is read.
  static void Client(const char* name, const std::string& value) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"),
                                                    U8("PostResults"), Ref(name), Ref(value)));
  }

  // The clock reads the counter at each call, so adding to it later moves time for configurations
  // that already exist. The lambda holds this fixture, so a configuration must not outlive the
  // test.
  std::unique_ptr<PostResultsConfiguration> Make() {
    return std::make_unique<PostResultsConfiguration>([this] { return TimeMark(now.load()); });
  }

  // The default place of the keys, good as long as a test has not set "Encryption Keys Directory".
  std::string Keys() const { return storage + "/Encryption Keys"; }

  static TestSupport::TempDir* scratch;
  static std::string a, b;
  // Must stay above storage, whose initializer uses it: members are initialized in the order of
  // their declaration.
  TestSupport::SettingsRoot settings_;
  const std::string storage = settings_.Path() + "/storage";
  CriticalLines lines;
  // Starts at 1000 seconds. This and the two members below are atomic, so the clock and the loader
  // may be called from whichever thread uses a configuration.
  std::atomic<int64_t> now{1000 * kSecond};
  std::atomic<int> loads{0};
  std::atomic<bool> failLoads{false};
  bool hadLocation_ = false;
  std::string savedLocation_;
};

TestSupport::TempDir* PostResultsConfigurationTest::scratch = nullptr;
std::string PostResultsConfigurationTest::a, PostResultsConfigurationTest::b;

TEST_F(PostResultsConfigurationTest, DirectoriesAreTheBufferDirectoryAndItsChildrenMadePrivate) {
  const std::string copies = settings_.Path() + "/copies";
  // These two exist before the configuration does and are wider than 0700, so a change to their
  // mode would show at the end of the test.
  ASSERT_EQ(::mkdir(copies.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((copies + "/existing").c_str(), 0755), 0);
  Native("CarbonCopyPath", copies + "/normal/in");
  Native("QueryCarbonCopyPath", copies + "/existing");
  Client("RawCarbonCopyPath", copies + "/raw");
  Client("QueryRawCarbonCopyPath", copies + "/fast/raw");
  // With an empty mask the process removes no permission bits, so a 0700 found below has to come
  // from the mode the code itself asks for.
  const mode_t old = ::umask(0);
  std::unique_ptr<PostResultsConfiguration> configuration = Make();
  // Asked for while the mask is still clear, so that making the raw directories is covered too.
  const std::string raw = PathOf(configuration->NormalRawCarbonCopyDirectory());
  const std::string fastRaw = PathOf(configuration->FastRawCarbonCopyDirectory());
  ::umask(old);

  const std::string buffer = storage + "/PackDBData/BufferDir";
  EXPECT_EQ(Str(configuration->NormalCollectionDirectory().PathRef()), buffer);
  EXPECT_EQ(Str(configuration->FastCollectionDirectory().PathRef()), storage + "/PackDBData/FastBufferDir");
  EXPECT_EQ(Str(configuration->ForwardingDirectory().PathRef()), buffer + "/ForwardingBufferDir");
  EXPECT_EQ(Str(configuration->TemporaryDirectory().PathRef()), buffer + "/TemporaryDir");
  EXPECT_EQ(Str(configuration->DebugDirectory().PathRef()), buffer + "/Debug");
  EXPECT_EQ(PathOf(configuration->NormalInputCarbonCopyDirectory()), copies + "/normal/in");
  EXPECT_EQ(PathOf(configuration->FastInputCarbonCopyDirectory()), copies + "/existing");
  EXPECT_EQ(raw, copies + "/raw");
  EXPECT_EQ(fastRaw, copies + "/fast/raw");
  // The parents are listed as well: for copies/normal/in, the missing copies/normal on the way
  // must also come out private.
  for (const std::string& made :
       {storage, storage + "/PackDBData", buffer, storage + "/PackDBData/FastBufferDir", Keys(),
        copies + "/normal", copies + "/normal/in", raw, copies + "/fast", fastRaw})
    EXPECT_EQ(Bits(made), 0700u) << made;
  // Made by others: kept as they are.
  EXPECT_EQ(Bits(copies), 0755u);
  EXPECT_EQ(Bits(copies + "/existing"), 0755u);
  // The children are only named here; the endpoint and the forwarder make them.
  EXPECT_FALSE(Exists(buffer + "/ForwardingBufferDir"));

  // With the buffer directory moved by its own setting, its children follow it and no longer lie
  // under the storage path.
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                  U8("PackDB"), U8("BufferDir"),
                                                  Ref(settings_.Path() + "/x/BufferDir")));
  EXPECT_EQ(Str(Make()->ForwardingDirectory().PathRef()),
            settings_.Path() + "/x/BufferDir/ForwardingBufferDir");
}

TEST_F(PostResultsConfigurationTest, SettingsAndTheirDefaults) {
  std::unique_ptr<PostResultsConfiguration> configuration = Make();
  EXPECT_EQ(configuration->RequestTimeout().Microseconds(), 300 * kSecond);
  // 3145728 is 3 * 1024 * 1024, and the forwarding limits of 1048576 are 1024 * 1024.
  EXPECT_EQ(configuration->GetBufferDirectoryMaxSize(), 3145728u);
  EXPECT_EQ(configuration->GetBufferDirectoryMaxCount(), 10000u);
  EXPECT_EQ(configuration->GetFastBufferDirectoryMaxSize(), 3145728u);
  EXPECT_EQ(configuration->GetFastBufferDirectoryMaxCount(), 10000u);
  EXPECT_EQ(configuration->ForwardingInterval().Microseconds(), 3 * kSecond);
  EXPECT_EQ(configuration->ForwardingSizeLimit(), 1048576u);
  EXPECT_EQ(configuration->FastQuestionForwardingSizeLimit(), 1048576u);
  EXPECT_EQ(configuration->ForwardingTimeout().Microseconds(), 600 * kSecond);
  EXPECT_EQ(Str(configuration->ForwardingURL().Ref()), "");
  // OpenSSL returns the same constant object for a cipher at each call, so comparing pointers is
  // enough.
  EXPECT_EQ(configuration->EncryptionCipher(), EVP_aes_256_cbc());

  // The request time-out is read once, at construction; a value that is not an unsigned decimal is none.
  for (const auto& [text, seconds] : std::vector<std::pair<std::string, int64_t>>{
           {"abc", 300}, {"-5", 300}, {"300 ", 300}, {"", 300}, {"4294967296", 300}, {"45", 45}}) {
    // 4294967296 is 2^32, one more than 32 unsigned bits hold, and falls back to 300 just as text,
    // a sign, a trailing space or an empty value does. Only 45 is taken.
    Native("TimeoutSeconds", text);
    EXPECT_EQ(Make()->RequestTimeout().Microseconds(), seconds * kSecond) << text;
    // The configuration made before the loop keeps the 300 it read when nothing was set.
    EXPECT_EQ(configuration->RequestTimeout().Microseconds(), 300 * kSecond);
  }

  // The others at each call, in 64 bits.
  Native("BufferDirectoryMaxSize", "7");
  Native("BufferDirectoryMaxCount", "8");
  Native("FastBufferDirectoryMaxSize", "9");
  // Not a number, so this limit alone stays at its default of 10000 while its three neighbours
  // change.
  Native("FastBufferDirectoryMaxCount", "x");
  Client("ResultTimeLimit", "10");
  // Zero is a value like others and does not mean unset: the limit becomes 0, not the default.
  Client("ResultSizeLimit", "0");
  Client("QueryResultSizeLimit", "4294967295");
  // As microseconds this is 4294967295000000, which would wrap if the conversion were done in 32
  // bits.
  Client("PostTimeoutSeconds", "4294967295");
  Client("ParentRelayURL", "http://parent.example:52311/cgi-bin/kventerprise/PostResults.exe");
  EXPECT_EQ(configuration->GetBufferDirectoryMaxSize(), 7u);
  EXPECT_EQ(configuration->GetBufferDirectoryMaxCount(), 8u);
  EXPECT_EQ(configuration->GetFastBufferDirectoryMaxSize(), 9u);
  EXPECT_EQ(configuration->GetFastBufferDirectoryMaxCount(), 10000u);
  EXPECT_EQ(configuration->ForwardingInterval().Microseconds(), 10 * kSecond);
  EXPECT_EQ(configuration->ForwardingSizeLimit(), 0u);
  EXPECT_EQ(configuration->FastQuestionForwardingSizeLimit(), 4294967295u);
  EXPECT_EQ(configuration->ForwardingTimeout().Microseconds(), 4294967295LL * kSecond);
  EXPECT_EQ(Str(configuration->ForwardingURL().Ref()),
            "http://parent.example:52311/cgi-bin/kventerprise/PostResults.exe");
}

TEST_F(PostResultsConfigurationTest, CarbonCopyDirectoryThatCannotBeMadeIsLoggedOncePerInvalidation) {
  std::unique_ptr<PostResultsConfiguration> configuration = Make();
  // Throws away what construction may have logged, so the check below sees the lines of these
  // calls alone.
  CriticalLines::Take();
  // Unset: none, and nothing made or logged.
  EXPECT_EQ(PathOf(configuration->NormalInputCarbonCopyDirectory()), "<none>");
  EXPECT_EQ(PathOf(configuration->NormalRawCarbonCopyDirectory()), "<none>");
  EXPECT_EQ(PathOf(configuration->NextNormalRawCarbonDirectoryFile()), "<none>");
  EXPECT_TRUE(CriticalLines::Take().empty());

  // Its parent is a file: not even root can make it.
  TestSupport::WriteFileBytes(settings_.Path() + "/file", "");
  const std::string blocked = settings_.Path() + "/file/copies";
  Native("CarbonCopyPath", blocked);
  // Counts the lines logged since the last look, because taking them also empties the list. A
  // result of 0 for rfind from position 0 means the line starts with that text.
  const auto problems = [] {
    std::size_t count = 0;
    for (const std::string& line : CriticalLines::Take()) {
      EXPECT_EQ(line.rfind("A problem occurred enabling carbon copy: ", 0), 0u) << line;
      ++count;
    }
    return count;
  };
  // The first use tries, fails and logs one line. The next use and a fresh configuration over the
  // same path log nothing, so the failure is remembered for the path and not for the object.
  EXPECT_EQ(PathOf(configuration->NormalInputCarbonCopyDirectory()), "<none>");
  EXPECT_EQ(problems(), 1u);
  EXPECT_EQ(PathOf(configuration->NormalInputCarbonCopyDirectory()), "<none>");
  EXPECT_EQ(PathOf(Make()->NormalInputCarbonCopyDirectory()), "<none>");
  EXPECT_EQ(problems(), 0u);
  // Static, so it reaches configurations that already exist: the next use tries again and logs one
  // more line.
  PostResultsConfiguration::InvalidateCarbonCopy();
  EXPECT_EQ(PathOf(configuration->NormalInputCarbonCopyDirectory()), "<none>");
  EXPECT_EQ(problems(), 1u);
  EXPECT_EQ(PathOf(configuration->NormalInputCarbonCopyDirectory()), "<none>");
  EXPECT_EQ(problems(), 0u);

  // One that worked and then cannot be made is tried at every use until it works again.
  const std::string copies = settings_.Path() + "/copies";
  Native("CarbonCopyPath", copies);
  EXPECT_EQ(PathOf(configuration->NormalInputCarbonCopyDirectory()), copies);
  // A plain file now takes the directory's name, so making the directory must fail even for root.
  ASSERT_EQ(::rmdir(copies.c_str()), 0);
  TestSupport::WriteFileBytes(copies, "in the way");
  EXPECT_EQ(PathOf(configuration->NormalInputCarbonCopyDirectory()), copies); // not tried: as it was
  PostResultsConfiguration::InvalidateCarbonCopy();
  // Unlike the blocked path above, which logs once per invalidation, this one worked before: each
  // of the three uses tries again and logs its own line.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(PathOf(configuration->NormalInputCarbonCopyDirectory()), "<none>");
    EXPECT_EQ(problems(), 1u) << i;
  }
  // No invalidation is needed here. Since a path in this state is tried at each use, the first
  // call after the obstacle is gone makes the directory.
  ASSERT_EQ(::unlink(copies.c_str()), 0);
  EXPECT_EQ(PathOf(configuration->NormalInputCarbonCopyDirectory()), copies);
  EXPECT_TRUE(Exists(copies));
  EXPECT_EQ(PathOf(configuration->NormalInputCarbonCopyDirectory()), copies);
  EXPECT_EQ(problems(), 0u);
}

TEST_F(PostResultsConfigurationTest, CollectionNumbersStayClearOfTheCarbonCopies) {
  const std::string normal = settings_.Path() + "/normal-copies";
  const std::string fast = settings_.Path() + "/fast-copies";
  ASSERT_EQ(::mkdir(normal.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(fast.c_str(), 0700), 0);
  // Names are hexadecimal numbers of 16 digits. The buffer directory is empty, so a0 in the carbon
  // copy alone pushes the first number to a1, and the call after it gives a2 though no file was
  // written in between.
  TestSupport::WriteFileBytes(normal + "/00000000000000a0", "");
  // A short name counts too: ff is 255, so the next number is 256, written as 100 with leading
  // zeros.
  TestSupport::WriteFileBytes(fast + "/ff", "");
  Native("CarbonCopyPath", normal);
  Native("QueryCarbonCopyPath", fast);
  std::unique_ptr<PostResultsConfiguration> configuration = Make();
  const std::string buffer = storage + "/PackDBData/";
  EXPECT_EQ(Str(configuration->NextNormalCollectionDirectoryFile().PathRef()),
            buffer + "BufferDir/00000000000000a1");
  EXPECT_EQ(Str(configuration->NextNormalCollectionDirectoryFile().PathRef()),
            buffer + "BufferDir/00000000000000a2");
  EXPECT_EQ(Str(configuration->NextFastCollectionDirectoryFile().PathRef()),
            buffer + "FastBufferDir/0000000000000100");
  // The forwarding counter has no carbon copy.
  EXPECT_EQ(Str(configuration->NextForwardingDirectoryFile().PathRef()),
            buffer + "BufferDir/ForwardingBufferDir/0000000000000001");
}

TEST_F(PostResultsConfigurationTest, RawCarbonCounterAppearsWithTheSettingAndGoesWithIt) {
  const std::string raw = settings_.Path() + "/raw";
  ASSERT_EQ(::mkdir(raw.c_str(), 0700), 0);
  TestSupport::WriteFileBytes(raw + "/0000000000000005", "");
  // Made while the setting is still absent, so the counter has to come into being at a later call.
  std::unique_ptr<PostResultsConfiguration> configuration = Make();
  Client("RawCarbonCopyPath", raw);
  // The directory holds 5, so the calls give 6 and 7. The fast side has a setting of its own,
  // still unset, and gives none.
  EXPECT_EQ(PathOf(configuration->NextNormalRawCarbonDirectoryFile()), raw + "/0000000000000006");
  EXPECT_EQ(PathOf(configuration->NextNormalRawCarbonDirectoryFile()), raw + "/0000000000000007");
  EXPECT_EQ(PathOf(configuration->NextFastRawCarbonDirectoryFile()), "<none>");
  // An empty value switches the copies off just like an absent one.
  Client("RawCarbonCopyPath", "");
  EXPECT_EQ(PathOf(configuration->NextNormalRawCarbonDirectoryFile()), "<none>");
  // A new counter over the directory as it is now.
  TestSupport::WriteFileBytes(raw + "/0000000000000010", "");
  // The new counter finds 10 hexadecimal and gives 11. One kept from before would have gone on
  // with 8.
  Client("RawCarbonCopyPath", raw);
  EXPECT_EQ(PathOf(configuration->NextNormalRawCarbonDirectoryFile()), raw + "/0000000000000011");
  // Moved straight to another directory: numbered there, after what it holds.
  const std::string other = settings_.Path() + "/other";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  TestSupport::WriteFileBytes(other + "/0000000000000002", "");
  // The answer is 3, after the 2 found there. Carrying on from the first directory would have
  // given 12.
  Client("RawCarbonCopyPath", other);
  EXPECT_EQ(PathOf(configuration->NextNormalRawCarbonDirectoryFile()), other + "/0000000000000003");
}

// The settings read at every request are kept between calls: a configuration file rewritten behind the
// store's back must still count at the next call.
TEST_F(PostResultsConfigurationTest, KeptSettingsFollowAConfigurationFileRewrittenByHand) {
  const std::string raw = settings_.Path() + "/raw";
  const std::string other = settings_.Path() + "/other";
  std::unique_ptr<PostResultsConfiguration> configuration = Make();
  Native("BufferDirectoryMaxCount", "8");
  Client("RawCarbonCopyPath", raw);
  // These calls make the configuration read and keep both values, so the rewrite below has
  // something old to replace.
  EXPECT_EQ(configuration->GetBufferDirectoryMaxCount(), 8u);
  EXPECT_EQ(PathOf(configuration->NormalRawCarbonCopyDirectory()), raw);
  EXPECT_EQ(PathOf(configuration->NextNormalRawCarbonDirectoryFile()), raw + "/0000000000000001");

  const std::string file = settings_.Path() + "/var/opt/QRNRelay/qrnrelay.config";
  std::string text = TestSupport::ReadFileBytes(file);
  // Replaces the first match only. The check makes the test fail visibly if the file's layout
  // stops matching, instead of leaving the text unchanged.
  const auto replace = [&text](const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
  };
  replace(raw, other);
  replace("= 8\n", "= 12\n");
  TestSupport::WriteFileBytes(file + ".new", text);
  // The time is set before the rename, so the file already carries it when it appears under its
  // real name. The rename swaps it in at one step, with no half-written state to read.
  SetTime(file + ".new", 1800000000);
  ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);

  EXPECT_EQ(configuration->GetBufferDirectoryMaxCount(), 12u);
  EXPECT_EQ(PathOf(configuration->NormalRawCarbonCopyDirectory()), other);
  // Following the new path includes making it: nothing else in this test creates that directory.
  EXPECT_TRUE(Exists(other));
}

TEST_F(PostResultsConfigurationTest, KeysAddedReplacedAndRemovedWithinOneSecondAreSeenAtTheNextCall) {
  std::unique_ptr<PostResultsConfiguration> configuration = Make();
  const auto subjects = [&configuration] {
    std::vector<std::string> names;
    for (const EncryptionCredentials& key : configuration->DecryptionRecipients())
      names.push_back(TestSupport::SubjectOf(key.certificate.Get()));
    return names;
  };
  // Every time of the directory and its files stays this one second to the nanosecond.
  const time_t second = 1700000000;
  // Puts a key in place by renaming a finished file over the name, then sets the times back. With
  // equal times before and after, a change cannot be told from the modification time.
  const auto put = [&](const std::string& name, const std::string& text) {
    const std::string temporary = Keys() + "/.new";
    TestSupport::WriteKeyFile(temporary, text);
    SetTime(temporary, second);
    ASSERT_EQ(::rename(temporary.c_str(), (Keys() + "/" + name).c_str()), 0);
    // Has to come last, since the rename itself updates the directory's time.
    SetTime(Keys(), second);
  };
  EXPECT_TRUE(subjects().empty());
  put("k.pvk", a);
  EXPECT_EQ(subjects(), std::vector<std::string>{"/CN=a"});
  // Same name and same times as before, with another key inside: the answer must be b and not the
  // a already held.
  put("k.pvk", b);
  EXPECT_EQ(subjects(), std::vector<std::string>{"/CN=b"});
  ASSERT_EQ(::unlink((Keys() + "/k.pvk").c_str()), 0);
  SetTime(Keys(), second);
  EXPECT_TRUE(subjects().empty());
  // The directory itself gone: made again.
  ASSERT_EQ(::rmdir(Keys().c_str()), 0);
  // This call does two things: it answers with no keys and puts the missing directory back.
  EXPECT_TRUE(subjects().empty());
  EXPECT_TRUE(Exists(Keys()));
}

TEST_F(PostResultsConfigurationTest, ConfigurationsOverOneKeysDirectoryEachSeeEveryChange) {
  std::unique_ptr<PostResultsConfiguration> first = Make();
  std::unique_ptr<PostResultsConfiguration> second = Make();
  const auto subjects = [](const PostResultsConfiguration& configuration) {
    std::vector<std::string> names;
    for (const EncryptionCredentials& key : configuration.DecryptionRecipients())
      names.push_back(TestSupport::SubjectOf(key.certificate.Get()));
    return names;
  };
  // The directory is already there, made when the configurations were constructed.
  TestSupport::WriteKeyFile(Keys() + "/k.pvk", a);
  // The change is seen by the one that looks first and by the other.
  EXPECT_EQ(subjects(*first), std::vector<std::string>{"/CN=a"});
  EXPECT_EQ(subjects(*second), std::vector<std::string>{"/CN=a"});
  // One made and dropped meanwhile (as a page does) leaves the others watching.
  Make().reset();
  // Leaves the second as the only configuration, so it has to notice the next change without help
  // from the one that was there first.
  first.reset();
  TestSupport::WriteKeyFile(Keys() + "/k.pvk", b);
  EXPECT_EQ(subjects(*second), std::vector<std::string>{"/CN=b"});
  // The directory removed and made again: seen, and watched again afterwards.
  ASSERT_EQ(::unlink((Keys() + "/k.pvk").c_str()), 0);
  ASSERT_EQ(::rmdir(Keys().c_str()), 0);
  // Constructed while the directory is missing, so this makes it again, and the second
  // configuration now faces a different directory under the same path.
  const std::unique_ptr<PostResultsConfiguration> third = Make();
  EXPECT_TRUE(subjects(*second).empty());
  // Watching the removed directory would miss this file; both configurations have to be looking at
  // the new one.
  TestSupport::WriteKeyFile(Keys() + "/k.pvk", a);
  EXPECT_EQ(subjects(*second), std::vector<std::string>{"/CN=a"});
  EXPECT_EQ(subjects(*third), std::vector<std::string>{"/CN=a"});
}

TEST_F(PostResultsConfigurationTest, CopiesOfTheKeysOutliveReloads) {
  std::unique_ptr<PostResultsConfiguration> configuration = Make();
  TestSupport::WriteKeyFile(Keys() + "/a.pvk", a);
  TestSupport::WriteKeyFile(Keys() + "/b.pvk", b);
  // Held by value from here on. The reloads below replace the configuration's own list, while the
  // threads keep using these certificates and private keys.
  const std::vector<EncryptionCredentials> copy = configuration->DecryptionRecipients();
  ASSERT_EQ(copy.size(), 2u);
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 8; ++t)
    users.emplace_back([&, t] {
      // Eight threads share two keys, four on each, so the same key objects are used in parallel.
      const EncryptionCredentials& key = copy[static_cast<std::size_t>(t % 2)];
      // Each thread does at least 40 rounds and goes on until told to stop, so that its work
      // overlaps the reloads.
      for (int i = 0; i < 40 || !stop.load(); ++i) {
        // OpenSSL answers 1 when the private key belongs to the certificate. Threads count
        // mismatches, and the main thread checks the sum once they are joined.
        if (X509_check_private_key(key.certificate.Get(), key.privateKey.Get()) != 1)
          ++mismatches;
        // Every twentieth round also reads the list while the main thread changes it. It must not
        // be empty at any moment, because a.pvk and b.pvk stay in place throughout.
        if (i % 20 == 0 && configuration->DecryptionRecipients().empty())
          ++mismatches;
      }
    });
  for (int round = 0; round < 4; ++round) {
    TestSupport::WriteKeyFile(Keys() + "/c.pvk", round % 2 == 0 ? a : b);
    // The round number goes into the microseconds, so the four versions of c.pvk differ in time by
    // as little as one microsecond.
    struct timeval times[2] = {{1700000000, round}, {1700000000, round}};
    ASSERT_EQ(::utimes((Keys() + "/c.pvk").c_str(), times), 0);
    EXPECT_EQ(configuration->DecryptionRecipients().size(), 3u);
  }
  stop = true;
  for (std::thread& user : users)
    user.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(TestSupport::SubjectOf(copy[0].certificate.Get()), "/CN=a");
}

TEST_F(PostResultsConfigurationTest, RecipientIsTheMastheadsCertificateOnlyWhileKeysAreHeld) {
  std::unique_ptr<PostResultsConfiguration> configuration = Make();
  EXPECT_EQ(loads.load(), 1); // at construction
  // The certificate is already loaded, yet the answer is null because no decryption key is held.
  EXPECT_EQ(configuration->EncryptionRecipient().Get(), nullptr);
  EXPECT_EQ(loads.load(), 1);
  EXPECT_FALSE(configuration->EncryptionRequired());

  TestSupport::WriteKeyFile(Keys() + "/b.pvk", b);
  EXPECT_TRUE(configuration->EncryptionRequired());
  AutoX509 recipient = configuration->EncryptionRecipient();
  ASSERT_NE(recipient.Get(), nullptr);
  // The recipient comes from the masthead (a), not from the key held in the directory (b).
  EXPECT_EQ(TestSupport::SubjectOf(recipient.Get()), "/CN=a");
  EXPECT_EQ(loads.load(), 1);
  // Read again once older than a minute.
  now += 60 * kSecond;
  EXPECT_NE(configuration->EncryptionRecipient().Get(), nullptr);
  EXPECT_EQ(loads.load(), 1);
  now += 1;
  EXPECT_NE(configuration->EncryptionRecipient().Get(), nullptr);
  EXPECT_EQ(loads.load(), 2);

  // A failure keeps the certificate held and waits another minute.
  CriticalLines::Take();
  failLoads = true;
  now += 61 * kSecond;
  recipient = configuration->EncryptionRecipient();
  ASSERT_NE(recipient.Get(), nullptr);
  EXPECT_EQ(TestSupport::SubjectOf(recipient.Get()), "/CN=a");
  EXPECT_EQ(loads.load(), 3);
  EXPECT_EQ(
      CriticalLines::Take(),
      std::vector<std::string>{"Unable to load encryption certificate from action masthead: NoMoreData"});
  // 91 seconds since the last good load but 30 since the failed try: the wait counts from the try,
  // so the loader is left alone.
  now += 30 * kSecond;
  EXPECT_NE(configuration->EncryptionRecipient().Get(), nullptr);
  EXPECT_EQ(loads.load(), 3);
  // Each answer is a copy of its own.
  AutoX509 again = configuration->EncryptionRecipient();
  EXPECT_NE(again.Get(), recipient.Get());

  // A masthead that answers no certificate: null, keys or not.
  SetEncryptionCertificateLoader([](const FileLocation&) { return AutoX509(); });
  // An explicit reload does not wait for the minute to pass. An empty answer replaces the
  // certificate held, where a thrown failure would have kept it.
  configuration->ReloadEncryptionCertFromMasthead();
  EXPECT_EQ(configuration->EncryptionRecipient().Get(), nullptr);
  // Encryption is still required, so the forwarder holds the reports back, until the keys go.
  EXPECT_TRUE(configuration->EncryptionRequired());
  ASSERT_EQ(::unlink((Keys() + "/b.pvk").c_str()), 0);
  EXPECT_FALSE(configuration->EncryptionRequired());
}

TEST_F(PostResultsConfigurationTest, AMastheadWithoutCertificateIsNoFailure) {
  std::unique_ptr<PostResultsConfiguration> configuration = Make();
  TestSupport::WriteKeyFile(Keys() + "/b.pvk", b);
  ASSERT_NE(configuration->EncryptionRecipient().Get(), nullptr);
  CriticalLines::Take();
  // The usual deployment that does not encrypt: no certificate, and no alarm about it.
  SetEncryptionCertificateLoader(
      [](const FileLocation&) -> AutoX509 { throw NoEncryptionCertificateFound(); });
  configuration->ReloadEncryptionCertFromMasthead();
  EXPECT_EQ(configuration->EncryptionRecipient().Get(), nullptr);
  // This exception means "there is none", so the certificate held before is dropped and nothing is
  // logged, unlike NoMoreData below.
  EXPECT_EQ(CriticalLines::Take(), std::vector<std::string>{});
  // A certificate that is there but cannot be read still says so.
  SetEncryptionCertificateLoader([](const FileLocation&) -> AutoX509 { throw NoMoreData(); });
  configuration->ReloadEncryptionCertFromMasthead();
  EXPECT_EQ(
      CriticalLines::Take(),
      std::vector<std::string>{"Unable to load encryption certificate from action masthead: NoMoreData"});
}

TEST_F(PostResultsConfigurationTest, KeysDirectoryIsTheSettingWholeElseUnderStorage) {
  EXPECT_EQ(Str(RelayEncryptionCredentialsDirectory().PathRef()), storage + "/Encryption Keys");
  EXPECT_FALSE(Exists(Keys())); // not made by naming it
  // Used exactly as set, space included, without "Encryption Keys" added to it.
  const std::string set = settings_.Path() + "/some where/keys";
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                  U8("PostResults"), U8("Encryption Keys Directory"),
                                                  Ref(set)));
  EXPECT_EQ(Str(RelayEncryptionCredentialsDirectory().PathRef()), set);
  const mode_t old = ::umask(0);
  std::unique_ptr<PostResultsConfiguration> configuration = Make();
  ::umask(old);
  EXPECT_EQ(Bits(set), 0700u);
  // The missing parent is made as private as the directory itself.
  EXPECT_EQ(Bits(settings_.Path() + "/some where"), 0700u);

  // A key readable by others is used, and said once.
  CriticalLines::Take();
  TestSupport::WriteKeyFile(set + "/open.pvk", a, 0644);
  EXPECT_EQ(configuration->DecryptionRecipients().size(), 1u);
  // Reading the keys again must not repeat the warning: after two requests and a forced reload
  // there is a single line.
  configuration->ReloadDecryptionConfiguration();
  EXPECT_EQ(configuration->DecryptionRecipients().size(), 1u);
  EXPECT_EQ(CriticalLines::Take(),
            std::vector<std::string>{"Encryption key " + set + "/open.pvk is readable by other users"});
}

} // namespace
