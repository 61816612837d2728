#pragma once

// The thin binding of libcurl that the HTTP client drives: owners that release libcurl's handles, one wrapper
// per call that turns a failing result into curl::Error, the option setter, and the wait on a multi handle.
// The error texts are the client's own, not libcurl's, so that a message reads the same whatever libcurl
// version is installed. UnexpectedHTTPResponse is here too: it is what a caller raises for a status it did
// not ask for.

#include <curl/curl.h>

#include <cstdint>
#include <exception>

#include "core/Holders.h"
#include "core/Text.h"
#include "core/UString.h"
#include "net/HTTPStatus.h"
#include "text/Exceptions.h"

namespace curl {

// "HTTP Error {code}: {error}" or, with an extra text, "HTTP Error {code}: {error}: {more_error}".
class Error : public ExceptionPL {
public:
  // moreText: the transfer's error buffer (local 8-bit text), may be empty or null.
  Error(CURLcode code, const char* moreText);
  explicit Error(CURLMcode code);

  // The easy code when it is not 0, else the multi code.
  int32_t Code() const noexcept { return easy_ != 0 ? easy_ : multi_; }
  int32_t EasyCode() const noexcept { return easy_; }
  int32_t MultiCode() const noexcept { return multi_; }

private:
  int32_t easy_ = 0;
  int32_t multi_ = 0;
};

// libcurl could not allocate: no message of their own.
class easy_init_Failed : public std::exception {
public:
  const char* what() const noexcept override { return "curl::easy_init_Failed"; }
};
class multi_init_Failed : public std::exception {
public:
  const char* what() const noexcept override { return "curl::multi_init_Failed"; }
};
class curl_slist_append_Failed : public std::exception {
public:
  const char* what() const noexcept override { return "curl::curl_slist_append_Failed"; }
};
class multi_info_read_Failed : public std::exception {
public:
  const char* what() const noexcept override { return "curl::multi_info_read_Failed"; }
};

AutoUString<UTF8> curl_easy_strerror_(CURLcode code);
AutoUString<UTF8> curl_multi_strerror_(CURLMcode code);
// Code 18 reads as the unknown transfer error: libcurl reports it for every connection that ended early.
AutoUString<UTF8> MakeCurlError(uint32_t code, const AutoUString<UTF8>& text, const char* moreText);

} // namespace curl

// Release failures of a destroyed owner cannot be reported from a destructor; the handles are gone either
// way, so they are dropped.
struct DisposeByCurlEasyCleanup {
  void Dispose(void* easy) const noexcept;
};
struct DisposeByCurlMultiCleanup {
  void Dispose(void* multi) const noexcept;
};
struct DisposeByCurlSlistFreeAll {
  void Dispose(curl_slist* list) const noexcept;
};

using CurlEasyHandle = Owned<void*, DisposeByCurlEasyCleanup>;
using CurlMultiHandle = Owned<void*, DisposeByCurlMultiCleanup>;
using CurlStringList = Owned<curl_slist*, DisposeByCurlSlistFreeAll>;

// The membership of an easy handle in a multi handle. Release takes the easy handle out and raises
// curl::Error (multi code) when that fails; the destructor takes it out without raising.
class CurlMembership {
public:
  CurlMembership() noexcept = default;
  CurlMembership(void* multi, void* easy) noexcept : multi_(multi), easy_(easy) {}
  CurlMembership(CurlMembership&& other) noexcept : multi_(other.multi_), easy_(other.easy_) {
    other.easy_ = nullptr;
  }
  CurlMembership& operator=(CurlMembership&& other);
  CurlMembership(const CurlMembership&) = delete;
  CurlMembership& operator=(const CurlMembership&) = delete;
  ~CurlMembership();

  void Release();
  bool IsEmpty() const noexcept { return easy_ == nullptr; }

private:
  void* multi_ = nullptr;
  void* easy_ = nullptr;
};

namespace curl {

CurlEasyHandle easy_init();
CurlMultiHandle multi_init();
CurlMembership multi_add_handle(void* multi, void* easy);
// The owner holds the new head; on failure the old list stays owned.
void slist_append(CurlStringList& list, const char* line);
void curl_multi_wait(void* multi, curl_waitfd* extra, unsigned count, int timeoutMs, int* numfds);
// Milliseconds until libcurl wants to be driven; -1 without a timer.
int32_t curl_multi_timeout(void* multi);
// Calls again while libcurl asks for it; the number of transfers still running.
int multi_perform(void* multi);
// multi_info_read_Failed when no message is queued.
CURLMsg& multi_info_read(void* multi);
// libcurl's TLS session record of the transfer (back end and the OpenSSL SSL pointer).
curl_tlssessioninfo* easy_getinfo_TLS_SSL_PTR(void* easy);

// The result is not examined: an option libcurl cannot take leaves the transfer as it was.
template <CURLoption option, class T>
void easy_setopt(void* easy, T value) noexcept {
  (void)::curl_easy_setopt(static_cast<CURL*>(easy), option, value);
}

// For options that must take effect: a refusal raises curl::Error with libcurl's code.
template <CURLoption option, class T>
void easy_setopt_checked(void* easy, T value) {
  const CURLcode code = ::curl_easy_setopt(static_cast<CURL*>(easy), option, value);
  if (code != CURLE_OK)
    throw Error(code, "");
}

// Refuses a libcurl whose TLS back end is not OpenSSL: the client configures OpenSSL contexts and sessions
// directly. Checked once per process; later calls repeat the first answer.
void RequireOpenSSLBackEnd();

} // namespace curl

// Waits until a socket of the multi handle is ready or libcurl's timer is due (10 s without a timer);
// returns at once when libcurl wants to be driven now.
void Select(void* multi);

// "Unexpected HTTP response: {statusCode} {reasonPhrase}"
class UnexpectedHTTPResponse : public ExceptionPL {
public:
  UnexpectedHTTPResponse(HTTP::StatusCode status, const UStringRef<UTF8>& reason);

  HTTP::StatusCode StatusCode() const noexcept { return status_; }
  UStringRef<UTF8> ReasonPhrase() const { return reason_.Ref(); }

private:
  HTTP::StatusCode status_;
  CopiedUString<UTF8> reason_;
};
