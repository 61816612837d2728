#pragma once

// Report directories name their files by consecutive numbers: 16 lower-case hexadecimal digits, no
// extension. A counter hands out the next free name of its directory; it never hands out a number twice and,
// when made, never one that a name in its directory already uses.

#include <cstdint>
#include <mutex>

#include "core/DebuggableException.h"
#include "platform/FileLocation.h"

// Next() of a counter that has handed out (or found in its directory) the largest number there is.
class PostResultsFileCounterExhausted : public DebuggableException {};

// The child of the directory named by the number (1 gives 0000000000000001).
FileLocation PostResultsNumberedFile(const FileLocation& directory, unsigned long long number);

class PostResultsFileCounter {
public:
  // Starts at 1, then above every number a name in the directory uses.
  explicit PostResultsFileCounter(const FileLocation& directory);
  PostResultsFileCounter(const PostResultsFileCounter&) = delete;
  PostResultsFileCounter& operator=(const PostResultsFileCounter&) = delete;

  // Raises the next number above every number used by a name in the directory (any directory, not only
  // the counter's own): the part of a name before its first "." read as hexadecimal digits of either case.
  // Names that do not read so, and directories that cannot be read, change nothing.
  void AdvanceToNextIn(const FileLocation& directory);

  const FileLocation& Directory() const noexcept { return directory_; }

  // The numbered file of the next number; the number is used up whether or not a file is ever made.
  // PostResultsFileCounterExhausted once no number is left.
  FileLocation Next();

private:
  const FileLocation directory_;
  std::mutex mutex_;
  uint64_t next_ = 1;
  // The largest number is used up: nothing is left to hand out.
  bool exhausted_ = false;
};
