#pragma once

// "key-exchange": a client's key exchange, opaque text, passed up to the parent relay and its answer back.
// On an authenticating relay a client without a valid certificate may only use "manual-key-exchange", with
// Basic credentials of the user "rover" and the configured password or a one-time password of the file
// "KeyExchangePasswords" in the storage directory (OneTimePasswords.h). Failed manual logins count per client
// address with the diagnostics login's lockout rules; a locked-out address is refused before any compare.
//
// The server's admission lets both paths through whatever the client's certificate (the endpoint decides
// here); it still refuses plain HTTP on an authenticating relay.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "diagnostics/AccountLockoutChecker.h"
#include "diagnostics/DiagnosticsClock.h"
#include "httpserver/HTTPPlugIn.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPMethod.h"
#include "net/HTTPResponse.h"
#include "net/IPAddress.h"
#include "net/URL.h"
#include "platform/FileLocation.h"

class RelayHTTPRequester;

// What the acceptance checks look at of one request.
struct KeyExchangeRequest {
  HTTPMethod method = HTTPMethod::None;
  URL url;
  HTTPHeaders headers;
  bool certificateValid = false;
  IPAddressUnified client;
};

class KeyExchangePlugIn : public HTTPPlugIn {
public:
  // The one-time password file is the storage directory's "KeyExchangePasswords"; MissingRegistrySetting
  // without a storage directory.
  explicit KeyExchangePlugIn(bool authenticating, DiagnosticsClock clock = {});
  // A fixed password (the settings are then never read) and file.
  KeyExchangePlugIn(bool authenticating, const UStringRef<UTF8>& password, const FileLocation& passwordFile,
                    DiagnosticsClock clock = {});

  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override;
  bool RequireValidClientCertificate() const override { return false; }

  // An exchange is a few KiB of keys: a longer body is refused with 413 and nothing goes up.
  static constexpr uint64_t kMaximumBody = 1u << 20;

  // The refusal of the request, or nothing when HandleRequest is to answer it. May consume a one-time
  // password and counts failed manual logins.
  std::optional<HTTPResponse> Check(const KeyExchangeRequest& request);
  // The configured password in clear text, read anew each time; one found in the relay's own configuration
  // file moves into its password file. Nothing when none is configured.
  std::optional<std::string> Password();
  bool VerifyCredentials(const HTTPHeaders& headers, const std::optional<std::string>& password);
  virtual HTTPResponse HandleRequest(const UStringRef<UTF8>& body) = 0;

  const FileLocation& PasswordFile() const noexcept { return passwordFile_; }
  const RelayDiagnosticsLockoutChecker& Lockout() const noexcept { return lockout_; }

protected:
  // The port this relay serves on, as the last request saw it (0 before one): a parent URL naming this
  // relay would send the exchange back here.
  uint32_t OwnPort() const noexcept { return ownPort_.load(std::memory_order_relaxed); }

private:
  bool authenticating_;
  std::optional<std::string> fixedPassword_;
  std::mutex passwordFileMutex_;
  FileLocation passwordFile_;
  RelayDiagnosticsLockoutChecker lockout_;
  std::atomic<bool> clearTextWarned_{false};
  std::atomic<uint32_t> ownPort_{0};
};

class RelayKeyExchangePlugIn : public KeyExchangePlugIn {
public:
  RelayKeyExchangePlugIn(bool authenticating, RelayHTTPRequester& requester, DiagnosticsClock clock = {});
  // A fixed password, file and parent URL (posted to as given).
  RelayKeyExchangePlugIn(bool authenticating, const UStringRef<UTF8>& password,
                         const FileLocation& passwordFile, const URL& parentURL,
                         RelayHTTPRequester& requester, DiagnosticsClock clock = {});

  // The given URL, or "ParentRelayURL" with the path "/key-exchange" and no query or fragment; nothing for
  // an empty setting.
  std::optional<URL> ParentURL() const;
  HTTPResponse HandleRequest(const UStringRef<UTF8>& body) override;

private:
  std::optional<URL> parentURL_;
  RelayHTTPRequester& requester_;
};

// The parent of the "ClientRegister" "ParentRelayURL" setting with the path replaced and no query or
// fragment; nothing for an empty setting or one that names this relay on its port (the loopback default
// would post the request back to this endpoint).
std::optional<URL> ParentEndpointURL(const UStringRef<UTF8>& path, uint32_t ownPort);
// The most of a parent's answer to a key exchange or a certificate update that is collected: a real one is
// a certificate or a few keys, and a longer one fails the request as a parent failure does.
inline constexpr uint64_t kMaximumParentAnswer = 4u << 20;
// A client response with the parent's status and text, or 500 with the prefix and the failure's text (also
// on "debug") when forwarding threw.
HTTPResponse ForwardedClientResponse(const HTTPResponse& parent);
