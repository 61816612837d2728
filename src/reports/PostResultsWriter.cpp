#include "reports/PostResultsWriter.h"

#include <algorithm>
#include <utility>

#include "httpserver/CGIParameterMgr.h"
#include "platform/FileLocation.h"
#include "reports/PostResultsFileLocations.h"
#include "reports/fastquery/RawFastQuestionResultCollection.h"

namespace {

// The carbon copy of a report is made in the copy directory itself, so that its final move stays on one
// file system.
FileLocation CopyLocation(const FileLocation& directory, const FileLocation& target) {
  return FileLocation(directory, target.Name().NameURef());
}

} // namespace

PostResultsCollectionDirectoryWriter::~PostResultsCollectionDirectoryWriter() = default;

DataReceiver& PostResultsCollectionDirectoryWriter::operator()(PostResultsFileLocations& locations,
                                                               QueueType type) {
  const FileLocation target = type == ForwardingQueue ? locations.NextForwardingDirectoryFile()
                                                      : locations.NextNormalCollectionDirectoryFile();
  DataReceiver& main = main_.InDirectory(target, locations.TemporaryDirectory());
  DataReceiver* copy = &DataReceiver::Ignore();
  if (type == CollectionQueue) {
    const NullOr<FileLocation> directory = locations.NormalInputCarbonCopyDirectory();
    if (!directory.IsNull()) {
      const FileLocation copyTarget = CopyLocation(directory.Value(), target);
      copy = &copy_(copyTarget, copyTarget);
    }
  }
  DataTee2::operator()(main, *copy);
  return *this;
}

PostFastResultsCollectionWriter::~PostFastResultsCollectionWriter() = default;

void PostFastResultsCollectionWriter::CappedCollector::Start() {
  text = CopiedUString<UTF8>();
  received = 0;
  overflowed = false;
}

void PostFastResultsCollectionWriter::CappedCollector::Receive(ConstData bytes) {
  if (overflowed || bytes.Length() == 0)
    return;
  received += bytes.Length();
  if (received > cap) {
    // Read on and drop: the result goes with everything collected of it.
    overflowed = true;
    text = CopiedUString<UTF8>();
    return;
  }
  text += UStringRef<UTF8>(bytes.Start(), bytes.End());
}

std::uint64_t PostFastResultsCollectionWriter::CollectionCap() const {
  if (capForTest_ != 0)
    return capForTest_;
  // A text is at most 2^32 - 1 bytes long.
  return std::min({HTTPBodySizeLimit(), FastResultTextLimit(), std::uint64_t{0xFFFFFFFFu}});
}

DataReceiver& PostFastResultsCollectionWriter::operator()(PostResultsFileLocations& locations,
                                                          QueueType type) {
  type_ = type;
  collector_.cap = CollectionCap();
  collector_.Start();
  DataReceiver* copy = &DataReceiver::Ignore();
  if (type == CollectionQueue) {
    const NullOr<FileLocation> directory = locations.FastInputCarbonCopyDirectory();
    if (!directory.IsNull()) {
      // Takes a number of the fast counter, though nothing is written into the fast directory: copies
      // never share a name with an earlier one.
      const FileLocation copyTarget =
          CopyLocation(directory.Value(), locations.NextFastCollectionDirectoryFile());
      copy = &copy_(copyTarget, copyTarget);
    }
  }
  DataTee2::operator()(collector_, *copy);
  return *this;
}

void PostFastResultsCollectionWriter::ReceiveEnd() {
  DataTee2::ReceiveEnd();
  if (collector_.overflowed)
    return;
  RawFastQuestionResultCollection::The().AddRawFastQuestionResult(
      {type_ == ForwardingQueue ? RawFastQuestionResultCollection::ForwardAsIs
                                : RawFastQuestionResultCollection::CompressInBatch,
       std::move(collector_.text)});
  collector_.text = CopiedUString<UTF8>();
}
