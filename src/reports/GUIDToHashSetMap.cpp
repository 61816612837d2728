#include "reports/GUIDToHashSetMap.h"

#include <utility>
#include <vector>

#include "crypto/HashAlgorithm.h"
#include "reports/PostFileOptionsManager.h"

HashSetInfo::HashSetInfo(long nid)
    : nid_(nid), receiver_((*static_cast<HashSet*>(this))(HashAlgorithmSet(nid))) {}

LockedHashSet::LockedHashSet(std::shared_ptr<HashSetInfo> entry, GUIDToHashSetMap& map, std::string guid)
    : entry_(std::move(entry)), map_(map), guid_(std::move(guid)) {}

LockedHashSet::~LockedHashSet() {
  if (finished_)
    return;
  try {
    map_.Unlock(guid_);
  } catch (...) {
  }
}

void LockedHashSet::Start() {
  entry_->Receiver().Start();
}

void LockedHashSet::Receive(ConstData bytes) {
  entry_->Receiver().Receive(bytes);
}

void LockedHashSet::ReceiveEnd() {
  entry_->Receiver().ReceiveEnd();
  digest_ = map_.Remove(guid_);
  finished_ = true;
}

OpenSSLHashValue LockedHashSet::Hash() const {
  if (!finished_)
    throw HashCalculationNotFinished();
  return digest_;
}

GUIDToHashSetMap::GUIDToHashSetMap(std::function<TimeMark()> clock) : clock_(std::move(clock)) {}

TimeMark GUIDToHashSetMap::Now() const {
  return clock_ ? clock_() : TimeMark::Now();
}

std::unique_ptr<LockedHashSet> GUIDToHashSetMap::Add(const std::string& guid, int32_t nid) {
  const std::scoped_lock lock(mutex_);
  const auto found = entries_.find(guid);
  if (found != entries_.end()) {
    if (found->second->inUse)
      throw LockedHashSetInUse();
    entries_.erase(found);
  }
  auto entry = std::make_shared<HashSetInfo>(nid);
  entry->inUse = true;
  entry->lastUsed = Now();
  entries_.emplace(guid, entry);
  return std::make_unique<LockedHashSet>(std::move(entry), *this, guid);
}

std::unique_ptr<LockedHashSet> GUIDToHashSetMap::Get(const std::string& guid) {
  const std::scoped_lock lock(mutex_);
  const auto found = entries_.find(guid);
  if (found == entries_.end())
    throw GUIDNotInHashMap();
  if (found->second->inUse)
    throw LockedHashSetInUse();
  found->second->inUse = true;
  found->second->lastUsed = Now();
  return std::make_unique<LockedHashSet>(found->second, *this, guid);
}

void GUIDToHashSetMap::Unlock(const std::string& guid) {
  const std::scoped_lock lock(mutex_);
  const auto found = entries_.find(guid);
  if (found == entries_.end())
    throw GUIDNotInHashMap();
  found->second->inUse = false;
}

OpenSSLHashValue GUIDToHashSetMap::Remove(const std::string& guid) {
  const std::scoped_lock lock(mutex_);
  const auto found = entries_.find(guid);
  if (found == entries_.end())
    throw GUIDNotInHashMap();
  const std::shared_ptr<HashSetInfo> entry = found->second;
  entries_.erase(found);
  Expire(lock);
  const OpenSSLHashReceiver* receiver = entry->Get(entry->Algorithm());
  return receiver == nullptr ? OpenSSLHashValue() : receiver->Value();
}

bool GUIDToHashSetMap::Contains(const std::string& guid) const {
  const std::scoped_lock lock(mutex_);
  return entries_.find(guid) != entries_.end();
}

void GUIDToHashSetMap::Expire(const std::scoped_lock<std::mutex>& /*held*/) {
  const TimeMark now = Now();
  const TimeInterval age = GetFailedUploadCleanupInterval();
  std::vector<std::string> expired;
  for (const auto& [guid, entry] : entries_)
    if (entry->lastUsed + age < now)
      expired.push_back(guid);
  for (const std::string& guid : expired)
    entries_.erase(guid);
}
