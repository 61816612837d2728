#pragma once

// A client command passed down the tree: the command, the one computer it is for (none: every computer
// below) and the relays that have passed it on. It travels in two forms: the query of the older
// NotifyClient / NotifyAllClients requests, and one element of the "forwarded" array of notification
// batches.

#include <cstdint>
#include <optional>
#include <vector>

#include "formats/JSONMapping.h"
#include "httpserver/CGIParameterMgr.h"
#include "net/ClientNotification.h"
#include "net/URLEncoder.h"

class ForwardedClientNotification {
public:
  ForwardedClientNotification() = default;
  explicit ForwardedClientNotification(const ClientNotification& command) : notification(command) {}
  // Reads the query form. URLParameterNotFound, MoreThanOneURLValue, the numeral errors,
  // UnknownClientCommand and the subnet errors pass to the caller; so do the push and wake-on-LAN makers'
  // limits, which forwarded commands keep too.
  explicit ForwardedClientNotification(const CGIParameterMgr& parameters);

  // The query form; UnknownClientCommand for a command without a name (23, 25, 27, 28, ...).
  URLEncodedString MakeQuery() const;

  bool PathContains(unsigned long long id) const noexcept;

  std::optional<unsigned long long> dest;
  std::vector<unsigned long long> path;
  ClientNotification notification;
};

bool operator==(const ForwardedClientNotification& a, const ForwardedClientNotification& b);
// The destination (a present one first), then the path (lexicographic, a prefix first), then the command.
bool operator<(const ForwardedClientNotification& a, const ForwardedClientNotification& b);

// "!5!17!" for the path 5, 17; the empty path gives "!".
AutoUString<UTF8> RelayPathToText(const std::vector<unsigned long long>& path);
// Splits at every "!", trims ASCII white space and appends each piece that is a decimal numeral of a
// computer ID (at most 2^63 - 1); other pieces are skipped. Never fails.
void TextToRelayPath(const UStringRef<UTF8>& text, std::vector<unsigned long long>& path);

// "command", "arg1", "arg2", "subnet", "payload", "path", "dest", "pushNotifyType", "pushNotifyPayload",
// each only when present (the path when not empty). NumeralTooLarge for an ID above 2^63 - 1.
void JSONSerialize(JSONWriter& writer, const ForwardedClientNotification& forwarded);
// Reads into the given (default) value; arg1 and arg2 of a push stay as sent.
void JSONSerialize(JSONNode& node, ForwardedClientNotification& forwarded);
