#include "notify/IncomingNotificationPlugIn.h"

#include "core/StreamReaders.h"
#include "httpserver/CGIParameterMgr.h"
#include "httpserver/HTTPResponse.h"
#include "httpserver/HTTPResponseWriter.h"
#include "httpserver/JSONBody.h"

namespace {

void QueueTree(IncomingNotificationQueue& queue, const SharingPtr<JSONValue>& tree) {
  RelayNotification notification;
  JSONSerialize(tree, notification);
  queue.Queue(notification);
}

} // namespace

IncomingNotificationPlugIn::IncomingNotificationPlugIn(IncomingNotificationQueue& queue)
    : HTTPPlugIn(U8("notify"), ThreadPerRequest), queue_(queue) {}

void IncomingNotificationPlugIn::Run(std::unique_ptr<HTTPPlugInInterface> interface) {
  if (interface->Request().method != HTTPMethod::POST) {
    StartReceiveAndEnd(interface->response, ClientHTTPResponse(405));
    return;
  }
  const SharingPtr<JSONValue> tree = TryParseJSONBody(*interface);
  if (tree.IsNull()) {
    StartReceiveAndEnd(interface->response, ClientHTTPResponse(400));
    return;
  }
  QueueTree(queue_, tree);
  StartReceiveAndEnd(interface->response, ClientHTTPResponse(200));
}

void QueuePersistentNotification(IncomingNotificationQueue& queue,
                                 const PersistentRelayNotification& notification) {
  ConstDataReader reader(
      ConstData(notification.body.data(), static_cast<uint32_t>(notification.body.size())));
  QueueTree(queue, ParseJSONBody(reader, U8("deflate"), HTTPBodySizeLimit()));
}
