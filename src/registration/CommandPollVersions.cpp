#include "registration/CommandPollVersions.h"

#include <mutex>

namespace {

std::mutex& QueriesMutex() {
  static std::mutex mutex;
  return mutex;
}

SiteVersionsQuery& SiteQuery() {
  static SiteVersionsQuery query;
  return query;
}

MailboxVersionQuery& MailboxQuery() {
  static MailboxVersionQuery query;
  return query;
}

} // namespace

void SetSiteVersionsQuery(SiteVersionsQuery query) {
  std::scoped_lock lock(QueriesMutex());
  SiteQuery() = std::move(query);
}

void SetMailboxVersionQuery(MailboxVersionQuery query) {
  std::scoped_lock lock(QueriesMutex());
  MailboxQuery() = std::move(query);
}

ExpectedSiteVersions ExpectedVersionsOfSites() {
  SiteVersionsQuery query;
  {
    std::scoped_lock lock(QueriesMutex());
    query = SiteQuery();
  }
  return query ? query() : ExpectedSiteVersions();
}

ManyVersionOfSize<128u> StoredMailboxVersion(uint64_t computerID) {
  MailboxVersionQuery query;
  {
    std::scoped_lock lock(QueriesMutex());
    query = MailboxQuery();
  }
  return query ? query(computerID) : ManyVersionOfSize<128u>();
}
