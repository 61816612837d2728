#include "reports/fastquery/FastQuestionCollection.h"

#include "config/ConfigurationString.h"
#include "log/NamedLog.h"

namespace {

constexpr uint64_t kMiB = 1048576;

} // namespace

uint64_t FastQuestionMemoryLimit() {
  const ConfigurationNumber limit(ConfigurationTypeClient, U8("QRNRelay"), U8("Query"), U8("MemoryLimit"),
                                  100);
  return uint64_t{limit.Value()} * kMiB;
}

FastQuestionCollection& FastQuestionCollection::The() {
  static FastQuestionCollection store;
  return store;
}

uint64_t FastQuestionCollection::SizeOf(const UStringRef<UTF8>& text) const {
  return sizeOf_ ? sizeOf_(text) : text.SizeInUnits();
}

bool FastQuestionCollection::AddFastQuestion(const SerializedFastQuestion& question) {
  return AddFastQuestion(question, Instant::Now());
}

bool FastQuestionCollection::AddFastQuestion(const SerializedFastQuestion& question, const Instant& stored) {
  const uint64_t limit = FastQuestionMemoryLimit();
  const uint64_t size = SizeOf(question.QueryBody());
  if (size > limit)
    return false;
  std::scoped_lock lock(mutex_);
  if (!questions_.try_emplace(question.QueryId(), Entry{stored, CopiedUString<UTF8>(question.QueryBody())})
           .second)
    return false;
  total_ += size;
  while (total_ > limit && !questions_.empty()) {
    const auto lowest = questions_.begin();
    total_ -= SizeOf(lowest->second.text.Ref());
    questions_.erase(lowest);
  }
  return true;
}

AutoUString<UTF8> FastQuestionCollection::GetFastQuestion(uint32_t queryId) const {
  std::scoped_lock lock(mutex_);
  const auto found = questions_.find(queryId);
  if (found == questions_.end())
    return AutoUString<UTF8>();
  return MakeUString<UTF8>(found->second.text.Ref());
}

uint64_t FastQuestionCollection::GetCollectionSize() const {
  std::scoped_lock lock(mutex_);
  return total_;
}

std::size_t FastQuestionCollection::GetCollectionCount() const {
  std::scoped_lock lock(mutex_);
  return questions_.size();
}

void FastQuestionCollection::CleanUpQueues(const Instant& cutoff, uint64_t limitBytes) {
  std::scoped_lock lock(mutex_);
  total_ = 0;
  auto entry = questions_.rbegin();
  for (; entry != questions_.rend(); ++entry) {
    total_ += SizeOf(entry->second.text.Ref());
    if (total_ > limitBytes || entry->second.stored < cutoff)
      break;
  }
  if (entry == questions_.rend())
    return;
  total_ -= SizeOf(entry->second.text.Ref());
  // Everything from the entry where the walk stopped down to the lowest id.
  questions_.erase(questions_.begin(), entry.base());
  LogLine(U8("debug"), U8("Memory or Time limit reached. Cleaning up."));
}
