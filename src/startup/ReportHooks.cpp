#include "startup/ReportHooks.h"

#include "relay/DeploymentMasthead.h"
#include "reports/forward/ReportEncryptionKeys.h"

void InstallReportHooks() {
  SetEncryptionCertificateLoader(
      [](const FileLocation& masthead) { return LoadEncryptionCertificate(masthead); });
}
