#pragma once

// The listening sockets of the HTTP server (one per bind address, opened by a loop that waits for the port to
// become free) and the connections they accept. A connection speaks plain TCP or TLS; in mixed mode a
// first byte that starts an HTTP method name keeps it plain on the TLS port. TLS starts lazily with the first
// read, so the accept never blocks the server loop on a slow handshake.

#include <boost/ptr_container/ptr_vector.hpp>
#include <openssl/ssl.h>

#include <cstdint>

#include "core/Time.h"
#include "core/UString.h"
#include "crypto/EncryptionCredentials.h"
#include "net/IPAddress.h"
#include "net/Sockets.h"
#include "net/TLSContext.h"
#include "platform/Event.h"

// What listening needs of the server configuration (which lives with the HTTP server, above this library).
struct ServerSocketSettings {
  uint32_t PortNumber = 52311;
  // Addresses separated by ";"; empty means every address.
  CopiedUString<UTF8> BindAddressList;
  // Accept plain HTTP on the TLS port.
  bool AllowSSLMixedMode = false;
};

class ConnectedSocket {
public:
  // A null context serves plain TCP.
  ConnectedSocket(AutoSOCKET& socket, ssl_ctx_st* context, const IPAddressUnified& clientAddress,
                  bool allowMixedMode) noexcept;
  ConnectedSocket(ConnectedSocket&& other) noexcept = default;
  ConnectedSocket& operator=(ConnectedSocket&& other) = delete;
  ~ConnectedSocket();

  // What is there, at most the free room (0 without room, with no system call); the first read settles
  // plain or TLS. A plain peer's close raises SocketClosedError; a TLS read that needs more records
  // returns 0.
  uint32_t Read(Buffer& buffer);
  // A settled plain socket's bytes when some are there already, without waiting: false (nothing read)
  // when none are, and for TLS or an unsettled socket, whose readers wait first. A close raises
  // SocketClosedError. Saves the wait's system call when a body streams in faster than it is read.
  bool ReadIfReady(Buffer& buffer, uint32_t& count);
  uint32_t Peek(Buffer& buffer);
  uint32_t Write(ConstBuffer& buffer);
  // Every byte, through the session when there is one, waiting for the socket (poll) while it is full;
  // false when the connection failed or closed, or the limit (monotonic, finite) passed first. A short write
  // would leave half a frame that the peer then misreads, so nothing but all of it counts. Never throws; the
  // caller keeps other writers and the close away meanwhile.
  bool WriteWithin(ConstData bytes, TimeInterval limit) noexcept;

  // The session holds bytes that a read may return without the socket: decrypted ones, or (the session
  // reads ahead) records read from the socket that are not decrypted yet, unless the last read found them
  // too few to make a record.
  bool IsSSLPending() const noexcept;
  // The peer's certificate (owned by the result); null for plain or when the client sent none.
  AutoX509 GetClientCertificate() const;
  // Owned by the session; null for plain.
  STACK_OF(X509) * GetClientCertificateChain() const noexcept;

  // Shuts down and releases socket and session; a failing shutdown is logged at debug, never thrown.
  void Reset() noexcept;

  int Descriptor() const noexcept { return socket_.Get(); }
  bool IsOpen() const noexcept { return socket_.Get() != -1; }
  bool IsSSL() const noexcept { return session_.Get() != nullptr; }
  bool IsInitialized() const noexcept { return initialized_; }
  ssl_st* Session() const noexcept { return session_.Get(); }
  const IPAddressUnified& ClientAddress() const noexcept { return clientAddress_; }
  // The server's verdict on the client's certificate, kept by the layer that checks it (the relay's
  // admission) and read by endpoints, which sit below that layer: kCertificateUnchecked at accept.
  static constexpr uint32_t kCertificateUnchecked = 0;
  static constexpr uint32_t kCertificateValid = 1;
  static constexpr uint32_t kCertificateInvalid = 2;
  // Valid and a server-signing certificate of this deployment's owner.
  static constexpr uint32_t kCertificateServerSigning = 3;
  uint32_t CertificateState() const noexcept { return certificateState_; }
  void SetCertificateState(uint32_t state) noexcept { certificateState_ = state; }
  // Valid or server signing; false while unchecked.
  bool CertificateFoundValid() const noexcept {
    return certificateState_ == kCertificateValid || certificateState_ == kCertificateServerSigning;
  }

private:
  void Initialize();

  AutoSOCKET socket_;
  AutoSSL session_;
  ssl_ctx_st* context_;
  IPAddressUnified clientAddress_;
  bool initialized_ = false;
  bool mixedMode_;
  // The last read or peek of the session found no complete record: what it holds waits for the socket.
  bool recordIncomplete_ = false;
  uint32_t certificateState_ = kCertificateUnchecked;
};

class ServerSocket {
public:
  // Opens, binds (SO_REUSEADDR, non-blocking) and listens with the system's largest backlog (SOMAXCONN),
  // so that many clients connecting at once wait in the queue rather than retry their SYN; the socket
  // errors on failure.
  ServerSocket(const IPAddressUnified& bindAddress, const ServerSocketSettings& settings);
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  // One waiting connection (SocketBusyError when none is waiting); the client address of an IPv4-mapped
  // peer is the IPv4 address.
  ConnectedSocket Accept(ssl_ctx_st* context);

  int Descriptor() const noexcept { return socket_.Get(); }
  const ServerSocketSettings& Settings() const noexcept { return settings_; }

private:
  AutoSOCKET socket_;
  ServerSocketSettings settings_;
};

// The addresses of the list in order, without the malformed, link-local-without-zone and duplicate ones
// (each logged at critical). Parsed again for every attempt to bind.
std::vector<IPAddressUnified> BindAddresses(const ServerSocketSettings& settings);

// Fills sockets, retrying every 30 seconds while no address can be opened; true when at least one listens,
// false when the stop event was set while waiting.
bool TryBindWithRetry(const ServerSocketSettings& settings, const UnixPlatform::Event& stop,
                      boost::ptr_vector<ServerSocket>* sockets);
