#pragma once

// The arrival-time back channel: under the dynamic throttle the downloading client sends, on the same
// connection, when each piece of the body arrived, so the serving side can learn the path's bandwidth and
// latency. The stream is one version byte 0x00, then 8-byte records: the piece's size and its arrival time
// in microseconds since the client's start mark, each the low 32 bits, big-endian. Positions are not sent:
// each record covers the bytes after the previous one.

#include <cstdint>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "core/Time.h"

class ArrivalTimeReceiver {
public:
  virtual ~ArrivalTimeReceiver();
  virtual void Start();
  // size bytes from body byte position arrived at time.
  virtual void ReceiveArrivalTime(uint64_t position, uint64_t size, TimeInterval time) = 0;
  virtual void ReceiveEnd();

protected:
  ArrivalTimeReceiver() = default;
};

// Client side: arrival reports into the bytes of the stream.
class ArrivalTimeWriter : public ArrivalTimeReceiver {
public:
  // Not owned.
  explicit ArrivalTimeWriter(DataReceiver& output) noexcept : output_(&output) {}

  void Start() override;
  // A piece that does not follow the previous one without a gap is dropped.
  void ReceiveArrivalTime(uint64_t position, uint64_t size, TimeInterval time) override;
  void ReceiveEnd() override;

private:
  DataReceiver* output_;
  uint64_t nextPosition_ = 0;
};

// Server side: the bytes read from the client back into arrival reports. A stream of another version is
// ignored whole; a record cut by the end of the stream is dropped.
class ArrivalTimeMaker : public DataReceiver {
public:
  static constexpr uint32_t kRecordSize = 8;
  // The most back-channel bytes a connection reads in one pass.
  static constexpr uint32_t kMaxReadPerPass = 1024;

  // Not owned.
  explicit ArrivalTimeMaker(ArrivalTimeReceiver& target) noexcept : target_(&target) {}

  void Start() override;
  void Receive(ConstData data) override;
  void ReceiveEnd() override;
  // Exactly kRecordSize bytes.
  void ReceiveOneRecord(ConstData record);

private:
  ArrivalTimeReceiver* target_;
  uint64_t position_ = 0;
  uint32_t lastTime_ = 0;
  uint32_t wrapCount_ = 0;
  unsigned char held_[kRecordSize] = {};
  uint32_t heldLength_ = 0;
  bool versionRead_ = false;
  uint8_t version_ = 0;
};
