#include "net/UDPSender.h"

#include <string>

#include "core/Numerals.h"
#include "crypto/SecureRandom.h"
#include "platform/NamedLogLine.h"

namespace {

// Close behaviour of the sender's socket.
constexpr SocketUnified::SocketCloseBehavior kSenderCloseBehavior = SocketUnified::SocketCloseBehavior(2);

void Log(const char* name, const std::string& line) {
  WriteNamedLogLine(EncodingCast<UStringRef<UTF8>>(name), EncodingCast<UStringRef<UTF8>>(line));
}

std::string Text(ConstData d) {
  return MakeString(d);
}

// Writes all of the bytes or throws DataOverflow, writing nothing: a cut message would carry wrong lengths.
void Put(Buffer& out, ConstData bytes) {
  if (out.FreeLength() < bytes.Length())
    throw DataOverflow();
  out << bytes;
}

void Put32(Buffer& out, uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  Put(out, ConstData(b, 4u));
}

// Standard Base64 alphabet; bytes outside it (padding, line breaks) are skipped, and decoding stops once the
// output is full, leaving the rest of the input.
ConstData DecodeBase64Into(ConstData text, Data area, bool& consumedAll) {
  uint32_t accumulator = 0;
  uint32_t bits = 0;
  uint32_t written = 0;
  const unsigned char* p = text.begin();
  const unsigned char* end = text.end();
  while (p < end && written < area.Length()) {
    const unsigned char c = *p++;
    int v = -1;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    if (v < 0)
      continue;
    accumulator = (accumulator << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      area.Start()[written++] = static_cast<unsigned char>((accumulator >> bits) & 0xFF);
    }
  }
  consumedAll = p == end;
  return ConstData(area.Start(), written);
}

} // namespace

UDPSocketError::UDPSocketError() : ExceptionPL(U8("Error: socket operation failed.")) {}

UDPSender::UDPSender(uint32_t port, unsigned char repeatCount)
    : port_(port), repeatCount_(repeatCount), socket_(SocketBuilder()
                                                          .IPv4()
                                                          .Timeout(TimeInterval::Zero())
                                                          .Datagram()
                                                          .UseCombinedStack(true)
                                                          .CloseBehavior(kSenderCloseBehavior)
                                                          .Finish()) {}

UDPSender::~UDPSender() {
  socket_->ShutdownSocket(kSenderCloseBehavior, false);
}

void UDPSender::SendMessage(const ClientNotification& notification, const IPAddressUnified& address,
                            uint64_t computerID, PersistentRelayConnections& persistent) {
  if (repeatCount_ == 0)
    return;
  const uint32_t seq = SecureRandom32();
  for (unsigned i = 0; i < repeatCount_; ++i)
    SendMessageUsingSEQ(notification, address, seq, computerID, persistent);
}

bool UDPSender::BuildMessage(const ClientNotification& notification, uint32_t seq,
                             BufferOfSize<512>& message) {
  message.Reset();
  const ClientCommandID command = notification.command;
  if (command == ClientCommand::WakeOnLanForward) {
    if (!notification.subnet || !notification.payload)
      return false;
    const IPSubnetUnified& subnet = *notification.subnet;
    Put(message, ConstData("QRN12"));
    Put32(message, seq);
    Put32(message, command);
    Put(message, subnet.Address().FamilyBytes());
    const unsigned char prefix = subnet.PrefixLength();
    Put(message, ConstData(&prefix, 1u));
    unsigned char area[WakeOnLanMACCapacity * 6];
    bool consumedAll = false;
    const UStringRef<UTF8> payload = notification.payload->Ref();
    const ConstData macs =
        DecodeBase64Into(ConstData(payload.begin(), payload.end()), Data(area, sizeof area), consumedAll);
    if (!consumedAll || macs.Length() % 6 != 0)
      return false;
    const uint32_t count = macs.Length() / 6;
    Put32(message, count);
    Put(message, macs);
    static const unsigned char zeros[WakeOnLanMACCapacity * 6] = {};
    Put(message, ConstData(zeros, (WakeOnLanMACCapacity - count) * 6));
  } else if (command == ClientCommand::PushNotification) {
    // An absent text goes out as an empty one.
    const UStringRef<UTF8> type =
        notification.pushNotifyType ? notification.pushNotifyType->Ref() : UStringRef<UTF8>();
    const UStringRef<UTF8> body =
        notification.pushNotifyPayload ? notification.pushNotifyPayload->Ref() : UStringRef<UTF8>();
    Put(message, ConstData("QRN13"));
    Put32(message, seq);
    Put32(message, command);
    Put32(message, static_cast<uint32_t>(type.SizeInBytes()));
    Put32(message, static_cast<uint32_t>(body.SizeInBytes()));
    Put(message, ConstData(type.begin(), type.end()));
    Put(message, ConstData(body.begin(), body.end()));
  } else if (command == ClientCommand::GatherHash || command == ClientCommand::GatherHashMV ||
             command == 23) {
    Put(message, ConstData("QRN11"));
    Put32(message, seq);
    Put32(message, command);
    Put32(message, notification.arg1.value_or(0));
    Put32(message, notification.arg2.value_or(0));
  } else {
    Put(message, ConstData("QRN10"));
    Put32(message, seq);
    Put32(message, command);
    Put32(message, notification.arg1.value_or(0));
  }
  Put(message, ConstData("DONE"));
  return true;
}

void UDPSender::SendMessageUsingSEQ(const ClientNotification& notification, const IPAddressUnified& address,
                                    uint32_t seq, uint64_t computerID,
                                    PersistentRelayConnections& persistent) {
  const std::string addressText = Text(IPAddressToText(address));
  if (notification.command == ClientCommand::WakeOnLanForward) {
    if (!notification.subnet || !notification.payload) {
      Log("critical", "WakeOnLanForward request without payload discarded.");
      return;
    }
    Log("performance", "Sending out WoLF packet to " + addressText);
  }
  BufferOfSize<512> message;
  if (!BuildMessage(notification, seq, message))
    return;

  if (persistent.IsEnabled()) {
    const BufferOfSize<512> copy = message;
    (void)persistent.SendMessage(copy, address, seq, computerID);
  }
  if (!address.isIPV6() && address == IPAddressUnified(255, 255, 255, 255))
    return;

  const SocketIPAddressNode node(address, static_cast<uint16_t>(port_), true);
  if (!socket_->ReopenSocketWithNewFamily(node.Family()))
    throw UDPSocketError();
  const ConstData bytes = message.Written();
  const ssize_t sent = socket_->DoSendTo(bytes.Start(), bytes.Length(), 0, node);
  if (sent == -1) {
    Log("critical", "ERROR: unable to send packet (Error #" + std::to_string(socket_->LastError()) + ").\n");
    throw UDPSocketError();
  }
  if (static_cast<size_t>(sent) < bytes.Length()) {
    Log("critical", "Error: " + std::to_string(sent) + " bytes of message sent, " +
                        std::to_string(bytes.Length()) + " expected.\n");
    throw UDPSocketError();
  }
  Log("debug", "Sent UDP ping to " + addressText + " command id=" + std::to_string(notification.command) +
                   ", seq#=" + std::to_string(seq));
}
