#pragma once

// The reader of the relay's persistent connection to its parent. RelayPersistentConnection hands over the
// connection its request opened (the socket and TLS session libcurl recorded, and the bytes that came with
// the response head); the handler's own thread reads one message after another, passes notifications to
// the notification sink and records heartbeats. When heartbeats stay away, the parent closes or a read
// fails, the handler closes the connection and sets the closed event, so that the relay asks again.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "core/Time.h"
#include "platform/Callable.h"
#include "platform/Event.h"
#include "platform/Thread.h"
#include "relay/PersistentRelayMessage.h"
#include "relay/PoolableHTTPConnection.h"

// Where the connection's bytes come from: the TLS session on the relay, plain bytes where the stream is fed
// without TLS.
class PersistentStreamSource {
public:
  virtual ~PersistentStreamSource() = default;
  // The descriptor whose readability announces more bytes.
  virtual int Descriptor() const = 0;
  // Bytes held already, readable without the socket.
  virtual bool Pending() = 0;
  // Into the buffer's room. 0 when nothing for the stream came (a TLS record without application data, or
  // nothing yet); SocketClosedError when the peer closed; a socket or TLS error otherwise.
  virtual uint32_t Read(Buffer& buffer) = 0;
};

// A TLS session that libcurl set up, read directly: for as long as this lives, the session's records go
// through a socket BIO of its own, since libcurl's BIO works only inside libcurl's calls.
class TLSStreamSource : public PersistentStreamSource {
public:
  TLSStreamSource(ssl_st* session, int descriptor);
  ~TLSStreamSource() override;
  TLSStreamSource(const TLSStreamSource&) = delete;
  TLSStreamSource& operator=(const TLSStreamSource&) = delete;

  int Descriptor() const override { return descriptor_; }
  bool Pending() override;
  uint32_t Read(Buffer& buffer) override;

private:
  ssl_st* session_;
  int descriptor_;
  bio_st* ownRead_ = nullptr;
  bio_st* ownWrite_ = nullptr;
};

// A plain socket (non-blocking reads); the end of the stream is SocketClosedError.
class PlainStreamSource : public PersistentStreamSource {
public:
  explicit PlainStreamSource(int descriptor) : descriptor_(descriptor) {}
  int Descriptor() const override { return descriptor_; }
  bool Pending() override { return false; }
  uint32_t Read(Buffer& buffer) override;

private:
  int descriptor_;
};

class RelayPersistentHandler final : public Callable<void()> {
public:
  // The reader over the connection: the early bytes first, then the source. A read waits for the parent's
  // bytes while the stop event stays clear, waking each second to test it and to call the idle function
  // (which may throw to end the read).
  class SocketReader : public DataReader {
  public:
    SocketReader(PersistentStreamSource& source, const UnixPlatform::Event& stop, std::string early = {},
                 std::function<void()> idle = {});
    void Reset() override {}
    bool Finished() const override;
    bool Unfinished() const override { return !Finished(); }
    // Returns with what came within a second when the parent sends nothing.
    DataReader& operator>>(Buffer& buffer) override;
    // The whole span, or NoMoreData when the stop event ends the filling.
    DataReader& operator>>(Data span) override;

  private:
    PersistentStreamSource& source_;
    const UnixPlatform::Event& stop_;
    std::string early_;
    std::size_t earlyRead_ = 0;
    std::function<void()> idle_;
  };

  // Takes the connection over and starts the thread; alive when this returns. The heartbeat times are the
  // clock's.
  RelayPersistentHandler(std::unique_ptr<PoolableHTTPConnection> connection, const UnixPlatform::Event& stop,
                         EventMaster& closed, uint32_t heartbeatFrequency,
                         std::function<Instant()> clock = &Instant::Now);
  // Joins the thread, then destroys the connection: only once the thread has ended or is about to (the
  // stop event set, or the connection closed).
  ~RelayPersistentHandler() override;
  RelayPersistentHandler(const RelayPersistentHandler&) = delete;
  RelayPersistentHandler& operator=(const RelayPersistentHandler&) = delete;

  void operator()() override;
  // The thread body has returned.
  bool Ended() const noexcept { return ended_.load(); }
  // Ends the connection from another thread, so that the thread ends at its next read.
  void Abandon() noexcept;

  void CloseConnection();
  void CheckPersistentConnection();
  void HandleReceivedMessage(const PersistentRelayMessage& message);
  void ReceivedNotification(const PersistentRelayNotification& notification);
  void ReceivedHeartbeat();

private:
  const UnixPlatform::Event& stop_;
  EventMaster& closed_;
  const std::function<Instant()> clock_;
  AutoThread thread_;
  std::unique_ptr<PoolableHTTPConnection> connection_;
  Instant lastHeartbeat_;
  uint32_t heartbeatFrequency_;
  int16_t missedHeartbeats_ = 0;
  std::atomic<bool> ended_{false};
};
