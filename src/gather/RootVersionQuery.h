#pragma once

// A child's "-rootversion" question, passed up the tree: the root server's current version of a site as
// the parent tells it, else what the relay itself expects.

#include <cstdint>

#include "gather/GatherState.h"
#include "net/URL.h"
#include "relay/RelayHTTPRequester.h"

// Never raises for a failed question: it is logged to "critical" and the gather state's expected value (or
// CRC) answers, which may itself ask the parent when stale. A site the state does not know raises
// NoSiteIDMatchesURL from that fall-back.
uint32_t GetCurrentVersionFromRoot(const URL& url, bool useCRC, const GatherState& state,
                                   const RelayHTTPRequester& requester);
