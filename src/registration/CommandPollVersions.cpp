#include "registration/CommandPollVersions.h"

#include <mutex>

namespace {

std::mutex queryMutex;
std::function<ExpectedSiteVersions()> siteVersionsQuery;

} // namespace

void SetSiteVersionsQuery(std::function<ExpectedSiteVersions()> query) {
  const std::lock_guard<std::mutex> guard(queryMutex);
  siteVersionsQuery = std::move(query);
}

ExpectedSiteVersions ExpectedVersionsOfSites() {
  std::function<ExpectedSiteVersions()> query;
  {
    const std::lock_guard<std::mutex> guard(queryMutex);
    query = siteVersionsQuery;
  }
  // Called without the mutex: the query asks the parent and may take long.
  return query ? query() : ExpectedSiteVersions();
}

ManyVersionOfSize<128u> StoredMailboxVersion(uint64_t) {
  return ManyVersionOfSize<128u>();
}
