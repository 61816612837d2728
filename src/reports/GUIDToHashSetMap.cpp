/*
 * Computes upload digests on one background thread while the uploads are still arriving, and keeps
 * unfinished digests by GUID so that a later request can go on with them. Add or Get marks an
 * entry as in use and returns a LockedHashSet, which queues bytes or file ranges with the
 * digester. ReceiveEnd waits for the queue to empty of that entry's work, closes the digest and
 * takes the entry out of the table; a handle dropped earlier only unlocks it. The table and the
 * digester each have their own mutex.
 */
#include "reports/GUIDToHashSetMap.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "crypto/HashAlgorithm.h"
#include "platform/FileReader.h"
#include "reports/PostFileOptionsManager.h"

// The HashSet base is complete before the members are initialised, so it can already be called
// here to supply the receiver.
HashSetInfo::HashSetInfo(long nid)
    : nid_(nid), receiver_((*static_cast<HashSet*>(this))(HashAlgorithmSet(nid))) {}

// The flag is set under the mutex so that the worker cannot miss it between testing its condition
// and going to sleep. Run leaves only once the queue is empty, so jobs still queued are worked off
// before the join returns.
BackgroundDigester::~BackgroundDigester() {
  {
    const std::scoped_lock lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  if (thread_.joinable())
    thread_.join();
}

void BackgroundDigester::Feed(const std::shared_ptr<HashSetInfo>& entry, ConstData bytes) {
  if (bytes.IsEmpty())
    return;
  const uint64_t n = bytes.Length();
  std::unique_lock lock(mutex_);
  // Holds the caller back while too many bytes wait in memory. A piece larger than the whole limit
  // is let in once nothing else waits; otherwise it would block for ever.
  done_.wait(lock, [&] { return waiting_ == 0 || waiting_ + n <= kMaxWaiting; });
  // Pieces of one upload in a row go as one job while it waits: fewer wake-ups of the thread.
  if (jobs_.empty() || jobs_.back().entry != entry || jobs_.back().length != 0 ||
      jobs_.back().bytes.size() + n > kJobBytes) {
    std::vector<unsigned char> buffer;
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    }
    // Room for a full job is reserved at once, so later pieces joined to it need no reallocation.
    buffer.reserve(std::max<std::size_t>(kJobBytes, n));
    Job job;
    job.entry = entry;
    job.bytes = std::move(buffer);
    jobs_.push_back(std::move(job));
  }
  std::vector<unsigned char>& buffer = jobs_.back().bytes;
  buffer.insert(buffer.end(), bytes.Start(), bytes.End());
  // The two counts differ: waiting_ covers bytes held in memory for all uploads, pending covers
  // one upload's undigested bytes including file ranges.
  waiting_ += n;
  entry->pending += n;
  Queued(lock);
}

void BackgroundDigester::FeedFile(const std::shared_ptr<HashSetInfo>& entry, const FileLocation& file,
                                  uint64_t from, uint64_t length) {
  if (length == 0)
    return;
  std::unique_lock lock(mutex_);
  // Nothing is held in memory for a range: what waits is bounded by the drain at the upload's end.
  Job job;
  job.entry = entry;
  job.file = file;
  job.from = from;
  job.length = length;
  jobs_.push_back(std::move(job));
  entry->pending += length;
  Queued(lock);
}

// Takes the lock held and gives it back released. The thread starts with the first job, and a busy
// worker needs no signal because it looks at the queue again before it sleeps.
void BackgroundDigester::Queued(std::unique_lock<std::mutex>& lock) {
  if (!thread_.joinable())
    thread_ = std::thread([this] { Run(); });
  const bool wake = idle_;
  lock.unlock();
  if (wake)
    work_.notify_one();
}

void BackgroundDigester::Digest(Job& job) {
  DataReceiver& receiver = job.entry->Receiver();
  if (job.length == 0) {
    receiver.Receive(ConstData(job.bytes.data(), static_cast<uint32_t>(job.bytes.size())));
    return;
  }
  if (readBuffer_.empty())
    readBuffer_.resize(kJobBytes);
  UnixPlatform::FileReadingPath path;
  path.OpenExisting(job.file, false);
  // A file cut short meanwhile ends the loop with FileReadingLoopEndOfFileError: the digest never passes
  // for fewer bytes than the upload's size counts.
  for (FileReadingLoop loop(Data(readBuffer_.data(), static_cast<uint32_t>(readBuffer_.size())), path,
                            job.from, job.from + job.length);
       loop.Unfinished(); ++loop)
    receiver.Receive(loop.Chunk());
}

// Once pending is 0 the worker has finished with this entry's receiver, so the caller may use it
// directly. A failure stays recorded and is thrown again by each later call.
void BackgroundDigester::Drain(HashSetInfo& entry) {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return entry.pending == 0; });
  if (entry.failure)
    std::rethrow_exception(entry.failure);
}

void BackgroundDigester::Run() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    idle_ = true;
    work_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    idle_ = false;
    if (jobs_.empty())
      return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // After a failure the entry's remaining jobs are skipped but still counted down, or Drain
    // would wait for ever.
    const bool failed = job.entry->failure != nullptr;
    lock.unlock();
    std::exception_ptr failure;
    if (!failed) {
      try {
        Digest(job);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // Read before the buffer is cleared. A file range of 1,000,000 bytes lowers pending by
    // 1,000,000 but waiting_ by 0, as it held no memory.
    const uint64_t held = job.bytes.size();
    const uint64_t n = job.length != 0 ? job.length : held;
    job.bytes.clear();
    job.file = FileLocation();
    lock.lock();
    if (spare_.size() < kMaxWaiting / kJobBytes + 1 && job.bytes.capacity() <= kJobBytes)
      spare_.push_back(std::move(job.bytes));
    if (failure && !job.entry->failure)
      job.entry->failure = failure;
    job.entry->pending -= n;
    waiting_ -= held;
    // Jobs share ownership of their entry, so one already gone from the table stays valid until
    // its last job is counted.
    job.entry.reset();
    // Feed and Drain wait on this condition for different things, so waking a single thread could
    // pick one that cannot go on.
    done_.notify_all();
  }
}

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
  map_.Digester().Drain(*entry_);
  entry_->Receiver().Start();
}

// Returns once the bytes are queued; an error in digesting them surfaces at the next drain.
void LockedHashSet::Receive(ConstData bytes) {
  map_.Digester().Feed(entry_, bytes);
}

void LockedHashSet::ReceiveFileRange(const FileLocation& file, uint64_t from, uint64_t length) {
  map_.Digester().FeedFile(entry_, file, from, length);
}

void LockedHashSet::ReceiveEnd() {
  map_.Digester().Drain(*entry_);
  entry_->Receiver().ReceiveEnd();
  digest_ = map_.Remove(guid_);
  // Set last, so that an exception above leaves it to the destructor to unlock the entry.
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
    // An idle entry under the same GUID is discarded, so the digest starts afresh; Get is the way
    // to continue one.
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
  std::shared_ptr<HashSetInfo> entry;
  {
    const std::scoped_lock lock(mutex_);
    const auto found = entries_.find(guid);
    if (found == entries_.end())
      throw GUIDNotInHashMap();
    entry = found->second;
    entries_.erase(found);
    Expire(lock);
  }
  // Not under the table's lock: other uploads go on meanwhile. A digest that failed has no value.
  try {
    digester_.Drain(*entry);
  } catch (...) {
    return OpenSSLHashValue();
  }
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
  // Expired keys are collected first because erasing inside this loop would invalidate its
  // iterator. The test is strict: with an age of one hour, an entry last used at 10:00 survives at
  // exactly 11:00.
  for (const auto& [guid, entry] : entries_)
    if (entry->lastUsed + age < now)
      expired.push_back(guid);
  for (const std::string& guid : expired)
    entries_.erase(guid);
}
