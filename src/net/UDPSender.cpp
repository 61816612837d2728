#include "net/UDPSender.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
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

// The bytes of a message of fixed fields, big-endian, gathered before they go into the message buffer.
class FixedMessage {
public:
  explicit FixedMessage(const char (&magic)[6]) noexcept { AddText(magic); }
  template <std::size_t N>
  void AddText(const char (&text)[N]) noexcept {
    std::memcpy(bytes_ + length_, text, N - 1);
    length_ += static_cast<uint32_t>(N - 1);
  }
  void Add32(uint32_t v) noexcept {
    bytes_[length_++] = static_cast<unsigned char>(v >> 24);
    bytes_[length_++] = static_cast<unsigned char>(v >> 16);
    bytes_[length_++] = static_cast<unsigned char>(v >> 8);
    bytes_[length_++] = static_cast<unsigned char>(v);
  }
  ConstData Bytes() const noexcept { return ConstData(bytes_, length_); }

private:
  // "QRN11", four numbers and "DONE".
  unsigned char bytes_[5 + 4 * 4 + 4] = {};
  uint32_t length_ = 0;
};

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

UDPSocketError::UDPSocketError(const std::string& message)
    : ExceptionPL(EncodingCast<UStringRef<UTF8>>(message)) {}

namespace {

std::string SendFailureText(const std::vector<UDPSendFailure>& failures) {
  // A run where many agents are unreachable must not make a line of every one of them.
  constexpr size_t kNamed = 8;
  std::string text = "Error: socket operation failed. Not sent to: ";
  for (size_t i = 0; i < failures.size() && i < kNamed; ++i) {
    if (i != 0)
      text += ", ";
    text +=
        Text(IPAddressToText(failures[i].address)) + " (Error #" + std::to_string(failures[i].error) + ")";
  }
  if (failures.size() > kNamed)
    text += " and " + std::to_string(failures.size() - kNamed) + " more";
  return text + ".";
}

} // namespace

UDPSendError::UDPSendError(std::vector<UDPSendFailure> failures)
    : UDPSocketError(SendFailureText(failures)), failures_(std::move(failures)) {}

namespace {

std::unique_ptr<SocketUnified> SenderSocket(bool combined) {
  return SocketBuilder()
      .IPv4()
      .Timeout(TimeInterval::Zero())
      .Datagram()
      .UseCombinedStack(combined)
      .CloseBehavior(kSenderCloseBehavior)
      .Finish();
}

} // namespace

UDPSender::UDPSender(uint32_t port, unsigned char repeatCount)
    : port_(port), repeatCount_(repeatCount), socket4_(SenderSocket(false)), socket6_(SenderSocket(true)),
      last_(socket4_.get()) {}

UDPSender::~UDPSender() {
  socket4_->ShutdownSocket(kSenderCloseBehavior, false);
  socket6_->ShutdownSocket(kSenderCloseBehavior, false);
}

SocketUnified& UDPSender::OpenSocketFor(int family) {
  // IPv4 goes through a socket of its own: the kernel's IPv6 path for a mapped address costs more per
  // datagram.
  SocketUnified& socket = family == AF_INET ? *socket4_ : *socket6_;
  last_ = &socket;
  if (!socket.ReopenSocketWithNewFamily(family))
    throw UDPSocketError();
  return socket;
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
  } else {
    // The common messages are a few fixed fields: made whole here and written at once.
    const bool two =
        command == ClientCommand::GatherHash || command == ClientCommand::GatherHashMV || command == 23;
    FixedMessage fixed(two ? "QRN11" : "QRN10");
    fixed.Add32(seq);
    fixed.Add32(command);
    fixed.Add32(notification.arg1.value_or(0));
    if (two)
      fixed.Add32(notification.arg2.value_or(0));
    fixed.AddText("DONE");
    Put(message, fixed.Bytes());
    return true;
  }
  Put(message, ConstData("DONE"));
  return true;
}

bool UDPSender::Prepare(const ClientNotification& notification, const IPAddressUnified& address, uint32_t seq,
                        uint64_t computerID, PersistentRelayConnections& persistent,
                        BufferOfSize<512>& message, SocketIPAddressNode& node) {
  if (notification.command == ClientCommand::WakeOnLanForward) {
    if (!notification.subnet || !notification.payload) {
      Log("critical", "WakeOnLanForward request without payload discarded.");
      return false;
    }
    Log("performance", "Sending out WoLF packet to " + Text(IPAddressToText(address)));
  }
  if (!BuildMessage(notification, seq, message))
    return false;

  if (persistent.IsEnabled()) {
    const BufferOfSize<512> copy = message;
    (void)persistent.SendMessage(copy, address, seq, computerID);
  }
  static const IPAddressUnified broadcast(255, 255, 255, 255);
  if (!address.isIPV6() && address == broadcast)
    return false;

  node = SocketIPAddressNode(address, static_cast<uint16_t>(port_), false);
  return true;
}

namespace {

std::string DebugLine(const IPAddressUnified& address, ClientCommandID command, uint32_t seq) {
  return "Sent UDP ping to " + Text(IPAddressToText(address)) + " command id=" + std::to_string(command) +
         ", seq#=" + std::to_string(seq);
}

void LogShortSend(size_t sent, size_t expected) {
  Log("critical", "Error: " + std::to_string(sent) + " bytes of message sent, " + std::to_string(expected) +
                      " expected.\n");
}

} // namespace

void UDPSender::SendMessageUsingSEQ(const ClientNotification& notification, const IPAddressUnified& address,
                                    uint32_t seq, uint64_t computerID,
                                    PersistentRelayConnections& persistent) {
  BufferOfSize<512> message;
  SocketIPAddressNode node;
  if (!Prepare(notification, address, seq, computerID, persistent, message, node))
    return;
  // Datagrams queued earlier go first; their failures wait for the next flush.
  SendPending();
  SocketUnified& socket = OpenSocketFor(node.Family());
  const ConstData bytes = message.Written();
  const ssize_t sent = socket.DoSendTo(bytes.Start(), bytes.Length(), 0, node);
  if (sent == -1) {
    Log("critical", "ERROR: unable to send packet (Error #" + std::to_string(socket.LastError()) + ").\n");
    throw UDPSocketError();
  }
  if (static_cast<size_t>(sent) < bytes.Length()) {
    LogShortSend(static_cast<size_t>(sent), bytes.Length());
    throw UDPSocketError();
  }
  if (IsNamedLogLineWanted(U8("debug")))
    Log("debug", DebugLine(address, notification.command, seq));
}

uint32_t UDPSender::PooledSequenceNumber() {
  if (sequencePool_.empty()) {
    // One draw of the generator for a block of numbers; each is still used for one message only.
    constexpr unsigned kBlock = 256;
    const std::vector<unsigned char> bytes = SecureRandomBytes(kBlock * 4);
    sequencePool_.reserve(kBlock);
    for (unsigned i = kBlock; i-- > 0;) {
      const unsigned char* b = bytes.data() + 4 * i;
      sequencePool_.push_back((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) |
                              uint32_t(b[3]));
    }
  }
  const uint32_t seq = sequencePool_.back();
  sequencePool_.pop_back();
  return seq;
}

void UDPSender::QueueMessage(const ClientNotification& notification, const IPAddressUnified& address,
                             uint64_t computerID, PersistentRelayConnections& persistent) {
  if (repeatCount_ == 0)
    return;
  const uint32_t seq = PooledSequenceNumber();
  if (pending_.capacity() == 0)
    pending_.reserve(PendingCapacity);
  for (unsigned i = 0; i < repeatCount_; ++i) {
    // Made in its place in the queue (which never grows past its room), and taken back when no datagram
    // goes.
    pending_.emplace_back();
    bool ready = false;
    try {
      PendingDatagram& datagram = pending_.back();
      ready = Prepare(notification, address, seq, computerID, persistent, datagram.message, datagram.node);
    } catch (...) {
      pending_.pop_back();
      throw;
    }
    if (!ready) {
      pending_.pop_back();
      continue;
    }
    PendingDatagram& datagram = pending_.back();
    datagram.address = address;
    datagram.command = notification.command;
    datagram.seq = seq;
    // One system call serves one socket family. What fails in these sends is reported by the next flush, so
    // the datagram set aside here is never lost with them.
    if (pending_.size() > 1 && pending_.front().node.Family() != datagram.node.Family()) {
      PendingDatagram other = std::move(datagram);
      pending_.pop_back();
      SendPending();
      pending_.push_back(std::move(other));
    }
    if (pending_.size() >= PendingCapacity)
      SendPending();
  }
}

void UDPSender::RecordFailure(const IPAddressUnified& address, int error) {
  for (const UDPSendFailure& failure : failures_)
    if (failure.address == address)
      return;
  failures_.push_back({address, error});
}

void UDPSender::FlushMessages() {
  SendPending();
  if (failures_.empty())
    return;
  std::vector<UDPSendFailure> failures = std::move(failures_);
  failures_.clear();
  throw UDPSendError(std::move(failures));
}

void UDPSender::SendPending() {
  if (pending_.empty())
    return;
  // Whatever happens, what waited is not sent again; the vector keeps its room for the next ones.
  struct Clear {
    std::vector<PendingDatagram>& v;
    ~Clear() { v.clear(); }
  } clear{pending_};
  const std::vector<PendingDatagram>& waiting = pending_;
  SocketUnified* socket = nullptr;
  try {
    socket = &OpenSocketFor(waiting.front().node.Family());
  } catch (const UDPSocketError&) {
    for (const PendingDatagram& datagram : waiting)
      RecordFailure(datagram.address, last_->LastError());
    return;
  }
  // The datagrams still to go, by their place in the queue; a destination that fails leaves this list.
  std::vector<size_t> order(waiting.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::vector<mmsghdr> headers(waiting.size());
  std::vector<iovec> parts(waiting.size());
  const auto describe = [&](size_t from) {
    for (size_t k = from; k < order.size(); ++k) {
      const PendingDatagram& datagram = waiting[order[k]];
      const ConstData bytes = datagram.message.Written();
      parts[k].iov_base = const_cast<unsigned char*>(bytes.Start());
      parts[k].iov_len = bytes.Length();
      headers[k] = mmsghdr{};
      msghdr& h = headers[k].msg_hdr;
      h.msg_name = const_cast<sockaddr*>(&datagram.node.Address().sa);
      h.msg_namelen = datagram.node.Length();
      h.msg_iov = &parts[k];
      h.msg_iovlen = 1;
    }
  };
  describe(0);
  // The failed destination's datagrams from the place `from` on are dropped; the others keep their order.
  const auto dropDestination = [&](const IPAddressUnified& failed, int error, size_t from) {
    RecordFailure(failed, error);
    const auto kept = std::remove_if(order.begin() + static_cast<std::ptrdiff_t>(from), order.end(),
                                     [&](size_t i) { return waiting[i].address == failed; });
    order.erase(kept, order.end());
    describe(from);
  };
  // Asked once: the line of every datagram is formatted only when somebody reads it.
  const bool debug = IsNamedLogLineWanted(U8("debug"));
  size_t done = 0;
  while (done < order.size()) {
    // The call stops at the first datagram it cannot send: the ones before it are counted, and the next
    // call starts with that one and reports its error.
    const int sent = ::sendmmsg(socket->Descriptor(), headers.data() + done,
                                static_cast<unsigned>(order.size() - done), MSG_NOSIGNAL);
    if (sent <= 0) {
      const int error = sent == 0 ? EAGAIN : errno;
      if (error == EINTR)
        continue;
      Log("critical", "ERROR: unable to send packet (Error #" + std::to_string(error) + ").\n");
      dropDestination(waiting[order[done]].address, error, done);
      continue;
    }
    const size_t end = done + static_cast<size_t>(sent);
    for (size_t k = done; k < end; ++k) {
      const PendingDatagram& datagram = waiting[order[k]];
      if (headers[k].msg_len < parts[k].iov_len) {
        LogShortSend(headers[k].msg_len, parts[k].iov_len);
        dropDestination(datagram.address, EMSGSIZE, end);
      } else if (debug) {
        Log("debug", DebugLine(datagram.address, datagram.command, datagram.seq));
      }
    }
    done = end;
  }
}
