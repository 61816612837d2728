#include "reports/FileAppendingDataSink.h"

#include "platform/FileErrors.h"
#include "platform/FileOperations.h"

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
  // Made here or found: an abandoned append to a file it made takes the file back too, so no empty file
  // stays behind that a later reader would take for an upload under way.
  created_ = false;
  try {
    path_.OpenNew(target_);
    created_ = true;
  } catch (const FileExistsError&) {
    path_.OpenExisting(target_);
  }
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
  if (created_) {
    created_ = false;
    path_.Close();
    UnixPlatform::ForceNonexistence(target_);
    return;
  }
  try {
    path_.SetLength(startLength_);
  } catch (...) {
    path_.Close();
    throw;
  }
  path_.Close();
}
