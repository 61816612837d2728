#include "relay/RelayPersistentHandler.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <utility>

#include "log/NamedLog.h"
#include "net/Sockets.h"
#include "net/TLSContext.h"
#include "platform/ThreadLocal.h"
#include "text/Exceptions.h"

namespace {

std::string Diagnostic() {
  return EncodingCast<std::string>(MakeDiagnosticMessage().Ref());
}

// Readable within the interval (or closed: the read then tells).
bool WaitReadable(int descriptor, int milliseconds) {
  pollfd p{descriptor, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, milliseconds);
    if (ready >= 0)
      return ready > 0;
    if (errno != EINTR)
      ThrowSocketError(errno);
  }
}

} // namespace

// Sources

TLSStreamSource::TLSStreamSource(ssl_st* session, int descriptor)
    : session_(session), descriptor_(descriptor) {
  BIO* direct = BIO_new_socket(descriptor, BIO_NOCLOSE);
  ownRead_ = SSL_get_rbio(session);
  ownWrite_ = SSL_get_wbio(session);
  if (direct == nullptr || ownRead_ == nullptr || ownWrite_ == nullptr || BIO_up_ref(direct) != 1) {
    BIO_free(direct);
    throw SocketClosedError();
  }
  // The session keeps libcurl's BIOs through these references while it reads through its own one; a key
  // update the parent asks for is answered through it too.
  BIO_up_ref(ownRead_);
  BIO_up_ref(ownWrite_);
  SSL_set0_rbio(session, direct);
  SSL_set0_wbio(session, direct);
}

TLSStreamSource::~TLSStreamSource() {
  // libcurl's last calls on the session, when the connection goes, use its own BIOs again.
  SSL_set0_rbio(session_, ownRead_);
  SSL_set0_wbio(session_, ownWrite_);
}

bool TLSStreamSource::Pending() {
  return SSL_pending(session_) > 0;
}

uint32_t TLSStreamSource::Read(Buffer& buffer) {
  return SSLRead(session_, buffer);
}

uint32_t PlainStreamSource::Read(Buffer& buffer) {
  for (;;) {
    const ssize_t n = ::recv(descriptor_, buffer.Next(), buffer.FreeLength(), MSG_DONTWAIT);
    if (n > 0) {
      buffer.Advance(static_cast<uint32_t>(n));
      return static_cast<uint32_t>(n);
    }
    if (n == 0)
      throw SocketClosedError();
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return 0;
    ThrowSocketError(errno);
  }
}

// Reader

RelayPersistentHandler::SocketReader::SocketReader(PersistentStreamSource& source,
                                                   const UnixPlatform::Event& stop, std::string early,
                                                   std::function<void()> idle)
    : source_(source), stop_(stop), early_(std::move(early)), idle_(std::move(idle)) {}

bool RelayPersistentHandler::SocketReader::Finished() const {
  return UnixPlatform::WaitForSingleEvent(stop_, TimeInterval::Zero());
}

DataReader& RelayPersistentHandler::SocketReader::operator>>(Buffer& buffer) {
  if (earlyRead_ < early_.size()) {
    const std::size_t n = std::min<std::size_t>(buffer.FreeLength(), early_.size() - earlyRead_);
    std::memcpy(buffer.Next(), early_.data() + earlyRead_, n);
    buffer.Advance(static_cast<uint32_t>(n));
    earlyRead_ += n;
    if (earlyRead_ == early_.size())
      std::string().swap(early_);
  }
  while (!buffer.IsFull()) {
    if (!source_.Pending() && !WaitReadable(source_.Descriptor(), 1000)) {
      // A silent parent: the heartbeat deadline is tested here too, not only between messages.
      if (idle_)
        idle_();
      return *this;
    }
    // Nothing for the stream (session tickets, a key update, half a record) means wait again.
    if (source_.Read(buffer) == 0 && Finished())
      return *this;
  }
  return *this;
}

DataReader& RelayPersistentHandler::SocketReader::operator>>(Data span) {
  Buffer buffer(span);
  while (!buffer.IsFull()) {
    if (!Unfinished())
      throw NoMoreData();
    *this >> buffer;
  }
  return *this;
}

// Handler

RelayPersistentHandler::RelayPersistentHandler(std::unique_ptr<PoolableHTTPConnection> connection,
                                               const UnixPlatform::Event& stop, EventMaster& closed,
                                               uint32_t heartbeatFrequency, std::function<Instant()> clock)
    : stop_(stop), closed_(closed), clock_(std::move(clock)), connection_(std::move(connection)),
      lastHeartbeat_(clock_()), heartbeatFrequency_(heartbeatFrequency) {
  thread_ = AutoThread::CreateThread(*this);
}

RelayPersistentHandler::~RelayPersistentHandler() {
  AutoThread none;
  thread_ = none;
  connection_.reset();
}

void RelayPersistentHandler::Abandon() noexcept {
  if (connection_)
    connection_->CloseSocket();
}

void RelayPersistentHandler::operator()() {
  SetThreadName("PersistentHandler");
  try {
    ssl_st* session = connection_ ? connection_->Sender().TLSConnection() : nullptr;
    if (session == nullptr || connection_->Socket() < 0) {
      LogLine(U8("critical"), "Persistent Handler error: Could not retrieved SSL session. Connection closed");
      CloseConnection();
    } else {
      try {
        TLSStreamSource source(session, connection_->Socket());
        SocketReader reader(source, stop_, std::move(connection_->EarlyBytes()),
                            [this] { CheckPersistentConnection(); });
        while (!UnixPlatform::WaitForSingleEvent(stop_, TimeInterval::Zero())) {
          CheckPersistentConnection();
          const PersistentRelayMessage message = ReadPersistentRelayMessage(reader);
          HandleReceivedMessage(message);
        }
      } catch (...) {
        LogLine(U8("critical"), "Persistent Handler error: " + Diagnostic() + ". Connection closed");
        CloseConnection();
      }
    }
  } catch (...) {
    // Nothing may leave the thread: a failing log line is lost.
  }
  ended_.store(true);
}

void RelayPersistentHandler::CloseConnection() {
  if (connection_)
    connection_->CloseSocket();
  missedHeartbeats_ = 0;
  closed_.SetEvent();
}

void RelayPersistentHandler::CheckPersistentConnection() {
  if (heartbeatFrequency_ == 0)
    return;
  const Instant now = clock_();
  const int64_t elapsed = (now - lastHeartbeat_).Microseconds();
  const int64_t window = static_cast<int64_t>(heartbeatFrequency_) * 1000000 + 5000000;
  if (elapsed < window)
    return;
  if (missedHeartbeats_ >= 3) {
    LogLine(U8("critical"), "Missing heartbeat on persistent connection");
    throw SocketClosedError();
  }
  lastHeartbeat_ = now;
  ++missedHeartbeats_;
}

void RelayPersistentHandler::HandleReceivedMessage(const PersistentRelayMessage& message) {
  if (const auto* notification = std::get_if<PersistentRelayNotification>(&message))
    ReceivedNotification(*notification);
  else
    ReceivedHeartbeat();
}

void RelayPersistentHandler::ReceivedNotification(const PersistentRelayNotification& notification) {
  if (IsLogging(U8("debug")))
    LogStreamHandler(U8("debug"), U8("")) << "Notification received on persistent connection";
  try {
    DeliverPersistentNotification(notification);
  } catch (...) {
    LogLine(U8("critical"), "An error occurred handling notification message: " + Diagnostic());
  }
}

void RelayPersistentHandler::ReceivedHeartbeat() {
  if (IsLogging(U8("debug")))
    LogStreamHandler(U8("debug"), U8("")) << "Heartbeat received on persistent connection";
  lastHeartbeat_ = clock_();
  missedHeartbeats_ = 0;
}
