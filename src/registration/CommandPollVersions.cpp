#include "registration/CommandPollVersions.h"

ExpectedSiteVersions ExpectedVersionsOfSites() {
  return ExpectedSiteVersions();
}

ManyVersionOfSize<128u> StoredMailboxVersion(uint64_t) {
  return ManyVersionOfSize<128u>();
}
