#include "registration/CommandPollVersions.h"

#include <mutex>
#include <shared_mutex>

namespace {

std::mutex queryMutex;
std::function<ExpectedSiteVersions()> siteVersionsQuery;
// Held shared while the query runs (a store read, short): removing it waits for the calls under way.
std::shared_mutex mailboxQueryMutex;
std::function<ManyVersionOfSize<128u>(uint64_t)> mailboxVersionQuery;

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

void SetMailboxVersionQuery(std::function<ManyVersionOfSize<128u>(uint64_t)> query) {
  const std::unique_lock guard(mailboxQueryMutex);
  mailboxVersionQuery = std::move(query);
}

ManyVersionOfSize<128u> StoredMailboxVersion(uint64_t computerID) {
  const std::shared_lock guard(mailboxQueryMutex);
  return mailboxVersionQuery ? mailboxVersionQuery(computerID) : ManyVersionOfSize<128u>();
}
