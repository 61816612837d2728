#pragma once

// What the command poll tells an agent about versions: the expected version of every site the relay knows
// and the version it holds of the agent's own mailbox. The sites are known to the gather state, which lies
// above this library: the start-up installs the query that reads them and removes it at the stop; without
// one the poll lists no site. The mailboxes are the mailbox state's, likewise above: without its query a
// mailbox reads as the zero version, whose checksum is 0.

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "core/ManyVersion.h"
#include "core/UString.h"

// Site URL text to (plain version, checksum of the many-part version), in ascending URL text.
using ExpectedSiteVersions = std::map<CopiedUString<UTF8>, std::pair<uint32_t, uint32_t>>;

// Replaces the query; an empty function removes it. The query runs on the server's threads, outside any
// lock of this library, and may raise: the poll then fails as a whole.
void SetSiteVersionsQuery(std::function<ExpectedSiteVersions()> query);
// What the installed query answers; empty without one.
ExpectedSiteVersions ExpectedVersionsOfSites();
// Replaces the mailbox query; an empty function removes it, waiting for the calls under way, so that its
// owner may go once it returns. The query may raise: the poll then fails as a whole.
void SetMailboxVersionQuery(std::function<ManyVersionOfSize<128u>(uint64_t)> query);
// What the installed query answers; the zero version (no mailbox held) without one.
ManyVersionOfSize<128u> StoredMailboxVersion(uint64_t computerID);
