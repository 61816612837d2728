#pragma once

// What an endpoint's Run receives for one request: read access to the request record, a reader of the body,
// a blocking writer to the client with the response channel in front of it, an inactivity time-out and the
// server's abort flag. It runs on the request's own thread and waits in 10 ms steps, so that a stopping
// server and an idle client are noticed promptly. Destroying it finishes the request: it flushes, reads the
// rest of the body and decides whether the connection can serve a further request. An answer written raw,
// past the response writer, keeps the connection too when its head gives its length and it is whole.
//
// Body reads never go past the body's end, whether the request declares a length or is chunked: the bytes
// after it, already read or still in the socket, are the next request on a kept-alive connection. A body,
// read or drained, is held to its RequestBodyDeadline: a client that sends it slowly would otherwise keep a
// request thread for as long as it likes, and enough of them every thread.

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "core/Time.h"
#include "httpserver/ChunkedBodyDecoder.h"
#include "httpserver/HTTPRequestParameters.h"
#include "httpserver/HTTPResponseWriter.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "httpserver/RawAnswerFraming.h"
#include "httpserver/RequestBodyDeadline.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPResponse.h"
#include "net/URL.h"
#include "platform/ThreadGroup.h"

// The server is shutting down; thrown by every use of the interface once the abort flag is set.
class HTTPPlugInAbortException : public DebuggableException {};
// The client was idle (no byte read, no write completed) for longer than the time-out.
class HTTPPlugInTimeoutException : public DebuggableException {};
// The body did not come within its RequestBodyDeadline: the connection was closed (with a debug line), and
// every later use of the interface throws this.
class HTTPPlugInSlowBodyException : public HTTPPlugInTimeoutException {};

// Puts fixed fields into every response written through it: after the status line, the fields of the
// headers to insert, then "Strict-Transport-Security" unless those headers hold one.
class HTTPHeaderInserter : public HTTPResponseReceiver {
public:
  // The flag is the configuration's SendSecurityHeaders; it is kept but adds nothing (server-made responses
  // add the two fields it names, endpoint responses do not).
  HTTPHeaderInserter(HTTPResponseReceiver& target, const HTTPHeaders& headers, bool sendSecurityHeaders)
      : target_(&target), headers_(&headers), sendSecurityHeaders_(sendSecurityHeaders) {}

  void Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) override;
  DataReceiver& StartField(const UStringRef<UTF8>& name) override { return target_->StartField(name); }
  void EndField() override { target_->EndField(); }
  DataReceiver& StartBody() override { return target_->StartBody(); }
  void ReceiveEnd() override { target_->ReceiveEnd(); }

  bool SendsSecurityHeaders() const noexcept { return sendSecurityHeaders_; }

private:
  HTTPResponseReceiver* target_;
  const HTTPHeaders* headers_;
  bool sendSecurityHeaders_;
};

class HTTPPlugInInterface : public DataReader, public DataReceiver, public Interruptor {
public:
  // The time-out starts at 60 s.
  HTTPPlugInInterface(std::shared_ptr<HTTPRequestParameters> parameters, const std::atomic<bool>& abort,
                      const HTTPServerConfiguration& configuration);
  HTTPPlugInInterface(const HTTPPlugInInterface&) = delete;
  HTTPPlugInInterface& operator=(const HTTPPlugInInterface&) = delete;
  // Flushes, drains the body and keeps or closes the connection; never throws.
  ~HTTPPlugInInterface() override;

  // Inactivity limit; 0 means none.
  void SetPluginTimeout(const TimeInterval& timeout) noexcept { timeout_ = timeout; }
  bool HasTimeout() const noexcept { return timeout_ != TimeInterval::Zero(); }
  void MarkActive() noexcept;
  bool TimedOut() const noexcept;

  bool IsAbortRequested() const noexcept { return abort_->load(std::memory_order_acquire); }
  // HTTPPlugInAbortException once the abort flag is set, HTTPPlugInSlowBodyException once the body was cut.
  void ThrowOnStopRequest() const override;

  // The connection's peer.
  const IPAddressUnified& GetClientIPAddress() const;
  // The first address of "X-Forwarded-For" when the peer is loopback (see the request record).
  const IPAddressUnified& GetForwardedOrClientIPAddress() const;
  // "Content-Length"; 0 without it (and for a chunked body).
  uint64_t GetContentLength() const;
  bool IsChunked() const noexcept { return chunked_; }
  bool UsingSSL() const noexcept;
  // The first piece of "Accept-Language" as sent (a weight stays); empty without the field.
  AutoUString<UTF8> GetClientPreferredLanguage() const;
  // "http{s}://{Host}{target}", s by the connection.
  URL GetFullRequestURL() const;
  // "http{s}://{Host}", s by the configuration's UseSSLFlag.
  URL GetHostURL() const;
  // "http{s}://localhost:{PortNumber}", s by the connection.
  URL GetLocalhostRootUrl() const;
  const HTTPRequestParameters& Request() const noexcept { return *parameters_; }
  const HTTPServerConfiguration& Configuration() const noexcept { return *configuration_; }

  // DataReader: the request body. A read returns what came within 10 ms (possibly nothing); callers read
  // while Unfinished(). HTTPPlugInTimeoutException when the client stays idle past the time-out,
  // HTTPPlugInSlowBodyException past the body's deadline; ChunkedBodyFramingError on a broken chunked body.
  void Reset() override {}
  bool Finished() const override;
  DataReader& operator>>(Buffer& destination) override;
  using DataReader::operator>>;
  // Body bytes read before: the rest of what came with the head.
  void ReadFromBuffer(Buffer& destination);
  // One read: at once when bytes are there, else after a wait of at most 10 ms.
  void ReadFromSocket(Buffer& destination);
  // Body bytes delivered so far.
  uint64_t BytesRead() const noexcept { return bytesRead_; }
  const RequestBodyDeadline& BodyDeadline() const noexcept { return bodyDeadline_; }

  // DataReceiver: raw bytes to the client, past the response writer.
  void Start() override {}
  void Receive(ConstData data) override;
  void ReceiveEnd() override { Flush(); }
  using DataReceiver::Receive;
  // Takes what fits into the write buffer; writes it out when full.
  void WriteToClient(ConstBuffer& source);
  void Flush();

  bool ResponseStarted() const noexcept { return writer_.ResponseStarted(); }
  bool ResponseFinished() const noexcept { return writer_.ResponseFinished(); }
  // The body receiver of the started response; a receiver that drops everything before one was started.
  DataReceiver& ResumeResponse() { return writer_.Resume(); }
  const HTTPResponseWriter& Writer() const noexcept { return writer_; }

  // At debug: "({ip}){component}({url}){error}".
  void LogError(const UStringRef<UTF8>& component, const UStringRef<UTF8>& error) const;

  // Put into every response written through response.
  HTTPHeaders extraHeaders;

private:
  // The destination's free room, cut at the body's end: what follows is the next request's.
  Buffer BodyRoom(Buffer& destination) const;
  // The body bytes just read into the destination: counted, the deadlines checked.
  void Count(Buffer& destination, uint32_t n);
  static constexpr uint32_t kWriteBufferSize = 1024;

  uint64_t RemainingBodyLength() const noexcept;
  void FinishConnection() noexcept;
  // Writes all of source, waiting for room as Flush does.
  void WriteOut(ConstBuffer& source);
  // Past the body's deadline: closes the connection with its line and throws HTTPPlugInSlowBodyException.
  void CheckBodyDeadline();

  std::shared_ptr<HTTPRequestParameters> parameters_;
  const HTTPServerConfiguration* configuration_;
  const std::atomic<bool>* abort_;
  TimeMark lastActivity_;
  TimeInterval timeout_;
  unsigned char writeStorage_[kWriteBufferSize];
  Buffer writeBuffer_;
  uint32_t written_ = 0; // bytes of the write buffer already on the wire
  HTTPResponseWriter writer_;
  // What of the bytes written before the writer started tells where a raw answer ends.
  RawAnswerFraming rawAnswer_;
  bool chunked_;
  uint64_t contentLength_;
  ChunkedBodyDecoder decoder_;
  uint64_t bytesRead_ = 0;
  RequestBodyDeadline bodyDeadline_;
  bool bodyCut_ = false;

public:
  // The channel endpoints write their responses to (declared after the writer it feeds).
  HTTPHeaderInserter response;
};

// 301 to the request URL with the scheme "https" and the authority of "Host".
HTTPResponse RedirectToHttpsResponse(const HTTPPlugInInterface& interface);
HTTPResponse RedirectToHttpsResponse(const URL& requestURL, const HTTPHeaders& headers);
// Whether a browser's request comes from a page of this server: the host and port of "Referer" (else of
// "Origin") equal those of "Host", the host compared without ASCII case. Either field without a "Host", or
// without an authority of its own, is invalid; a request with neither field is valid.
bool IsRefererValid(const HTTPPlugInInterface& interface);
bool IsRefererValid(const HTTPHeaders& headers);
