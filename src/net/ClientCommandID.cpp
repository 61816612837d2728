#include "net/ClientCommandID.h"

#include "core/Ascii.h"

namespace {

struct CommandName {
  const char* name;
  ClientCommandID id;
};

constexpr CommandName kCommands[13] = {
    {"DownloadAvailable", 8}, {"DownloadCRC", 21},    {"ForceRefresh", 4},      {"ForceRefreshMV", 14},
    {"GatherAction", 2},      {"GatherActionMV", 13}, {"GatherHash", 9},        {"GatherHashMV", 16},
    {"Register", 7},          {"ResendReport", 12},   {"WakeOnLanForward", 20}, {"WakeFromDeepSleep", 22},
    {"PushNotification", 24},
};

UStringRef<UTF8> NameOf(const CommandName& entry) {
  return EncodingCast<UStringRef<UTF8>>(entry.name);
}

} // namespace

ClientCommandID TextToCommandID(const UStringRef<UTF8>& name) {
  const ConstData text(name.begin(), name.end());
  for (const CommandName& entry : kCommands) {
    const UStringRef<UTF8> candidate = NameOf(entry);
    if (Ascii::EqualIgnoringCase(text, ConstData(candidate.begin(), candidate.end())))
      return entry.id;
  }
  throw UnknownClientCommand();
}

UStringRef<UTF8> CommandIDToText(ClientCommandID id) {
  for (const CommandName& entry : kCommands)
    if (entry.id == id)
      return NameOf(entry);
  throw UnknownClientCommand();
}

bool IsMVCommand(ClientCommandID id) noexcept {
  return id == ClientCommand::GatherAction || id == ClientCommand::GatherHash;
}

bool IsSendRefreshCommand(ClientCommandID id) noexcept {
  return id == ClientCommand::ForceRefresh || id == ClientCommand::ForceRefreshMV;
}
