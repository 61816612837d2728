#pragma once

// The client-side requester base: ready forms of GET and POST toward the parent and child relays, all of
// them one Request, which picks https or http by the options' secure-transfer-protocol usage (httpsMode):
// 1 always https, 2 https first with one retry over http, anything else the caller's URL as it is. The
// transfer itself is RequestImpl, one request on one connection; the base makes a new libcurl transfer for
// each, the relay's parent requester overrides it with its pooled connections.

#include <cstdint>
#include <functional>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "core/Time.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPMethod.h"
#include "net/HTTPRequestOptions.h"
#include "net/HTTPResponse.h"
#include "net/HTTPResponseReceiver.h"
#include "net/URL.h"
#include "platform/FileLocation.h"
#include "platform/ThreadGroup.h"

class HTTPRequester {
public:
  HTTPRequester() = default;
  virtual ~HTTPRequester();
  HTTPRequester(const HTTPRequester&) = delete;
  HTTPRequester& operator=(const HTTPRequester&) = delete;

  // Any status; the answer streamed to the receiver. Downstream false.
  void Get(const URL& url, HTTPResponseReceiver& receiver, const HTTPHeaders& headers,
           const Interruptor* interruptor, bool requireTLS, const HTTPRequestOptions& options) const;
  // Status 200 or UnexpectedHTTPResponse; status, fields and body collected.
  HTTPResponse Get(const URL& url, bool downstream, const HTTPHeaders& headers,
                   const HTTPRequestOptions& options) const;
  // Status 200 or UnexpectedHTTPResponse; the body replaces the file once whole.
  void Get(const URL& url, const FileLocation& file, const HTTPHeaders& headers,
           const HTTPRequestOptions& options) const;
  void Get(const URL& url, const FileLocation& file, const HTTPRequestOptions& options) const;

  // Any status, default options.
  void Post(const URL& url, ConstData body, HTTPResponseReceiver& receiver, const HTTPHeaders& headers,
            const Interruptor* interruptor) const;
  // The file's contents from its start; status 200 required, collected.
  HTTPResponse Post(const URL& url, const FileLocation& file, const HTTPHeaders& headers,
                    const HTTPRequestOptions& options) const;
  HTTPResponse Post(const URL& url, ConstData body, const HTTPHeaders& headers,
                    const Interruptor* interruptor, bool downstream, const HTTPRequestOptions& options) const;

  // With usage 2 and a URL that is not https: the https form first; when it fails, the body rewound and the
  // caller's URL once more, into the same receiver. A stop request ends it at once, never retried.
  void Request(HTTPMethod method, const URL& url, HTTPResponseReceiver& receiver, DataReader& body,
               uint64_t length, const HTTPHeaders& headers, const Interruptor* interruptor, bool downstream,
               bool requireTLS, const HTTPRequestOptions& options) const;

  // The wall clock of the https fall-back's hourly reset; a test sets another (an empty one restores it).
  static void SetClockForTesting(std::function<Instant()> clock);
  // Empties the set of sites whose https attempt failed and sets its last emptying to 1970.
  static void ResetFallbackSitesForTesting();

protected:
  // Exactly one request. The base ignores the interruptor and both flags.
  virtual void RequestImpl(HTTPMethod method, const URL& url, HTTPResponseReceiver& receiver,
                           DataReader& body, uint64_t length, const HTTPHeaders& headers,
                           const Interruptor* interruptor, bool downstream, bool requireTLS,
                           const HTTPRequestOptions& options) const;
};
