#pragma once

// The relay's record of one registered computer, the routes by which the relay reaches a computer, and the
// list interface through which every component asks routing questions over the registrations' parent links.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/Holders.h"
#include "core/MailboxVersion.h"
#include "core/Time.h"
#include "core/UString.h"
#include "net/IPAddress.h"
#include "net/IPSubnet.h"
#include "net/MACAddress.h"
#include "net/URL.h"
#include "registration/RegisterMeRequest.h"
#include "text/WinVersion.h"

class ReplicationServerList;

struct ClientRegistration {
  ClientRegistration() = default;
  // Throws the subnet reader's error for a persistent-subnet header that is not a subnet.
  ClientRegistration(const RegisterMeRequest& request, const IPAddressUnified& address, Instant time);

  // Both absent, or the same set of "_"-separated items (trimmed; empty items count).
  bool MACAddressListsAreEqual(const NullOr<CopiedUString<UTF8>>& other) const;
  bool CorrelationAttributesAreEqual(const ClientRegistration& other) const;

  uint64_t ComputerID = 0;
  uint64_t ParentID = 0;
  bool IsRelay = false;
  bool IsProxyDevice = false;
  bool HardwareTypeOne = false;
  bool IsWakeOnLANForwarder = false;
  IPAddressUnified IPAddress;
  NullOr<IPSubnetUnified> Subnet;
  NullOr<::MACAddress> MACAddress;
  NullOr<CopiedUString<UTF8>> MACAddressList;
  NullOr<CopiedUString<UTF8>> HardwareInfo;
  WinVersion ClientVersion;
  WinVersion RelayVersion;
  Instant RegistrationTime = Instant::Jan_1_1970_GMT();
  uint32_t SequenceNumber = 0;
  NullOr<IPAddressUnified> PersistentIPAddress;
  NullOr<IPSubnetUnified> PersistentSubnet;
};

bool operator==(const ClientRegistration& a, const ClientRegistration& b);
bool SameSubnet(const NullOr<IPSubnetUnified>& a, const NullOr<IPSubnetUnified>& b);

struct ClientRoute {
  enum RouteType : int32_t { NoRoute = 0, Direct = 1, ViaRelay = 2, ViaProxy = 3 };

  int32_t Type = NoRoute;
  uint64_t ComputerID = 0;

  friend bool operator<(const ClientRoute& a, const ClientRoute& b) noexcept {
    return a.Type != b.Type ? a.Type < b.Type : a.ComputerID < b.ComputerID;
  }
  friend bool operator==(const ClientRoute& a, const ClientRoute& b) noexcept = default;
};

struct ClientRoutes {
  std::vector<ClientRoute> Routes;
  std::vector<uint64_t> Clients;
};

struct MailboxRoutes {
  std::map<ClientRoute, std::vector<MailboxVersion>> ByRoute;
  std::vector<MailboxVersion> Clients;
};

class ClientRegistrationList {
public:
  explicit ClientRegistrationList(const TimeInterval& expirationPeriod)
      : expirationPeriod_(expirationPeriod) {}
  virtual ~ClientRegistrationList() = default;
  ClientRegistrationList(const ClientRegistrationList&) = delete;
  ClientRegistrationList& operator=(const ClientRegistrationList&) = delete;

  virtual uint32_t LocalServerID() const = 0;
  virtual uint64_t Register(RegisterMeRequest& request, const IPAddressUnified& address) = 0;
  virtual void Invalidate(uint64_t computerID) = 0;
  virtual uint32_t ChildCount(uint64_t parentID) const = 0;
  virtual uint32_t ChildRelayCount(uint64_t parentID) const = 0;
  virtual bool Exists(uint64_t computerID) const = 0;
  virtual bool IsRelay(uint64_t computerID) const = 0;
  virtual bool IsDirectChildOf(uint64_t computerID, uint64_t parentID) const = 0;
  virtual bool IsDescendant(uint64_t computerID) const = 0;
  virtual std::vector<uint64_t> AllDescendants() const = 0;
  virtual std::set<uint64_t> SelectDescendants(const std::vector<uint64_t>& computers) const = 0;
  virtual std::vector<uint64_t> SelectNonDescendants(const std::vector<uint64_t>& computers) const = 0;
  virtual ClientRoute FirstHopTo(uint64_t computerID) const = 0;
  virtual ClientRoutes DirectChildren() const = 0;
  virtual ClientRoutes RouteWakeOnLAN(const IPSubnetUnified& subnet) const = 0;
  virtual ClientRoutes RouteFastQuestion(const std::set<uint32_t>& targets) const;
  virtual MailboxRoutes RouteMailboxes(const std::vector<MailboxVersion>& versions) const = 0;
  virtual std::vector<ClientRegistration> AllRegistrations() const = 0;
  virtual bool TryRegistration(uint64_t computerID, ClientRegistration& out) const = 0;
  virtual bool TryIPAddress(uint64_t computerID, IPAddressUnified& out) const = 0;
  virtual bool TryIPAddressAndRelayVersion(uint64_t computerID, IPAddressUnified& out,
                                           WinVersion& version) const = 0;
  virtual bool TryServerURL(uint8_t value, URL& out) const = 0;
  virtual void GetReplicationServerList(ReplicationServerList& out) const = 0;

  // The override, else the agent's "ComputerId" (64-bit, else 32-bit), else 0. The setting is read again
  // only once a configuration file or a setting changed (ConfigurationGeneration): every registration asks
  // for it, and a read takes the settings lock that all request threads share.
  uint64_t LocalComputerID() const;
  // The same for a caller that has just called ReparseConfigFile and read ConfigurationGeneration.
  uint64_t LocalComputerIDAt(uint64_t generation) const;
  void OverrideLocalComputerID(uint64_t computerID) { override_ = computerID; }

  const TimeInterval& ExpirationPeriod() const noexcept { return expirationPeriod_; }

private:
  TimeInterval expirationPeriod_;
  std::optional<uint64_t> override_;
  // The setting's value and the generation it was read at.
  mutable std::mutex localIDMutex_;
  mutable std::optional<std::pair<uint64_t, uint64_t>> localID_;
};
