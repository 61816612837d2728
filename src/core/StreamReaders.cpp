#include "core/StreamReaders.h"

#include <memory>

// ---------------------------------------------------------------------------------------------------------------

void ConstDataReader::Reset() {
  bytes_ = ConstBuffer(ConstData(bytes_.Start(), bytes_.End()));
}

bool ConstDataReader::Finished() const {
  return bytes_.IsEmpty();
}

DataReader& ConstDataReader::operator>>(Buffer& buffer) {
  bytes_ >> buffer;
  return *this;
}

DataReader& ConstDataReader::operator>>(Data span) {
  const uint32_t wanted = span.Length();
  if (bytes_.RemainingLength() < wanted)
    throw NoMoreData();
  span << ConstData(bytes_.Next(), wanted);
  bytes_.Advance(wanted);
  return *this;
}

// ---------------------------------------------------------------------------------------------------------------

DataReader& SectionReader::operator()(DataReader& source, unsigned long long length) {
  source_ = &source;
  length_ = length;
  remaining_ = length;
  return *this;
}

void SectionReader::Reset() {
  if (source_ != nullptr)
    source_->Reset();
  remaining_ = length_;
}

bool SectionReader::Finished() const {
  return remaining_ == 0 || source_ == nullptr || source_->Finished();
}

DataReader& SectionReader::operator>>(Buffer& buffer) {
  if (source_ == nullptr || remaining_ == 0)
    return *this;
  Data window = buffer.Free();
  if (remaining_ < 0xFFFFFFFFull && remaining_ < window.Length())
    window = Data(window.Start(), static_cast<uint32_t>(remaining_));
  Buffer part(window);
  *source_ >> part;
  const uint32_t got = part.WrittenLength();
  remaining_ -= got;
  buffer.Advance(got);
  return *this;
}

DataReader& SectionReader::operator>>(Data span) {
  return DataReader::operator>>(span);
}

// ---------------------------------------------------------------------------------------------------------------

PushBackDataReader::PushBackDataReader(DataReader& source) noexcept
    : store_(Data(bytes_, Capacity)), source_(&source) {}

void PushBackDataReader::PushBack(ConstData bytes) {
  if (bytes.Length() > store_.FreeLength())
    throw PushBackBufferOverflow();
  store_ << bytes;
}

void PushBackDataReader::Reset() {
  source_->Reset();
  store_.Reset();
}

bool PushBackDataReader::Unfinished() const {
  return store_.WrittenLength() != 0 || source_->Unfinished();
}

bool PushBackDataReader::Finished() const {
  return !Unfinished();
}

DataReader& PushBackDataReader::operator>>(Buffer& buffer) {
  const uint32_t stored = store_.WrittenLength();
  if (stored == 0) {
    *source_ >> buffer;
    return *this;
  }
  const uint32_t room = buffer.FreeLength();
  if (stored >= room) {
    buffer << ConstData(store_.Start(), room);
    store_.ShiftOut(room);
    return *this;
  }
  buffer << store_.Written();
  store_.Reset();
  *source_ >> buffer;
  return *this;
}

DataReader& PushBackDataReader::operator>>(Data span) {
  const uint32_t stored = store_.WrittenLength();
  if (stored == 0) {
    *source_ >> span;
    return *this;
  }
  const uint32_t wanted = span.Length();
  if (stored >= wanted) {
    span << ConstData(store_.Start(), wanted);
    store_.ShiftOut(wanted);
    return *this;
  }
  span << store_.Written();
  store_.Reset();
  *source_ >> Data(span.Start() + stored, span.End());
  return *this;
}

// ---------------------------------------------------------------------------------------------------------------

void ReadReader(DataReader& reader, DataReceiver& receiver) {
  unsigned char bytes[2048];
  Buffer buffer(Data(bytes, sizeof bytes));
  receiver.Start();
  while (reader.Unfinished()) {
    reader >> buffer;
    receiver.Receive(buffer.Written());
    buffer.Reset();
  }
  receiver.ReceiveEnd();
}

void ReadReader(DataReader& reader, LineReceiver& receiver) {
  LineMaker lines(receiver);
  ReadReader(reader, static_cast<DataReceiver&>(lines));
}

std::string ReadReader(DataReader& reader) {
  std::string text;
  StringReceiver collector(text);
  ReadReader(reader, static_cast<DataReceiver&>(collector));
  return text;
}

namespace {

// Takes the bytes as UTF-8 units as they are, without checking them.
class UTF8Collector : public DataReceiver {
public:
  void Start() override { text.Reset(UTF8(), 0, 256); }
  void Receive(ConstData bytes) override {
    if (bytes.Length() == 0)
      return;
    const auto* units = reinterpret_cast<const uint8_t*>(bytes.Start());
    text += UStringRef<UTF8>(units, units + bytes.Length());
  }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;

  AutoUString<UTF8> text;
};

} // namespace

AutoUString<UTF8> ReadUReader(DataReader& reader) {
  UTF8Collector collector;
  ReadReader(reader, static_cast<DataReceiver&>(collector));
  return AutoUString<UTF8>(collector.text);
}
