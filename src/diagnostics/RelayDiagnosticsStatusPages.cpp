#include "diagnostics/RelayDiagnosticsStatusPages.h"

#include "text/Format.h"

AutoUString<UTF8> RelayDiagnosticsDisabledOut() {
  return MakeUString(UFixedFormat(
      "<html>\t<head><title>RelayDiagnostics page is not enabled</title></head>\t<body>RelayDiagnostics is "
      "not "
      "enabled.<br>To enable RelayDiagnostics and optionally set a password to protect the page, see Kelvar "
      "Official Documentation.</body></html>"));
}

AutoUString<UTF8> RelayDiagnosticsLockoutOut() {
  return MakeUString(UFixedFormat("<html><head><title>RelayDiagnostics Lockout</title></head><body><h1>"
                                  "RelayDiagnostics Lockout</h1>Too many failed login attempts. Try again "
                                  "later.</body></html>"));
}

AutoUString<UTF8> RelayDiagnosticsNotAuthenticated() {
  return MakeUString(UFixedFormat(
      "<html><head><title>Relay Diagnostics Unavailable Informations</title></head><body><h1>Relay "
      "Diagnostics "
      "Unavailable Informations</h1>This Relay is an Authenticating Relay. This information is enabled only "
      "when the Relay Diagnostic is password protected.</body></html>"));
}
