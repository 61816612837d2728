#include "notify/PersistentConnectionTable.h"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "config/ConfigurationString.h"
#include "core/Numerals.h"
#include "httpserver/HTTPRequestParameters.h"
#include "log/NamedLog.h"
#include "net/ServerSockets.h"
#include "net/Sockets.h"
#include "notify/ClientNotificationMaker.h"
#include "registration/ClientRegistration.h"

namespace {

// What one probe drains at most: a peer that keeps sending cannot hold the caller in the probe.
constexpr uint32_t kProbeDrainLimit = 16 * 1024;
constexpr uint32_t kMaxLimit = 5000;
constexpr uint32_t kDefaultNumberPerSubnet = 3;
constexpr uint32_t kDefaultMaxNumber = 100;
// "QRN13", sequence, command, address length, message length - 4.
constexpr uint32_t kWrapperHead = 21;
constexpr uint32_t kForwardThroughNeighbour = 26;

uint32_t Setting(const char* application, const char* name, uint32_t defaultValue) {
  const ConfigurationNumber value(ConfigurationTypeClient, EncodingCast<UStringRef<UTF8>>(application),
                                  U8("PersistentConnection"), EncodingCast<UStringRef<UTF8>>(name),
                                  defaultValue);
  return value.Value();
}

void Debug(const std::string& text) {
  if (IsLogging(U8("debug")))
    LogLine(U8("debug"), text);
}

// For the paths that must not throw past a removal already made.
void DebugQuietly(const std::string& text) noexcept {
  try {
    Debug(text);
  } catch (...) {
  }
}

bool SameSubnet(const IPSubnetUnified& a, const IPSubnetUnified& b) noexcept {
  return a.PrefixLength() == b.PrefixLength() && a.Address() == b.Address();
}

void PutBigEndian32(Buffer& out, uint32_t value) noexcept {
  const std::array<unsigned char, 4> bytes{
      static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
      static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  out << ConstData(bytes.data(), 4u);
}

} // namespace

bool CheckPersistentSocket(ConnectedSocket& socket) noexcept {
  try {
    if (!socket.IsOpen())
      return false;
    std::array<unsigned char, 4096> scratch{};
    uint32_t drained = 0;
    while (drained < kProbeDrainLimit) {
      Buffer buffer(Data(scratch.data(), static_cast<uint32_t>(scratch.size())));
      // Through the session: what comes on a TLS connection are records, and reading the descriptor
      // beside the session would break it.
      const uint32_t count = socket.Read(buffer);
      if (count == 0)
        return true;
      drained += count;
    }
    return true;
  } catch (const SocketError& e) {
    // Nothing waiting on a plain socket.
    return e.ErrorNumber() == EAGAIN || e.ErrorNumber() == EWOULDBLOCK || e.ErrorNumber() == EMSGSIZE;
  } catch (...) {
    return false;
  }
}

KeptConnection::KeptConnection(std::shared_ptr<HTTPRequestParameters> request)
    : request_(std::move(request)) {}

bool KeptConnection::Probe() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return CheckPersistentSocket(request_->socket);
}

bool KeptConnection::ProbeUnlessBusy() {
  std::unique_lock<std::mutex> hold(mutex_, std::try_to_lock);
  if (!hold.owns_lock())
    return true;
  return CheckPersistentSocket(request_->socket);
}

bool KeptConnection::WriteAll(ConstBuffer bytes, TimeInterval limit) {
  const std::lock_guard<std::mutex> hold(mutex_);
  return request_->socket.WriteWithin(bytes.Remaining(), limit);
}

void KeptConnection::Close() noexcept {
  const std::lock_guard<std::mutex> hold(mutex_);
  request_->socket.Reset();
}

const IPAddressUnified& KeptConnection::PeerAddress() const noexcept {
  return request_->socket.ClientAddress();
}

PersistentRelayConnectionData::PersistentRelayConnectionData(std::shared_ptr<KeptConnection> connection,
                                                             const IPSubnetUnified& subnet,
                                                             bool peerAddressDiffers)
    : connection_(std::move(connection)), subnet_(subnet), peerAddressDiffers_(peerAddressDiffers) {}

void PersistentRelayConnectionData::AddLastContactedClient(uint64_t computerID) {
  for (const uint64_t held : lastContactedClients_)
    if (held == computerID)
      return;
  lastContactedClients_[contactCount_ % lastContactedClients_.size()] = computerID;
  ++contactCount_;
}

uint32_t PersistentRelayConnectionData::GetLastContactedClients(std::set<uint64_t>& out) const {
  out.clear();
  uint32_t count = 0;
  for (const uint64_t held : lastContactedClients_) {
    if (held != 0) {
      out.insert(held);
      ++count;
    }
  }
  return count;
}

PersistentConnectionTable::PersistentConnectionTable(const ClientRegistrationList& registrations,
                                                     bool rootServer)
    : registrations_(registrations), rootServer_(rootServer) {
  enabled_ = Setting("QRNRelay", "Enabled", 0) != 0;
  numberPerSubnet_ = Setting("QRNRelay", "NumberPerSubnet", kDefaultNumberPerSubnet);
  maxNumber_ = Setting("QRNRelay", "MaxNumber", kDefaultMaxNumber);
  allowRoot_ = Setting("QRNRelay", "AllowRoot", 0) != 0;
  if (!rootServer) {
    openParent_ = Setting("QRNRelay", "OpenParent", 0) != 0;
    if (!openParent_)
      openParent_ = Setting("QRNKeystage", "OpenParent", 0) != 0;
  }
  if (allowRoot_)
    rootServer_ = false;
  if (maxNumber_ > kMaxLimit) {
    maxNumber_ = kDefaultMaxNumber;
    Debug("Exceeded the allowed number of persistent connections. Reset to default value. Maximum value "
          "allowed is 5000");
  }
  if (numberPerSubnet_ > kMaxLimit) {
    numberPerSubnet_ = kDefaultNumberPerSubnet;
    Debug("Exceeded the allowed number of persistent connections per subnet. Reset to default value. Maximum "
          "value allowed is 5000");
  }
}

PersistentConnectionTable::~PersistentConnectionTable() = default;

bool PersistentConnectionTable::IsEnabled() {
  return enabled_ && !rootServer_;
}

bool PersistentConnectionTable::IsPersistentConnection(
    const std::shared_ptr<HTTPRequestParameters>& request) {
  return IsEnabled() && request->headers.Contains(U8("x-qrn-persistent-header"));
}

uint32_t PersistentConnectionTable::GetHeartbeatFrequency() const noexcept {
  return ping_.KeepAliveSeconds();
}

bool PersistentConnectionTable::AddConnectedSockets(const std::shared_ptr<HTTPRequestParameters>& request,
                                                    std::optional<uint64_t> certificateComputerID,
                                                    ConstData answer) {
  if (!IsEnabled())
    return false;
  const IPAddressUnified peer = request->socket.ClientAddress();
  const UStringRef<UTF8> idText = request->headers.ValueOrEmpty(U8("x-kelvar-itclient-computerid"));
  if (idText.IsEmpty()) {
    Debug("Failed adding a persistent connection because no ComputerID was provided in request.");
    return false;
  }
  // Throws NotANumeral / NumeralTooLarge before anything below touches the table.
  const uint64_t id = ReadAsciiDecimalNumeral64(ConstData(idText.begin(), idText.SizeInBytes()));
  if (certificateComputerID.has_value() && *certificateComputerID != id)
    return false;
  // Only a computer registered as a relay gets a relay entry: a client that claimed to be one would escape
  // the limits and receive a child relay's news.
  const bool relay = !request->headers.ValueOrEmpty(U8("x-qrn-persistentrelay-header")).IsEmpty() &&
                     registrations_.IsRelay(id);
  const ConnectionKey key{id, relay};
  if (const std::shared_ptr<KeptConnection> old = FindConnectedSocketByComputerID(key)) {
    RemoveConnectedSockets(key, old);
    Debug("Removed existing persistent connection to client " + std::to_string(id) +
          " before adding new connection");
  }

  IPSubnetUnified subnet(IPAddressUnified(0, 0, 0, 0, 0, 0, 0, 0), 0);
  bool peerAddressDiffers = false;
  if (!relay) {
    ClientRegistration record;
    if (!registrations_.TryRegistration(id, record) || record.PersistentSubnet.IsNull()) {
      Debug("Failed adding a persistent connection to client " + std::to_string(id) +
            ". No subnet information found for this computer.");
      return false;
    }
    subnet = record.PersistentSubnet.Value();
    NullOr<IPAddressUnified> persistentAddress = record.PersistentIPAddress;
    if (NumberOfPCCsPerSubnet(persistentAddress, peer, subnet) >= numberPerSubnet_) {
      Debug("Client " + std::to_string(id) + " will be served by an existing persistent connection.");
      return false;
    }
    if (GetNumberOfConnections() >= maxNumber_) {
      Debug("Cannot open persistent connection to " + std::to_string(id) +
            ". Maximum number of persistent connections has been reached for this relay.");
      return false;
    }
    peerAddressDiffers = !persistentAddress.IsNull() && !(persistentAddress.Value() == peer);
  }

  auto connection = std::make_shared<KeptConnection>(request);
  // The answer goes before the entry is visible, so no message can overtake it on the wire.
  if (!answer.IsEmpty() && !connection->WriteAll(ConstBuffer(answer), kWriteLimit)) {
    connection->Close();
    return false;
  }
  {
    const AccessLocker hold(lock_);
    connections_.try_emplace(key, connection, subnet, peerAddressDiffers);
  }
  Debug("Added persistent connection to " + std::to_string(id) + " is relay " + (relay ? "1" : "0"));
  return true;
}

int32_t PersistentConnectionTable::CheckPersistentConnectionEligibility(uint64_t computerID,
                                                                        const IPAddressUnified& address,
                                                                        bool relay) {
  if (!IsEnabled())
    return Disabled;
  const ConnectionKey key{computerID, relay};
  if (const std::shared_ptr<KeptConnection> old = FindConnectedSocketByComputerID(key)) {
    RemoveConnectedSockets(key, old);
    Debug("Removed existing persistent connection to client " + std::to_string(computerID) +
          " during check eligibility");
  }
  if (relay)
    return Eligible;
  ClientRegistration record;
  if (!registrations_.TryRegistration(computerID, record) || record.PersistentSubnet.IsNull()) {
    Debug("Failed adding a persistent connection to " + std::to_string(computerID) +
          ". No subnet information found for this computer.");
    return NoSubnetInformation;
  }
  if (NumberOfPCCsPerSubnet(record.PersistentIPAddress, address, record.PersistentSubnet.Value()) >=
      numberPerSubnet_) {
    Debug("Client " + std::to_string(computerID) + " will be served by an existing persistent connection.");
    return ServedByExistingConnection;
  }
  if (GetNumberOfConnections() < maxNumber_) {
    PingIpAddress(address);
    return Eligible;
  }
  Debug("Cannot open persistent connection to " + std::to_string(computerID) +
        ". Maximum number of persistent connections has been reached for this relay.");
  return MaximumReached;
}

void PersistentConnectionTable::RemoveConnectedSockets(const ConnectionKey& key,
                                                       const std::shared_ptr<KeptConnection>& connection) {
  bool erased = false;
  {
    const AccessLocker hold(lock_);
    const auto found = connections_.find(key);
    if (found != connections_.end() && found->second.GetGonnectedSocket() == connection) {
      connections_.erase(found);
      erased = true;
    }
  }
  // Outside the table's lock: the close waits for a write in progress on the connection, up to its limit.
  if (erased && connection)
    connection->Close();
}

std::shared_ptr<KeptConnection>
PersistentConnectionTable::FindConnectedSocketByComputerID(const ConnectionKey& key) {
  const AccessLocker hold(lock_);
  const auto found = connections_.find(key);
  return found == connections_.end() ? nullptr : found->second.GetGonnectedSocket();
}

void PersistentConnectionTable::FindConnectionKeysByIpAddress(const IPAddressUnified& address, bool relay,
                                                              std::set<ConnectionKey>& out) {
  const AccessLocker hold(lock_);
  for (const auto& [key, data] : connections_)
    if (key.isRelay == relay && data.GetGonnectedSocket()->PeerAddress() == address)
      out.insert(key);
}

void PersistentConnectionTable::GetAllPersistentConnectedClients(std::set<ConnectionKey>& out) {
  const AccessLocker hold(lock_);
  for (const auto& entry : connections_)
    out.insert(entry.first);
}

uint32_t PersistentConnectionTable::GetNumberOfConnections() {
  const AccessLocker hold(lock_);
  return static_cast<uint32_t>(connections_.size());
}

uint32_t PersistentConnectionTable::NumberOfPCCsPerSubnet(const NullOr<IPAddressUnified>& persistentAddress,
                                                          const IPAddressUnified& address,
                                                          const IPSubnetUnified& subnet) {
  const bool translated = !persistentAddress.IsNull() && !(persistentAddress.Value() == address);
  uint32_t count = 0;
  std::vector<std::pair<uint64_t, std::shared_ptr<KeptConnection>>> dead;
  {
    const AccessLocker hold(lock_);
    for (const auto& [key, data] : connections_) {
      if (key.isRelay || !SameSubnet(data.GetSubnet(), subnet))
        continue;
      const std::shared_ptr<KeptConnection> connection = data.GetGonnectedSocket();
      if ((translated || data.PeerAddressDiffers()) && !(connection->PeerAddress() == address))
        continue;
      if (connection->ProbeUnlessBusy())
        ++count;
      else
        dead.emplace_back(key.computerID, connection);
    }
    for (const auto& [id, connection] : dead) {
      const auto found = connections_.find(ConnectionKey{id, false});
      if (found != connections_.end() && found->second.GetGonnectedSocket() == connection)
        connections_.erase(found);
    }
  }
  for (const auto& [id, connection] : dead) {
    connection->Close();
    DebugQuietly("Removed persistent connection to client " + std::to_string(id));
  }
  return count;
}

void PersistentConnectionTable::PingIpAddress(const IPAddressUnified& address) {
  ping_.SendPersistentConnectionMessage(address, ClientNotificationMaker::IsReachable(), 3);
}

bool PersistentConnectionTable::SendMessage(const BufferOfSize<512>& message, const IPAddressUnified& address,
                                            uint32_t seq, uint64_t computerID) {
  if (!IsEnabled() || address.isLoopbackAddress())
    return false;
  bool direct = false;
  IPAddressUnified persistentAddress;
  std::map<ConnectionKey, PersistentRelayConnectionData> route =
      FindConnectedSocketsByIdAndSubnet(ConnectionKey{computerID, false}, direct, persistentAddress);
  if (route.empty())
    return false;

  BufferOfSize<512> bytes;
  const ConstData written = message.Written();
  if (direct) {
    bytes << written;
  } else {
    const USAsciiStringOfCapacity<60> addressText = IPAddressToText(persistentAddress);
    // A message cut to fit would reach the neighbour as a broken command: it goes by datagram only.
    if (written.Length() < 4 || written.Length() > 512 - kWrapperHead - addressText.Length())
      return false;
    bytes << ConstData(reinterpret_cast<const unsigned char*>("QRN13"), 5u);
    PutBigEndian32(bytes, seq);
    PutBigEndian32(bytes, kForwardThroughNeighbour);
    PutBigEndian32(bytes, addressText.Length());
    PutBigEndian32(bytes, written.Length() - 4);
    bytes << addressText.AsConstData();
    bytes << written;
  }

  for (const auto& [key, data] : route) {
    const std::shared_ptr<KeptConnection> connection = data.GetGonnectedSocket();
    bool sent = false;
    try {
      sent = connection->Probe() && connection->WriteAll(ConstBuffer(bytes.Written()), kWriteLimit);
      if (sent)
        Debug("Sent TCP message to client " + std::to_string(key.computerID));
    } catch (...) {
      // The bytes went; a log line that failed changes nothing about the connection.
      if (sent)
        return true;
    }
    if (sent)
      return true;
    SendReopenMessage(key.computerID);
    RemoveConnectedSockets(key, connection);
    DebugQuietly("Removed persistent connection to client " + std::to_string(key.computerID));
  }
  return false;
}

std::map<ConnectionKey, PersistentRelayConnectionData>
PersistentConnectionTable::FindConnectedSocketsByIdAndSubnet(const ConnectionKey& key, bool& direct,
                                                             IPAddressUnified& persistentAddress) {
  std::map<ConnectionKey, PersistentRelayConnectionData> route;
  const AccessLocker hold(lock_);
  const auto own = connections_.find(key);
  if (own != connections_.end() && !own->first.isRelay) {
    direct = true;
    route.emplace(own->first, own->second);
    return route;
  }
  direct = false;
  if (key.computerID == 0)
    return route;
  ClientRegistration record;
  if (!registrations_.TryRegistration(key.computerID, record) || record.PersistentIPAddress.IsNull() ||
      record.PersistentSubnet.IsNull())
    return route;
  persistentAddress = record.PersistentIPAddress.Value();
  const bool translated = !(persistentAddress == record.IPAddress);
  const IPSubnetUnified& subnet = record.PersistentSubnet.Value();
  for (auto& [entryKey, data] : connections_) {
    if (entryKey.isRelay || !SameSubnet(data.GetSubnet(), subnet))
      continue;
    if ((translated || data.PeerAddressDiffers()) &&
        !(data.GetGonnectedSocket()->PeerAddress() == record.IPAddress))
      continue;
    data.AddLastContactedClient(key.computerID);
    route.emplace(entryKey, data);
  }
  return route;
}

void PersistentConnectionTable::SendReopenMessage(uint64_t computerID) {
  const AccessLocker hold(lock_);
  const auto found = connections_.find(ConnectionKey{computerID, false});
  if (found == connections_.end())
    return;
  std::set<uint64_t> clients;
  if (found->second.GetLastContactedClients(clients) > 0)
    ping_.SendReopenPersistentConnection(std::move(clients));
}

bool PersistentConnectionTable::SendRelayNotification(const ConnectionKey& key,
                                                      const PersistentRelayMessage& message) {
  std::shared_ptr<KeptConnection> connection;
  try {
    const AutoUString<UTF8> bytes = DataSerializeUTF8(message);
    connection = FindConnectedSocketByComputerID(key);
    if (!connection)
      return false;
    // The connection's own mutex keeps two messages from interleaving; the table stays free meanwhile.
    if (connection->Probe() &&
        connection->WriteAll(ConstBuffer(ConstData(bytes.begin(), bytes.SizeInUnits())), kWriteLimit)) {
      DebugQuietly("Sent persistent message to relay " + std::to_string(key.computerID));
      return true;
    }
  } catch (...) {
  }
  // Kept, a dead or stuck connection would swallow every later message for the child until it reconnects;
  // removed, the sender falls back to its ordinary delivery.
  if (connection)
    RemoveConnectedSockets(key, connection);
  return false;
}
