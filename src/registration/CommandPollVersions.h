#pragma once

// What the command poll tells an agent about versions: the expected version of every site the relay knows
// and the version it holds of the agent's own mailbox. The gather state and the mailbox state that know them
// lie above this library, so each installs its query at start-up and removes it before it goes. Without
// them the relay knows no site and holds no mailbox: the poll then lists no site, and a mailbox reads as the
// zero version, whose checksum is 0.

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "core/ManyVersion.h"
#include "core/UString.h"

// Site URL text to (plain version, checksum of the many-part version), in ascending URL text.
using ExpectedSiteVersions = std::map<CopiedUString<UTF8>, std::pair<uint32_t, uint32_t>>;

using SiteVersionsQuery = std::function<ExpectedSiteVersions()>;
using MailboxVersionQuery = std::function<ManyVersionOfSize<128u>(uint64_t computerID)>;

// Empty functions remove them. Thread-safe; a query is called outside the lock that guards it.
void SetSiteVersionsQuery(SiteVersionsQuery query);
void SetMailboxVersionQuery(MailboxVersionQuery query);

// The installed query's answer; empty without one.
ExpectedSiteVersions ExpectedVersionsOfSites();
// The installed query's answer; the zero version without one.
ManyVersionOfSize<128u> StoredMailboxVersion(uint64_t computerID);
