#include "startup/RelayServe.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "config/ConfigurationString.h"
#include "config/InstallDirectories.h"
#include "crypto/PEMText.h"
#include "crypto/PrivateKeyFiles.h"
#include "crypto/X509Files.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "log/NamedLog.h"
#include "net/ServerSockets.h"
#include "net/TLSContext.h"
#include "notify/OutgoingNotificationQueue.h"
#include "notify/PersistentConnectionTable.h"
#include "platform/FileItem.h"
#include "platform/FileWriter.h"
#include "platform/TemporaryFile.h"
#include "registration/RelayRegistrationList.h"
#include "relay/DeploymentMasthead.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/RelayPersistentConnection.h"
#include "relayserver/RelayHTTPServer.h"
#include "reports/PostFilePlugIn.h"
#include "reports/fastquery/FastQuestionPlugIn.h"
#include "startup/RelayServerPlugins.h"
#include "startup/SystemService.h"
#include "text/Exceptions.h"

namespace {

std::string PathText(const FileLocation& location) {
  return EncodingCast<std::string>(location.PathRef());
}

bool Exists(const FileLocation& location) {
  UnixPlatform::UnixFileInfo info;
  info.Set(location);
  return info.Exists();
}

// The empty location stands for a setting that names no folder (the local agent's storage path unset).
std::string ShownPath(const FileLocation& location) {
  const std::string path = PathText(location);
  return path.empty() ? "(none configured)" : path;
}

std::string Diagnostic() {
  return EncodingCast<std::string>(MakeDiagnosticMessage().Ref());
}

bool AuthenticatingSetting() {
  const ConfigurationNumber setting(ConfigurationTypeClient, U8("QRNRelay"), U8("Comm"), U8("Authenticating"),
                                    0);
  return setting.Value() != 0;
}

// The legacy pair unless the deployment demands TLS 1.2 or a legacy file is missing.
void ChooseCertificatePair(const DeploymentMasthead& masthead, FileLocation& certificate,
                           FileLocation& caCertificate) {
  const bool legacy = !masthead.RequireTLS12();
  certificate = legacy ? ClientCertificateLegacyLocation() : ClientCertificateLocation();
  caCertificate = legacy ? ClientCACertificateLegacyLocation() : ClientCACertificateLocation();
  if ((legacy && !Exists(certificate)) || !Exists(caCertificate)) {
    certificate = ClientCertificateLocation();
    caCertificate = ClientCACertificateLocation();
    LogLine(U8("debug"), "Legacy client or client CA certificate does not exist, using main certificate for "
                         "authenticating relay HTTPS server.");
  } else if (legacy) {
    LogLine(U8("debug"),
            "Using legacy client and client CA certificates for authenticating relay HTTPS server.");
  }
}

// The port the first socket really listens on (the setting may leave it to the system).
uint32_t ListeningPort(const boost::ptr_vector<ServerSocket>& sockets, uint32_t configured) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (sockets.empty() ||
      ::getsockname(sockets.front().Descriptor(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return configured;
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  return configured;
}

void WriteStandardOutput(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0)
      return;
    done += static_cast<std::size_t>(n);
  }
}

} // namespace

std::string ListeningLine(uint32_t port, bool tls) {
  return "Listening on port " + std::to_string(port) + (tls ? " (HTTP and HTTPS)" : " (HTTP)");
}

bool LoadClientCertificates(const FileLocation& certificateFile, const FileLocation& keyFile,
                            const FileLocation& caFile, AutoX509& certificate, AutoEVP_PKEY& key,
                            AutoX509& caCertificate) {
  if (!Exists(certificateFile)) {
    LogLine(U8("critical"), "No client certificate exists at " + ShownPath(certificateFile));
    return false;
  }
  if (!Exists(keyFile)) {
    LogLine(U8("critical"), "No client private key exists at " + ShownPath(keyFile));
    return false;
  }
  if (!Exists(caFile)) {
    LogLine(U8("critical"), "No client CA certificate exists at " + ShownPath(caFile));
    return false;
  }
  AutoX509 readCertificate;
  AutoEVP_PKEY readKey;
  AutoX509 readCA;
  try {
    readCertificate = ReadX509File(certificateFile);
  } catch (...) {
    LogLine(U8("critical"), "Error reading client certificate file: " + Diagnostic());
    return false;
  }
  try {
    readKey = ReadSecurePrivateKey(keyFile, false);
  } catch (...) {
    LogLine(U8("critical"), "Error reading client private key file: " + Diagnostic());
    return false;
  }
  try {
    readCA = ReadX509File(caFile);
  } catch (...) {
    LogLine(U8("critical"), "Error reading client CA certificate file: " + Diagnostic());
    return false;
  }
  certificate = readCertificate;
  key = readKey;
  caCertificate = readCA;
  return true;
}

RelayServeResult RelayServe(HTTPServerConfiguration& settings, DeploymentMasthead& masthead,
                            RelayRegistrationList& registrations, RelayHTTPRequester& requester,
                            RelayPersistentConnection& parentConnection, IncomingNotificationQueue& incoming,
                            OutgoingNotificationQueue& outgoing, PersistentConnectionTable& persistent,
                            BufferDirCounter& reportCounter, BufferDirCounter& fastReportCounter,
                            PostFileOptionsManager& postFileOptions, GatherOptionsManager& gatherOptions,
                            URLToGatherIDMap& siteIDs, GatherState& gatherState, RelayStatusMap& relayStatus,
                            const RelayDiagnosticsComponents& diagnostics,
                            const RelayDownloadComponents& downloads, MailboxState& mailboxes) {
  const bool authenticating = AuthenticatingSetting();
  // Plain and TLS clients share the port, whatever the setting says.
  settings.AllowSSLMixedMode = true;
  HTTPPlugInRegistry registry;
  // The endpoints registered before the certificates are loaded (gather mirror, download mirror, key
  // exchange, client-certificate update) join here with their components, before these two.
  registry.Register(std::make_unique<RelayPostFilePlugIn>(postFileOptions));
  registry.Register(std::make_unique<RelayFastQuestionPlugIn>(authenticating, requester));

  AutoX509 certificate;
  AutoEVP_PKEY key;
  AutoX509 caCertificate;
  // Certificates only, never the key; removed when serving ends.
  TemporaryFile chainFile;
  FileLocation certificateLocation;
  FileLocation caLocation;
  ChooseCertificatePair(masthead, certificateLocation, caLocation);
  if (LoadClientCertificates(certificateLocation, ClientKeyLocation(), caLocation, certificate, key,
                             caCertificate)) {
    const std::string chain = PEMWriteX509String(certificate.Get()) + PEMWriteX509String(caCertificate.Get());
    UnixPlatform::FileWriter(chainFile.Path(), 0)
        .Write(ConstData(chain.data(), static_cast<uint32_t>(chain.size())));
    // The client's pair replaces the base server's context below: nothing is made for it.
    settings.GenerateMixedModeCredentials = false;
  } else if (authenticating) {
    LogLine(U8("critical"),
            "Cannot start in authenticating mode: the client certificates either do not exist or are "
            "not valid. The client must perform a successful key exchange before authenticating mode "
            "can be used.");
    return RelayServeResult::CannotServe;
  }

  RegisterRelayServerPlugins(registry, settings, stopEvent, masthead, registrations, requester,
                             parentConnection, incoming, outgoing, persistent, reportCounter,
                             fastReportCounter, authenticating, gatherOptions, siteIDs, gatherState,
                             relayStatus, diagnostics, downloads, mailboxes);

  boost::ptr_vector<ServerSocket> sockets;
  if (!TryBindWithRetry(settings, stopEvent, &sockets))
    return RelayServeResult::Served;
  RelayHTTPServer server(
      settings, registry, stopEvent, sockets, registrations, persistent, [&masthead] { masthead.Update(); },
      authenticating, parentConnection.OpenParent(), caCertificate.Get());
  // Without the client's key the base server's generated context stays.
  if (key.Get() != nullptr) {
    const TLSCipherListText cipherList(MakeUString(settings.CipherList.Ref()), false);
    server.SetSSLContext(CreateSSLContext(chainFile, key.Get(), cipherList, settings.RequireTLS12));
  }
  if (server.RequireClientCertificate())
    server.RequestClientCertificate();
  // A new epoch deletes the downloaded actions through the manager before it is recorded.
  server.SetDownloadManager(&downloads.manager);
  // From here a client is served without waiting: the port is open and the TLS context made. Whoever
  // started the relay in the foreground learns it on standard output (a detached service's is /dev/null).
  // A stop that came during the start leaves the loop at once: nothing to announce.
  if (!UnixPlatform::WaitForSingleEvent(stopEvent, TimeInterval::Zero())) {
    const std::string listening =
        ListeningLine(ListeningPort(sockets, settings.PortNumber), server.SSLContext() != nullptr);
    LogLine(U8("critical"), listening);
    WriteStandardOutput(listening + "\n");
  }
  outgoing.LocalClientRegister();
  server.Run();
  return RelayServeResult::Served;
}
