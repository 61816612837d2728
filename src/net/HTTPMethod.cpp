/*
 * Maps a method to constant text for the request line; None leaves the switch and yields the empty
 * string.
 */
#include "net/HTTPMethod.h"

const char* HTTPMethodText(HTTPMethod method) noexcept {
  switch (method) {
  case HTTPMethod::GET:
    return "GET";
  case HTTPMethod::POST:
    return "POST";
  case HTTPMethod::PUT:
    return "PUT";
  case HTTPMethod::DELETE:
    return "DELETE";
  case HTTPMethod::CONNECT:
    return "CONNECT";
  case HTTPMethod::None:
    break;
  }
  return "";
}
