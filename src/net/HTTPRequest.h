#pragma once

// One whole HTTP exchange on the client: method, URL, the caller's fields, the throttle fields and the body
// go into a sender, and the response comes out into an HTTPResponseReceiver. HTTPRequest on a sender is the
// general sequence (the relay's pooled connections use it); the one-shot forms build a sender for the one
// request, so each call has a connection of its own. The forms that take a DataReceiver accept status 200
// only and raise UnexpectedHTTPResponse for any other before a body byte is read. They live with the
// response receivers, which they feed.

#include <cstdint>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPMethod.h"
#include "net/HTTPRequestOptions.h"
#include "net/HTTPRequestReceiver.h"
#include "net/HTTPRequestSender.h"
#include "net/HTTPResponseReceiver.h"
#include "net/URL.h"
#include "platform/FileLocation.h"

// Accepts status 200 only; header fields are dropped, the body goes to the target.
class HTTP200ResponseReceiver : public HTTPResponseReceiver {
public:
  explicit HTTP200ResponseReceiver(DataReceiver& body) noexcept : body_(&body) {}
  // UnexpectedHTTPResponse for every other status.
  void Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) override;
  DataReceiver& StartBody() override { return *body_; }
  void ReceiveEnd() override {}

private:
  DataReceiver* body_;
};

// Every name and value pair in the collection's order; a name with several values gives one field each.
void PutAllFields(HTTPRequestReceiver& receiver, const HTTPHeaders& headers);

// A whole response from a reader into a receiver: status, fields, body, end.
void ReadReader(HTTPResponseReader& reader, HTTPResponseReceiver& receiver);

// On a sender built on these options: only their throttle is read here.
void HTTPRequest(HTTPRequestSender& sender, HTTPMethod method, const URL& url, DataReader& body,
                 uint64_t length, HTTPResponseReceiver& response, const HTTPRequestOptions& options,
                 const HTTPHeaders& headers);
// The same up to the end of the response head, for a connection that its owner keeps (options' keepSocket):
// the response gets its status and fields and an empty body; what follows the head is the owner's stream,
// and the bytes of it already received stay in the sender (TakeReceivedBody). The fields named in first go
// out first, in that order, the others after them.
void HTTPRequestHead(HTTPRequestSender& sender, HTTPMethod method, const URL& url, DataReader& body,
                     uint64_t length, HTTPResponseReceiver& response, const HTTPRequestOptions& options,
                     const HTTPHeaders& headers, const std::vector<std::string>& first = {});

void HTTPRequest(HTTPMethod method, const URL& url, DataReader& body, uint64_t length,
                 HTTPResponseReceiver& response, const HTTPRequestOptions& options = HTTPRequestOptions(),
                 const HTTPHeaders& headers = HTTPHeaders());
void HTTPRequest(HTTPMethod method, const URL& url, ConstData body, HTTPResponseReceiver& response,
                 const HTTPRequestOptions& options = HTTPRequestOptions(),
                 const HTTPHeaders& headers = HTTPHeaders());
// The body is the file as long as it is when opened.
void HTTPRequest(HTTPMethod method, const URL& url, const FileLocation& file, HTTPResponseReceiver& response,
                 const HTTPRequestOptions& options = HTTPRequestOptions(),
                 const HTTPHeaders& headers = HTTPHeaders());

void HTTPGet(const URL& url, HTTPResponseReceiver& response,
             const HTTPRequestOptions& options = HTTPRequestOptions(),
             const HTTPHeaders& headers = HTTPHeaders());
void HTTPGet(const URL& url, DataReceiver& body, const HTTPRequestOptions& options = HTTPRequestOptions(),
             const HTTPHeaders& headers = HTTPHeaders());
// The body replaces the file once it has arrived whole; a failed request leaves the file as it was.
void HTTPGet(const URL& url, const FileLocation& file,
             const HTTPRequestOptions& options = HTTPRequestOptions(),
             const HTTPHeaders& headers = HTTPHeaders());

void HTTPPost(const URL& url, ConstData data, HTTPResponseReceiver& response,
              const HTTPRequestOptions& options = HTTPRequestOptions(),
              const HTTPHeaders& headers = HTTPHeaders());
void HTTPPost(const URL& url, ConstData data, DataReceiver& body,
              const HTTPRequestOptions& options = HTTPRequestOptions(),
              const HTTPHeaders& headers = HTTPHeaders());
void HTTPPost(const URL& url, const FileLocation& file, HTTPResponseReceiver& response,
              const HTTPRequestOptions& options = HTTPRequestOptions(),
              const HTTPHeaders& headers = HTTPHeaders());
void HTTPPost(const URL& url, const FileLocation& file, DataReceiver& body,
              const HTTPRequestOptions& options = HTTPRequestOptions(),
              const HTTPHeaders& headers = HTTPHeaders());

void HTTPPut(const URL& url, ConstData data, HTTPResponseReceiver& response,
             const HTTPRequestOptions& options = HTTPRequestOptions(),
             const HTTPHeaders& headers = HTTPHeaders());
void HTTPPut(const URL& url, ConstData data, DataReceiver& body,
             const HTTPRequestOptions& options = HTTPRequestOptions(),
             const HTTPHeaders& headers = HTTPHeaders());
void HTTPPut(const URL& url, const FileLocation& file, HTTPResponseReceiver& response,
             const HTTPRequestOptions& options = HTTPRequestOptions(),
             const HTTPHeaders& headers = HTTPHeaders());
void HTTPPut(const URL& url, const FileLocation& file, DataReceiver& body,
             const HTTPRequestOptions& options = HTTPRequestOptions(),
             const HTTPHeaders& headers = HTTPHeaders());

void HTTPDelete(const URL& url, HTTPResponseReceiver& response,
                const HTTPRequestOptions& options = HTTPRequestOptions(),
                const HTTPHeaders& headers = HTTPHeaders());
void HTTPDelete(const URL& url, DataReceiver& body, const HTTPRequestOptions& options = HTTPRequestOptions(),
                const HTTPHeaders& headers = HTTPHeaders());
