#include "notify/IncomingNotificationPlugIn.h"

#include <algorithm>
#include <string>

#include "core/Compression.h"
#include "core/StreamReaders.h"
#include "httpserver/CGIParameterMgr.h"
#include "log/NamedLog.h"
#include "net/HTTPResponse.h"
#include "net/HTTPResponseReceiver.h"
#include "net/IPAddress.h"

namespace {

// The text checked under the limits first, then read as a batch without a tree of the whole document: a
// tree costs from 60 bytes a value (numbers) to several hundred (forwarded commands), the text one byte a
// byte.
void QueueBody(IncomingNotificationQueue& queue, DataReader& body, const UStringRef<UTF8>& contentEncoding,
               const JSONBodyLimits& limits) {
  const std::string text = ReadJSONBodyText(body, contentEncoding, limits);
  ConstDataReader reader(ConstData(text.data(), static_cast<uint32_t>(text.size())));
  RelayNotification notification;
  ParseRelayNotification(reader, notification);
  queue.Queue(notification);
}

// Must run inside a handler; empty for an exception that is no limit's.
std::string LimitPassed(const JSONBodyLimits& limits) {
  try {
    throw;
  } catch (const ZlibOutputLimitExceeded&) {
    return "more than " + std::to_string(limits.text) + " bytes inflated";
  } catch (const JSONBodyTextTooLong&) {
    return "more than " + std::to_string(limits.text) + " bytes of text";
  } catch (const JSONBodyTooDeep&) {
    return "more than " + std::to_string(limits.depth) + " nested arrays and objects";
  } catch (const JSONBodyHasTooManyValues&) {
    return "more than " + std::to_string(limits.values) + " values";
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
  const JSONBodyLimits limits = NotificationBodyLimits(HTTPBodySizeLimit());
  try {
    QueueBody(queue_, *interface, interface->Request().headers.ValueOrEmpty(U8("Content-Encoding")), limits);
  } catch (...) {
    const std::string limit = LimitPassed(limits);
    if (limit.empty())
      throw;
    LogRefusal(*interface, limit);
    StartReceiveAndEnd(interface->response, ClientHTTPResponse(400));
    return;
  }
  StartReceiveAndEnd(interface->response, ClientHTTPResponse(200));
}

void QueuePersistentNotification(IncomingNotificationQueue& queue,
                                 const PersistentRelayNotification& notification) {
  ConstDataReader reader(
      ConstData(notification.body.data(), static_cast<uint32_t>(notification.body.size())));
  QueueBody(queue, reader, U8("deflate"), NotificationBodyLimits(kPersistentRelayMessageLimit));
}
