// Random bytes as the stream of the relay's persistent connection, written in random pieces over a socket
// pair (the plain source stands in for the TLS read) and read through the handler's reader and the message
// reader. The messages read must be those a direct parse of the bytes finds, in order, ending in the
// same way; nothing is allocated for a body over the limit. Each message read, written again by the parent's
// writer, gives back the very bytes it came as, and those bytes read back to an equal message.

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "FuzzSupport.h"
#include "core/StreamReaders.h"
#include "log/RequirementFailure.h"
#include "net/Sockets.h"
#include "platform/Event.h"
#include "relay/PersistentRelayMessage.h"
#include "relay/RelayPersistentHandler.h"

namespace {

using FuzzSupport::Check;

enum class End { Closed, BadIndex, TooLong };

struct Expected {
  std::vector<std::pair<int, std::string>> messages;
  End end = End::Closed;
};

uint32_t Le32(const std::string& s, std::size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

Expected Parse(const std::string& s) {
  Expected e;
  std::size_t at = 0;
  for (;;) {
    if (s.size() - at < 4)
      return e;
    const int32_t index = static_cast<int32_t>(Le32(s, at));
    if (index < 0 || index > 1) {
      e.end = End::BadIndex;
      return e;
    }
    if (s.size() - at < 8)
      return e;
    const uint32_t length = Le32(s, at + 4);
    if (length > kPersistentRelayMessageLimit) {
      e.end = End::TooLong;
      return e;
    }
    if (s.size() - at - 8 < length)
      return e;
    e.messages.emplace_back(index, s.substr(at + 8, length));
    at += 8 + length;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t earlyLength = in.ConsumeIntegralInRange<std::size_t>(0, 64);
  uint32_t seed = in.ConsumeIntegral<uint32_t>();
  const std::string stream = in.ConsumeRemainingBytesAsString();
  const std::string early = stream.substr(0, std::min(earlyLength, stream.size()));
  const std::string rest = stream.substr(early.size());

  int pair[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
  std::thread writer([&rest, &seed, fd = pair[1]] {
    std::size_t at = 0;
    while (at < rest.size()) {
      seed = seed * 1103515245u + 12345u;
      const std::size_t piece = std::min<std::size_t>(rest.size() - at, 1 + (seed >> 16) % 97);
      const ssize_t n = ::send(fd, rest.data() + at, piece, MSG_NOSIGNAL);
      if (n <= 0)
        break;
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });

  const Expected expected = Parse(stream);
  UnixPlatform::Event stop;
  PlainStreamSource source(pair[0]);
  RelayPersistentHandler::SocketReader reader(source, stop, early);
  std::vector<std::pair<int, std::string>> read;
  End end = End::Closed;
  try {
    for (;;) {
      PersistentRelayMessage message = ReadPersistentRelayMessage(reader);
      if (auto* n = std::get_if<PersistentRelayNotification>(&message))
        read.emplace_back(0, std::move(n->body));
      else
        read.emplace_back(1, std::move(std::get<PersistentRelayHeartbeat>(message).text));
    }
  } catch (const SocketClosedError&) {
    end = End::Closed;
  } catch (const RequirementFailure&) {
    end = End::BadIndex;
  } catch (const PersistentRelayMessageTooLong&) {
    end = End::TooLong;
  }
  // The reader may stop before the writer is done: the writer's sends then fail.
  ::shutdown(pair[0], SHUT_RDWR);
  writer.join();
  ::close(pair[0]);
  ::close(pair[1]);
  Check(end == expected.end);
  Check(read == expected.messages);

  std::string written;
  for (const auto& [index, body] : read) {
    const PersistentRelayMessage message = index == 0
                                               ? PersistentRelayMessage(PersistentRelayNotification{body})
                                               : PersistentRelayMessage(PersistentRelayHeartbeat{body});
    const AutoUString<UTF8> bytes = DataSerializeUTF8(message);
    const std::string frame(reinterpret_cast<const char*>(bytes.begin()), bytes.SizeInUnits());
    ConstDataReader again(ConstData(bytes.begin(), bytes.SizeInUnits()));
    const PersistentRelayMessage back = ReadPersistentRelayMessage(again);
    Check(back.index() == message.index());
    Check((index == 0 ? std::get<PersistentRelayNotification>(back).body
                      : std::get<PersistentRelayHeartbeat>(back).text) == body);
    written += frame;
  }
  Check(stream.compare(0, written.size(), written) == 0);
  return 0;
}
