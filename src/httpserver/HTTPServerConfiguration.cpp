/*
 * Fills the configuration record with its built-in values and hands the listening-socket part of
 * it to the net layer. SetDefaults writes the record in place; SocketSettings later copies three
 * fields out for TryBindWithRetry, so changes made after binding do not reach the sockets.
 */
#include "httpserver/HTTPServerConfiguration.h"

#include "net/TLSCipherList.h"
#include "platform/FileOperations.h"

// Overwrites what the record holds, so it has to run before settings are loaded.
// GenerateMixedModeCredentials, GeneratedCredentialsFilePath, Credentials and ContentTypeFilePath
// are not touched.
void HTTPServerConfiguration::SetDefaults() {
  IsEnabled = true;
  PortNumber = 52311;
  MaxConnections = 2048;
  MaxConnectionsPerAddress = 512;
  HostName = UStringRef<UTF8>();
  BindAddressList = UStringRef<UTF8>();
  LogFilePath = UnixPlatform::SystemLocation(U8("/var/log/QRNRelay.log"));
  // 50 MiB (50 × 1024 × 1024).
  LogFileSizeLimit = 52428800;
  LogFileRotationLimit = 10;
  MaxRequestLineLength = 32768;
  // TimeInterval takes microseconds, hence the product: 60 seconds for reading, 300 below for
  // writing.
  ReadTimeOut = TimeInterval(60 * TimeInterval::Second().Microseconds());
  WriteTimeOut = TimeInterval(300 * TimeInterval::Second().Microseconds());
  ServerRootPath = UnixPlatform::SystemLocation(U8("/var/opt/QRNRelay/wwwrootqrn"));
  ThrottleKBPS = 0;
  UseSSLFlag = false;
  RequireTLS12 = false;
  AllowSSLMixedMode = false;
  CipherList = TLSCipherList::cDefaultCiphersRef;
  SSLCertificateFilePath = UnixPlatform::SystemLocation(U8("/var/opt/QRNRelay/certfile.pem"));
  SSLPrivateKeyFilePath = UnixPlatform::SystemLocation(U8("/var/opt/QRNRelay/private.key"));
  DynamicThrottleEnabled = false;
  DynamicThrottleMaxKBPS = 0;
  DynamicThrottleMinKBPS = 0;
  DynamicThrottlePercentage = 0.0;
  HttpLogDirectoryPath.MakeNull();
  HttpLogExpirationDays = 0;
  UseKeepAlive = true;
  ServeFiles = true;
  FileTransferLimit = 0;
  SendSecurityHeaders = false;
}

ServerSocketSettings HTTPServerConfiguration::SocketSettings() const {
  ServerSocketSettings settings;
  settings.PortNumber = PortNumber;
  settings.BindAddressList = BindAddressList;
  settings.AllowSSLMixedMode = AllowSSLMixedMode;
  return settings;
}

bool TryBindWithRetry(const HTTPServerConfiguration& configuration, const UnixPlatform::Event& stop,
                      boost::ptr_vector<ServerSocket>* sockets) {
  return TryBindWithRetry(configuration.SocketSettings(), stop, sockets);
}
