#include "startup/ReportHooks.h"

#include "relay/DeploymentMasthead.h"
#include "reports/forward/ReportEncryptionKeys.h"

void InstallReportHooks() {
  // Every report configuration built asks for it: verified once per masthead, shared after.
  SetEncryptionCertificateLoader(
      [](const FileLocation& masthead) { return MastheadEncryptionCertificate::The().Load(masthead); });
}
