#pragma once

// The output channel of the legacy command endpoints: they write their whole response text themselves, head
// and body, and record the status and a text for the request's outcome. It is also a DataReceiver, so that a
// format can be streamed straight into the answer. A plain ClientWriter is a sink: it takes every write and
// reads nothing, which is what a handler run without a client (a check, a fuzz run) wants.

#include <cstdint>
#include <exception>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "core/Text.h"

// Receive could not write its bytes to the client.
class WriteClientError : public std::exception {
public:
  const char* what() const noexcept override { return "WriteClientError"; }
};

class ClientWriter : public DataReceiver {
public:
  ClientWriter() = default;
  ~ClientWriter() override = default;

  // DataReceiver: the bytes go to WriteClient as text; a failed write throws WriteClientError.
  void Start() override {}
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override { Flush(); }
  using DataReceiver::Receive;

  // False when the text could not be written to the client.
  virtual bool WriteClient(const UStringRef<UTF8>& /*text*/) { return true; }
  // Request-body bytes into the buffer's storage; false (count 0) when none can come.
  virtual bool ReadClient(Data /*buffer*/, uint32_t& count) {
    count = 0;
    return false;
  }
  // Records the response's status and a text that describes it.
  virtual void SetStatus(uint32_t /*status*/, const UStringRef<UTF8>& /*text*/) {}
  // Throws when the request was told to stop; long handlers call it between steps.
  virtual void CheckForAbort() {}
  virtual void Flush() {}

protected:
  ClientWriter(const ClientWriter&) = default;
  ClientWriter& operator=(const ClientWriter&) = default;
};
