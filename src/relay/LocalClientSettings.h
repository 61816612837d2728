#pragma once

// What the relay reads of the settings of the agent installed beside it.

#include <cstdint>

#include "net/URL.h"

// The configuration files read again, then the agent's parent relay ("__Relay_Control_Server1"); empty
// when unset.
URL ReadLocalClientParentURL();

// The agent's "ComputerId" read anew: as a 64-bit number, else as a 32-bit one; 0 when it has none yet.
uint64_t ReadLocalClientComputerID();

// The relay's own computer ID, that of the agent installed with it: ReadLocalClientComputerID, for the
// components below the registration list.
uint64_t LocalComputerID();
