#pragma once

// The messages a parent pushes down the relay's persistent connection, as the relay reads them: a 32-bit
// signed index (0 a notification, 1 a heartbeat), a 32-bit body length, the body; integers little-endian.
// The notification's body is the compressed JSON of one relay notification; the incoming notification
// queue, above this library, decodes and queues it through the sink it installs at start-up.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "core/UString.h"

struct PersistentRelayNotification {
  // The compressed JSON text as it came.
  std::string body;
};

struct PersistentRelayHeartbeat {
  // The parent sends "HEARTBEAT"; the text is not examined.
  std::string text;
};

using PersistentRelayMessage = std::variant<PersistentRelayNotification, PersistentRelayHeartbeat>;

// The largest body taken from a parent: a longer one ends the connection before anything is allocated.
constexpr uint32_t kPersistentRelayMessageLimit = 16u * 1024u * 1024u;

class PersistentRelayMessageTooLong : public DebuggableException {};

// One message from the stream. An index other than 0 or 1 is a requirement failure (logged, then
// RequirementFailure); a body over the limit raises PersistentRelayMessageTooLong; a short stream NoMoreData.
PersistentRelayMessage ReadPersistentRelayMessage(DataReader& reader);

// The writer of the same format, for the parent side. DataSerializeUTF8 holds the bytes as they are (a byte
// container, not checked as UTF-8). A body over 4 GiB - 1 cannot be framed and raises
// RequiredValueWouldOverflow.
void DataSerialize(DataWriter& writer, const PersistentRelayMessage& message);
AutoUString<UTF8> DataSerializeUTF8(const PersistentRelayMessage& message);

// Where notifications go. Unset, delivering raises PersistentNotificationSinkUnset.
using PersistentNotificationSink = std::function<void(const PersistentRelayNotification&)>;
class PersistentNotificationSinkUnset : public DebuggableException {};
void SetPersistentNotificationSink(PersistentNotificationSink sink);
void DeliverPersistentNotification(const PersistentRelayNotification& notification);
