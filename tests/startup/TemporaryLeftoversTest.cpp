/*
 * Fills a temporary directory with fitting and nearly fitting names, runs the removal and checks
 * both the returned count and what is left on disk: regular files named kelvar plus exactly six
 * ASCII letters or digits go, at the top and in subdirectories alike.
 */
#include "startup/TemporaryLeftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::Loc;
using TestSupport::TempDir;
using TestSupport::WriteFileBytes;

// What an interrupted run leaves goes; what only looks like it, and every other file, stays.
TEST(TemporaryLeftovers, OnlyTheRelaysOwnTemporaryFilesGo) {
  TempDir dir;
  for (const char* d : {"/mailbox", "/mailbox/files", "/mailbox/files/ab", "/mailbox/kelvarDIR123"})
    ASSERT_EQ(::mkdir((dir.Path() + d).c_str(), 0755), 0) << d;
  const std::vector<std::string> gone = {"/kelvarAb12Cd", "/mailbox/files/ab/kelvarzZ09aQ",
                                         "/mailbox/kelvarDIR123/kelvar000000"};
  // The kelvar names miss by one thing: five or seven characters, a hyphen, a letter in front, a
  // capital. The last has six characters after the prefix but seven bytes, its final letter taking
  // two.
  const std::vector<std::string> kept = {"/kelvar12345",
                                         "/kelvar1234567",
                                         "/kelvar12-456",
                                         "/xkelvar123456",
                                         "/Kelvar123456",
                                         "/plugin_17",
                                         "/mailbox/files/ab/0123456789abcdef0123456789abcdef01234567",
                                         "/mailbox/7.crt",
                                         "/kelvar12345\xc3\xa9"};
  for (const std::string& name : gone)
    WriteFileBytes(dir.Path() + name, "partial");
  for (const std::string& name : kept)
    WriteFileBytes(dir.Path() + name, "kept");
  // The name fits, LINK01 being six letters and digits, but a symbolic link stays.
  ASSERT_EQ(::symlink("/nonexistent", (dir.Path() + "/kelvarLINK01").c_str()), 0);

  EXPECT_EQ(RemoveTemporaryLeftovers(Loc(dir.Path())), gone.size());
  for (const std::string& name : gone)
    EXPECT_FALSE(TestSupport::Exists(dir.Path() + name)) << name;
  for (const std::string& name : kept)
    EXPECT_TRUE(TestSupport::Exists(dir.Path() + name)) << name;
  // lstat looks at the link itself; following it would fail, as the target does not exist.
  struct stat link {};
  EXPECT_EQ(::lstat((dir.Path() + "/kelvarLINK01").c_str(), &link), 0);
  EXPECT_TRUE(TestSupport::Exists(dir.Path() + "/mailbox/kelvarDIR123"));
  EXPECT_EQ(RemoveTemporaryLeftovers(Loc(dir.Path() + "/missing")), 0u);
}

} // namespace
