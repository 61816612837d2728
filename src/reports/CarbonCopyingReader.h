#pragma once

// A reader that hands every byte it reads from its source to a second receiver too, in order: a raw copy of a
// request body taken while the body is consumed. It neither starts nor ends the copy; its owner does.

#include "core/Bytes.h"
#include "core/Streams.h"

class CarbonCopyingReader : public DataReader {
public:
  CarbonCopyingReader() = default;
  CarbonCopyingReader(const CarbonCopyingReader&) = delete;
  CarbonCopyingReader& operator=(const CarbonCopyingReader&) = delete;

  // Neither is owned; both must outlive the reading.
  DataReader& operator()(DataReader& source, DataReceiver& copy) noexcept;

  // Resets the source only: bytes read again reach the copy again.
  void Reset() override;
  // The source's; an unbound reader is finished.
  bool Finished() const override;
  // The source's read, then exactly the bytes it added to the buffer passed to the copy.
  DataReader& operator>>(Buffer& buffer) override;
  // Through the buffer read, so that every byte reaches the copy.
  DataReader& operator>>(Data span) override;

private:
  DataReceiver* copy_ = nullptr;
  DataReader* source_ = nullptr;
};
