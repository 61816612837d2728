#pragma once

// What a client transfer tells the party that ordered it about its heads: the complete response head as
// text, the chance to add to the request head, and the address of the socket the transfer used. The
// transfer code calls it; the site-gathering and download code implement it.

#include "core/Text.h"
#include "core/UString.h"

class HeaderHandler {
public:
  virtual ~HeaderHandler() = default;
  // The response head: the status line, one line per field and the empty line, each ending in CR LF.
  // Implementations look in it case-sensitively ("content-length:", "http/", "x-qrn-sendbackchannel:").
  virtual void ProcessResponseHeader(const UStringRef<UTF8>& head) = 0;
  // The request head, which the handler may extend.
  virtual void ProcessRequestHeader(CopiedUString<UTF8>& head) = 0;
  virtual void AddSocketAddress(CopiedUString<UTF8>& address, int socket) = 0;

protected:
  HeaderHandler() = default;
  HeaderHandler(const HeaderHandler&) = default;
  HeaderHandler& operator=(const HeaderHandler&) = default;
};
