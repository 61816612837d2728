/*
 * Runs client exchanges by moving data from readers into receivers. The verb functions choose a
 * method and a body and call an HTTPRequest overload; memory and file bodies become a DataReader
 * with a length, a sender is built for the call, and the sender form does the exchange. There the
 * request goes out as start, caller's fields, throttle fields, body and end, and the response is
 * read after that. Sinks that want just a body are wrapped in HTTP200ResponseReceiver, which
 * rejects other statuses by throwing.
 */
#include "net/HTTPRequest.h"

#include "core/StreamReaders.h"
#include "net/Curl.h"
#include "platform/FileHelpers.h"
#include "platform/FileReader.h"

void HTTP200ResponseReceiver::Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) {
  // ReadReader calls Start before StartBody, so a throw here means the body sink is never started
  // by it.
  if (status != 200)
    throw UnexpectedHTTPResponse(status, reason);
}

void PutAllFields(HTTPRequestReceiver& receiver, const HTTPHeaders& headers) {
  for (auto it = headers.begin(); !(it == headers.end()); ++it)
    PutEntireField(receiver, it.Name(), it.Value());
}

void ReadReader(HTTPResponseReader& reader, HTTPResponseReceiver& receiver) {
  const UStringRef<UTF8> reason = reader.ReasonPhrase();
  const HTTP::StatusCode status = reader.StatusCode();
  // The receiver may refuse the response by throwing here, in which case its fields and body are
  // not passed on.
  receiver.Start(status, reason);
  PutAllFields(receiver, reader.Headers());
  reader.ReadBody(receiver.StartBody());
  receiver.ReceiveEnd();
}

void HTTPRequest(HTTPRequestSender& sender, HTTPMethod method, const URL& url, DataReader& body,
                 uint64_t length, HTTPResponseReceiver& response, const HTTPRequestOptions& options,
                 const HTTPHeaders& headers) {
  HTTPRequestReceiver& request = sender.StartRequest();
  request.Start(method, url);
  PutAllFields(request, headers);
  PutThrottleHeaders(request, options.throttle);
  // The length is given to StartBody before the reader is drained, so the two have to describe the
  // same body.
  ReadReader(body, request.StartBody(length));
  // The request is ended before ReadResponse is called; the response belongs to this finished
  // request.
  request.ReceiveEnd();
  ReadReader(sender.ReadResponse(), response);
}

void HTTPRequestHead(HTTPRequestSender& sender, HTTPMethod method, const URL& url, DataReader& body,
                     uint64_t length, HTTPResponseReceiver& response, const HTTPRequestOptions& options,
                     const HTTPHeaders& headers, const std::vector<std::string>& first) {
  HTTPRequestReceiver& request = sender.StartRequest();
  request.Start(method, url);
  // Tells whether a field was already sent by the loop over first, using the same case-blind
  // comparison as that loop.
  const auto named = [&first](const UStringRef<UTF8>& name) {
    for (const std::string& f : first)
      if (EqualIgnoringCase<UTF8>(name, EncodingCast<UStringRef<UTF8>>(f)))
        return true;
    return false;
  };
  for (const std::string& name : first) {
    const UStringRef<UTF8> n = EncodingCast<UStringRef<UTF8>>(name);
    // find stops at the name's first value and ++ walks on through its other values, then into the
    // next name, where the comparison ends the loop. A name without a field sends nothing; a name
    // listed twice in first sends its fields twice.
    for (auto it = headers.find(n); !(it == headers.end()) && EqualIgnoringCase<UTF8>(it.Name(), n); ++it)
      PutEntireField(request, it.Name(), it.Value());
  }
  // Holds the fields not named in first. With accept, host and x-a in headers and first = {"Host",
  // "Accept"}, host and accept go out in that order and rest holds x-a alone.
  HTTPHeaders rest;
  for (auto it = headers.begin(); !(it == headers.end()); ++it)
    if (!named(it.Name()))
      rest.Add(it.Name(), it.Value());
  PutAllFields(request, rest);
  PutThrottleHeaders(request, options.throttle);
  ReadReader(body, request.StartBody(length));
  request.ReceiveEnd();
  HTTPResponseReader& reader = sender.ReadResponse();
  const UStringRef<UTF8> reason = reader.ReasonPhrase();
  const HTTP::StatusCode status = reader.StatusCode();
  response.Start(status, reason);
  PutAllFields(response, reader.Headers());
  // ReadBody is not called, so what follows the head is left for the connection's owner. The
  // receiver still gets a started and ended body, the same sequence of calls as for a response
  // whose body is empty.
  DataReceiver& none = response.StartBody();
  none.Start();
  none.ReceiveEnd();
  response.ReceiveEnd();
}

void HTTPRequest(HTTPMethod method, const URL& url, DataReader& body, uint64_t length,
                 HTTPResponseReceiver& response, const HTTPRequestOptions& options,
                 const HTTPHeaders& headers) {
  // The sender keeps a pointer to options, which the caller's reference keeps alive for this call;
  // the response has been read in full before the sender is destroyed.
  HTTPRequestSender sender(options);
  HTTPRequest(sender, method, url, body, length, response, options, headers);
}

void HTTPRequest(HTTPMethod method, const URL& url, ConstData body, HTTPResponseReceiver& response,
                 const HTTPRequestOptions& options, const HTTPHeaders& headers) {
  // An empty body takes the same path, with length 0.
  ConstDataReader reader(body);
  HTTPRequest(method, url, reader, body.Length(), response, options, headers);
}

void HTTPRequest(HTTPMethod method, const URL& url, const FileLocation& file, HTTPResponseReceiver& response,
                 const HTTPRequestOptions& options, const HTTPHeaders& headers) {
  FileReadingPath path(file, false);
  // The length sent is asked of the opened reader, not looked up separately by name. path is
  // declared first and therefore outlives the reader.
  FileReader reader(path, 0);
  HTTPRequest(method, url, reader, reader.Platform().Length(), response, options, headers);
}

namespace {
// The forms that hand only a 200's body to a sink: any other status is thrown as UnexpectedHTTPResponse.
template <typename Body>
void RequestFor200(HTTPMethod method, const URL& url, const Body& body, DataReceiver& sink,
                   const HTTPRequestOptions& options, const HTTPHeaders& headers) {
  HTTP200ResponseReceiver response(sink);
  // Body is ConstData or FileLocation, and its type selects the HTTPRequest overload that opens
  // the matching reader.
  HTTPRequest(method, url, body, response, options, headers);
}
} // namespace

void HTTPGet(const URL& url, HTTPResponseReceiver& response, const HTTPRequestOptions& options,
             const HTTPHeaders& headers) {
  // GET passes an empty body, so the request still goes through StartBody, with length 0. The
  // receiver sees whatever status arrives.
  HTTPRequest(HTTPMethod::GET, url, ConstData(), response, options, headers);
}

void HTTPGet(const URL& url, DataReceiver& body, const HTTPRequestOptions& options,
             const HTTPHeaders& headers) {
  RequestFor200(HTTPMethod::GET, url, ConstData(), body, options, headers);
}

void HTTPGet(const URL& url, const FileLocation& file, const HTTPRequestOptions& options,
             const HTTPHeaders& headers) {
  // An unended sink deletes its temporary file, so a failure leaves only the old file.
  FileReplacingDataSink sink;
  // The sink is a DataReceiver, so this picks the overload that accepts status 200 only; an error
  // page therefore does not replace the file.
  HTTPGet(url, sink(file, file), options, headers);
}

void HTTPPost(const URL& url, ConstData data, HTTPResponseReceiver& response,
              const HTTPRequestOptions& options, const HTTPHeaders& headers) {
  HTTPRequest(HTTPMethod::POST, url, data, response, options, headers);
}

void HTTPPost(const URL& url, ConstData data, DataReceiver& body, const HTTPRequestOptions& options,
              const HTTPHeaders& headers) {
  RequestFor200(HTTPMethod::POST, url, data, body, options, headers);
}

void HTTPPost(const URL& url, const FileLocation& file, HTTPResponseReceiver& response,
              const HTTPRequestOptions& options, const HTTPHeaders& headers) {
  // The file is opened inside HTTPRequest, before the sender is built, so a file that fails to
  // open stops the call before a request is started.
  HTTPRequest(HTTPMethod::POST, url, file, response, options, headers);
}

void HTTPPost(const URL& url, const FileLocation& file, DataReceiver& body, const HTTPRequestOptions& options,
              const HTTPHeaders& headers) {
  RequestFor200(HTTPMethod::POST, url, file, body, options, headers);
}

void HTTPPut(const URL& url, ConstData data, HTTPResponseReceiver& response,
             const HTTPRequestOptions& options, const HTTPHeaders& headers) {
  HTTPRequest(HTTPMethod::PUT, url, data, response, options, headers);
}

void HTTPPut(const URL& url, ConstData data, DataReceiver& body, const HTTPRequestOptions& options,
             const HTTPHeaders& headers) {
  // The type of the last target decides how statuses are treated: a DataReceiver gets a 200's body
  // or an exception, an HTTPResponseReceiver judges the status itself.
  RequestFor200(HTTPMethod::PUT, url, data, body, options, headers);
}

void HTTPPut(const URL& url, const FileLocation& file, HTTPResponseReceiver& response,
             const HTTPRequestOptions& options, const HTTPHeaders& headers) {
  HTTPRequest(HTTPMethod::PUT, url, file, response, options, headers);
}

void HTTPPut(const URL& url, const FileLocation& file, DataReceiver& body, const HTTPRequestOptions& options,
             const HTTPHeaders& headers) {
  RequestFor200(HTTPMethod::PUT, url, file, body, options, headers);
}

void HTTPDelete(const URL& url, HTTPResponseReceiver& response, const HTTPRequestOptions& options,
                const HTTPHeaders& headers) {
  // DELETE sends an empty body, as GET does.
  HTTPRequest(HTTPMethod::DELETE, url, ConstData(), response, options, headers);
}

void HTTPDelete(const URL& url, DataReceiver& body, const HTTPRequestOptions& options,
                const HTTPHeaders& headers) {
  RequestFor200(HTTPMethod::DELETE, url, ConstData(), body, options, headers);
}
