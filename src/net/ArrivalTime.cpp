#include "net/ArrivalTime.h"

namespace {

void PutBig32(unsigned char* to, uint32_t v) noexcept {
  to[0] = static_cast<unsigned char>(v >> 24);
  to[1] = static_cast<unsigned char>(v >> 16);
  to[2] = static_cast<unsigned char>(v >> 8);
  to[3] = static_cast<unsigned char>(v);
}

uint32_t GetBig32(const unsigned char* from) noexcept {
  return (static_cast<uint32_t>(from[0]) << 24) | (static_cast<uint32_t>(from[1]) << 16) |
         (static_cast<uint32_t>(from[2]) << 8) | static_cast<uint32_t>(from[3]);
}

} // namespace

ArrivalTimeReceiver::~ArrivalTimeReceiver() = default;
void ArrivalTimeReceiver::Start() {}
void ArrivalTimeReceiver::ReceiveEnd() {}

void ArrivalTimeWriter::Start() {
  nextPosition_ = 0;
  output_->Start();
  const unsigned char version = 0x00;
  output_->Receive(ConstData(&version, 1u));
}

void ArrivalTimeWriter::ReceiveArrivalTime(uint64_t position, uint64_t size, TimeInterval time) {
  if (position != nextPosition_)
    return;
  unsigned char record[ArrivalTimeMaker::kRecordSize];
  PutBig32(record, static_cast<uint32_t>(size));
  PutBig32(record + 4, static_cast<uint32_t>(static_cast<uint64_t>(time.Microseconds())));
  output_->Receive(ConstData(record, ArrivalTimeMaker::kRecordSize));
  nextPosition_ += size;
}

void ArrivalTimeWriter::ReceiveEnd() {
  output_->ReceiveEnd();
}

void ArrivalTimeMaker::Start() {
  versionRead_ = false;
  version_ = 0;
  position_ = 0;
  lastTime_ = 0;
  wrapCount_ = 0;
  heldLength_ = 0;
  target_->Start();
}

void ArrivalTimeMaker::Receive(ConstData data) {
  ConstBuffer rest(data);
  if (!versionRead_) {
    if (rest.IsEmpty())
      return;
    version_ = rest.Get();
    versionRead_ = true;
  }
  if (version_ != 0)
    return;
  if (heldLength_ > 0) {
    const uint32_t n = rest.Remaining().BoundedLength(kRecordSize - heldLength_);
    Data(held_ + heldLength_, n) << rest.Remaining();
    rest.Advance(n);
    heldLength_ += n;
    if (heldLength_ < kRecordSize)
      return;
    heldLength_ = 0;
    ReceiveOneRecord(ConstData(held_, kRecordSize));
  }
  while (rest.RemainingLength() >= kRecordSize) {
    const ConstData record(rest.Next(), kRecordSize);
    rest.Advance(kRecordSize);
    ReceiveOneRecord(record);
  }
  heldLength_ = rest.RemainingLength();
  Data(held_, heldLength_) << rest.Remaining();
}

void ArrivalTimeMaker::ReceiveOneRecord(ConstData record) {
  if (record.Length() < kRecordSize)
    return;
  const uint32_t size = GetBig32(record.Start());
  const uint32_t time = GetBig32(record.Start() + 4);
  if (time < lastTime_)
    ++wrapCount_;
  lastTime_ = time;
  const uint64_t micros = (static_cast<uint64_t>(wrapCount_) << 32) + time;
  const uint64_t position = position_;
  position_ += size;
  target_->ReceiveArrivalTime(position, size, TimeInterval(static_cast<int64_t>(micros)));
}

void ArrivalTimeMaker::ReceiveEnd() {
  heldLength_ = 0;
  target_->ReceiveEnd();
}
