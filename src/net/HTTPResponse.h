#pragma once

// Small complete responses (status, fields, body) that endpoints and the server send whole, the factories
// of the usual ones and the reason phrases of the status line.

#include <string>
#include <vector>

#include "core/UString.h"
#include "net/HTTPHeaders.h"

// A constant text; empty for codes outside the table.
UStringRef<UTF8> ReasonPhrase(HTTP::StatusCode status);

class HTTPResponse {
public:
  HTTPResponse() = default;
  HTTPResponse(HTTP::StatusCode status, const UStringRef<UTF8>& body) : status_(status), body_(body) {}

  HTTPResponse& Header(const UStringRef<UTF8>& name, const UStringRef<UTF8>& value);
  HTTPResponse& Header(const UStringRef<UTF8>& name, const std::vector<CopiedUString<UTF8>>& values);
  HTTPResponse& Status(HTTP::StatusCode status);
  HTTPResponse& Body(const UStringRef<UTF8>& body);
  // Takes the other's status, its body only when it has one, and its fields name by name.
  HTTPResponse& OverrideWith(const HTTPResponse& other);
  HTTPResponse& OverrideWith(const HTTPHeaders& headers);
  // All fields at once, those held before dropped.
  HTTPResponse& ReplaceHeaders(const HTTPHeaders& headers);

  bool HasBody() const noexcept { return !body_.IsEmpty(); }
  HTTP::StatusCode GetStatus() const noexcept { return status_; }
  UStringRef<UTF8> GetBody() const { return body_.Ref(); }
  const HTTPHeaders& Headers() const noexcept { return headers_; }

private:
  HTTP::StatusCode status_ = 0;
  CopiedUString<UTF8> body_;
  HTTPHeaders headers_;
};

HTTPResponse BinaryHTTPResponse(const std::string& bytes);
HTTPResponse PlainTextHTTPResponse(const UStringRef<UTF8>& body);
HTTPResponse PlainTextHTTPResponse(HTTP::StatusCode status, const UStringRef<UTF8>& body);
HTTPResponse ClientHTTPResponse(HTTP::StatusCode status);
HTTPResponse ClientHTTPResponse(HTTP::StatusCode status, const UStringRef<UTF8>& body);
HTTPResponse ApplicationXMLHTTPResponse(HTTP::StatusCode status, const UStringRef<UTF8>& body);
HTTPResponse ErrorHTTPResponse(HTTP::StatusCode status);
