#include "startup/RunRelayService.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <string>

#include "config/ConfigurationString.h"
#include "core/ProgramVersion.h"
#include "formats/XercesInitialization.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "log/LogFile.h"
#include "log/LogManager.h"
#include "log/NamedLog.h"
#include "net/HTTPHeaders.h"
#include "relayserver/RelayHTTPServerConfigurationLoader.h"
#include "relayserver/RelayHTTPServerLogger.h"
#include "startup/DeploymentEncoding.h"
#include "startup/RelayRun.h"
#include "startup/SystemService.h"
#include "text/CharacterSetNames.h"
#include "text/Exceptions.h"
#include "text/ProcessEncodings.h"

#ifndef QRN_BUILT_FOR
#error "QRN_BUILT_FOR names the platform of the build (set by CMakeLists.txt)"
#endif

namespace {

void WriteStandardError(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0)
      return;
    done += static_cast<std::size_t>(n);
  }
}

// Everything from here on runs with the log file working, so a failure becomes a critical line.
void RunWithLogging(HTTPServerConfiguration& settings) {
  OwnedFunctionInvocation<DisposeByTerminate> xerces = InitializeXerces();
  std::string platform = "Unknown";
  try {
    platform = PlatformText();
  } catch (...) {
  }
  LogLine(U8("critical"), std::string("Kelvar Relay version ") + ProgramVersion +
                              " built for " QRN_BUILT_FOR " running on " + platform);
  InitializeICU();
  InitializeEncoding(GetDeploymentEncodingName(NullOr<FileLocation>()), false);
  if (IsLogging(U8("debug")))
    LogStreamHandler(U8("debug"), U8("")) << "VDF character set is " << GetVDFEncodingName();
  SetHeadersSizeLimitFromSettings();

  RelayRunResult result = RelayRunResult::StartFailed;
  try {
    TryWithWriteMiniDumpFileIfAvailable([&] { result = RelayRun(settings); });
  } catch (...) {
    LogLine(U8("critical"),
            "Error detected during RelayRun() :" + EncodingCast<std::string>(MakeDiagnosticMessage().Ref()));
  }
  // A relay that could not start must not look like one that served and stopped; a second instance is
  // not a failure of the first.
  if (result == RelayRunResult::StartFailed || result == RelayRunResult::CannotServe)
    SystemService::SetExitStatus(1);
}

} // namespace

void TryWithWriteMiniDumpFileIfAvailable(const std::function<void()>& function) {
  function();
}

void SetHeadersSizeLimitFromSettings() {
  const ConfigurationNumber kilobytes(ConfigurationTypeClient, U8("QRNRelay"), U8("HTTPServer"),
                                      U8("HeadersSizeLimit"), 800);
  const uint64_t bytes = static_cast<uint64_t>(kilobytes.Value()) * 1024;
  HTTPHeaders::m_headersTotalSizeLimit = bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

std::string PlatformText() {
  struct utsname names {};
  if (::uname(&names) != 0)
    return "Unknown";
  return std::string("sysname:") + names.sysname + " release:" + names.release + " arch:" + names.machine;
}

void FixProcessLocale() {
  std::setlocale(LC_ALL, "");
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  if (current == nullptr || std::strcmp(current, "C") == 0 || std::strcmp(current, "POSIX") == 0)
    std::setlocale(LC_CTYPE, "C.UTF-8");
}

void RunRelayService() {
  try {
    HTTPServerConfiguration settings;
    settings.SetDefaults();
    RelayHTTPServerConfigurationLoader(U8("QRNRelay")).LoadImplementation(settings);
    LogFileStatusUpdater updater(U8(""), 0, 10);
    updater.SetLogFilePath(settings.LogFilePath.PathRef());
    updater.SetLogFileSizeLimit(settings.LogFileSizeLimit);
    updater.SetLogFileRotationLimit(settings.LogFileRotationLimit);
    LogWriterThread logThread;
    LogWriterLink link(Create<LogFileStatusUpdaterLogWriter>(updater));
    // Once the log works and before any server or connection exists: their lines go to the relay's named
    // logs from here on.
    RelayHTTPServerLogger::Install();
    // A stop request from here on, or one that came during the settings, gets its line.
    SystemService::DeliverStopRequests();
    try {
      RunWithLogging(settings);
    } catch (...) {
      LogLine(U8("critical"), "Unable to start QRN Relay: " +
                                  EncodingCast<std::string>(MakeDiagnosticMessage().Ref()) + " Exiting.");
      SystemService::SetExitStatus(1);
    }
  } catch (...) {
    // Before the log file works: standard error is all there is.
    WriteStandardError(
        "QRNRelay: unable to start: " + EncodingCast<std::string>(MakeDiagnosticMessage().Ref()) + "\n");
    SystemService::SetExitStatus(1);
  }
}
