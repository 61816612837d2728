#include "relay/DeploymentMastheadLocation.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/TestSupport.h"

namespace {

// In the child: standard error goes to a file, so the critical line can be read back.
int MissingVariableLogsCritical(void* dirPath) {
  const std::string logPath = *static_cast<std::string*>(dirPath) + "/stderr";
  const int fd = ::open(logPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0)
    return 20;
  ::unsetenv("QRNClientActionMastheadPath");
  int status = 0;
  try {
    GetDeploymentMastheadLocation();
    status = 21;
  } catch (const UnknownMastheadLocation&) {
  }
  ::setenv("QRNClientActionMastheadPath", "", 1);
  try {
    GetDeploymentMastheadLocation();
    status = 22;
  } catch (const UnknownMastheadLocation&) {
  }
  if (status != 0)
    return status;
  const std::string logged = TestSupport::ReadFileBytes(logPath);
  const std::string line = "critical: Environment variable QRNClientActionMastheadPath missing.\n";
  return logged == line + line ? 0 : 23;
}

TEST(GetDeploymentMastheadLocation, MissingOrEmptyVariable) {
  TestSupport::TempDir dir;
  std::string path = dir.Path();
  EXPECT_EQ(0, TestSupport::RunInChild({}, MissingVariableLogsCritical, &path));
}

int ReadsTheVariableEachTime(void*) {
  ::setenv("QRNClientActionMastheadPath", "/var/opt/site/actionsite.afxm", 1);
  if (GetDeploymentMastheadLocation().PathRef() != U8("/var/opt/site/actionsite.afxm"))
    return 30;
  ::setenv("QRNClientActionMastheadPath", "/tmp/other.afxm", 1);
  return GetDeploymentMastheadLocation().PathRef() == U8("/tmp/other.afxm") ? 0 : 31;
}

TEST(GetDeploymentMastheadLocation, TakesThePathFromTheEnvironment) {
  EXPECT_EQ(0, TestSupport::RunInChild({"LANG=C.UTF-8"}, ReadsTheVariableEachTime, nullptr));
}

} // namespace
