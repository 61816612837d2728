#pragma once

// Where the relay may connect for a URL that a client named. Never this host itself (loopback, the
// unspecified address, any address of its own interfaces) and never link-local addresses, where a cloud
// host's instance metadata answers; private ranges are a deployment's own file servers and stay open. The
// rule is applied to the address each connection actually goes to, so a name that resolves to loopback and
// a redirect to one are refused alike. An IPv4 address mapped into IPv6 counts as that IPv4 address.

#include <sys/socket.h>

#include <array>
#include <string>
#include <vector>

#include "core/Holders.h"
#include "core/UString.h"
#include "net/HTTPRequestOptions.h"
#include "net/URL.h"
#include "text/Exceptions.h"

class ConnectAddress {
public:
  // Absent for a family other than IPv4 and IPv6 or a short address.
  static NullOr<ConnectAddress> Of(const sockaddr* address, socklen_t length) noexcept;
  // A numeric IPv4 or IPv6 text; absent for anything else.
  static NullOr<ConnectAddress> Parse(const std::string& text) noexcept;

  bool IsIPv4() const noexcept { return ipv4_; }
  // IPv4 in the first four bytes, the rest zero.
  const std::array<unsigned char, 16>& Bytes() const noexcept { return bytes_; }
  std::string Text() const;
  friend bool operator==(const ConnectAddress& a, const ConnectAddress& b) noexcept {
    return a.ipv4_ == b.ipv4_ && a.bytes_ == b.bytes_;
  }

private:
  ConnectAddress(bool ipv4, const unsigned char* bytes) noexcept;

  bool ipv4_ = false;
  std::array<unsigned char, 16> bytes_{};
};

// Why a client's URL may not be fetched from the address; empty when it may.
std::string ClientURLAddressRefusal(const ConnectAddress& address, const std::vector<ConnectAddress>& own);

// The addresses of this host's interfaces; empty when they cannot be read.
std::vector<ConnectAddress> OwnInterfaceAddresses();

// The addresses a host name or numeric text resolves to; empty when it does not resolve.
std::vector<ConnectAddress> ResolveHost(const std::string& host);

// The host of libcurl's proxy text ("[scheme://][user:pass@]host[:port]"), brackets of IPv6 removed.
std::string ProxyHost(const std::string& proxy);

// "Refused to fetch {url} from {address}: {reason}", the URL without user information.
class RefusedClientURLAddress : public ExceptionPL {
public:
  using ExceptionPL::ExceptionPL;
};

// Watches the connections of the transfers of one client-named URL. A refused connection is never made;
// libcurl tries the name's next address, or fails the transfer, and the first refusal is kept for the
// error text. The options are used on one thread, so the object needs no lock.
class ClientURLConnectionCheck {
public:
  // allowLocal: the setting under which nothing is refused (a test's own loopback servers).
  explicit ClientURLConnectionCheck(bool allowLocal);
  ClientURLConnectionCheck(const ClientURLConnectionCheck&) = delete;
  ClientURLConnectionCheck& operator=(const ClientURLConnectionCheck&) = delete;

  // Makes the options ask this object before every connection; it must outlive their transfers. A proxy in
  // the options is the administrator's choice: connections to its addresses pass, and the URL's own host,
  // which the proxy connects to, is checked by its name here before anything is sent.
  void Attach(HTTPRequestOptions& options, const URL& url);
  bool Allows(const sockaddr* address, socklen_t length);
  // "{address} ({reason})" of the first refusal; empty while none.
  const std::string& Refusal() const noexcept { return refusal_; }

private:
  static bool Check(const sockaddr* address, socklen_t length, void* self) noexcept;

  bool allowLocal_;
  std::vector<ConnectAddress> own_;
  std::vector<ConnectAddress> proxy_;
  std::string refusal_;
};
