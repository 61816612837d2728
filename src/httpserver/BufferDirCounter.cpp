/*
 * Keeps totals of the files, directories and bytes below one or two directories, and lets callers
 * reserve room against limits before they write. A recount walks the disk without holding
 * totalsMutex_, then replaces the totals and adds what was booked in the meantime. recountMutex_
 * is only tried, never waited for, so one thread recounts while others go on with the totals at
 * hand; it also guards the stopwatch, and is taken before totalsMutex_. A Reservation hands its
 * bytes back through Release when it is settled or destroyed.
 */
#include "httpserver/BufferDirCounter.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/FileLoop.h"
#include "platform/FileOperationsWithRetry.h"

namespace {

constexpr int64_t kRecountInterval = 5000000; // µs

std::mutex hookMutex;
std::shared_ptr<const std::function<void(const FileItem&)>> entryHook;
std::atomic<bool> hookSet{false};

void CallHook(const FileItem& item) {
  // Without a hook, each entry of a walk costs one atomic load and no mutex.
  if (!hookSet.load(std::memory_order_acquire))
    return;
  std::shared_ptr<const std::function<void(const FileItem&)>> hook;
  {
    std::lock_guard<std::mutex> lock(hookMutex);
    // The copied pointer keeps the hook alive if it is replaced meanwhile, and lets it run outside
    // the lock, so a hook may itself call SetEntryHook.
    hook = entryHook;
  }
  if (hook != nullptr && *hook)
    (*hook)(item);
}

bool StartsWithUnderscore(const FileItem& item) {
  const FileName name = item.Location().Name();
  if (name.IsBinary()) {
    const UStringRef<Binary8Bit> bytes(name.NameBytes());
    return !bytes.IsEmpty() && *bytes.begin() == '_';
  }
  const UStringRef<UTF8> text = name.NameURef();
  return !text.IsEmpty() && *text.begin() == '_';
}

bool IsSet(const EventMaster* stop) {
  // A zero timeout only polls the event; a null one never stops a walk.
  return stop != nullptr && UnixPlatform::WaitForSingleEvent(*stop, TimeInterval::Zero());
}

// Returns false when the stop event ended the walk.
bool Walk(const FileLocation& directory, unsigned long long& files, unsigned long long& directories,
          unsigned long long& bytes, unsigned long long& underscoreFiles, const EventMaster* stop) {
  // Sums go straight into the caller's variables, so a stopped walk leaves partial counts behind.
  // The starting directory itself is not counted.
  for (FileLoop loop(directory, UStringRef<UTF8>(), false); loop.Unfinished(); ++loop) {
    const FileItem& item = *loop;
    CallHook(item);
    if (item.IsFile()) {
      if (IsSet(stop))
        return false;
      bytes += item.Size();
      ++files;
      if (StartsWithUnderscore(item))
        ++underscoreFiles;
    } else if (item.IsDirectory()) {
      ++directories;
      if (!Walk(item.Location(), files, directories, bytes, underscoreFiles, stop))
        return false;
    }
  }
  return true;
}

// Unlike Walk, this does not descend into subdirectories.
unsigned long long TopLevelUnderscoreFiles(const FileLocation& directory) {
  unsigned long long count = 0;
  for (FileLoop loop(directory, UStringRef<UTF8>(), false); loop.Unfinished(); ++loop)
    if (loop->IsFile() && StartsWithUnderscore(*loop))
      ++count;
  return count;
}

} // namespace

void DirectoryStats(const FileLocation& directory, unsigned long long& files, unsigned long long& directories,
                    unsigned long long& bytes, unsigned long long& underscoreFiles, const EventMaster* stop) {
  // The counts are added to the arguments, so the caller must set them to zero first.
  Walk(directory, files, directories, bytes, underscoreFiles, stop);
}

namespace BufferDirCounterTest {
void SetEntryHook(std::function<void(const FileItem&)> hook) {
  std::lock_guard<std::mutex> lock(hookMutex);
  // Tested before the move below, which leaves the hook in an unspecified state.
  const bool set = static_cast<bool>(hook);
  entryHook = set ? std::make_shared<const std::function<void(const FileItem&)>>(std::move(hook)) : nullptr;
  hookSet.store(set, std::memory_order_release);
}
} // namespace BufferDirCounterTest

unsigned long long BufferDirCounter::GetTotalBytes() const {
  AutoMutexAquisition hold(UnixPlatform::WaitForMutex(totalsMutex_));
  return byteCount_;
}

unsigned long long BufferDirCounter::GetTotalCount() const {
  AutoMutexAquisition hold(UnixPlatform::WaitForMutex(totalsMutex_));
  return fileCount_;
}

unsigned long long BufferDirCounter::GetTotalDirCount() const {
  AutoMutexAquisition hold(UnixPlatform::WaitForMutex(totalsMutex_));
  return dirCount_;
}

unsigned long long BufferDirCounter::GetUnderscoreCount() const {
  AutoMutexAquisition hold(UnixPlatform::WaitForMutex(totalsMutex_));
  return underscoreCount_;
}

bool BufferDirCounter::IsOverloaded(unsigned long long maxCount, unsigned long long maxBytes) const {
  AutoMutexAquisition hold(UnixPlatform::WaitForMutex(totalsMutex_));
  // The second test must come before the subtraction, which would wrap if the bytes were already
  // over the limit. With maxBytes 100 and 70 bytes counted, 30 reserved bytes pass and 31
  // overload. The file limit is hit on reaching it, the byte limit only on exceeding it.
  return fileCount_ >= maxCount || byteCount_ > maxBytes || reservedBytes_ > maxBytes - byteCount_;
}

bool BufferDirCounter::RecountDue() const {
  // A stopwatch that is not running means that nothing was counted yet. The caller must hold
  // recountMutex_.
  return !stopwatch_.IsRunning() || stopwatch_.ElapsedTime().Microseconds() > kRecountInterval;
}

bool BufferDirCounter::IsOverloaded(const FileLocation& first, const FileLocation& second,
                                    unsigned long long maxCount, unsigned long long maxBytes) {
  AutoMutexAquisition recount(UnixPlatform::TryMutex(recountMutex_));
  // Held is asked first, so that only the holder of recountMutex_ reads the stopwatch.
  if (recount.Held() != nullptr && RecountDue()) {
    Refresh(first, second, nullptr);
    // Restarted after the walk: the interval runs from its end, and a Refresh that throws leaves
    // the recount due.
    stopwatch_.Reset();
    stopwatch_.Start();
  }
  return IsOverloaded(maxCount, maxBytes);
}

bool BufferDirCounter::IsOverloaded(const FileLocation& directory, unsigned long long maxCount,
                                    unsigned long long maxBytes) {
  // Refresh skips an empty second location.
  return IsOverloaded(directory, FileLocation(), maxCount, maxBytes);
}

void BufferDirCounter::Refresh(const FileLocation& first, const FileLocation& second,
                               const EventMaster* stop) {
  unsigned long long addedFiles = 0, addedBytes = 0;
  {
    AutoMutexAquisition hold(UnixPlatform::WaitForMutex(totalsMutex_));
    // Remembered before the walk so that additions made during it can be told apart afterwards.
    addedFiles = addedFiles_;
    addedBytes = addedBytes_;
  }
  unsigned long long files = 0, directories = 0, bytes = 0, underscoreFiles = 0;
  // The same location twice is counted once, like one inside the first.
  const bool finished = Walk(first, files, directories, bytes, underscoreFiles, stop);
  if (finished && !second.IsEmpty() && second != first && !IsDescendant(first, second))
    Walk(second, files, directories, bytes, underscoreFiles, stop);
  AutoMutexAquisition hold(UnixPlatform::WaitForMutex(totalsMutex_));
  // If addedFiles_ went from 10 to 12 during a walk that found 50 files, the total is 52. A new
  // file that the walk also saw counts twice until the next recount. reservedBytes_ is left alone,
  // since reservations outlive a recount.
  fileCount_ = files + (addedFiles_ - addedFiles);
  dirCount_ = directories;
  byteCount_ = bytes + (addedBytes_ - addedBytes);
  underscoreCount_ = underscoreFiles;
}

void BufferDirCounter::FileUnderscoreCount(const FileLocation& first, const FileLocation& second) {
  AutoMutexAquisition recount(UnixPlatform::TryMutex(recountMutex_));
  // Uses the same mutex, stopwatch and interval as the full recount, but replaces only the
  // underscore count.
  if (recount.Held() == nullptr || !RecountDue())
    return;
  unsigned long long count = TopLevelUnderscoreFiles(first);
  if (!second.IsEmpty())
    count += TopLevelUnderscoreFiles(second);
  {
    AutoMutexAquisition hold(UnixPlatform::WaitForMutex(totalsMutex_));
    underscoreCount_ = count;
  }
  stopwatch_.Reset();
  stopwatch_.Start();
}

// The caller must hold totalsMutex_. With maxBytes 1000, 600 counted and 300 reserved, 100 more
// bytes fit and 101 do not. With no new files the file limit is not applied, so a full count does
// not refuse bytes alone.
bool BufferDirCounter::Fits(unsigned long long newFiles, unsigned long long bytes,
                            unsigned long long maxCount, unsigned long long maxBytes) const noexcept {
  if (newFiles != 0 && (fileCount_ >= maxCount || newFiles > maxCount - fileCount_))
    return false;
  // In differences: a peer's byte count may be near 2^64.
  return byteCount_ <= maxBytes && reservedBytes_ <= maxBytes - byteCount_ &&
         bytes <= maxBytes - byteCount_ - reservedBytes_;
}

bool BufferDirCounter::TryReserve(unsigned long long newFiles, unsigned long long bytes,
                                  unsigned long long maxCount, unsigned long long maxBytes) {
  AutoMutexAquisition hold(UnixPlatform::WaitForMutex(totalsMutex_));
  // Check and booking share one hold of the mutex, so two callers cannot both take the last place.
  // Files count at once; bytes stay reserved until Release.
  if (!Fits(newFiles, bytes, maxCount, maxBytes))
    return false;
  fileCount_ += newFiles;
  addedFiles_ += newFiles;
  reservedBytes_ += bytes;
  return true;
}

// Turns a claim into counted bytes: 500 held and 300 written lowers the reserved bytes by 500 and
// raises the total by 300. held must be exactly what was reserved, or reservedBytes_ drifts. The
// file count is not lowered, so a file never written stays counted until a recount.
void BufferDirCounter::Release(unsigned long long held, unsigned long long written) noexcept {
  if (written > held)
    written = held;
  AutoMutexAquisition hold(UnixPlatform::WaitForMutex(totalsMutex_));
  reservedBytes_ -= held;
  byteCount_ += written;
  addedBytes_ += written;
}

BufferDirCounter::Reservation BufferDirCounter::Reserve(const FileLocation& first, const FileLocation& second,
                                                        unsigned long long newFiles, unsigned long long bytes,
                                                        unsigned long long maxCount,
                                                        unsigned long long maxBytes) {
  // The walk is paid for only when the totals at hand refuse the claim.
  if (TryReserve(newFiles, bytes, maxCount, maxBytes))
    return Reservation(*this, bytes);
  // The totals may be high with files forwarded and deleted since the last recount.
  {
    AutoMutexAquisition recount(UnixPlatform::TryMutex(recountMutex_));
    // With another thread recounting, or a recount too recent, the refusal stands and the caller
    // gets an empty Reservation.
    if (recount.Held() == nullptr || !RecountDue())
      return Reservation();
    Refresh(first, second, nullptr);
    stopwatch_.Reset();
    stopwatch_.Start();
  }
  // Checked afresh, because other threads may have reserved room during the walk.
  if (TryReserve(newFiles, bytes, maxCount, maxBytes))
    return Reservation(*this, bytes);
  return Reservation();
}

BufferDirCounter::Reservation::Reservation(Reservation&& other) noexcept
    : counter_(other.counter_), bytes_(other.bytes_) {
  // An emptied source settles nothing in its destructor; otherwise the same bytes would be
  // released twice.
  other.counter_ = nullptr;
  other.bytes_ = 0;
}

BufferDirCounter::Reservation& BufferDirCounter::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // Gives back the claim held so far before it is overwritten. On self-assignment this would
    // drop the very claim being kept, hence the test above.
    Settle(0);
    counter_ = other.counter_;
    bytes_ = other.bytes_;
    other.counter_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

BufferDirCounter::Reservation::~Reservation() {
  // A reservation that was never settled counts as nothing written.
  Settle(0);
}

void BufferDirCounter::Reservation::Settle(unsigned long long written) noexcept {
  if (counter_ == nullptr)
    return;
  // counter_ is a plain pointer, so the counter must outlive its reservations. Clearing it
  // afterwards makes a second Settle, or the destructor after a Settle, do nothing.
  counter_->Release(bytes_, written);
  counter_ = nullptr;
  bytes_ = 0;
}
