#include "net/HTTPResponse.h"

#include "core/Numerals.h"

UStringRef<UTF8> ReasonPhrase(HTTP::StatusCode status) {
  switch (status) {
  case 200:
    return U8("OK");
  case 206:
    return U8("Partial Content");
  case 301:
    return U8("Moved Permanently");
  case 302:
    return U8("Object Moved");
  case 400:
    return U8("Bad Request");
  case 401:
    return U8("Unauthorized");
  case 403:
    return U8("Forbidden");
  case 404:
    return U8("Not Found");
  case 405:
    return U8("Method Not Allowed");
  case 406:
    return U8("Not Acceptable");
  case 414:
    return U8("Request-URI Too Long");
  case 500:
    return U8("Internal Server Error");
  case 501:
    return U8("Not Implemented");
  case 503:
    return U8("Service Unavailable");
  default:
    return UStringRef<UTF8>();
  }
}

HTTPResponse& HTTPResponse::Header(const UStringRef<UTF8>& name, const UStringRef<UTF8>& value) {
  headers_.Add(name, value);
  return *this;
}

HTTPResponse& HTTPResponse::Header(const UStringRef<UTF8>& name,
                                   const std::vector<CopiedUString<UTF8>>& values) {
  headers_.Add(name, values);
  return *this;
}

HTTPResponse& HTTPResponse::Status(HTTP::StatusCode status) {
  status_ = status;
  return *this;
}

HTTPResponse& HTTPResponse::Body(const UStringRef<UTF8>& body) {
  body_ = CopiedUString<UTF8>(body);
  return *this;
}

HTTPResponse& HTTPResponse::ReplaceHeaders(const HTTPHeaders& headers) {
  headers_ = headers;
  return *this;
}

HTTPResponse& HTTPResponse::OverrideWith(const HTTPResponse& other) {
  status_ = other.status_;
  if (other.HasBody())
    body_ = other.body_;
  headers_.OverrideWith(other.headers_);
  return *this;
}

HTTPResponse& HTTPResponse::OverrideWith(const HTTPHeaders& headers) {
  headers_.OverrideWith(headers);
  return *this;
}

namespace {

const UStringRef<UTF8> kContentType = U8("Content-Type");
const UStringRef<UTF8> kPlainText = U8("text/plain; charset=UTF-8");
const UStringRef<UTF8> kClientStatus = U8("x-kelvar-itclient-status");

UStringRef<UTF8> ClientStatus(HTTP::StatusCode status) {
  return status == 200 ? U8("1") : U8("0");
}

} // namespace

HTTPResponse BinaryHTTPResponse(const std::string& bytes) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  return HTTPResponse(200, UStringRef<UTF8>(b, b + bytes.size()))
      .Header(kContentType, U8("application/octet-stream"));
}

HTTPResponse PlainTextHTTPResponse(const UStringRef<UTF8>& body) {
  return PlainTextHTTPResponse(200, body);
}

HTTPResponse PlainTextHTTPResponse(HTTP::StatusCode status, const UStringRef<UTF8>& body) {
  return HTTPResponse(status, body).Header(kContentType, kPlainText);
}

HTTPResponse ClientHTTPResponse(HTTP::StatusCode status) {
  return HTTPResponse(status, UStringRef<UTF8>()).Header(kClientStatus, ClientStatus(status));
}

HTTPResponse ClientHTTPResponse(HTTP::StatusCode status, const UStringRef<UTF8>& body) {
  return HTTPResponse(status, body)
      .Header(kContentType, kPlainText)
      .Header(kClientStatus, ClientStatus(status));
}

HTTPResponse ApplicationXMLHTTPResponse(HTTP::StatusCode status, const UStringRef<UTF8>& body) {
  return HTTPResponse(status, body).Header(kContentType, U8("application/xml"));
}

HTTPResponse ErrorHTTPResponse(HTTP::StatusCode status) {
  std::string page = "<!DOCTYPE html><html><head><title>Error</title></head><body><h1>";
  page += std::to_string(status);
  page += " -- ";
  const UStringRef<UTF8> reason = ReasonPhrase(status);
  page.append(reinterpret_cast<const char*>(reason.begin()), reason.SizeInUnits());
  page += "</h1></body></html>";
  const auto* b = reinterpret_cast<const uint8_t*>(page.data());
  return HTTPResponse(status, UStringRef<UTF8>(b, b + page.size()))
      .Header(kContentType, U8("text/html; charset=UTF-8"));
}
