#pragma once

// The standard pull readers (bytes in memory, a section of another reader, a reader that takes bytes back)
// and the drain functions that empty a reader into a push receiver or a string. EmptyDataReader and
// DataReader::Empty() live with the interface in core/Streams.h.

#include <cstdint>
#include <string>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "core/UString.h"

// More bytes pushed back than the store has room for; the store is unchanged.
class PushBackBufferOverflow : public DebuggableException {};

// Reads bytes held in memory; they must outlive the reader.
class ConstDataReader : public DataReader {
public:
  explicit ConstDataReader(ConstData bytes) noexcept : bytes_(bytes) {}

  void Reset() override;
  bool Finished() const override;
  DataReader& operator>>(Buffer& buffer) override;
  // All or nothing: NoMoreData, consuming nothing, when fewer bytes remain than the span holds.
  DataReader& operator>>(Data span) override;

private:
  ConstBuffer bytes_;
};

// The next `length` bytes of a source reader, which must outlive it. Reset resets the source as well, so the
// section begins where the source's Reset puts it.
class SectionReader : public DataReader {
public:
  SectionReader() = default;

  DataReader& operator()(DataReader& source, unsigned long long length);

  void Reset() override;
  bool Finished() const override;
  DataReader& operator>>(Buffer& buffer) override;
  DataReader& operator>>(Data span) override;

  unsigned long long Remaining() const noexcept { return remaining_; }

private:
  unsigned long long length_ = 0;
  unsigned long long remaining_ = 0;
  DataReader* source_ = nullptr;
};

// A reader over a source that lets its consumer give up to 1024 bytes back, for example after peeking at a
// signature. Pushed-back bytes are read before the source's, in the order they were pushed.
class PushBackDataReader : public DataReader {
public:
  static constexpr uint32_t Capacity = 1024;

  explicit PushBackDataReader(DataReader& source) noexcept;
  PushBackDataReader(const PushBackDataReader&) = delete;
  PushBackDataReader& operator=(const PushBackDataReader&) = delete;

  // Throws PushBackBufferOverflow, storing nothing, when the bytes do not fit the free room.
  void PushBack(ConstData bytes);

  void Reset() override;
  bool Finished() const override;
  bool Unfinished() const override;
  DataReader& operator>>(Buffer& buffer) override;
  DataReader& operator>>(Data span) override;

  uint32_t PushedBackLength() const noexcept { return store_.WrittenLength(); }

private:
  unsigned char bytes_[Capacity];
  BufferMaster store_;
  DataReader* source_;
};

// Drain the reader into the receiver, from Start to ReceiveEnd. An exception from the reader or the receiver
// passes through; the receiver is then not ended.
void ReadReader(DataReader& reader, DataReceiver& receiver);
// Split into lines (positions count from 0).
void ReadReader(DataReader& reader, LineReceiver& receiver);
// Parsed as an RFC-822 style message: formats/MessageReading.h.
// Every remaining byte.
std::string ReadReader(DataReader& reader);
// Every remaining byte taken as UTF-8, not validated.
AutoUString<UTF8> ReadUReader(DataReader& reader);
