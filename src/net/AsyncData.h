#pragma once

// The non-blocking source and sink of the responses that the server loop writes itself. The loop may not
// wait on a slow client, so a response is pulled from its source a budget at a time (what the throttle
// allows now) and pushed into a sink that takes only what the socket accepts without blocking.

#include <cstdint>

#include "core/Bytes.h"
#include "net/ServerSockets.h"

class AsyncDataWriter {
public:
  virtual ~AsyncDataWriter() = default;
  // Takes what the destination accepts now and advances the buffer by that much.
  virtual void Write(ConstBuffer& buffer) = 0;

protected:
  AsyncDataWriter() = default;
  AsyncDataWriter(const AsyncDataWriter&) = default;
  AsyncDataWriter& operator=(const AsyncDataWriter&) = default;
};

class AsyncDataReader {
public:
  virtual ~AsyncDataReader() = default;
  // No byte remains.
  virtual bool Finished() const = 0;
  // Hands at most budget bytes to the writer; returns how many it took.
  virtual uint32_t Write(AsyncDataWriter& writer, uint32_t budget) = 0;
  // Finished before every announced byte went out (a file cut short while sent): the client cannot find the
  // end of the response, so the connection must not carry another one.
  virtual bool EndedEarly() const { return false; }
  // The bytes of the status line and header fields that come before the body. A client reports the arrival
  // of body bytes only.
  virtual uint64_t HeadLength() const { return 0; }

protected:
  AsyncDataReader() = default;
  AsyncDataReader(const AsyncDataReader&) = default;
  AsyncDataReader& operator=(const AsyncDataReader&) = default;
};

// A sink over a connection it does not own: plain or through the connection's TLS session.
class AsyncSocketWriter : public AsyncDataWriter {
public:
  explicit AsyncSocketWriter(ConnectedSocket& socket) noexcept : socket_(&socket) {}
  void Write(ConstBuffer& buffer) override { socket_->Write(buffer); }

private:
  ConnectedSocket* socket_;
};
