#pragma once

// Tells an endpoint that stores what clients send whether its buffer directories are over their limits, so
// that it refuses new data instead of filling the disk. Walking a directory tree is slow: the totals are kept
// and recounted at most once per 5 s, and a request never waits for another request's recount (it decides on
// the totals it finds). A missing buffer directory counts as empty.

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

private:
  // Only with recountMutex_ held.
  bool RecountDue() const;

  mutable UnixPlatform::Mutex recountMutex_;
  mutable UnixPlatform::Mutex totalsMutex_;
  Stopwatch stopwatch_;
  unsigned long long fileCount_ = 0;
  unsigned long long dirCount_ = 0;
  unsigned long long byteCount_ = 0;
  unsigned long long underscoreCount_ = 0;
};

// Adds a directory tree's regular files, subdirectories, bytes and "_" files to the totals given.
void DirectoryStats(const FileLocation& directory, unsigned long long& files, unsigned long long& directories,
                    unsigned long long& bytes, unsigned long long& underscoreFiles, const EventMaster* stop);

namespace BufferDirCounterTest {
// Called with each entry DirectoryStats reaches, before it is counted; empty removes it. Not for production.
void SetEntryHook(std::function<void(const FileItem&)> hook);
} // namespace BufferDirCounterTest
