#pragma once

// The numbers of the commands that the relay sends to clients (by UDP or over a persistent connection) and
// the names by which notification records spell them. The table is fixed: clients in the field know these
// numbers.

#include <cstdint>

#include "core/DebuggableException.h"
#include "core/Text.h"

using ClientCommandID = uint32_t;

// A name or number that is not in the table.
class UnknownClientCommand : public DebuggableException {};

namespace ClientCommand {
constexpr ClientCommandID GatherAction = 2;
constexpr ClientCommandID ForceRefresh = 4;
constexpr ClientCommandID Register = 7;
constexpr ClientCommandID DownloadAvailable = 8;
constexpr ClientCommandID GatherHash = 9;
constexpr ClientCommandID ResendReport = 12;
constexpr ClientCommandID GatherActionMV = 13;
constexpr ClientCommandID ForceRefreshMV = 14;
constexpr ClientCommandID GatherHashMV = 16;
constexpr ClientCommandID WakeOnLanForward = 20;
constexpr ClientCommandID DownloadCRC = 21;
constexpr ClientCommandID WakeFromDeepSleep = 22;
constexpr ClientCommandID PushNotification = 24;
} // namespace ClientCommand

// Compared ignoring ASCII case, in table order.
ClientCommandID TextToCommandID(const UStringRef<UTF8>& name);
// The table's own spelling.
UStringRef<UTF8> CommandIDToText(ClientCommandID id);
// GatherAction and GatherHash.
bool IsMVCommand(ClientCommandID id) noexcept;
// ForceRefresh and ForceRefreshMV.
bool IsSendRefreshCommand(ClientCommandID id) noexcept;
