#include "relay/DeploymentMastheadFips.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "formats/Multipart.h"
#include "relay/DeploymentMastheadLocation.h"
#include "support/TestSupport.h"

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
  } catch (const NotASignedMessage&) {
    // The file is there and read, and is no masthead.
    return 11;
  }
}

TEST(DeploymentMastheadRequiresFIPSCryptography, LocationFromTheEnvironmentAndTheFileItself) {
  TestSupport::TempDir dir;
  const std::string missing = dir / "missing.afxm";
  const std::string present = dir / "masthead.afxm";
  TestSupport::WriteFileBytes(present, "MIME-Version: 1.0\r\n\r\n");
  // Signed content that requires FIPS; the signature is not looked at.
  const std::string requiring = dir / "requiring.afxm";
  TestSupport::WriteFileBytes(requiring,
                              "Content-Type: multipart/signed; boundary=\"S\"\r\n\r\n--S\r\n"
                              "x-qrn-require-fips-cryptography: 1\r\nContent-Type: multipart/related; "
                              "type=\"Application/x-Vendik-Site-Masthead\"; boundary=\"P\"\r\n\r\n--P--\r\n"
                              "--S\r\n\r\nno signature\r\n--S--\r\n");
  std::string directory = dir.Path();
  EXPECT_EQ(TestSupport::RunInChild({}, &Answer, nullptr), 10);
  EXPECT_EQ(TestSupport::RunInChild({}, &Answer, const_cast<std::string*>(&missing)), 0);
  EXPECT_EQ(TestSupport::RunInChild({}, &Answer, const_cast<std::string*>(&present)), 11);
  EXPECT_EQ(TestSupport::RunInChild({}, &Answer, const_cast<std::string*>(&requiring)), 1);
  // Something that is there but no file is read as such, and its read error passes on.
  EXPECT_NE(TestSupport::RunInChild({}, &Answer, &directory), 0);
}

} // namespace
