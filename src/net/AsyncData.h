#pragma once

// The non-blocking source and sink of the responses that the server loop writes itself. The loop may not
// wait on a slow client, so a response is pulled from its source a budget at a time (what the throttle
// allows now) and pushed into a sink that takes only what the socket accepts without blocking.

#include <cstdint>
#include <optional>

#include "core/Bytes.h"
#include "net/ServerSockets.h"

// What one WriteFile moved: the bytes sent (0 when the destination takes nothing now), and whether the
// file had no byte at the offset (it is shorter than it was).
struct AsyncFileWrite {
  uint32_t sent = 0;
  bool endOfFile = false;
};

class AsyncDataWriter {
public:
  virtual ~AsyncDataWriter() = default;
  // Takes what the destination accepts now and advances the buffer by that much.
  virtual void Write(ConstBuffer& buffer) = 0;
  // Takes up to count bytes of the open file from offset on, and advances offset by what it took, without
  // the bytes passing through our memory. Nothing when this destination cannot take a file that way: the
  // caller then reads the bytes and writes them.
  virtual std::optional<AsyncFileWrite> WriteFile(int /*descriptor*/, uint64_t& /*offset*/,
                                                  uint32_t /*count*/) {
    return std::nullopt;
  }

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
  // A full socket takes nothing (no error): a writer without a limit fills it until then.
  void Write(ConstBuffer& buffer) override;
  // On a plain connection the kernel moves the file's pages to the socket itself (sendfile). sendfile cannot
  // be told not to raise SIGPIPE for a peer that has gone: the process ignores that signal, as the service
  // does from its start. A TLS connection reads the file a few records at a time into a buffer of the
  // thread's and encrypts from there: a larger read would leave the caches before it is encrypted, and its
  // unsent rest would have to be kept. Bytes the session took while the socket was full are read again at
  // the next call and offered anew, as the library asks, even beyond count. The socket is corked meanwhile,
  // so that the records leave in full segments rather than one send each.
  std::optional<AsyncFileWrite> WriteFile(int descriptor, uint64_t& offset, uint32_t count) override;

  // The file bytes of one TLS write: four records.
  static constexpr uint32_t kTLSFileChunk = 65536;

private:
  std::optional<AsyncFileWrite> WriteFileThroughTLS(int descriptor, uint64_t& offset, uint32_t count);

  ConnectedSocket* socket_;
  // The length of the write that the TLS session took but could not send yet; 0 for none.
  uint32_t owed_ = 0;
};
