#pragma once

// The "notify" endpoint: the parent POSTs a notification batch (JSON, deflated when it says so), which is
// queued on the incoming queue and answered at once with an empty 200; other methods get 405. A body that
// is not a batch, or passes the body limit as sent or inflated, leaves Run: the framework logs it and resets
// the connection, and nothing is queued. Any admitted peer may post here: the parent is no descendant, and a
// check of its address would fail behind address translation.

#include <memory>

#include "httpserver/HTTPPlugIn.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "notify/IncomingNotificationQueue.h"
#include "relay/PersistentRelayMessage.h"

class IncomingNotificationPlugIn : public HTTPPlugIn {
public:
  explicit IncomingNotificationPlugIn(IncomingNotificationQueue& queue);

  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override;
  bool RequireDescendant() const override { return false; }

private:
  IncomingNotificationQueue& queue_;
};

// A notification that came over the persistent connection: zlib-compressed JSON, inflated under the body
// limit, read and queued. Errors pass to the caller, which logs them; nothing is queued then.
void QueuePersistentNotification(IncomingNotificationQueue& queue,
                                 const PersistentRelayNotification& notification);
