#include "relay/LocalClientSettings.h"

#include "config/ConfigurationRegistry.h"
#include "config/ConfigurationString.h"

URL ReadLocalClientParentURL() {
  ReparseConfigFile();
  const ConfigurationString parent(ConfigurationTypeClientExtended, U8("Relay"), U8("Control"), U8("Server1"),
                                   U8(""));
  return URL(parent.Value());
}

uint64_t ReadLocalClientComputerID() {
  const ConfigurationNumber64 wide(ConfigurationTypeNative, U8("ZuzederidoZaziza"), U8("GlobalOptions"),
                                   U8("ComputerId"), 0);
  if (wide.Value() != 0)
    return wide.Value();
  const ConfigurationNumber narrow(ConfigurationTypeNative, U8("ZuzederidoZaziza"), U8("GlobalOptions"),
                                   U8("ComputerId"), 0);
  return narrow.Value();
}

uint64_t LocalComputerID() {
  return ReadLocalClientComputerID();
}
