/*
 * Answers a child's POST by parsing its JSON body within limits, handing the request to
 * MailboxState and sending back the binary response. Control runs through three stages: method
 * check, bounded parse, then processing under a catch-all that logs and answers 500. The reply is
 * serialised into memory before the status line is started, so that its length is known and a
 * failure can still change the status.
 */
#include "mailbox/MailboxPlugIn.h"

#include <algorithm>
#include <string>

#include "core/Compression.h"
#include "core/Streams.h"
#include "core/TextView.h"
#include "httpserver/CGIParameterMgr.h"
#include "httpserver/JSONBody.h"
#include "mailbox/MailboxRequest.h"
#include "mailbox/MailboxResponse.h"
#include "mailbox/MailboxState.h"
#include "net/HTTPResponse.h"
#include "net/HTTPResponseReceiver.h"
#include "platform/NamedLogLine.h"
#include "text/Exceptions.h"

// The state is held by reference and must outlive the plug-in.
MailboxPlugIn::MailboxPlugIn(MailboxState& state)
    : HTTPPlugIn(U8("mailbox-request"), ThreadPerRequest), state_(state) {}

void MailboxPlugIn::Run(std::unique_ptr<HTTPPlugInInterface> interface) {
  HTTPResponseReceiver& response = interface->response;
  if (interface->Request().method != HTTPMethod::POST) {
    StartReceiveAndEnd(response, ClientHTTPResponse(405));
    return;
  }
  // A small deflated body must not become gigabytes of text or of tree. Other errors here leave Run.
  JSONBodyLimits limits;
  // The smaller of the server's limit and 16 MiB applies to the body as sent and, through the next
  // line, equally to its inflated text.
  limits.sent = std::min(HTTPBodySizeLimit(), kMaximumText);
  limits.text = limits.sent;
  limits.values = kMaximumValues;
  SharingPtr<JSONValue> value;
  // A declared length above the limit is refused before any of the body is parsed.
  bool tooLarge = interface->GetContentLength() > limits.sent;
  try {
    if (!tooLarge)
      value = TryParseJSONBody(*interface, limits);
  } catch (const HTTPBodySizeLimitReached&) {
    tooLarge = true;
  } catch (const ZlibOutputLimitExceeded&) {
    tooLarge = true;
  } catch (const JSONBodyLimitReached&) {
    tooLarge = true;
  }
  if (tooLarge) {
    StartReceiveAndEnd(response, ClientHTTPResponse(413, U8("The mailbox request is too large")));
    return;
  }
  // Reached only when the parse returned normally; in the too-large cases value was never
  // assigned.
  if (value->IsNull()) {
    StartReceiveAndEnd(response, ClientHTTPResponse(400));
    return;
  }
  try {
    WriteNamedLogLine(U8("debug"), U8("Start processing mailbox request."));
    // ReadMailboxRequest runs inside this try, so a malformed request ends in the 500 below, not
    // in an exception from Run.
    const MailboxResponse answer = state_.ProcessRequest(ReadMailboxRequest(value));
    WriteNamedLogLine(U8("debug"), U8("End processing mailbox request."));
    // Made whole first: an error while writing still gets its 500.
    std::string bytes;
    StringReceiver made(bytes);
    WriteMailboxResponse(made, answer);
    response.Start(200, U8("OK"));
    response.StartField(U8("Content-Type")).Receive(TextView::Bytes(std::string("application/octet-stream")));
    response.EndField();
    // The writer frames nothing itself: the length ends the answer on a kept connection.
    response.StartField(U8("Content-Length")).Receive(TextView::Bytes(std::to_string(bytes.size())));
    response.EndField();
    response.StartBody().Receive(TextView::Bytes(bytes));
    response.ReceiveEnd();
  } catch (...) {
    const AutoUString<UTF8> message = MakeDiagnosticMessage();
    WriteNamedLogLine(U8("critical"), TextView::Ref("Error processing mailbox request: " +
                                                    std::string(TextView::StdView(message.Ref()))));
    // Once the status has gone out a second response cannot be sent; the log line is then the only
    // trace.
    if (!interface->ResponseStarted())
      StartReceiveAndEnd(response, ClientHTTPResponse(500));
  }
}
