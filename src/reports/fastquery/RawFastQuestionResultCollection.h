#pragma once

// The fast results that clients and child relays posted, held in memory in arrival order until the fast
// result forwarder takes them up to the parent. Bounded in bytes (setting "Query" "ResultsMemoryLimit",
// MiB): a result counts its text's length plus a fixed kResultOverhead, and the oldest go first when a new
// one passes the limit. Limits and totals are 64-bit. Nothing is kept on disk.
//
// One store per process (The()); each operation holds the store's mutex for its whole run.

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "core/UString.h"

class RawFastQuestionResultCollection {
public:
  // What the forwarder does next with a result.
  enum NextResultActionType : uint32_t {
    // A single result as it arrived (written for the collection queue): compressed with its batch.
    CompressInBatch = 0,
    // Already packed by a descendant (written for the forwarding queue): a section of its own, unchanged.
    ForwardAsIs = 1,
  };
  // The text as received, bytes carried in the UTF-8 string type (not checked).
  using Result = std::pair<NextResultActionType, CopiedUString<UTF8>>;

  // Counted per result on top of its text.
  static constexpr uint64_t kResultOverhead = 84;

  RawFastQuestionResultCollection() = default;
  RawFastQuestionResultCollection(const RawFastQuestionResultCollection&) = delete;
  RawFastQuestionResultCollection& operator=(const RawFastQuestionResultCollection&) = delete;

  // The process's store, made on first use (from any thread) and destroyed at exit.
  static RawFastQuestionResultCollection& The();

  // Appends the result, unless its size alone is over the limit (dropped without a word); then drops the
  // oldest while the total is over the limit.
  void AddRawFastQuestionResult(Result result);
  // Takes the oldest results out, oldest first: all of them for 0, else until their sizes add up to at
  // least maxBytes (the one that reaches it included), so at least one whenever one is held.
  std::vector<Result> GetRawFastQuestionResultCollection(uint64_t maxBytes);
  void ClearCollection();
  // The sum of the held results' sizes in bytes.
  uint64_t GetResultCollectionSize() const;
  std::size_t GetResultCollectionCount() const;

  static uint64_t SizeOf(const Result& result) noexcept {
    return result.second.SizeInUnits() + kResultOverhead;
  }

private:
  mutable std::mutex mutex_;
  std::deque<Result> results_;
  uint64_t total_ = 0;
};

// The byte limit of the result store: "QRNRelay" "Query" "ResultsMemoryLimit" (MiB, default 100) read now.
uint64_t FastResultsMemoryLimit();
// The longest result text the store takes: the limit less kResultOverhead (0 when the limit is smaller).
uint64_t FastResultTextLimit();
