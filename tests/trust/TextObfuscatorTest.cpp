#include "trust/TextObfuscator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/IniParser.h"
#include "config/PasswordFile.h"
#include "config/SettingStore.h"
#include "config/SettingsTestSupport.h"
#include "core/Base64.h"
#include "core/Time.h"
#include "support/FileTestSupport.h"
#include "support/TextTestSupport.h"
#include "trust/IVHistory.h"
#include "trust/SystemDerivedKeyEncryptor.h"
#include "trust/SystemDerivedKeyTestSupport.h"

namespace {

using TestSupport::Base64Decoded;
using TestSupport::CommandOutput;
using TestSupport::Ref;
using TestSupport::Str;
using namespace textobfuscator;

const std::string kAES = "{aes,1}";
const std::string kDecryptFailure = "Unable to decrypt {aes,1} encrypted string";

std::string HexOf(const std::vector<unsigned char>& bytes) {
  return TestSupport::Hex(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

bool IsBase64(const std::string& text) {
  return !text.empty() && text.size() % 4 == 0 &&
         text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
             std::string::npos;
}

// The message of the ExceptionPL that fn raises; "<none>" when it returns.
template <class F>
std::string FailureOf(F fn) {
  try {
    fn();
  } catch (const ExceptionPL& e) {
    return Str(e.uwhat());
  }
  return "<none>";
}

class TextObfuscatorTest : public TestSupport::SystemDerivedKeyRoot {};

TEST_F(TextObfuscatorTest, CurrentFormIsTheEncryptorsTextBehindTheMarker) {
  const std::string stored = Str(Obfuscate(Ref("s3cret")));
  ASSERT_EQ(stored.substr(0, kAES.size()), kAES);
  const std::string rest = stored.substr(kAES.size());
  EXPECT_TRUE(IsBase64(rest)) << rest;
  EXPECT_EQ(Str(Unobfuscate(Ref(stored))), "s3cret");
  const std::string again = Str(Obfuscate(Ref("s3cret")));
  EXPECT_NE(again, stored);
  EXPECT_EQ(Str(Unobfuscate(Ref(again))), "s3cret");

  // The cipher text under the process encryptor's key and IV, deciphered by the library's own tool.
  const SymmetricKeyAndIV& key = SystemDerivedKeyEncryptor::The().KeyAndIV();
  TestSupport::WriteFileBytes(root_ / "cipher", Base64Decoded(rest));
  const std::string plain = CommandOutput("openssl enc -d -aes-256-cbc -K " + HexOf(key.key) + " -iv " +
                                          HexOf(key.iv) + " -in " + (root_ / "cipher"));
  ASSERT_EQ(plain.size(), 4u + 12 + 6) << plain;
  EXPECT_EQ(plain.substr(0, 4), "QRN1");
  EXPECT_TRUE(IsBase64(plain.substr(4, 12))) << plain;
  EXPECT_EQ(Base64Decoded(plain.substr(4, 12)).size(), 9u);
  EXPECT_EQ(plain.substr(16), "s3cret");
}

TEST(TextObfuscatorStatus, MarkersCountOnlyAtTheStart) {
  struct Case {
    const char* text;
    int status;
  };
  const Case cases[] = {
      {"", 0},          {"plain", 0},   {"{aes,1}x", 1},     {"{aes,1}", 1},
      {"{obf}x", 2},    {"{obf}", 2},   {"{aes,1}{obf}", 1}, {"{obf}{aes,1}", 2},
      {"a{aes,1}b", 0}, {"x{obf}y", 0}, {" {aes,1}x", 0},    {"{AES,1}x", 0},
      {"{OBF}x", 0},    {"{aes,1", 0},  {"{obf", 0},         {"{aes,2}x", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetObfuscationStatus(Ref(c.text)), c.status) << c.text;
    EXPECT_EQ(IsObfuscated(Ref(c.text)), c.status != 0) << c.text;
  }
}

TEST_F(TextObfuscatorTest, TextsWithAMarkerInsideAreStoredLikeAnyOther) {
  for (const char* text : {"a{aes,1}b", "x{obf}y", "pass{obf}", " {aes,1}Zm9v"}) {
    const std::string stored = Str(Obfuscate(Ref(text)));
    EXPECT_EQ(stored.substr(0, kAES.size()), kAES) << text;
    EXPECT_EQ(GetObfuscationStatus(Ref(stored)), AESObfuscated) << text;
    EXPECT_EQ(Str(Unobfuscate(Ref(stored))), text);
    // Plain texts are their own value, with or without markers inside.
    EXPECT_EQ(Str(Unobfuscate(Ref(text))), text);
    EXPECT_EQ(Str(LegacyUnobfuscate(Ref(text))), text);
    EXPECT_EQ(Str(CheckAndUpgradeObfuscation(Ref(text))), "");
    EXPECT_EQ(Str(CheckAndReencryptPassword(Ref(text))), "");
  }
}

TEST_F(TextObfuscatorTest, StoredFormsAreNotStoredAgain) {
  const std::string current = Str(Obfuscate(Ref("value")));
  EXPECT_EQ(Str(Obfuscate(Ref(current))), current);
  // Even one that no key decrypts is kept as it is.
  EXPECT_EQ(Str(Obfuscate(Ref("{aes,1}AAAA"))), "{aes,1}AAAA");
  for (const char* legacy : {"{obf}cMOkc3N3b3Jk", "{obf}", "{obf}{aes,1}x"}) {
    EXPECT_THROW(Obfuscate(Ref(legacy)), LegacyObfuscationException) << legacy;
    EXPECT_EQ(FailureOf([&] { Obfuscate(Ref(legacy)); }),
              "Impossible to obfuscate legacy obfusctaed password");
  }
}

TEST_F(TextObfuscatorTest, OlderFormIsReadAndUpgraded) {
  const std::string legacy = "{obf}cMOkc3N3b3Jk";
  EXPECT_EQ(Str(Unobfuscate(Ref(legacy))), "p\xC3\xA4ssword");
  EXPECT_EQ(Str(LegacyUnobfuscate(Ref(legacy))), "p\xC3\xA4ssword");
  const std::string upgraded = Str(CheckAndUpgradeObfuscation(Ref(legacy)));
  ASSERT_EQ(upgraded.substr(0, kAES.size()), kAES);
  EXPECT_EQ(Str(Unobfuscate(Ref(upgraded))), "p\xC3\xA4ssword");
  EXPECT_EQ(Str(CheckAndUpgradeObfuscation(Ref(upgraded))), "");
  EXPECT_NE(Str(CheckAndUpgradeObfuscation(Ref(legacy))), upgraded);

  // Only the older form is read by LegacyUnobfuscate: a current form passes unchanged.
  EXPECT_EQ(Str(LegacyUnobfuscate(Ref(upgraded))), upgraded);

  // The decoder is lenient: what is outside the alphabet is skipped, an incomplete group dropped.
  struct Case {
    const char* stored;
    const char* value;
  };
  for (const Case& c :
       {Case{"{obf}", ""}, Case{"{obf}QQ", "A"}, Case{"{obf}QUJD\r\nRA==", "ABCD"}, Case{"{obf}!!", ""},
        Case{"{obf}{aes,1}QUJD", "i\xEB"
                                 "5ABC"}}) {
    EXPECT_EQ(Str(Unobfuscate(Ref(c.stored))), c.value) << c.stored;
    const std::string up = Str(CheckAndUpgradeObfuscation(Ref(c.stored)));
    EXPECT_EQ(Str(Unobfuscate(Ref(up))), c.value) << c.stored;
  }
}

TEST_F(TextObfuscatorTest, UndecryptableCurrentFormsFailWithoutTheirText) {
  SystemDerivedKeyEncryptor other(Ref("99"), Ref("another key base"), Ref("another host"));
  const std::string foreign = kAES + Str(other.EncryptUString(Ref("hidden value")));
  const std::string shortened = Str(Obfuscate(Ref("hidden value"))).substr(0, kAES.size() + 20);
  for (const std::string& stored : {kAES + "AAAA", kAES, kAES + "!!!!", foreign, shortened}) {
    EXPECT_EQ(FailureOf([&] { Unobfuscate(Ref(stored)); }), kDecryptFailure) << stored;
    EXPECT_EQ(Str(LegacyUnobfuscate(Ref(stored))), stored);
  }
  EXPECT_EQ(Str(Unobfuscate(Ref("plain"))), "plain");
  EXPECT_EQ(Str(Unobfuscate(Ref(""))), "");
}

TEST_F(TextObfuscatorTest, ValuesOfAnEarlierHostNameAreEncryptedAgain) {
  AddIVToFile(Ref("earlier-host"), Ref("Relay"));
  SystemDerivedKeyEncryptor earlier(Ref("earlier-host"));
  const std::string old = kAES + Str(earlier.EncryptUString(Ref("kept value")));
  EXPECT_EQ(FailureOf([&] { Unobfuscate(Ref(old)); }), kDecryptFailure);

  const std::string renewed = Str(CheckAndReencryptPassword(Ref(old)));
  ASSERT_EQ(renewed.substr(0, kAES.size()), kAES);
  EXPECT_EQ(Str(Unobfuscate(Ref(renewed))), "kept value");
  EXPECT_EQ(Str(CheckAndReencryptPassword(Ref(renewed))), "");
  EXPECT_EQ(Str(CheckAndReencryptPassword(Obfuscate(Ref("current"))).Ref()), "");

  // Nothing to do for what no key of the history decrypts, and for texts without the marker.
  SystemDerivedKeyEncryptor unknown(Ref("99"), Ref("another key base"), Ref("another host"));
  const std::string foreign = kAES + Str(unknown.EncryptUString(Ref("lost")));
  for (const std::string& text : {foreign, kAES + "AAAA", std::string("plain"), std::string(""),
                                  std::string("{obf}cMOkc3N3b3Jk"), "x" + old})
    EXPECT_EQ(Str(CheckAndReencryptPassword(Ref(text))), "") << text;

  // Once the earlier name has left the history, the old value stays as it is.
  PurgeIVHistory();
  EXPECT_EQ(Str(CheckAndReencryptPassword(Ref(old))), "");
}

// A secret setting written through the settings store with this obfuscator installed.
TEST(TextObfuscatorHook, SecretSettingsStandInThePasswordFileInTheCurrentForm) {
  TestSupport::SettingsRoot root;
  PasswordFileTesting::Reset();
  struct Uninstall {
    ~Uninstall() {
      configobfuscator::SetTextObfuscator(nullptr, nullptr);
      PasswordFileTesting::Reset();
    }
  } uninstall;
  configobfuscator::SetTextObfuscator(Obfuscate, Unobfuscate);
  const std::string secret = "Cl34r-D14gn0st1c";
  ASSERT_TRUE(UnixPlatform::QRNSettingStore().Set(U8("Client"), U8("_QRNRelay_Diagnostics_Password"),
                                                  Ref(secret), Instant(1700000000LL * 1000000), nullptr));

  const std::string file = root.Path() + "/var/opt/QRNClient/qrnclient.obf";
  const std::unique_ptr<dictionary, void (*)(dictionary*)> d(iniparser_load(file.c_str()),
                                                             [](dictionary* p) { iniparser_freedict(p); });
  ASSERT_TRUE(d);
  const std::string* stored = iniparser_getstr(d.get(), "QRNRelay_Diagnostics_Password:value");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->substr(0, kAES.size()), kAES);
  EXPECT_EQ(Str(configobfuscator::UnobfuscateText(Ref(*stored)).Ref()), secret);

  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root.Path()))
    if (entry.is_regular_file()) {
      ++files;
      EXPECT_EQ(TestSupport::ReadFileBytes(entry.path().string()).find(secret), std::string::npos)
          << entry.path();
    }
  EXPECT_GE(files, 2);
}

TEST_F(TextObfuscatorTest, ThreadsObfuscateAndUnobfuscateTogether) {
  constexpr int kThreads = 8;
  constexpr int kValues = 1000;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) {
      }
      for (int i = 0; i < kValues; ++i) {
        const std::string value = "v\xC3\xA4lue " + std::to_string(t) + "/" + std::to_string(i);
        const AutoUString<UTF8> stored = Obfuscate(Ref(value));
        if (GetObfuscationStatus(stored.Ref()) != AESObfuscated || Str(Unobfuscate(stored.Ref())) != value)
          ++wrong;
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
