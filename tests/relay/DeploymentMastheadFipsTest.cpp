#include "relay/DeploymentMastheadFips.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "relay/DeploymentMastheadLocation.h"
#include "support/TestSupport.h"
#include "trust/MastheadHeaders.h"

namespace {

int Answer(void* path) {
  if (path == nullptr)
    ::unsetenv("QRNClientActionMastheadPath");
  else
    ::setenv("QRNClientActionMastheadPath", static_cast<const std::string*>(path)->c_str(), 1);
  try {
    return DeploymentMastheadRequiresFIPSCryptography() ? 1 : 0;
  } catch (const UnknownMastheadLocation&) {
    return 10;
  } catch (const MastheadServiceUnavailable&) {
    // The file is there and read; its header reader is not part of this build.
    return 11;
  }
}

TEST(DeploymentMastheadRequiresFIPSCryptography, LocationFromTheEnvironmentAndTheFileItself) {
  TestSupport::TempDir dir;
  const std::string missing = dir / "missing.afxm";
  const std::string present = dir / "masthead.afxm";
  TestSupport::WriteFileBytes(present, "MIME-Version: 1.0\r\n\r\n");
  std::string directory = dir.Path();
  EXPECT_EQ(TestSupport::RunInChild({}, &Answer, nullptr), 10);
  EXPECT_EQ(TestSupport::RunInChild({}, &Answer, const_cast<std::string*>(&missing)), 0);
  EXPECT_EQ(TestSupport::RunInChild({}, &Answer, const_cast<std::string*>(&present)), 11);
  // Something that is there but no file is read as such, and its read error passes on.
  EXPECT_NE(TestSupport::RunInChild({}, &Answer, &directory), 0);
}

} // namespace
