#pragma once

// Push and pull byte streams, byte filters, line and message streams, and the
// small adapters that chain them. Pieces handed to a receiver are views valid
// only during the call; receivers copy what they keep. Adapters never own what
// they are bound to.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/UString.h"

// Thrown by the default DataReader::operator>>(Data) when the reader finishes
// before the span is full.
class NoMoreData : public DebuggableException {};

// Thrown by BufferFiller::Receive when its buffer or filter is not set.
class NullBufferFiller : public DebuggableException {};

// Thrown by DataFilterer when a filter call neither consumed input nor
// produced output (or a flush produced nothing while the filter still claims to
// hold data): driving such a filter again would never end.
class FilterMadeNoProgress : public DebuggableException {};

// A byte sink with one operation. Writers are never deleted through this
// interface.
class DataWriter {
public:
  virtual DataWriter& operator<<(ConstData bytes) = 0;

protected:
  DataWriter() = default;
  DataWriter(const DataWriter&) = default;
  DataWriter& operator=(const DataWriter&) = default;
  ~DataWriter() = default;
};

// Push interface of a byte stream: Start once, Receive any number of times
// (an empty piece means nothing), ReceiveEnd once. As a DataWriter it takes
// bytes with Receive, so records serialise straight into any receiver.
class DataReceiver : public DataWriter {
public:
  DataReceiver& operator<<(ConstData bytes) override;
  virtual ~DataReceiver();
  virtual void Start() = 0;
  virtual void Receive(ConstData bytes) = 0;
  virtual void ReceiveEnd() = 0;

  // One Receive per piece of the rope, in order, empty pieces included.
  void Receive(ConstDataRopeReference pieces);

  // A process-wide receiver that does nothing.
  static DataReceiver& Ignore();

protected:
  DataReceiver() = default;
  DataReceiver(const DataReceiver&) = default;
  DataReceiver& operator=(const DataReceiver&) = default;
};

// Push interface of text split into lines. A line arrives as zero or more
// pieces (never holding CR or LF), then ReceiveLineBreak with the byte range of
// its CR, LF or CR LF; the last line may end without a break.
class LineReceiver {
public:
  virtual ~LineReceiver();
  virtual void Start(unsigned long long position) = 0;
  virtual void Receive(ConstData piece) = 0;
  virtual void ReceiveLineBreak(Range<unsigned long long> lineBreak) = 0;
  virtual void ReceiveEnd(unsigned long long position) = 0;

  static LineReceiver& Ignore();

protected:
  LineReceiver() = default;
  LineReceiver(const LineReceiver&) = default;
  LineReceiver& operator=(const LineReceiver&) = default;
};

// Push interface of a header-and-body message.
class MessageReceiver {
public:
  virtual ~MessageReceiver();
  virtual void Start(unsigned long long position) = 0;
  // Returns the receiver of the field's value (Start, Receive, ReceiveEnd).
  virtual DataReceiver& StartField(unsigned long long position, ConstData name) = 0;
  virtual void EndField(unsigned long long position) = 0;
  // Returns the receiver of the body's lines.
  virtual LineReceiver& StartBody(unsigned long long position) = 0;
  virtual void ReceiveEnd(unsigned long long position) = 0;

  static MessageReceiver& Ignore();

protected:
  MessageReceiver() = default;
  MessageReceiver(const MessageReceiver&) = default;
  MessageReceiver& operator=(const MessageReceiver&) = default;
};

// Pull interface of a byte stream.
class DataReader {
public:
  virtual ~DataReader();
  // Rewinds to the start of the stream where the reader can.
  virtual void Reset() = 0;
  // True when no byte will come any more.
  virtual bool Finished() const = 0;
  virtual bool Unfinished() const;
  // Puts what the source can give now into the buffer's room; gives nothing
  // only when the source is finished.
  virtual DataReader& operator>>(Buffer& buffer) = 0;
  // Fills the whole span or throws NoMoreData (the bytes read so far stay).
  virtual DataReader& operator>>(Data span);

  // A process-wide EmptyDataReader.
  static DataReader& Empty();

protected:
  DataReader() = default;
  DataReader(const DataReader&) = default;
  DataReader& operator=(const DataReader&) = default;
};

// A reader that never gives anything: an empty span returns at once, any
// other throws NoMoreData.
class EmptyDataReader : public DataReader {
public:
  void Reset() override {}
  bool Finished() const override { return true; }
  DataReader& operator>>(Buffer&) override { return *this; }
  DataReader& operator>>(Data span) override { return DataReader::operator>>(span); }
};

// A byte transformation driven by DataFilterer. The base copies as many bytes
// as fit and holds nothing; DataFilter::copy is such a filter. A filter given
// input and a 1024-byte output buffer must consume input or produce output.
class DataFilter {
public:
  constexpr DataFilter() = default;
  virtual ~DataFilter();
  virtual void operator()(ConstBuffer& in, Buffer& out);
  virtual bool Flushed() const;
  virtual void Flush(Buffer& out);

  // Each runs the virtual operator at most once; the caller sizes the output
  // so that one call consumes everything.
  void operator()(ConstData in, Data out);    // when both are non-empty
  void operator()(ConstBuffer& in, Data out); // when out is non-empty
  void operator()(ConstData in, Buffer& out); // when in is non-empty

  // The identity filter; holds no state and may be used from any thread.
  static DataFilter copy;

protected:
  DataFilter(const DataFilter&) = default;
  DataFilter& operator=(const DataFilter&) = default;
};

class IgnoreDataReceiver : public DataReceiver {
public:
  void Start() override {}
  void Receive(ConstData) override {}
  void ReceiveEnd() override {}
  using DataReceiver::Receive;
};

class IgnoreLineReceiver : public LineReceiver {
public:
  void Start(unsigned long long) override {}
  void Receive(ConstData) override {}
  void ReceiveLineBreak(Range<unsigned long long>) override {}
  void ReceiveEnd(unsigned long long) override {}
};

class IgnoreMessageReceiver : public MessageReceiver {
public:
  void Start(unsigned long long) override {}
  DataReceiver& StartField(unsigned long long, ConstData) override { return DataReceiver::Ignore(); }
  void EndField(unsigned long long) override {}
  LineReceiver& StartBody(unsigned long long) override { return LineReceiver::Ignore(); }
  void ReceiveEnd(unsigned long long) override {}
};

// Passes a stream through a filter into a receiver, 1024 bytes of output at a
// time. Start does not reset the filter: a filter object serves one stream.
class DataFilterer : public DataReceiver {
public:
  DataFilterer() = default;
  DataFilterer(DataReceiver& receiver, DataFilter& filter) : receiver_(&receiver), filter_(&filter) {}

  DataReceiver& operator()(DataReceiver& receiver, DataFilter& filter) {
    receiver_ = &receiver;
    filter_ = &filter;
    return *this;
  }

  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

private:
  DataReceiver* receiver_ = nullptr;
  DataFilter* filter_ = nullptr;
};

// Splits bytes into lines at CR, LF and CR LF. A CR break is reported only once
// the byte after it is known, so that CR at the end of one piece and LF at the
// start of the next are one break. Line pieces are views into the received
// piece.
class LineMaker : public DataReceiver {
public:
  LineMaker() = default;
  explicit LineMaker(LineReceiver& receiver) : receiver_(&receiver) {}

  DataReceiver& operator()(LineReceiver& receiver) {
    receiver_ = &receiver;
    return *this;
  }
  void SetReceiver(LineReceiver& receiver) { receiver_ = &receiver; }

  // Starts at stream position 0.
  void Start() override;
  // Starts at the given stream position; every reported position is relative
  // to the stream, not to this call.
  void Start(unsigned long long position);
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

  unsigned long long Position() const { return position_; }

private:
  LineReceiver* receiver_ = nullptr;
  unsigned long long position_ = 0;
  std::uint8_t pending_ = 0;
};

// Joins lines back into bytes, writing the separator for every break. Unbinds
// itself at ReceiveEnd.
class LineFlattener : public LineReceiver {
public:
  static const ConstData cr;
  static const ConstData lf;
  static const ConstData crlf;
  static const ConstData space;
  static const ConstData nothing;

  LineFlattener() = default;
  LineFlattener(ConstData separator, DataReceiver& target) : separator_(separator), target_(&target) {}

  LineReceiver& operator()(ConstData separator, DataReceiver& target) {
    separator_ = separator;
    target_ = &target;
    return *this;
  }

  void Start(unsigned long long position) override;
  void Receive(ConstData piece) override;
  void ReceiveLineBreak(Range<unsigned long long> lineBreak) override;
  void ReceiveEnd(unsigned long long position) override;

private:
  ConstData separator_;
  DataReceiver* target_ = nullptr;
};

// Collects the lines of a stream into a vector. A stream that ends with a break
// yields a final empty line; an empty stream yields one empty line.
class LineListMaker : public LineReceiver {
public:
  LineListMaker() = default;
  explicit LineListMaker(std::vector<CopiedUString<UTF8>>& target) : target_(&target) {}

  LineReceiver& operator()(std::vector<CopiedUString<UTF8>>& target) {
    target_ = &target;
    return *this;
  }

  void Start(unsigned long long position) override;
  void Receive(ConstData piece) override;
  void ReceiveLineBreak(Range<unsigned long long> lineBreak) override;
  void ReceiveEnd(unsigned long long position) override;
  // Appends text to the current line.
  virtual void Receive(const UStringRef<UTF8>& text);

private:
  AutoUString<UTF8> line_;
  std::vector<CopiedUString<UTF8>>* target_ = nullptr;
};

// Collects a stream into a standard string, erased at every Start.
class StringReceiver : public DataReceiver {
public:
  StringReceiver() = default;
  explicit StringReceiver(std::string& target) : target_(&target) {}

  DataReceiver& operator()(std::string& target) {
    target_ = &target;
    return *this;
  }
  void SetTarget(std::string& target) { target_ = &target; }

  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override {}
  using DataReceiver::Receive;

private:
  std::string* target_ = nullptr;
};

// Splices a stream into a target that someone else starts and ends: only the
// pieces are passed on.
class DataAppender : public DataReceiver {
public:
  DataAppender() = default;
  explicit DataAppender(DataReceiver& target) : target_(&target) {}

  DataReceiver& operator()(DataReceiver& target) {
    target_ = &target;
    return *this;
  }

  void Start() override {}
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override {}
  using DataReceiver::Receive;

private:
  DataReceiver* target_ = nullptr;
};

// Appends a stream to the end of a byte vector (not cleared at Start). Unbinds
// itself at ReceiveEnd.
class VectorAppender : public DataReceiver {
public:
  VectorAppender() = default;
  explicit VectorAppender(std::vector<unsigned char>& target) : target_(&target) {}

  DataReceiver& operator()(std::vector<unsigned char>& target) {
    target_ = &target;
    return *this;
  }

  void Start() override {}
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

private:
  std::vector<unsigned char>* target_ = nullptr;
};

// Fills a buffer through a filter, overwriting it from its start at every
// Start; bytes that do not fit are dropped. ReceiveEnd unbinds both; bytes
// received while either is unset throw NullBufferFiller.
class BufferFiller : public DataReceiver {
public:
  BufferFiller() = default;
  BufferFiller(Buffer& buffer, DataFilter& filter) : buffer_(&buffer), filter_(&filter) {}

  DataReceiver& operator()(Buffer& buffer, DataFilter& filter) {
    buffer_ = &buffer;
    filter_ = &filter;
    return *this;
  }
  void SetBuffer(Buffer& buffer) { buffer_ = &buffer; }
  void SetFilter(DataFilter& filter) { filter_ = &filter; }

  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

private:
  Buffer* buffer_ = nullptr;
  DataFilter* filter_ = nullptr;
};

// Reads a decimal numeral (tabs and spaces ignored anywhere) into an unsigned target. Anything else, or a
// value above the type's maximum, or no digit at all, leaves the target unchanged. Never throws. Made for
// the two widths below only.
template <class Number>
class DecimalMaker : public DataReceiver {
public:
  DecimalMaker() = default;
  explicit DecimalMaker(Number& target) : target_(&target) {}

  DataReceiver& operator()(Number& target) {
    target_ = &target;
    return *this;
  }
  // Clears the target: the stream is read and dropped.
  DataReceiver& operator()() {
    target_ = nullptr;
    return *this;
  }

  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

  // What the last value read gave, bound or not: a digit was seen and nothing spoilt it.
  bool IsValid() const noexcept { return sawDigit_ && !failed_; }
  Number Value() const noexcept { return value_; }

private:
  bool sawDigit_ = false;
  bool failed_ = false;
  Number value_ = 0;
  Number* target_ = nullptr;
};

extern template class DecimalMaker<std::uint32_t>;
extern template class DecimalMaker<unsigned long long>;

// An unsigned 32-bit target: values above 2^32 - 1 fail.
using IntegerMaker = DecimalMaker<std::uint32_t>;
// An unsigned 64-bit target.
using Uint64Maker = DecimalMaker<unsigned long long>;

// Passes every call to N receivers in order; outputs are set after construction, an unset one is skipped.
template <std::size_t N>
class DataTee : public DataReceiver {
public:
  DataTee() = default;

  void Set(std::size_t index, DataReceiver& receiver) { outputs_[index] = &receiver; }
  template <class... R>
  DataReceiver& operator()(R&... receivers) {
    static_assert(sizeof...(R) == N, "one receiver per output");
    std::size_t i = 0;
    ((outputs_[i++] = &receivers), ...);
    return *this;
  }

  void Start() override {
    for (DataReceiver* r : outputs_)
      if (r != nullptr)
        r->Start();
  }
  void Receive(ConstData bytes) override {
    for (DataReceiver* r : outputs_)
      if (r != nullptr)
        r->Receive(bytes);
  }
  void ReceiveEnd() override {
    for (DataReceiver* r : outputs_)
      if (r != nullptr)
        r->ReceiveEnd();
  }
  using DataReceiver::Receive;

private:
  DataReceiver* outputs_[N] = {};
};

// Start, Receive of the data (each piece of a rope in order), ReceiveEnd.
void StartReceiveAndEnd(DataReceiver& receiver, ConstData data);
void StartReceiveAndEnd(DataReceiver& receiver, ConstDataRopeReference data);
// The same through a filter: the receiver sees Start, the filtered and the
// flushed pieces, ReceiveEnd.
void StartReceiveAndEnd(DataReceiver& receiver, ConstData data, DataFilter& filter);
void StartReceiveAndEnd(DataReceiver& receiver, ConstDataRopeReference data, DataFilter& filter);

// The whole data passed through the filter.
std::string ApplyFilter(ConstData data, DataFilter& filter);
// The text's bytes passed through the filter, taken as UTF-8 unchecked.
AutoUString<UTF8> ApplyFilter(const UStringRef<UTF8>& text, DataFilter& filter);
