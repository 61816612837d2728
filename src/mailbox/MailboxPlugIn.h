#pragma once

// The "mailbox-request" endpoint: a child relay POSTs its mailbox request (JSON, deflated when it says so)
// and gets the binary mailbox response the service builds from the store. Other methods get 405, a JSON
// null 400, a request the reader or the service refuses 500 with a critical line. A body that is not JSON,
// or past the server's body limit as sent or as inflated, leaves Run: the framework logs it and resets the
// connection.

#include <memory>

#include "httpserver/HTTPPlugIn.h"
#include "httpserver/HTTPPlugInInterface.h"

class MailboxState;

class MailboxPlugIn : public HTTPPlugIn {
public:
  explicit MailboxPlugIn(MailboxState& state);

  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override;

private:
  MailboxState& state_;
};
