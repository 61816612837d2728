#pragma once

// A receiver that appends a stream to a file and takes the append back when it is not ended: re-bound or
// destroyed between Start and ReceiveEnd, it cuts the file back to the length it had at Start, or removes it
// when that Start made it. A report or upload chunk that fails halfway so never leaves half its bytes (nor
// an empty file) behind.

#include <cstdint>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "platform/FileLocation.h"
#include "platform/FileWriter.h"

class FileAppendingDataSink : public DataReceiver {
public:
  FileAppendingDataSink() = default;
  FileAppendingDataSink(const FileAppendingDataSink&) = delete;
  FileAppendingDataSink& operator=(const FileAppendingDataSink&) = delete;
  // Rolls an unended append back; failures of that are dropped.
  ~FileAppendingDataSink() override;

  // Rolls an unended append back (its failure reaches the caller), then binds the target.
  DataReceiver& operator()(const FileLocation& target);

  // Opens the target without truncating it (created when missing) and writes from its end. File errors
  // reach the caller; the file is then still held and rolled back later.
  void Start() override;
  void Receive(ConstData bytes) override;
  // Closes the file: the appended bytes stay. Not flushed to disk.
  void ReceiveEnd() override;
  using DataReceiver::Receive;

  // Whether an append is under way (started, not ended).
  bool IsAppending() const noexcept { return path_.IsOpen(); }
  // The file's length at Start plus the bytes written since: its length after an ended append.
  uint64_t Length() const noexcept { return length_; }

private:
  // Cuts the file back to its length at Start and closes it, when an append is under way.
  void Reset();

  FileLocation target_;
  uint64_t startLength_ = 0;
  bool created_ = false;
  uint64_t length_ = 0;
  FileWritingPath path_;
  FileWriter writer_;
};
