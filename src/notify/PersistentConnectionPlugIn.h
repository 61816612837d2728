#pragma once

// The "OpenPersistentConnection" endpoint: a caller on this host, or a descendant with a valid certificate,
// asks the relay to open its own persistent connection to its parent. The parent is the one the local agent
// is configured with, never one from the request, and the identity announced upward is always the relay's
// own: a computer ID in the query that differs is only logged, because any descendant could otherwise make
// the relay present itself as any computer. The answer comes at once; the connection is opened afterwards
// by the persistent connection's own task, whose failures never reach this caller.

#include <memory>

#include "httpserver/HTTPPlugIn.h"
#include "relay/RelayPersistentConnection.h"

class PersistentConnectionPlugIn : public HTTPPlugIn {
public:
  // The connection outlives the plug-in (the start-up owns it, the registry the plug-in).
  explicit PersistentConnectionPlugIn(RelayPersistentConnection& parentConnection);

  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override;
  // The relay's server then applies its certificate check here in every mode.
  bool AcceptOnlyHttpsConnections() const override { return true; }

private:
  RelayPersistentConnection& parentConnection_;
};
