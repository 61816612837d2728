#include "relay/PersistentRelayMessage.h"

#include <memory>
#include <mutex>
#include <utility>

#include "core/Bytes.h"
#include "formats/DataSerialize.h"
#include "log/RequirementFailure.h"

namespace {

uint32_t LittleEndian32(const unsigned char* bytes) noexcept {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint32_t Read32(DataReader& reader) {
  unsigned char bytes[4];
  reader >> Data(bytes, bytes + 4);
  return LittleEndian32(bytes);
}

std::string ReadBody(DataReader& reader) {
  const uint32_t length = Read32(reader);
  if (length > kPersistentRelayMessageLimit)
    throw PersistentRelayMessageTooLong();
  std::string body(length, '\0');
  if (length > 0)
    reader >> Data(body.data(), body.data() + body.size());
  return body;
}

// Collects what is written, as it comes.
class AppendingWriter : public DataWriter {
public:
  explicit AppendingWriter(AutoUString<UTF8>& target) : target_(target) {}
  AppendingWriter& operator<<(ConstData bytes) override {
    const auto* b = reinterpret_cast<const UnitOf<UTF8>*>(bytes.Start());
    target_ += UStringRef<UTF8>(b, b + bytes.Length());
    return *this;
  }

private:
  AutoUString<UTF8>& target_;
};

std::mutex sinkMutex;
std::shared_ptr<const PersistentNotificationSink> installedSink;

} // namespace

PersistentRelayMessage ReadPersistentRelayMessage(DataReader& reader) {
  const int32_t index = static_cast<int32_t>(Read32(reader));
  // A negative index is no message either, though it would pass a test of the upper bound alone.
  if (index < 0 || index >= 2)
    ShowRequirementFailure(__FILE__, __LINE__, "index >= 0 && index < 2");
  if (index == 0)
    return PersistentRelayNotification{ReadBody(reader)};
  return PersistentRelayHeartbeat{ReadBody(reader)};
}

void DataSerialize(DataWriter& writer, const PersistentRelayMessage& message) {
  DataSerialize(writer, static_cast<int32_t>(message.index()));
  if (const auto* notification = std::get_if<PersistentRelayNotification>(&message)) {
    DataSerialize(writer, notification->body);
    return;
  }
  const std::string& text = std::get<PersistentRelayHeartbeat>(message).text;
  const auto* b = reinterpret_cast<const UnitOf<UTF8>*>(text.data());
  DataSerialize(writer, UStringRef<UTF8>(b, b + text.size()));
}

AutoUString<UTF8> DataSerializeUTF8(const PersistentRelayMessage& message) {
  AutoUString<UTF8> bytes;
  AppendingWriter writer(bytes);
  DataSerialize(writer, message);
  return bytes;
}

void SetPersistentNotificationSink(PersistentNotificationSink sink) {
  std::shared_ptr<const PersistentNotificationSink> next;
  if (sink)
    next = std::make_shared<const PersistentNotificationSink>(std::move(sink));
  std::scoped_lock lock(sinkMutex);
  installedSink = std::move(next);
}

void DeliverPersistentNotification(const PersistentRelayNotification& notification) {
  std::shared_ptr<const PersistentNotificationSink> sink;
  {
    std::scoped_lock lock(sinkMutex);
    sink = installedSink;
  }
  if (!sink)
    throw PersistentNotificationSinkUnset();
  (*sink)(notification);
}
