#include "notify/IncomingNotificationPlugIn.h"

#include <algorithm>
#include <string>

#include "core/Compression.h"
#include "core/StreamReaders.h"
#include "httpserver/CGIParameterMgr.h"
#include "httpserver/HTTPResponse.h"
#include "httpserver/HTTPResponseWriter.h"
#include "log/NamedLog.h"
#include "net/IPAddress.h"

namespace {

void QueueTree(IncomingNotificationQueue& queue, const SharingPtr<JSONValue>& tree) {
  RelayNotification notification;
  JSONSerialize(tree, notification);
  queue.Queue(notification);
}

// Must run inside a handler; empty for an exception that is no limit's.
std::string LimitPassed() {
  try {
    throw;
  } catch (const ZlibOutputLimitExceeded&) {
    return "more than " + std::to_string(kNotificationTextLimit) + " bytes inflated";
  } catch (const JSONBodyTextTooLong&) {
    return "more than " + std::to_string(kNotificationTextLimit) + " bytes of text";
  } catch (const JSONBodyTooDeep&) {
    return "more than " + std::to_string(kNotificationDepthLimit) + " nested arrays and objects";
  } catch (const JSONBodyHasTooManyValues&) {
    return "more than " + std::to_string(kNotificationValueLimit) + " values";
  } catch (...) {
    return std::string();
  }
}

void LogRefusal(const HTTPPlugInInterface& interface, const std::string& limit) {
  if (!IsLogging(U8("debug")))
    return;
  const auto address = IPAddressToText(interface.GetClientIPAddress());
  LogStreamHandler(U8("debug"), U8(""))
      << "Notification from " << std::string(address.CString(), address.Length()) << " refused: " << limit;
}

} // namespace

JSONBodyLimits NotificationBodyLimits(uint64_t sentLimit) {
  JSONBodyLimits limits;
  limits.sent = sentLimit;
  limits.text = std::min(sentLimit, kNotificationTextLimit);
  limits.depth = kNotificationDepthLimit;
  limits.values = kNotificationValueLimit;
  return limits;
}

IncomingNotificationPlugIn::IncomingNotificationPlugIn(IncomingNotificationQueue& queue)
    : HTTPPlugIn(U8("notify"), ThreadPerRequest), queue_(queue) {}

void IncomingNotificationPlugIn::Run(std::unique_ptr<HTTPPlugInInterface> interface) {
  if (interface->Request().method != HTTPMethod::POST) {
    StartReceiveAndEnd(interface->response, ClientHTTPResponse(405));
    return;
  }
  SharingPtr<JSONValue> tree;
  try {
    tree = TryParseJSONBody(*interface, NotificationBodyLimits(HTTPBodySizeLimit()));
  } catch (...) {
    const std::string limit = LimitPassed();
    if (limit.empty())
      throw;
    LogRefusal(*interface, limit);
    StartReceiveAndEnd(interface->response, ClientHTTPResponse(400));
    return;
  }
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
  QueueTree(queue,
            ParseJSONBody(reader, U8("deflate"), NotificationBodyLimits(kPersistentRelayMessageLimit)));
}
