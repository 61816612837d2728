#pragma once

// The "mailbox-request" endpoint: a child relay POSTs its mailbox request (JSON, deflated when it says so)
// and gets the binary mailbox response the service builds from the store. Other methods get 405, a JSON
// null 400, a request the reader or the service refuses 500 with a critical line. A body past the limits
// below, as sent, as inflated or in values, gets 413 and nothing is queued. A body that is not JSON leaves
// Run: the framework logs it and resets the connection.

#include <cstdint>
#include <memory>

#include "httpserver/HTTPPlugIn.h"
#include "httpserver/HTTPPlugInInterface.h"

class MailboxState;

class MailboxPlugIn : public HTTPPlugIn {
public:
  explicit MailboxPlugIn(MailboxState& state);

  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override;

  // A gather asks for 1000 computers and may carry every reported client version: 100,000 computers of
  // either kind take about 6 MB of text and 300,000 values, and still pass.
  static constexpr uint64_t kMaximumText = 16u << 20;
  static constexpr uint64_t kMaximumValues = 1u << 20;

private:
  MailboxState& state_;
};
