#include "reports/fastquery/RawFastQuestionResultCollection.h"

#include "config/ConfigurationString.h"

namespace {

constexpr uint64_t kMiB = 1048576;

} // namespace

uint64_t FastResultsMemoryLimit() {
  const ConfigurationNumber limit(ConfigurationTypeClient, U8("QRNRelay"), U8("Query"),
                                  U8("ResultsMemoryLimit"), 100);
  return uint64_t{limit.Value()} * kMiB;
}

uint64_t FastResultTextLimit() {
  const uint64_t limit = FastResultsMemoryLimit();
  return limit > RawFastQuestionResultCollection::kResultOverhead
             ? limit - RawFastQuestionResultCollection::kResultOverhead
             : 0;
}

RawFastQuestionResultCollection& RawFastQuestionResultCollection::The() {
  static RawFastQuestionResultCollection store;
  return store;
}

void RawFastQuestionResultCollection::AddRawFastQuestionResult(Result result) {
  const uint64_t limit = FastResultsMemoryLimit();
  const uint64_t size = SizeOf(result);
  if (size > limit)
    return;
  std::scoped_lock lock(mutex_);
  results_.push_back(std::move(result));
  total_ += size;
  while (total_ > limit && !results_.empty()) {
    total_ -= SizeOf(results_.front());
    results_.pop_front();
  }
}

std::vector<RawFastQuestionResultCollection::Result>
RawFastQuestionResultCollection::GetRawFastQuestionResultCollection(uint64_t maxBytes) {
  std::vector<Result> taken;
  std::scoped_lock lock(mutex_);
  uint64_t sum = 0;
  while (!results_.empty() && (maxBytes == 0 || sum < maxBytes)) {
    sum += SizeOf(results_.front());
    taken.push_back(std::move(results_.front()));
    results_.pop_front();
  }
  total_ -= sum;
  return taken;
}

void RawFastQuestionResultCollection::ClearCollection() {
  std::scoped_lock lock(mutex_);
  results_.clear();
  total_ = 0;
}

uint64_t RawFastQuestionResultCollection::GetResultCollectionSize() const {
  std::scoped_lock lock(mutex_);
  return total_;
}

std::size_t RawFastQuestionResultCollection::GetResultCollectionCount() const {
  std::scoped_lock lock(mutex_);
  return results_.size();
}
