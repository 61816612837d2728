#pragma once

// The "notify" endpoint: the parent POSTs a notification batch (JSON, deflated when it says so), which is
// queued on the incoming queue and answered at once with an empty 200; other methods get 405. A body whose
// text (inflated or not), nesting or number of values passes the notification limits below is answered 400
// with one "debug" line: those limits keep what one batch costs small, whatever the body limit allows. The
// text is checked under them as it arrives and then read as a batch as its tokens pass, never as a tree of
// the whole document. A body that is not a batch, or is sent longer than the body limit, leaves Run: the
// framework logs it and resets the connection, and nothing is queued. Any admitted peer may post here: the
// parent is no descendant, and a check of its address would fail behind address translation.

#include <cstdint>
#include <memory>

#include "httpserver/HTTPPlugIn.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/JSONBody.h"
#include "notify/IncomingNotificationQueue.h"
#include "relay/PersistentRelayMessage.h"

// A batch of real news is a few kilobytes; these leave room for the largest deployments.
constexpr uint64_t kNotificationTextLimit = 16u * 1024u * 1024u;
constexpr uint32_t kNotificationDepthLimit = 64;
constexpr uint64_t kNotificationValueLimit = 1000000;

// The limits of a notification sent as the given number of bytes at most; its text is held to the smaller
// of that and kNotificationTextLimit.
JSONBodyLimits NotificationBodyLimits(uint64_t sentLimit);

class IncomingNotificationPlugIn : public HTTPPlugIn {
public:
  explicit IncomingNotificationPlugIn(IncomingNotificationQueue& queue);

  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override;
  bool RequireDescendant() const override { return false; }

private:
  IncomingNotificationQueue& queue_;
};

// A notification that came over the persistent connection: zlib-compressed JSON, read under the
// notification limits and queued. Errors (the limits' among them) pass to the caller, which logs them;
// nothing is queued then.
void QueuePersistentNotification(IncomingNotificationQueue& queue,
                                 const PersistentRelayNotification& notification);
