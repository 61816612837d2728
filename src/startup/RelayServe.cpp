#include "startup/RelayServe.h"

#include <memory>
#include <string>

#include "config/ConfigurationString.h"
#include "config/InstallDirectories.h"
#include "crypto/PEMText.h"
#include "crypto/PrivateKeyFiles.h"
#include "crypto/X509Files.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "log/NamedLog.h"
#include "net/TLSContext.h"
#include "notify/OutgoingNotificationQueue.h"
#include "platform/FileItem.h"
#include "platform/FileWriter.h"
#include "platform/TemporaryFile.h"
#include "registration/RelayRegistrationList.h"
#include "relay/DeploymentMasthead.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/RelayPersistentConnection.h"
#include "relayserver/RelayHTTPServer.h"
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

} // namespace

bool LoadClientCertificates(const FileLocation& certificateFile, const FileLocation& keyFile,
                            const FileLocation& caFile, AutoX509& certificate, AutoEVP_PKEY& key,
                            AutoX509& caCertificate) {
  if (!Exists(certificateFile)) {
    LogLine(U8("critical"), "No client certificate exists at " + PathText(certificateFile));
    return false;
  }
  if (!Exists(keyFile)) {
    LogLine(U8("critical"), "No client private key exists at " + PathText(keyFile));
    return false;
  }
  if (!Exists(caFile)) {
    LogLine(U8("critical"), "No client CA certificate exists at " + PathText(caFile));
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
                            const RelayPersistentConnection& parentConnection,
                            IncomingNotificationQueue& incoming, OutgoingNotificationQueue& outgoing,
                            PersistentRelayConnections& persistent) {
  const bool authenticating = AuthenticatingSetting();
  // Plain and TLS clients share the port, whatever the setting says.
  settings.AllowSSLMixedMode = true;
  HTTPPlugInRegistry registry;
  // The endpoints registered before the certificates are loaded (gather mirror, download mirror, key
  // exchange, client-certificate update, post-file, fast question) join here with their components.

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

  RegisterRelayServerPlugins(registry, settings, stopEvent, masthead, registrations, requester, incoming,
                             outgoing, persistent, authenticating);

  boost::ptr_vector<ServerSocket> sockets;
  if (!TryBindWithRetry(settings, stopEvent, &sockets))
    return RelayServeResult::Served;
  RelayHTTPServer server(
      settings, registry, stopEvent, sockets, registrations, [&masthead] { masthead.Update(); },
      authenticating, parentConnection.OpenParent(), caCertificate.Get());
  // Without the client's key the base server's generated context stays.
  if (key.Get() != nullptr) {
    const TLSCipherListText cipherList(MakeUString(settings.CipherList.Ref()), false);
    server.SetSSLContext(CreateSSLContext(chainFile, key.Get(), cipherList, settings.RequireTLS12));
  }
  if (server.RequireClientCertificate())
    server.RequestClientCertificate();
  outgoing.LocalClientRegister();
  server.Run();
  return RelayServeResult::Served;
}
