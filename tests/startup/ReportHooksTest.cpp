/*
 * Takes the masthead's certificate request through three states, told apart by the exception each
 * gives: no loader installed, a loader but no file, and a file that is no masthead. The loader and
 * the path variable belong to the whole process, so the steps depend on their order, and the end
 * clears the loader and restores the variable.
 */
#include "startup/ReportHooks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/FileErrors.h"
#include "relay/DeploymentMasthead.h"
#include "support/TestSupport.h"

namespace {

// The masthead's certificate is asked of the report code only once start-up installed it.
TEST(ReportHooksTest, TheMastheadsCertificateIsReadByTheReportCode) {
  TestSupport::TempDir dir;
  const char* saved = std::getenv("QRNClientActionMastheadPath");
  // Copied at once, because the setenv below may invalidate the text getenv pointed to.
  const std::string savedText = saved != nullptr ? saved : "";
  ::setenv("QRNClientActionMastheadPath", (dir / "missing.afxm").c_str(), 1);
  SetEncryptionCertificateLoader(nullptr);
  EXPECT_THROW(TheDeploymentMasthead().EncryptionCertificate(), EncryptionCertificateLoaderUnset);
  InstallReportHooks();
  EXPECT_THROW(TheDeploymentMasthead().EncryptionCertificate(), FileNotFoundError);
  TestSupport::WriteFileBytes(dir / "missing.afxm", "Content-Type: text/plain\r\n\r\nno masthead\r\n");
  try {
    TheDeploymentMasthead().EncryptionCertificate();
    ADD_FAILURE() << "a file that is no masthead gave a certificate";
  } catch (const EncryptionCertificateLoaderUnset&) {
    ADD_FAILURE() << "the loader was not installed";
  } catch (const FileNotFoundError&) {
    ADD_FAILURE() << "the file was not read";
  } catch (...) {
  }
  SetEncryptionCertificateLoader(nullptr);
  if (saved != nullptr)
    ::setenv("QRNClientActionMastheadPath", savedText.c_str(), 1);
  else
    ::unsetenv("QRNClientActionMastheadPath");
}

} // namespace
