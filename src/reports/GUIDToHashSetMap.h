#pragma once

// The running digests of uploads that arrive in chunks over many requests, possibly on different threads:
// each stored chunk is fed to its upload's digest as it is written, so the finished file is verified
// without being read again. The digesting itself runs on a thread of the table's own, in the order the
// bytes came: a chunk is answered once it is stored, and its digest is worked out while the client sends the
// next one; only the end of an upload waits for it. The table lends an entry to one request at a time (a
// second request for the same upload fails at once instead of waiting) and forgets entries that no request
// has taken for the failed-upload clean-up interval. Nothing survives a restart.
//
// Entries are shared: one dropped from the table while a loan still feeds it lives until the loan goes.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "core/Time.h"
#include "crypto/Digest.h"
#include "platform/FileLocation.h"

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
  // Guarded by the digester's mutex: the bytes handed over and not yet digested, and the first failure of
  // the digest.
  uint64_t pending = 0;
  std::exception_ptr failure;

private:
  long nid_;
  DataReceiver& receiver_;
};

class GUIDToHashSetMap;

// Digests the bytes handed to it on a thread of its own, started with the first, in the order handed over.
class BackgroundDigester {
public:
  // At most this many bytes wait at a time: a handing over past it waits for the digest to catch up.
  static constexpr uint64_t kMaxWaiting = 16 << 20;
  // The most bytes of one job.
  static constexpr std::size_t kJobBytes = 1 << 20;

  BackgroundDigester() = default;
  BackgroundDigester(const BackgroundDigester&) = delete;
  BackgroundDigester& operator=(const BackgroundDigester&) = delete;
  // Digests what waits, then ends the thread.
  ~BackgroundDigester();

  // Copies the bytes for the entry's digest.
  void Feed(const std::shared_ptr<HashSetInfo>& entry, ConstData bytes);
  // The bytes [from, from + length) of the file, read on the digester's thread: they must stay as they are
  // until the entry is drained.
  void FeedFile(const std::shared_ptr<HashSetInfo>& entry, const FileLocation& file, uint64_t from,
                uint64_t length);
  // Returns once every byte handed over for the entry is digested; throws what the digest threw.
  void Drain(HashSetInfo& entry);

private:
  struct Job {
    std::shared_ptr<HashSetInfo> entry;
    std::vector<unsigned char> bytes;
    // A range of a file instead, when length is not 0.
    FileLocation file;
    uint64_t from = 0;
    uint64_t length = 0;
  };
  void Run() noexcept;
  // On the thread: digests the job, which holds bytes or a range of a file.
  void Digest(Job& job);
  // With the lock held: the thread is started and told of the job.
  void Queued(std::unique_lock<std::mutex>& lock);

  // The thread's buffer for the files it reads.
  std::vector<unsigned char> readBuffer_;

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job> jobs_;
  // Buffers of digested jobs, kept with their room: a fresh one would be mapped and faulted in anew.
  std::vector<std::vector<unsigned char>> spare_;
  uint64_t waiting_ = 0;
  bool stop_ = false;
  // The thread waits for work: only then does a handing over need to wake it.
  bool idle_ = false;
  std::thread thread_;
};

// The loan of one entry to one request. Start and Receive feed the digest (Receive through the table's
// digester); ReceiveEnd waits for it, finishes it and takes the entry out of the table; the destructor hands
// an unfinished entry back.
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
  // Feeds the bytes [from, from + length) of the file, read later by the digester: the file must keep them
  // until ReceiveEnd (or the entry's removal).
  void ReceiveFileRange(const FileLocation& file, uint64_t from, uint64_t length);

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
  // Takes the entry out (held or not), drops the expired ones and returns the entry's digest once what was
  // fed to it is digested; GUIDNotInHashMap.
  OpenSSLHashValue Remove(const std::string& guid);

  bool Contains(const std::string& guid) const;
  BackgroundDigester& Digester() noexcept { return digester_; }

private:
  // Drops every entry, held ones too, not handed out within the clean-up interval.
  void Expire(const std::scoped_lock<std::mutex>& held);
  TimeMark Now() const;

  std::map<std::string, std::shared_ptr<HashSetInfo>> entries_;
  mutable std::mutex mutex_;
  std::function<TimeMark()> clock_;
  // Last: its thread ends first.
  BackgroundDigester digester_;
};
