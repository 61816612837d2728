#include "net/ClientURLAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "core/TextView.h"
#include "net/URLInfo.h"

namespace {

const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

} // namespace

ConnectAddress::ConnectAddress(bool ipv4, const unsigned char* bytes) noexcept : ipv4_(ipv4) {
  std::memcpy(bytes_.data(), bytes, ipv4 ? 4 : 16);
}

NullOr<ConnectAddress> ConnectAddress::Of(const sockaddr* address, socklen_t length) noexcept {
  if (address == nullptr)
    return {};
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    return ConnectAddress(true, reinterpret_cast<const unsigned char*>(&v4.sin_addr));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&v6.sin6_addr);
    if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0)
      return ConnectAddress(true, bytes + 12);
    return ConnectAddress(false, bytes);
  }
  return {};
}

NullOr<ConnectAddress> ConnectAddress::Parse(const std::string& text) noexcept {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1)
    return Of(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1)
    return Of(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  return {};
}

std::string ConnectAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(ipv4_ ? AF_INET : AF_INET6, bytes_.data(), text, sizeof text) == nullptr)
    return "?";
  return text;
}

std::string ClientURLAddressRefusal(const ConnectAddress& address, const std::vector<ConnectAddress>& own) {
  const auto within = [&address](const char* network, unsigned bits) {
    const ConnectAddress base = *ConnectAddress::Parse(network);
    if (base.IsIPv4() != address.IsIPv4())
      return false;
    for (unsigned i = 0; i < bits; ++i) {
      const unsigned mask = 0x80u >> (i % 8);
      if ((address.Bytes()[i / 8] & mask) != (base.Bytes()[i / 8] & mask))
        return false;
    }
    return true;
  };
  if (within("127.0.0.0", 8) || within("::1", 128))
    return "loopback";
  // The whole of 0.0.0.0/8: Linux connects 0.0.0.0 to this host.
  if (within("0.0.0.0", 8) || within("::", 128))
    return "unspecified";
  if (within("169.254.0.0", 16) || within("fe80::", 10))
    return "link-local";
  if (std::find(own.begin(), own.end(), address) != own.end())
    return "an address of this relay";
  return {};
}

std::vector<ConnectAddress> OwnInterfaceAddresses() {
  std::vector<ConnectAddress> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr)
      continue;
    const socklen_t length =
        entry->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (const NullOr<ConnectAddress> address = ConnectAddress::Of(entry->ifa_addr, length))
      found.push_back(*address);
  }
  ::freeifaddrs(list);
  return found;
}

std::vector<ConnectAddress> ResolveHost(const std::string& host) {
  std::vector<ConnectAddress> found;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0)
    return found;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next)
    if (const NullOr<ConnectAddress> address = ConnectAddress::Of(entry->ai_addr, entry->ai_addrlen))
      found.push_back(*address);
  ::freeaddrinfo(list);
  return found;
}

std::string ProxyHost(const std::string& proxy) {
  std::string rest = proxy;
  const std::size_t scheme = rest.find("://");
  if (scheme != std::string::npos)
    rest.erase(0, scheme + 3);
  const std::size_t slash = rest.find('/');
  if (slash != std::string::npos)
    rest.erase(slash);
  const std::size_t at = rest.rfind('@');
  if (at != std::string::npos)
    rest.erase(0, at + 1);
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    return close == std::string::npos ? std::string() : rest.substr(1, close - 1);
  }
  const std::size_t colon = rest.find(':');
  return colon == std::string::npos ? rest : rest.substr(0, colon);
}

ClientURLConnectionCheck::ClientURLConnectionCheck(bool allowLocal) : allowLocal_(allowLocal) {
  if (!allowLocal_)
    own_ = OwnInterfaceAddresses();
}

void ClientURLConnectionCheck::Attach(HTTPRequestOptions& options, const URL& url) {
  options.connectCheck = &Check;
  options.connectCheckArgument = this;
  if (allowLocal_ || options.proxy.Ref().IsEmpty())
    return;
  proxy_ = ResolveHost(ProxyHost(std::string(TextView::StdView(options.proxy.Ref()))));
  std::string host;
  try {
    host = std::string(TextView::StdView(URLInfo(url).UnbracketedHost()));
  } catch (...) {
    return; // no host: the transfer fails on its own
  }
  for (const ConnectAddress& address : ResolveHost(host)) {
    const std::string reason = ClientURLAddressRefusal(address, own_);
    if (!reason.empty() && refusal_.empty())
      refusal_ = address.Text() + " (" + reason + ")";
  }
}

bool ClientURLConnectionCheck::Allows(const sockaddr* address, socklen_t length) {
  if (allowLocal_)
    return true;
  const NullOr<ConnectAddress> to = ConnectAddress::Of(address, length);
  if (!to)
    return false;
  if (std::find(proxy_.begin(), proxy_.end(), *to) != proxy_.end())
    return true;
  const std::string reason = ClientURLAddressRefusal(*to, own_);
  if (reason.empty())
    return true;
  if (refusal_.empty())
    refusal_ = to->Text() + " (" + reason + ")";
  return false;
}

bool ClientURLConnectionCheck::Check(const sockaddr* address, socklen_t length, void* self) noexcept {
  try {
    return static_cast<ClientURLConnectionCheck*>(self)->Allows(address, length);
  } catch (...) {
    return false;
  }
}
