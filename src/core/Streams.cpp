#include "core/Streams.h"

#include <limits>

namespace {

constexpr std::uint32_t kFilterChunk = 1024;
constexpr unsigned char kCR = 0x0D;
constexpr unsigned char kLF = 0x0A;

} // namespace

// ---- interfaces ------------------------------------------------------------

DataReceiver& DataReceiver::operator<<(ConstData bytes) {
  Receive(bytes);
  return *this;
}

DataReceiver::~DataReceiver() = default;

void DataReceiver::Receive(ConstDataRopeReference pieces) {
  for (const ConstData& piece : pieces)
    Receive(piece);
}

DataReceiver& DataReceiver::Ignore() {
  static IgnoreDataReceiver instance;
  return instance;
}

LineReceiver::~LineReceiver() = default;

LineReceiver& LineReceiver::Ignore() {
  static IgnoreLineReceiver instance;
  return instance;
}

MessageReceiver::~MessageReceiver() = default;

MessageReceiver& MessageReceiver::Ignore() {
  static IgnoreMessageReceiver instance;
  return instance;
}

DataReader::~DataReader() = default;

bool DataReader::Unfinished() const {
  return !Finished();
}

DataReader& DataReader::operator>>(Data span) {
  Buffer buffer(span);
  if (Unfinished()) {
    while (!buffer.IsFull()) {
      *this >> buffer;
      if (!Unfinished())
        break;
    }
  }
  if (!buffer.IsFull())
    throw NoMoreData();
  return *this;
}

DataReader& DataReader::Empty() {
  static EmptyDataReader instance;
  return instance;
}

constinit DataFilter DataFilter::copy;

DataFilter::~DataFilter() = default;

void DataFilter::operator()(ConstBuffer& in, Buffer& out) {
  out << in;
}

bool DataFilter::Flushed() const {
  return true;
}

void DataFilter::Flush(Buffer&) {}

void DataFilter::operator()(ConstData in, Data out) {
  if (in.IsEmpty() || out.IsEmpty())
    return;
  ConstBuffer input(in);
  Buffer output(out);
  (*this)(input, output);
}

void DataFilter::operator()(ConstBuffer& in, Data out) {
  if (out.IsEmpty())
    return;
  Buffer output(out);
  (*this)(in, output);
}

void DataFilter::operator()(ConstData in, Buffer& out) {
  if (in.IsEmpty())
    return;
  ConstBuffer input(in);
  (*this)(input, out);
}

// ---- DataFilterer ----------------------------------------------------------

void DataFilterer::Start() {
  receiver_->Start();
}

void DataFilterer::Receive(ConstData bytes) {
  ConstBuffer in(bytes);
  while (!in.IsEmpty()) {
    unsigned char chunk[kFilterChunk];
    Buffer out(Data(chunk, kFilterChunk));
    const unsigned char* before = in.Next();
    (*filter_)(in, out);
    // A filter that took nothing and gave nothing would be called again with
    // the same input for ever.
    if (in.Next() == before && out.WrittenLength() == 0)
      throw FilterMadeNoProgress();
    receiver_->Receive(out.Written());
  }
}

void DataFilterer::ReceiveEnd() {
  while (!filter_->Flushed()) {
    unsigned char chunk[kFilterChunk];
    Buffer out(Data(chunk, kFilterChunk));
    filter_->Flush(out);
    if (out.WrittenLength() == 0 && !filter_->Flushed())
      throw FilterMadeNoProgress();
    receiver_->Receive(out.Written());
  }
  receiver_->ReceiveEnd();
}

// ---- LineMaker -------------------------------------------------------------

void LineMaker::Start() {
  Start(0);
}

void LineMaker::Start(unsigned long long position) {
  pending_ = 0;
  position_ = position;
  receiver_->Start(position);
}

void LineMaker::Receive(ConstData bytes) {
  const unsigned char* next = bytes.Start();
  const unsigned char* const end = bytes.IsEmpty() ? next : bytes.End();
  while (next != end) {
    if (pending_ != 0) {
      unsigned long long length = 1;
      if (pending_ == kCR && *next == kLF) {
        length = 2;
        ++next;
      }
      receiver_->ReceiveLineBreak(Range<unsigned long long>{position_, position_ + length});
      position_ += length;
      pending_ = 0;
      if (next == end)
        break;
    }
    const unsigned char* stop = next;
    while (stop != end && *stop != kCR && *stop != kLF)
      ++stop;
    if (stop != next) {
      receiver_->Receive(ConstData(next, stop));
      position_ += static_cast<unsigned long long>(stop - next);
    }
    if (stop == end)
      break;
    next = stop + 1;
    if (*stop == kLF) {
      // Nothing can join a lone LF: report it now, so a head that ends a read completes without waiting.
      receiver_->ReceiveLineBreak(Range<unsigned long long>{position_, position_ + 1});
      position_ += 1;
      continue;
    }
    // A CR is reported once the byte after it is known (CR LF is one break).
    pending_ = *stop;
  }
}

void LineMaker::ReceiveEnd() {
  if (pending_ != 0) {
    receiver_->ReceiveLineBreak(Range<unsigned long long>{position_, position_ + 1});
    position_ += 1;
    pending_ = 0;
  }
  receiver_->ReceiveEnd(position_);
}

// ---- LineFlattener ---------------------------------------------------------

const ConstData LineFlattener::cr("\r");
const ConstData LineFlattener::lf("\n");
const ConstData LineFlattener::crlf("\r\n");
const ConstData LineFlattener::space(" ");
const ConstData LineFlattener::nothing("");

void LineFlattener::Start(unsigned long long) {
  target_->Start();
}

void LineFlattener::Receive(ConstData piece) {
  target_->Receive(piece);
}

void LineFlattener::ReceiveLineBreak(Range<unsigned long long>) {
  target_->Receive(separator_);
}

void LineFlattener::ReceiveEnd(unsigned long long) {
  DataReceiver* target = target_;
  target_ = nullptr;
  target->ReceiveEnd();
}

// ---- LineListMaker ---------------------------------------------------------

void LineListMaker::Start(unsigned long long) {
  target_->clear();
  line_ = AutoUString<UTF8>();
}

void LineListMaker::Receive(ConstData piece) {
  line_ += EncodingCast<UStringRef<UTF8>>(piece);
}

void LineListMaker::Receive(const UStringRef<UTF8>& text) {
  line_ += text;
}

void LineListMaker::ReceiveLineBreak(Range<unsigned long long>) {
  target_->push_back(CopiedUString<UTF8>(line_.Ref()));
  // Emptied, not replaced: the storage serves the next line instead of one allocation per line.
  line_.erase(0, 0xFFFFFFFFu);
}

void LineListMaker::ReceiveEnd(unsigned long long) {
  target_->push_back(CopiedUString<UTF8>(line_.Ref()));
  line_ = AutoUString<UTF8>();
}

// ---- collectors ------------------------------------------------------------

void StringReceiver::Start() {
  target_->clear();
}

void StringReceiver::Receive(ConstData bytes) {
  if (!bytes.IsEmpty())
    target_->append(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
}

void DataAppender::Receive(ConstData bytes) {
  target_->Receive(bytes);
}

void VectorAppender::Receive(ConstData bytes) {
  if (!bytes.IsEmpty())
    target_->insert(target_->end(), bytes.Start(), bytes.End());
}

void VectorAppender::ReceiveEnd() {
  target_ = nullptr;
}

void BufferFiller::Start() {
  if (buffer_ == nullptr)
    throw NullBufferFiller();
  buffer_->Reset();
}

void BufferFiller::Receive(ConstData bytes) {
  if (buffer_ == nullptr || filter_ == nullptr)
    throw NullBufferFiller();
  // The filter contract wants room in the output: a full buffer drops the rest.
  if (buffer_->IsFull())
    return;
  (*filter_)(bytes, *buffer_);
}

void BufferFiller::ReceiveEnd() {
  buffer_ = nullptr;
  filter_ = nullptr;
}

template <class Number>
void DecimalMaker<Number>::Start() {
  sawDigit_ = false;
  failed_ = false;
  value_ = 0;
}

template <class Number>
void DecimalMaker<Number>::Receive(ConstData bytes) {
  for (unsigned char b : bytes) {
    if (failed_)
      return;
    if (b >= '0' && b <= '9') {
      sawDigit_ = true;
      const Number digit = b - '0';
      if (value_ > (std::numeric_limits<Number>::max() - digit) / 10u) {
        failed_ = true;
        return;
      }
      value_ = value_ * 10u + digit;
    } else if (b != '\t' && b != ' ') {
      failed_ = true;
    }
  }
}

template <class Number>
void DecimalMaker<Number>::ReceiveEnd() {
  if (target_ != nullptr && sawDigit_ && !failed_)
    *target_ = value_;
}

template class DecimalMaker<std::uint32_t>;
template class DecimalMaker<unsigned long long>;

// ---- whole streams ---------------------------------------------------------

void StartReceiveAndEnd(DataReceiver& receiver, ConstData data) {
  receiver.Start();
  receiver.Receive(data);
  receiver.ReceiveEnd();
}

void StartReceiveAndEnd(DataReceiver& receiver, ConstDataRopeReference data) {
  receiver.Start();
  receiver.Receive(data);
  receiver.ReceiveEnd();
}

void StartReceiveAndEnd(DataReceiver& receiver, ConstData data, DataFilter& filter) {
  DataFilterer filterer(receiver, filter);
  StartReceiveAndEnd(filterer, data);
}

void StartReceiveAndEnd(DataReceiver& receiver, ConstDataRopeReference data, DataFilter& filter) {
  DataFilterer filterer(receiver, filter);
  StartReceiveAndEnd(filterer, data);
}

std::string ApplyFilter(ConstData data, DataFilter& filter) {
  std::string result;
  StringReceiver collector(result);
  StartReceiveAndEnd(collector, data, filter);
  return result;
}

AutoUString<UTF8> ApplyFilter(const UStringRef<UTF8>& text, DataFilter& filter) {
  std::string bytes = ApplyFilter(EncodingCast<ConstData>(text), filter);
  return MakeUString(EncodingCast<UStringRef<UTF8>>(bytes));
}
