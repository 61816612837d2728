#pragma once

// The record of one request as it crosses from the server loop to an endpoint's thread: the connection, the
// request line and fields, and the bytes read past the head (the start of the body, perhaps a further
// pipelined request). Shared by reference count; the hand-over is ordered by the count, nothing is locked.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/Bytes.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPMethod.h"
#include "net/IPAddress.h"
#include "net/ServerSockets.h"
#include "net/URL.h"
#include "net/URLInfo.h"

class HTTPRequestParameters {
public:
  explicit HTTPRequestParameters(ConnectedSocket&& socket);
  HTTPRequestParameters(const HTTPRequestParameters&) = delete;
  HTTPRequestParameters& operator=(const HTTPRequestParameters&) = delete;

  // The first address of "X-Forwarded-For" when the peer is loopback (a proxy on this host) and the text
  // before the first "," parses, else the client address; computed once. Any other peer could claim any
  // address, so nothing that admits, locks out or logs a client decides on it.
  const IPAddressUnified& GetForwardedOrClientIPAddress();

  // Sets the URL and finds its parts, once for every reader of the record (dispatch, log lines, the file
  // lookup, the endpoint).
  void SetURL(URL u);
  // The parts of url, viewing its text.
  const URLInfo& URLParts() const noexcept { return urlParts_; }

  static constexpr uint32_t kPreReadSize = 1024;
  // Room for kPreReadSize bytes read past the head, made when first asked for: most heads come alone, and a
  // kept-alive connection waiting for its next request holds none.
  unsigned char* PreRead();
  bool HasPreRead() const noexcept { return preRead_ != nullptr; }

  ConnectedSocket socket;
  HTTPMethod method = HTTPMethod::None;
  // The protocol version of the request line; anything but the two below is Other.
  enum class Version : uint8_t { Other, HTTP10, HTTP11 };
  Version version = Version::Other;
  // Set through SetURL, which keeps its parts with it.
  URL url;
  HTTPHeaders headers;
  ConstBuffer unread;
  IPAddressUnified clientAddress;
  // Body bytes that nothing reads, passed over before the next head on the connection; kCloseAfterAnswer
  // when too many (or of a length not known in advance) and the connection ends after the answer instead.
  uint64_t unreadBody = 0;
  static constexpr uint64_t kCloseAfterAnswer = UINT64_MAX;
  // The most unread body bytes passed over.
  static constexpr uint64_t kMaxUnreadBody = 64 * 1024;
  // What of the declared body must be passed over when nothing reads it (the bytes after the head are the
  // body, not a further request): its length, 0 for none, or kCloseAfterAnswer.
  static uint64_t UnreadBody(const HTTPHeaders& headers) noexcept;
  // Only the server loop holds the record until it takes the connection back (a file's answer): no other
  // thread can close the socket meanwhile, so its readiness registration may stay as it is for the next
  // request instead of being dropped with the kernel and made again.
  bool loopOnly = false;

private:
  std::unique_ptr<unsigned char[]> preRead_;
  URLInfo urlParts_{url};
  std::optional<IPAddressUnified> forwardedOrClient_;
};
