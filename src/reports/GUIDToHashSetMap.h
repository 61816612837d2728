#pragma once

// The running digests of uploads that arrive in chunks over many requests, possibly on different threads:
// each stored chunk is fed to its upload's digest while it is written, so the finished file is verified
// without being read again. The table lends an entry to one request at a time (a second request for the
// same upload fails at once instead of waiting) and forgets entries that no request has taken for the
// failed-upload clean-up interval. Nothing survives a restart.
//
// Entries are shared: one dropped from the table while a loan still feeds it lives until the loan goes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "core/Time.h"
#include "crypto/Digest.h"

class GUIDNotInHashMap : public DebuggableException {};
class LockedHashSetInUse : public DebuggableException {};
class HashCalculationNotFinished : public DebuggableException {};

// One running digest of one algorithm.
class HashSetInfo : public HashSet {
public:
  explicit HashSetInfo(long nid);

  DataReceiver& Receiver() noexcept { return receiver_; }
  long Algorithm() const noexcept { return nid_; }

  // Guarded by the table's mutex.
  bool inUse = false;
  TimeMark lastUsed;

private:
  long nid_;
  DataReceiver& receiver_;
};

class GUIDToHashSetMap;

// The loan of one entry to one request. Start and Receive feed the digest; ReceiveEnd finishes it and takes
// the entry out of the table; the destructor hands an unfinished entry back.
class LockedHashSet : public DataReceiver {
public:
  LockedHashSet(std::shared_ptr<HashSetInfo> entry, GUIDToHashSetMap& map, std::string guid);
  LockedHashSet(const LockedHashSet&) = delete;
  LockedHashSet& operator=(const LockedHashSet&) = delete;
  // Unlocks an unfinished entry. An entry expired meanwhile has nothing to unlock: that is dropped here,
  // since a destructor cannot report it (the next Get reports it).
  ~LockedHashSet() override;

  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

  // The finished digest; HashCalculationNotFinished before ReceiveEnd.
  OpenSSLHashValue Hash() const;

private:
  std::shared_ptr<HashSetInfo> entry_;
  GUIDToHashSetMap& map_;
  std::string guid_;
  OpenSSLHashValue digest_;
  bool finished_ = false;
};

class GUIDToHashSetMap {
public:
  // The clock of the last-used times (the monotonic clock by default).
  explicit GUIDToHashSetMap(std::function<TimeMark()> clock = {});
  GUIDToHashSetMap(const GUIDToHashSetMap&) = delete;
  GUIDToHashSetMap& operator=(const GUIDToHashSetMap&) = delete;

  // A fresh running digest for the GUID, held; an idle entry of that GUID is replaced. LockedHashSetInUse
  // when the GUID's entry is held.
  std::unique_ptr<LockedHashSet> Add(const std::string& guid, int32_t nid);
  // The GUID's running digest, held. GUIDNotInHashMap, LockedHashSetInUse.
  std::unique_ptr<LockedHashSet> Get(const std::string& guid);
  // Ends a loan; GUIDNotInHashMap.
  void Unlock(const std::string& guid);
  // Takes the entry out (held or not), drops the expired ones and returns the entry's digest;
  // GUIDNotInHashMap.
  OpenSSLHashValue Remove(const std::string& guid);

  bool Contains(const std::string& guid) const;

private:
  // Drops every entry, held ones too, not handed out within the clean-up interval.
  void Expire(const std::scoped_lock<std::mutex>& held);
  TimeMark Now() const;

  std::map<std::string, std::shared_ptr<HashSetInfo>> entries_;
  mutable std::mutex mutex_;
  std::function<TimeMark()> clock_;
};
