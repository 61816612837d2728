#pragma once

// What the command poll tells an agent about versions: the expected version of every site the relay knows
// and the version it holds of the agent's own mailbox. The site files and the mailbox state that will know
// them are not part of the relay yet: until they are, the relay knows no site and holds no mailbox, so the
// poll lists no site and a mailbox reads as the zero version, whose checksum is 0.

#include <cstdint>
#include <map>
#include <utility>

#include "core/ManyVersion.h"
#include "core/UString.h"

// Site URL text to (plain version, checksum of the many-part version), in ascending URL text.
using ExpectedSiteVersions = std::map<CopiedUString<UTF8>, std::pair<uint32_t, uint32_t>>;

// Empty: no site is known.
ExpectedSiteVersions ExpectedVersionsOfSites();
// The zero version: no mailbox is held.
ManyVersionOfSize<128u> StoredMailboxVersion(uint64_t computerID);
