#pragma once

// The client writer of a plug-in request: the legacy endpoints' whole answer text, status line included,
// goes raw to the request's connection through the plug-in interface, past the response channel (the
// interface then closes the connection after the answer, having no record of where it ends). A write to a
// client that has gone is a false result for the response helpers to report; an abort of the request is
// not a write failure and always reaches the plug-in framework.

#include "httpserver/ClientWriter.h"
#include "httpserver/HTTPPlugInInterface.h"

class HTTPClientWriter : public ClientWriter {
public:
  // The interface must outlive the writer.
  explicit HTTPClientWriter(HTTPPlugInInterface& interface) : interface_(interface) {}

  // True once every byte is in the interface's buffer or on the wire; false when sending failed.
  // HTTPPlugInAbortException passes.
  bool WriteClient(const UStringRef<UTF8>& text) override;
  // At least one body byte, or false (count 0) when the body is exhausted or reading failed.
  // HTTPPlugInAbortException passes.
  bool ReadClient(Data buffer, uint32_t& count) override;
  void CheckForAbort() override { interface_.ThrowOnStopRequest(); }

private:
  HTTPPlugInInterface& interface_;
};
