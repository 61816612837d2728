#pragma once

// The kept-open connections of clients and child relays: which clients may hold one (a limit per persistent
// subnet and one in all), the take-over of a request that asks to be held open, the liveness probe, and the
// writing of client messages (direct, or wrapped "QRN13" command 26 through a neighbour of the same subnet)
// and of persistent relay messages. One table per process, built at start-up after the registration list.
//
// Every write, probe and close of a kept socket goes through the connection's TLS session under the
// connection's own mutex, so two writers never interleave and nothing is written on a descriptor that was
// closed and reused meanwhile. A write may wait up to kWriteLimit for a slow peer, so none happens under the
// table's lock, and the table never waits for a connection's mutex (the subnet count only tries it, and
// closes happen after the entry was erased and the lock released). Lock order: the table, then the
// registration list; the table, then the ping component's mutex.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "core/Bytes.h"
#include "core/Holders.h"
#include "core/Time.h"
#include "net/IPAddress.h"
#include "net/IPSubnet.h"
#include "net/PersistentRelayConnections.h"
#include "notify/PersistentConnectionRegistrationPing.h"
#include "platform/Mutex.h"
#include "relay/PersistentRelayMessage.h"

class ClientRegistrationList;
class ConnectedSocket;
class HTTPRequestParameters;
class TaskScheduler;

struct ConnectionKey {
  uint64_t computerID = 0;
  bool isRelay = false;
  // By ID, then clients before relays.
  auto operator<=>(const ConnectionKey&) const = default;
};

// The liveness probe on a kept connection (the caller holds its mutex): drains and drops what the peer sent,
// through the TLS session when there is one, at most 16 KiB; false when the peer closed or the socket failed.
// Never blocks (the server's sockets are non-blocking) and never throws.
bool CheckPersistentSocket(ConnectedSocket& socket) noexcept;

// One held connection: the request whose socket it is, and the mutex its writes, probes and close take.
class KeptConnection {
public:
  explicit KeptConnection(std::shared_ptr<HTTPRequestParameters> request);
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // CheckPersistentSocket under the mutex; false once closed.
  bool Probe();
  // As Probe, but true at once while another thread holds the mutex (a write in progress finds a dead peer
  // itself): the subnet count runs on the server's thread under the table's lock and must not wait for a
  // slow peer's write.
  bool ProbeUnlessBusy();
  // Writes every byte within the limit (waiting for the socket with poll); false when it failed, timed out
  // or the connection is closed.
  bool WriteAll(ConstBuffer bytes, TimeInterval limit);
  // Shuts the socket down (once; later writes and probes fail).
  void Close() noexcept;

  const IPAddressUnified& PeerAddress() const noexcept;
  const std::shared_ptr<HTTPRequestParameters>& Request() const noexcept { return request_; }

private:
  std::shared_ptr<HTTPRequestParameters> request_;
  std::mutex mutex_;
};

class PersistentRelayConnectionData {
public:
  PersistentRelayConnectionData(std::shared_ptr<KeptConnection> connection, const IPSubnetUnified& subnet,
                                bool peerAddressDiffers);

  std::shared_ptr<KeptConnection> GetGonnectedSocket() const { return connection_; }
  const IPSubnetUnified& GetSubnet() const noexcept { return subnet_; }
  bool PeerAddressDiffers() const noexcept { return peerAddressDiffers_; }
  // Remembers another client reached through this connection: at most three, none twice, the oldest
  // overwritten.
  void AddLastContactedClient(uint64_t computerID);
  // Fills (after clearing) the set with the remembered IDs; their number.
  uint32_t GetLastContactedClients(std::set<uint64_t>& out) const;

private:
  std::shared_ptr<KeptConnection> connection_;
  IPSubnetUnified subnet_;
  bool peerAddressDiffers_;
  std::array<uint64_t, 3> lastContactedClients_{};
  uint32_t contactCount_ = 0;
};

class PersistentConnectionTable : public PersistentRelayConnections {
public:
  enum EligibilityResult : int32_t {
    Eligible = 0,
    Disabled = 1,
    NoSubnetInformation = 2,
    ServedByExistingConnection = 3,
    MaximumReached = 4,
  };
  static constexpr TimeInterval kWriteLimit = TimeInterval(5 * 1000000);

  // Reads the "PersistentConnection" settings once ("Enabled", "NumberPerSubnet", "MaxNumber", "AllowRoot",
  // "OpenParent"); limits above 5000 fall back to their defaults with a debug line.
  PersistentConnectionTable(const ClientRegistrationList& registrations, bool rootServer);
  ~PersistentConnectionTable() override;
  PersistentConnectionTable(const PersistentConnectionTable&) = delete;
  PersistentConnectionTable& operator=(const PersistentConnectionTable&) = delete;

  // Enabled and not a root server without "AllowRoot".
  bool IsEnabled() override;
  // This relay keeps a connection to its own parent (its server then asks TLS peers for certificates).
  bool OpenParent() const noexcept { return openParent_; }
  // The ping component's tasks, unless a root server.
  void ScheduleTasks(TaskScheduler& scheduler);

  // Enabled, and the request carries "x-qrn-persistent-header".
  bool IsPersistentConnection(const std::shared_ptr<HTTPRequestParameters>& request);
  // Takes the request's connection into the table. certificateComputerID: the computer a valid client
  // certificate of the connection names (none for a loopback peer or a server-signing certificate); the
  // header "x-kelvar-itclient-computerid" must name the same. NotANumeral / NumeralTooLarge for a header
  // that is no 64-bit decimal, before the table is touched. answer (the server's 200) is written whole on the
  // connection, within kWriteLimit, after every check passed and before the entry is inserted: no message
  // can reach the peer ahead of it. When that write fails the connection is closed and the result is false.
  bool AddConnectedSockets(const std::shared_ptr<HTTPRequestParameters>& request,
                           std::optional<uint64_t> certificateComputerID, ConstData answer = ConstData());
  // The keep-alive seconds clients are told.
  uint32_t GetHeartbeatFrequency() const noexcept;
  int32_t CheckPersistentConnectionEligibility(uint64_t computerID, const IPAddressUnified& address,
                                               bool relay) override;

  // Erases the key when it holds this connection, and closes it.
  void RemoveConnectedSockets(const ConnectionKey& key, const std::shared_ptr<KeptConnection>& connection);
  std::shared_ptr<KeptConnection> FindConnectedSocketByComputerID(const ConnectionKey& key);
  // Adds (without clearing) the keys whose peer address is the address and whose relay flag is the flag.
  void FindConnectionKeysByIpAddress(const IPAddressUnified& address, bool relay,
                                     std::set<ConnectionKey>& out);
  // Adds (without clearing) every key.
  void GetAllPersistentConnectedClients(std::set<ConnectionKey>& out);
  uint32_t GetNumberOfConnections();
  // Live client connections of the subnet; dead ones found on the way are removed.
  uint32_t NumberOfPCCsPerSubnet(const NullOr<IPAddressUnified>& persistentAddress,
                                 const IPAddressUnified& address, const IPSubnetUnified& subnet);
  // Queues three IsReachable commands to the address.
  void PingIpAddress(const IPAddressUnified& address);

  // Client messages: the bytes on the computer's own connection, else wrapped through the first live
  // neighbour of its persistent subnet; false when nothing took them.
  bool SendMessage(const BufferOfSize<512>& message, const IPAddressUnified& address, uint32_t seq,
                   uint64_t computerID) override;
  // The connections through which a client can be reached (copies); direct when it is its own.
  std::map<ConnectionKey, PersistentRelayConnectionData>
  FindConnectedSocketsByIdAndSubnet(const ConnectionKey& key, bool& direct,
                                    IPAddressUnified& persistentAddress);
  // Asks the clients last reached through the computer's connection to open their own.
  void SendReopenMessage(uint64_t computerID);
  // Writes the frame on the key's connection; false (and the entry removed) when it could not.
  bool SendRelayNotification(const ConnectionKey& key, const PersistentRelayMessage& message);

  PersistentConnectionRegistrationPing& Ping() noexcept { return ping_; }
  uint32_t NumberPerSubnet() const noexcept { return numberPerSubnet_; }
  uint32_t MaxNumber() const noexcept { return maxNumber_; }

private:
  const ClientRegistrationList& registrations_;
  bool enabled_ = false;
  bool openParent_ = false;
  bool rootServer_;
  bool allowRoot_ = false;
  uint32_t numberPerSubnet_ = 3;
  uint32_t maxNumber_ = 100;
  AccessLock lock_;
  PersistentConnectionRegistrationPing ping_;
  std::map<ConnectionKey, PersistentRelayConnectionData> connections_;
};
