#include "reports/FileAppendingDataSink.h"

FileAppendingDataSink::~FileAppendingDataSink() {
  try {
    Reset();
  } catch (...) {
    // The file keeps the abandoned bytes; destruction must not throw.
  }
}

DataReceiver& FileAppendingDataSink::operator()(const FileLocation& target) {
  Reset();
  target_ = target;
  return *this;
}

void FileAppendingDataSink::Start() {
  // A second Start abandons the first append.
  Reset();
  path_.OpenExistingOrNew(target_);
  try {
    startLength_ = path_.Length();
  } catch (...) {
    // Nothing was appended, and the length to cut back to is unknown: leave the file alone.
    path_.Close();
    throw;
  }
  writer_.Start(path_, startLength_);
  length_ = startLength_;
}

void FileAppendingDataSink::Receive(ConstData bytes) {
  writer_ << bytes;
  length_ += bytes.Length();
}

void FileAppendingDataSink::ReceiveEnd() {
  path_.Close();
}

void FileAppendingDataSink::Reset() {
  if (!path_.IsOpen())
    return;
  try {
    path_.SetLength(startLength_);
  } catch (...) {
    path_.Close();
    throw;
  }
  path_.Close();
}
