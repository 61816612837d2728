#include "notify/NotificationDelivery.h"

#include <memory>
#include <set>
#include <string>

#include "config/ConfigurationString.h"
#include "core/Compression.h"
#include "core/StreamReaders.h"
#include "formats/JSONMapping.h"
#include "log/NamedLog.h"
#include "net/HTTPRequest.h"
#include "net/UDPSender.h"
#include "notify/PersistentConnectionTable.h"

namespace {

// A sender (and its socket) per sending thread, kept while the port and the count stay the same: opening,
// binding and closing a socket for every datagram would cost more than the datagram itself.
struct ThreadSender {
  uint32_t port = 0;
  unsigned char repetitions = 0;
  std::unique_ptr<UDPSender> sender;
};
thread_local ThreadSender threadSender;

UDPSender& SenderFor(uint32_t port, unsigned char count) {
  ThreadSender& mine = threadSender;
  if (!mine.sender || mine.port != port || mine.repetitions != count) {
    // What the old sender holds goes before anything of the new one.
    if (mine.sender)
      FlushClientNotifications();
    mine.sender = std::make_unique<UDPSender>(port, count);
    mine.port = port;
    mine.repetitions = count;
  }
  return *mine.sender;
}

// A failure does not end the sender: what it still holds for other addresses goes out with the next flush,
// and its sockets reopen themselves when they must.
template <typename Step>
void WithSender(uint32_t port, uint32_t repetitions, Step step) {
  step(SenderFor(port, static_cast<unsigned char>(repetitions & 0xFFu)));
}

// The most of a child's answer that is read; nothing in it is used, and a peer streaming without end must
// not hold a sender thread.
constexpr uint64_t kAnswerLimit = 64 * 1024;

class AnswerTooLong : public DebuggableException {};

// Drops the answer's body, ending the transfer once it passes the limit.
class LimitedDrop : public DataReceiver {
public:
  void Start() override { count_ = 0; }
  void Receive(ConstData bytes) override {
    count_ += bytes.Length();
    if (count_ > kAnswerLimit)
      throw AnswerTooLong();
  }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;

private:
  uint64_t count_ = 0;
};

// Status 200 or UnexpectedHTTPResponse; the answer itself is not wanted. An answer that is too long
// still came with 200, so the news was delivered.
void Request(const RelayHTTPRequester& requester, HTTPMethod method, const URL& url, ConstData body,
             const HTTPHeaders& headers, const Interruptor* interruptor) {
  LimitedDrop drop;
  HTTP200ResponseReceiver receiver(drop);
  ConstDataReader reader(body);
  try {
    requester.Request(method, url, receiver, reader, body.Length(), headers, interruptor, true, true,
                      HTTPRequestOptions());
  } catch (const AnswerTooLong&) {
  }
}

void Debug(const std::string& text) {
  if (IsLogging(U8("debug")))
    LogLine(U8("debug"), text);
}

uint32_t Setting(const char* application, const char* section, const char* name, uint32_t defaultValue) {
  const ConfigurationNumber value(ConfigurationTypeClient, EncodingCast<UStringRef<UTF8>>(application),
                                  EncodingCast<UStringRef<UTF8>>(section),
                                  EncodingCast<UStringRef<UTF8>>(name), defaultValue);
  return value.Value();
}

// The kept relay connections that should carry the child's news: its own, else every relay connection
// from its address (its connection may be held under another ID). Only the table keeps connections; any
// other implementation has none.
std::set<ConnectionKey> KeptConnectionsOf(PersistentRelayConnections& connections, uint64_t computerID,
                                          const IPAddressUnified& address) {
  std::set<ConnectionKey> keys;
  auto* table = dynamic_cast<PersistentConnectionTable*>(&connections);
  if (table == nullptr || computerID == 0 || !table->IsEnabled())
    return keys;
  const ConnectionKey own{computerID, true};
  if (table->FindConnectedSocketByComputerID(own))
    keys.insert(own);
  else
    table->FindConnectionKeysByIpAddress(address, true, keys);
  return keys;
}

} // namespace

void SendBatchRelayNotification(const RelayNotification& notification, const URL& url,
                                const RelayHTTPRequester& requester, const UnixPlatform::Event& stop,
                                uint64_t computerID, const IPAddressUnified& address,
                                PersistentRelayConnections& connections) {
  const AutoUString<UTF8> text = JSONSerialize(notification);
  const std::string body = Compress(ConstData(text.begin(), text.SizeInUnits()));

  const std::set<ConnectionKey> keys = KeptConnectionsOf(connections, computerID, address);
  if (!keys.empty()) {
    const auto addressText = IPAddressToText(address);
    Debug("Send relay notification for client Id " + std::to_string(computerID) + " - address " +
          std::string(addressText.CString(), addressText.Length()));
    const PersistentRelayMessage message = PersistentRelayNotification{body};
    auto& table = dynamic_cast<PersistentConnectionTable&>(connections);
    bool sent = false;
    for (const ConnectionKey& key : keys) {
      Debug("Persistent connection found with client Id " + std::to_string(key.computerID));
      sent = table.SendRelayNotification(key, message) || sent;
    }
    // A failed write removed its entry; the POST below is then the child's only way to hear of it.
    if (sent)
      return;
  }

  HTTPHeaders headers;
  headers.Add(U8("Content-Encoding"), U8("deflate"));
  headers.Add(U8("Content-Type"), U8("application/json"));
  const EventInterruptor interruptor(stop);
  Request(requester, HTTPMethod::POST, URL(U8("/notify")) + url,
          ConstData(body.data(), static_cast<uint32_t>(body.size())), headers, &interruptor);
}

void SendPreTorvinRelayNotification(const ForwardedClientNotification& command,
                                    const IPAddressUnified& address, uint32_t port,
                                    const RelayHTTPRequester& requester,
                                    const UnixPlatform::Event& /*stop*/) {
  const auto host = IPAddressToText(address);
  URLBuilder url;
  url.Scheme("http")
      .Host(host.CString())
      .Port(port)
      .Path("/cgi-bin/kventerprise/ClientRegister.exe")
      .Query(command.MakeQuery().Data());
  Request(requester, HTTPMethod::GET, url.Finish(), ConstData(), HTTPHeaders(), nullptr);
}

uint32_t ProxyNotificationPort() {
  uint32_t port = Setting("ProxyAgent", "Notifications", "PortOverride", 0);
  if (port == 0)
    port = Setting("QRNRelay", "HTTPServer", "PortNumber", 52311) + 3;
  Debug("Proxy Notification thread will listen on port " + std::to_string(port));
  return port;
}

void SendClientNotification(const ClientNotification& notification, const IPAddressUnified& address,
                            uint32_t port, uint32_t repetitions, uint64_t computerID,
                            PersistentRelayConnections& connections) {
  WithSender(port, repetitions,
             [&](UDPSender& sender) { sender.SendMessage(notification, address, computerID, connections); });
}

void QueueClientNotification(const ClientNotification& notification, const IPAddressUnified& address,
                             uint32_t port, uint32_t repetitions, uint64_t computerID,
                             PersistentRelayConnections& connections) {
  WithSender(port, repetitions,
             [&](UDPSender& sender) { sender.QueueMessage(notification, address, computerID, connections); });
}

void FlushClientNotifications() {
  ThreadSender& mine = threadSender;
  if (mine.sender)
    mine.sender->FlushMessages();
}
