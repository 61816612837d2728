#pragma once

// The output channel of the legacy command endpoints: they write their whole response text themselves, head
// and body, and record the status and a text for the request's outcome. Implementations come with the
// endpoints; the response helpers of CGIUtility need only these two operations.

#include <cstdint>

#include "core/Text.h"

class ClientWriter {
public:
  virtual ~ClientWriter() = default;
  // False when the text could not be written to the client.
  virtual bool WriteClient(const UStringRef<UTF8>& text) = 0;
  // Records the response's status and a text that describes it.
  virtual void SetStatus(uint32_t status, const UStringRef<UTF8>& text) = 0;

protected:
  ClientWriter() = default;
  ClientWriter(const ClientWriter&) = default;
  ClientWriter& operator=(const ClientWriter&) = default;
};
