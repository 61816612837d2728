#pragma once

// The one record that tells the HTTP(S) server how to listen, how long to wait, how much to accept, how to
// throttle, which TLS material to use and where to write its access log. The service builds it once, gives
// it its defaults, lets the settings loader overwrite what has a setting, and then hands the server and its
// connections a const reference for the life of the process. Limits and rates use 0 for "none".

#include <boost/ptr_container/ptr_vector.hpp>

#include <cstdint>

#include "core/Holders.h"
#include "core/Time.h"
#include "core/UString.h"
#include "crypto/EncryptionCredentials.h"
#include "net/ServerSockets.h"
#include "platform/Event.h"
#include "platform/FileLocation.h"

class HTTPServerConfiguration {
public:
  // Every field but Credentials and ContentTypeFilePath gets its built-in value; the fixed paths lie under
  // the system root (UnixPlatform::SystemLocation).
  void SetDefaults();

  // What the listening sockets need of the record.
  ServerSocketSettings SocketSettings() const;

  bool IsEnabled = false;
  uint32_t PortNumber = 0;
  uint32_t MaxConnections = 0;
  // Connections one client address may hold at once (0: no cap); 127.0.0.1 and ::1, the host's own tools and
  // proxies, are exempt.
  uint32_t MaxConnectionsPerAddress = 0;
  CopiedUString<UTF8> HostName;
  // Addresses to listen on, separated by ";"; empty = all addresses.
  CopiedUString<UTF8> BindAddressList;
  FileLocation LogFilePath;
  uint32_t LogFileSizeLimit = 0;     // bytes
  uint32_t LogFileRotationLimit = 0; // files
  uint32_t MaxRequestLineLength = 0; // bytes
  TimeInterval ReadTimeOut;
  TimeInterval WriteTimeOut;
  FileLocation ServerRootPath;
  // KiB per second for all writing connections together.
  uint32_t ThrottleKBPS = 0;
  bool UseSSLFlag = false;
  // Nothing older than TLS 1.2 (TLS 1.3 stays allowed).
  bool RequireTLS12 = false;
  bool AllowSSLMixedMode = false;
  // Mixed mode without a certificate of its own: false when the caller sets the server's TLS context itself
  // before Run (HTTPServer::SetSSLContext), so that no credentials are made for nothing.
  bool GenerateMixedModeCredentials = true;
  // Where those made credentials are kept between starts (mode 0600; see GeneratedServerCredentials.h).
  // Empty: made at every start, kept in memory only.
  FileLocation GeneratedCredentialsFilePath;
  CopiedUString<Local8Bit> CipherList;
  FileLocation SSLCertificateFilePath;
  FileLocation SSLPrivateKeyFilePath;
  bool DynamicThrottleEnabled = false;
  uint32_t DynamicThrottleMaxKBPS = 0;
  uint32_t DynamicThrottleMinKBPS = 0;
  // A fraction: 0.5 is 50 %.
  double DynamicThrottlePercentage = 0.0;
  EncryptionCredentials Credentials;
  // Null: no access log.
  NullOr<FileLocation> HttpLogDirectoryPath;
  // 0 = keep for ever.
  uint32_t HttpLogExpirationDays = 0;
  bool UseKeepAlive = false;
  bool ServeFiles = false;
  // Concurrent file transfers of the writing pool.
  uint32_t FileTransferLimit = 0;
  bool SendSecurityHeaders = false;
  // Empty: the built-in content-type table only.
  FileLocation ContentTypeFilePath;
};

// The listening sockets of the configuration (see the net layer's TryBindWithRetry).
bool TryBindWithRetry(const HTTPServerConfiguration& configuration, const UnixPlatform::Event& stop,
                      boost::ptr_vector<ServerSocket>* sockets);
