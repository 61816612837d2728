// Random responses from a loopback peer thread to the HTTP client: each input is answered, after the request
// head, as raw bytes, or behind a status line with a chunked, gzip-encoded or length-delimited body, and the
// client reads it through ReadReader. Every failure must arrive as an exception of the client, the response
// head must stay within the sender's limit, and the body must never exceed what the peer sent, once decoded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "net/Curl.h"
#include "net/HTTPRequest.h"

namespace {

using FuzzSupport::Check;

class Counting : public HTTPResponseReceiver {
public:
  DataReceiver& StartField(const UStringRef<UTF8>&) override { return fields_; }
  DataReceiver& StartBody() override { return body_; }
  uint64_t BodyBytes() const { return body_.count; }
  uint64_t FieldBytes() const { return fields_.count; }

private:
  struct Counter : DataReceiver {
    void Start() override {}
    void Receive(ConstData d) override { count += d.Length(); }
    void ReceiveEnd() override {}
    using DataReceiver::Receive;
    uint64_t count = 0;
  };
  Counter fields_, body_;
};

// Accepts one connection, reads its head, sends the answer and closes.
void Answer(int listener, const std::string& answer) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1)
    return;
  const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0)
    return;
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(c, SHUT_WR);
  while (::recv(c, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzSupport::LoopbackListener listener;
  static HTTPRequestOptions* options = [] {
    FuzzSupport::InitializeCrypto();
    auto* o = new HTTPRequestOptions;
    o->inactivityTimeout = TimeInterval(2000000);
    o->followRedirects = false;
    return o;
  }();
  if (size == 0)
    return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string answer;
  switch (data[0] % 4) {
  case 0:
    answer = rest;
    break;
  case 1:
    answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + rest;
    break;
  case 2:
    answer = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + rest;
    break;
  default:
    answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(rest.size() / 2) + "\r\n" + rest;
    break;
  }
  std::thread peer(Answer, listener.fd, answer);
  HTTPHeaders headers;
  headers.Add(U8("Accept-Encoding"), U8("gzip"));
  Counting response;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/f";
  const auto* b = reinterpret_cast<const uint8_t*>(url.data());
  try {
    HTTPGet(URL(UStringRef<UTF8>(b, b + url.size())), response, *options, headers);
    // A gzip body may grow; anything else never exceeds what came.
    if (data[0] % 4 != 2)
      Check(response.BodyBytes() <= answer.size());
    Check(response.FieldBytes() <= 800u * 1024u);
  } catch (const curl::Error&) {
  } catch (const DebuggableException&) {
    // A status line without a status: NoHTTPStatusCode, NotANumeral, NumeralTooLarge.
  } catch (const ExceptionPL&) {
    // Header collections over their memory limit.
  }
  peer.join();
  return 0;
}
