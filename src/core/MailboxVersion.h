#pragma once

// A computer's mailbox version as the relay routes it: the computer, then its many-part version.

#include <cstdint>

#include "core/ManyVersion.h"

struct MailboxVersion {
  uint64_t ComputerID = 0;
  ManyVersionOfSize<128u> Version;
};
