#pragma once

// Tells an endpoint that stores what clients send whether its buffer directories are over their limits, so
// that it refuses new data instead of filling the disk. Walking a directory tree is slow: the totals are kept
// and recounted at most once per 5 s, and a request never waits for another request's recount (it decides on
// the totals it finds). What the endpoint writes between recounts it reserves and settles here, so the totals
// are never older than the last write. A missing buffer directory counts as empty.

#include <cstdint>
#include <functional>

#include "core/Time.h"
#include "platform/Event.h"
#include "platform/FileItem.h"
#include "platform/FileLocation.h"
#include "platform/Mutex.h"

class BufferDirCounter {
public:
  BufferDirCounter() = default;
  BufferDirCounter(const BufferDirCounter&) = delete;
  BufferDirCounter& operator=(const BufferDirCounter&) = delete;

  unsigned long long GetTotalBytes() const;
  unsigned long long GetTotalCount() const;
  unsigned long long GetTotalDirCount() const;
  unsigned long long GetUnderscoreCount() const;

  // On the current totals: the count limit is reached at equality, the byte limit only when exceeded.
  bool IsOverloaded(unsigned long long maxCount, unsigned long long maxBytes) const;
  // Recounts first when due and no other thread is recounting. An empty second location is skipped.
  bool IsOverloaded(const FileLocation& first, const FileLocation& second, unsigned long long maxCount,
                    unsigned long long maxBytes);
  bool IsOverloaded(const FileLocation& directory, unsigned long long maxCount, unsigned long long maxBytes);

  // Recounts now; a second location inside the first is not counted again. A stop event found set ends the
  // walk, keeping what was counted.
  void Refresh(const FileLocation& first, const FileLocation& second, const EventMaster* stop);
  // Recounts only the underscore files at the top level of both locations, when due.
  void FileUnderscoreCount(const FileLocation& first, const FileLocation& second);

  // Room for bytes about to be written under the buffer directories, and for the new files they go to:
  // held from the test until Settle, so that writers at once cannot pass the limits together, and counted
  // from then on without a recount. Refused when the totals with what is held would pass a limit (a new
  // file where the count is reached, bytes beyond the byte limit); a refusal recounts first when due.
  class Reservation {
  public:
    Reservation() = default;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    // Without Settle nothing was written: the bytes are given back (the new files stay counted).
    ~Reservation();

    explicit operator bool() const noexcept { return counter_ != nullptr; }
    // What was written; at most the bytes held are counted.
    void Settle(unsigned long long written) noexcept;

  private:
    friend class BufferDirCounter;
    Reservation(BufferDirCounter& counter, unsigned long long bytes) : counter_(&counter), bytes_(bytes) {}

    BufferDirCounter* counter_ = nullptr;
    unsigned long long bytes_ = 0;
  };
  Reservation Reserve(const FileLocation& first, const FileLocation& second, unsigned long long newFiles,
                      unsigned long long bytes, unsigned long long maxCount, unsigned long long maxBytes);

private:
  // Only with recountMutex_ held.
  bool RecountDue() const;
  // Only with totalsMutex_ held.
  bool Fits(unsigned long long newFiles, unsigned long long bytes, unsigned long long maxCount,
            unsigned long long maxBytes) const noexcept;
  bool TryReserve(unsigned long long newFiles, unsigned long long bytes, unsigned long long maxCount,
                  unsigned long long maxBytes);
  void Release(unsigned long long held, unsigned long long written) noexcept;

  mutable UnixPlatform::Mutex recountMutex_;
  mutable UnixPlatform::Mutex totalsMutex_;
  Stopwatch stopwatch_;
  unsigned long long fileCount_ = 0;
  unsigned long long dirCount_ = 0;
  unsigned long long byteCount_ = 0;
  unsigned long long underscoreCount_ = 0;
  // Held by reservations not yet settled; counted by every decision.
  unsigned long long reservedBytes_ = 0;
  // Every new file reserved and every byte settled since the start. A recount adds what came while it walked:
  // the walk may have passed those files already (a file's new bytes counted twice err on the safe side,
  // until the next recount).
  unsigned long long addedFiles_ = 0;
  unsigned long long addedBytes_ = 0;
};

// Adds a directory tree's regular files, subdirectories, bytes and "_" files to the totals given.
void DirectoryStats(const FileLocation& directory, unsigned long long& files, unsigned long long& directories,
                    unsigned long long& bytes, unsigned long long& underscoreFiles, const EventMaster* stop);

namespace BufferDirCounterTest {
// Called with each entry DirectoryStats reaches, before it is counted; empty removes it. Not for production.
void SetEntryHook(std::function<void(const FileItem&)> hook);
} // namespace BufferDirCounterTest
