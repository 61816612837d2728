#pragma once

// The response receiver of a client transfer ordered through a HeaderHandler: it rebuilds the response head
// as text, hands the complete head to the handler before any body byte, and writes the body into a file (or
// only counts it). It lives with the response receivers because the receiver interface lives here.

#include <cstdint>

#include "core/Streams.h"
#include "core/UString.h"
#include "core/UStringAppender.h"
#include "net/HTTPResponseReceiver.h"
#include "net/HeaderHandler.h"
#include "platform/FileLocation.h"
#include "platform/FileWriter.h"

class HeaderHandlerResponseReceiver : public HTTPResponseReceiver {
public:
  // An empty bodyFile: the body is counted and dropped.
  HeaderHandlerResponseReceiver(HeaderHandler& handler, const FileLocation& bodyFile);
  ~HeaderHandlerResponseReceiver() override;
  HeaderHandlerResponseReceiver(const HeaderHandlerResponseReceiver&) = delete;
  HeaderHandlerResponseReceiver& operator=(const HeaderHandlerResponseReceiver&) = delete;

  // "http/1.0 {code} {reason}" CR LF, whatever version the peer spoke. Everything of an earlier response
  // (a failed attempt of a retried request) is dropped.
  void Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) override;
  DataReceiver& StartField(const UStringRef<UTF8>& name) override;
  void EndField() override;
  // Ends the head with CR LF and gives it to the handler; then opens the body file as new or emptied. A file
  // that cannot be opened raises its file error after the handler saw the head.
  DataReceiver& StartBody() override;
  // Closes the body file when it was opened.
  void ReceiveEnd() override;

  uint64_t BytesRead() const noexcept { return counter_.count; }
  UStringRef<UTF8> HeaderText() const noexcept { return headerText_.Ref(); }

private:
  HeaderHandler& handler_;
  FileLocation bodyFile_;
  FileWritingPath fileWriter_;
  FileDataSink fileSink_;
  CopiedUString<UTF8> headerText_;
  UStringAppender<UTF8> fieldAppender_;
  DataCounter counter_;
  DataTee<2> tee_;
};
