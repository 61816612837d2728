#pragma once

// The fast questions that the parent announced, held in memory by query id until the relay's clients have
// fetched them from "retrieve-query-content". Nothing is kept on disk: a restart forgets them. The store is
// bounded in bytes (setting "Query" "MemoryLimit", MiB), the lowest ids going first, and aged out by the
// task "RemovalTask". Limits and totals are 64-bit: a limit of 4096 MiB or more is what it says.
//
// One store per process (The()); each operation holds the store's mutex for its whole run and calls nothing
// that takes it again.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "core/Time.h"
#include "core/UString.h"
#include "notify/SerializedFastQuestion.h"

class FastQuestionCollection {
public:
  // What a held text counts against the limit: by default its length in bytes. Tests give their own, to
  // reach totals that they could not allocate.
  using SizeOfText = std::function<uint64_t(const UStringRef<UTF8>& text)>;

  FastQuestionCollection() = default;
  explicit FastQuestionCollection(SizeOfText sizeOf) : sizeOf_(std::move(sizeOf)) {}
  FastQuestionCollection(const FastQuestionCollection&) = delete;
  FastQuestionCollection& operator=(const FastQuestionCollection&) = delete;

  // The process's store, made on first use (from any thread) and destroyed at exit.
  static FastQuestionCollection& The();

  // Stores the text under the query id with the current instant unless the id is held (false then, the
  // held entry unchanged) or the text alone is over the limit (false, nothing removed). Then drops the
  // lowest ids while the total is over the limit, the new question too when its id is the lowest: still
  // true, it was stored and has aged out.
  bool AddFastQuestion(const SerializedFastQuestion& question);
  // The same as of a given instant.
  bool AddFastQuestion(const SerializedFastQuestion& question, const Instant& stored);
  // A copy of the held text; empty when the id is not held (or its text is empty).
  AutoUString<UTF8> GetFastQuestion(uint32_t queryId) const;
  // The sum of the held texts' sizes in bytes.
  uint64_t GetCollectionSize() const;
  std::size_t GetCollectionCount() const;
  // Keeps the run of highest ids whose sizes add up to at most limitBytes and whose instants are not
  // earlier than cutoff; the first entry that breaks either goes, with every lower id, and the line
  // "Memory or Time limit reached. Cleaning up." is written to "debug". The total is counted anew.
  void CleanUpQueues(const Instant& cutoff, uint64_t limitBytes);

private:
  struct Entry {
    Instant stored;
    CopiedUString<UTF8> text;
  };

  uint64_t SizeOf(const UStringRef<UTF8>& text) const;

  SizeOfText sizeOf_;
  mutable std::mutex mutex_;
  std::map<uint32_t, Entry> questions_;
  uint64_t total_ = 0;
};

// The byte limit of the question store: "QRNRelay" "Query" "MemoryLimit" (MiB, default 100) read now.
uint64_t FastQuestionMemoryLimit();
