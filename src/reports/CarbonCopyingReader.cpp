/*
 * Passes reads through to a bound source and mirrors the bytes gained to a receiver.
 */
#include "reports/CarbonCopyingReader.h"

DataReader& CarbonCopyingReader::operator()(DataReader& source, DataReceiver& copy) noexcept {
  source_ = &source;
  copy_ = &copy;
  return *this;
}

void CarbonCopyingReader::Reset() {
  if (source_ != nullptr)
    source_->Reset();
}

bool CarbonCopyingReader::Finished() const {
  return source_ == nullptr || source_->Finished();
}

DataReader& CarbonCopyingReader::operator>>(Buffer& buffer) {
  if (source_ == nullptr)
    return *this;
  // Marks where the new bytes will begin: if the buffer holds 10 bytes and the read adds 4, only
  // those 4 are copied.
  const unsigned char* const before = buffer.Next();
  *source_ >> buffer;
  copy_->Receive(ConstData(before, buffer.Next()));
  return *this;
}

DataReader& CarbonCopyingReader::operator>>(Data span) {
  return DataReader::operator>>(span);
}
