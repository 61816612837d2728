#include "relay/ParentRequestSettings.h"

#include <mutex>
#include <utility>

namespace {

std::mutex& QueryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<bool()>& Query() {
  static std::function<bool()> query;
  return query;
}

} // namespace

ThrottleSettingsSource::~ThrottleSettingsSource() = default;

void SetRequireTLS12Query(std::function<bool()> query) {
  std::scoped_lock lock(QueryMutex());
  Query() = std::move(query);
}

bool DeploymentRequiresTLS12() {
  std::function<bool()> query;
  {
    std::scoped_lock lock(QueryMutex());
    query = Query();
  }
  if (!query)
    throw RequireTLS12QueryUnset();
  return query();
}
