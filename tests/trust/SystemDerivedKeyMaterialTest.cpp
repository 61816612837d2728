#include "trust/SystemDerivedKeyMaterial.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "log/RequirementFailure.h"
#include "platform/FileErrors.h"
#include "support/TextTestSupport.h"
#include "trust/IVHistory.h"
#include "trust/SystemDerivedKeyTestSupport.h"

namespace {

const char* const kIdFiles[4] = {"QRNShared.id", "QRNLib.id", "QRNDeploy.id", "QRNComm.id"};

// Seven lines of 71 characters, then "ID = " and a 32-bit decimal without leading zeros.
bool IsIdFileContent(const std::string& text) {
  std::size_t at = 0;
  for (int line = 0; line < 7; ++line, at += 72)
    if (text.size() < at + 72 || text[at + 71] != '\n' || text.find('\n', at) != at + 71)
      return false;
  if (text.compare(at, 5, "ID = ") != 0 || text.back() != '\n')
    return false;
  const std::string digits = text.substr(at + 5, text.size() - at - 6);
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0') ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  return std::stoull(digits) <= 0xffffffffull;
}

class SystemDerivedKeyMaterialTest : public TestSupport::SystemDerivedKeyRoot {
protected:
  void SetMTime(const std::string& name, time_t seconds) {
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(In(name).c_str(), times), 0);
  }
  // The salt as another reader computes it.
  std::string PythonSalt() {
    const std::string command = "python3 -c \"import os,sys; d=sys.argv[1]; n=0\n"
                                "for f in ['QRNShared.id','QRNLib.id','QRNDeploy.id','QRNComm.id']:\n"
                                "  n = n*256 + (int(os.stat(os.path.join(d,f)).st_mtime) & 255)\n"
                                "print(n, end='')\" " +
                                Dir();
    return TestSupport::CommandOutput(command);
  }
};

TEST_F(SystemDerivedKeyMaterialTest, FirstSaltMakesTheReadOnlySetOfIdFiles) {
  const time_t before = ::time(nullptr);
  const std::string salt = TestSupport::Str(UnixPlatform::GetSystemDerivedSalt());
  const time_t after = ::time(nullptr);
  EXPECT_EQ(TestSupport::ModeOf(Dir()), 0555u);
  for (const char* name : kIdFiles) {
    SCOPED_TRACE(name);
    const std::string text = TestSupport::ReadFileBytes(In(name));
    EXPECT_TRUE(IsIdFileContent(text)) << text;
    EXPECT_EQ(text.rfind("/*", 0), 0u);
    EXPECT_NE(text.find("*/\nID = "), std::string::npos);
    EXPECT_NE(text.find("DO NOT REMOVE"), std::string::npos);
    EXPECT_EQ(TestSupport::ModeOf(In(name)), 0444u);
    const time_t mtime = TestSupport::StatOf(In(name)).st_mtime;
    EXPECT_GE(mtime, before - 255);
    EXPECT_LE(mtime, after + 255);
  }
  EXPECT_EQ(salt, PythonSalt());
  EXPECT_EQ(TestSupport::Str(UnixPlatform::GetSystemDerivedSalt()), salt);
}

TEST_F(SystemDerivedKeyMaterialTest, SaltIsTheLowBytesOfTheTimes) {
  UnixPlatform::GetSystemDerivedSalt();
  struct Case {
    time_t times[4];
    const char* salt;
  };
  const Case cases[] = {
      {{2560, 5120, 7680, 0}, "0"},
      {{0x101, 0x202, 0x303, 0x404}, "16909060"},
      {{255, 255, 255, 255}, "4294967295"},
      {{1700000000, 1700000001, 1700000002, 1700000003}, nullptr},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 4; ++i)
      SetMTime(kIdFiles[i], c.times[i]);
    const std::string salt = TestSupport::Str(UnixPlatform::GetSystemDerivedSalt());
    EXPECT_EQ(salt, c.salt != nullptr ? std::string(c.salt) : PythonSalt());
  }
}

TEST_F(SystemDerivedKeyMaterialTest, ChildAndParentAtOnceMakeOneSet) {
  const std::string childSalt = root_.Path() + "/child-salt";
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      TestSupport::WriteFileBytes(childSalt, TestSupport::Str(UnixPlatform::GetSystemDerivedSalt()));
      ::_exit(0);
    } catch (...) {
      ::_exit(1);
    }
  }
  ASSERT_GT(child, 0);
  std::string salt;
  EXPECT_NO_THROW(salt = TestSupport::Str(UnixPlatform::GetSystemDerivedSalt()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(TestSupport::ReadFileBytes(childSalt), salt);
  EXPECT_EQ(salt, PythonSalt());
}

TEST_F(SystemDerivedKeyMaterialTest, IncompleteSetFailsEveryLaterCall) {
  UnixPlatform::GetSystemDerivedSalt();
  ASSERT_EQ(::unlink(In("QRNComm.id").c_str()), 0);
  for (int call = 0; call < 2; ++call)
    EXPECT_THROW(UnixPlatform::GetSystemDerivedSalt(), FileFoundError);
  EXPECT_FALSE(TestSupport::Exists(In("QRNComm.id")));
}

TEST_F(SystemDerivedKeyMaterialTest, MissingIdFileIsAFileError) {
  UnixPlatform::GetSystemDerivedSalt();
  ASSERT_EQ(::unlink(In("QRNDeploy.id").c_str()), 0);
  EXPECT_THROW(UnixPlatform::GetSystemDerivedSalt(), FileNotFoundError);
}

TEST_F(SystemDerivedKeyMaterialTest, LinkPlantedAtAnIdFileIsNeverWrittenThrough) {
  TestSupport::WriteFileBytes(Outside(), "keep");
  ASSERT_EQ(::chmod(Outside().c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(Dir().c_str(), 0755), 0);
  ASSERT_EQ(::symlink(Outside().c_str(), In("QRNLib.id").c_str()), 0);
  EXPECT_THROW(UnixPlatform::GetSystemDerivedSalt(), FileFoundError);
  EXPECT_EQ(TestSupport::ReadFileBytes(Outside()), "keep");
  EXPECT_EQ(TestSupport::ModeOf(Outside()), 0644u);
  EXPECT_FALSE(TestSupport::Exists(In("QRNComm.id")));
}

TEST_F(SystemDerivedKeyMaterialTest, LockHeldElsewhereFailsAfterTheWaitWithNoIdFile) {
  ASSERT_EQ(::mkdir(Dir().c_str(), 0755), 0);
  const TestSupport::LockHolderChild holder(In(".IDAccess"));
  ASSERT_TRUE(holder.Held());
  TestSupport::InstantLockWaits waits;
  const auto start = waits.Now();
  try {
    UnixPlatform::GetSystemDerivedSalt();
    ADD_FAILURE() << "no lock error";
  } catch (const FileLockError& e) {
    EXPECT_NE(TestSupport::Str(e.FirstPath()).find(".IDAccess"), std::string::npos);
  }
  EXPECT_GE(waits.Now() - start, std::chrono::seconds(9));
  for (const char* name : kIdFiles)
    EXPECT_FALSE(TestSupport::Exists(In(name))) << name;
}

TEST_F(SystemDerivedKeyMaterialTest, KeyBaseIsFixed) {
  // Every stored value on the machine depends on these 36 characters.
  const std::string golden = "v2G3J8RIUCrEqcrJAMZHQ/2+x5u4QKkyeeaO";
  EXPECT_EQ(TestSupport::Str(UnixPlatform::GetSystemDerivedKeyBase()), golden);
  alignas(16) static const unsigned char unused[64] = {};
  const auto& state = *reinterpret_cast<const WebUICommonState*>(unused);
  EXPECT_EQ(TestSupport::Str(UnixPlatform::GetNextSystemDerivedKeyBase(state)), golden);
  EXPECT_EQ(TestSupport::Str(UnixPlatform::GetSystemDerivedComponentName()), "Relay");
}

TEST_F(SystemDerivedKeyMaterialTest, IVBaseIsTheHostNameAndIsRecorded) {
  const int status = TestSupport::RunChild("ivbase-host", [] {
    if (TestSupport::Str(UnixPlatform::GetSystemDerivedIVBase()) != "ivbase-host")
      return 1;
    const std::list<IVHistory> history = GetIVHistory();
    return history.size() == 1 && TestSupport::Str(history.front().hostName.Ref()) == "ivbase-host" &&
                   history.front().components.size() == 1 &&
                   TestSupport::Str(history.front().components.front().Ref()) == "Relay"
               ? 0
               : 2;
  });
  if (status == 250)
    GTEST_SKIP() << "no UTS namespace for a host name of the test's own";
  EXPECT_EQ(status, 0);
}

} // namespace
