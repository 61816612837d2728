#include "net/Curl.h"

#include <cstring>
#include <string>

#include "text/NativeText.h"

namespace {

// The texts of easy codes 0 to 99; a code without one reads "Unknown error".
const char* const kEasyTexts[100] = {
    "No error",
    "Unsupported protocol",
    "Failed initialization",
    "URL using bad/illegal format or missing URL",
    // One text in two literals.
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
    "A requested feature, protocol or option was not found built-in in this libcurl due to a build-time "
    "decision.",
    "Couldn't resolve proxy name",
    "Couldn't resolve host name",
    "Couldn't connect to server",
    nullptr,
    "Access denied to remote resource",
    nullptr,
    "FTP: unknown PASS reply",
    nullptr,
    "FTP: unknown PASV reply",
    "FTP: unknown 227 response format",
    "FTP: can't figure out the host in the PASV response",
    nullptr,
    "FTP: couldn't set file type",
    "Transferred a partial file",
    "FTP: couldn't retrieve (RETR failed) the specified file",
    nullptr,
    "Quote command returned error",
    "HTTP response code said error",
    "Failed writing received data to disk/application",
    nullptr,
    "Upload failed (at start/before it took off)",
    "Failed to open/read local data from file/application",
    "Out of memory",
    "Timeout was reached",
    nullptr,
    "FTP: command PORT failed",
    "FTP: command REST failed",
    nullptr,
    "Requested range was not delivered by the server",
    "Internal problem setting up the POST",
    "SSL connect error",
    "Couldn't resume download",
    "Couldn't read a file:// file",
    "LDAP: cannot bind",
    "LDAP: search failed",
    nullptr,
    "A required function in the library was not found",
    "Operation was aborted by an application callback",
    "A libcurl function was given a bad argument",
    nullptr,
    "Failed binding local connection end",
    nullptr,
    "Number of redirects hit maximum amount",
    "An unknown option was passed in to libcurl",
    "Malformed telnet option",
    nullptr,
    nullptr,
    "Server returned nothing (no headers, no data)",
    "SSL crypto engine not found",
    "Can not set SSL crypto engine as default",
    "Failed sending data to the peer",
    "Failure when receiving data from the peer",
    nullptr,
    "Problem with the local SSL certificate",
    "Couldn't use specified SSL cipher",
    "SSL peer certificate or SSH remote key was not OK",
    "Unrecognized or bad HTTP Content or Transfer-Encoding",
    "Invalid LDAP URL",
    "Maximum file size exceeded",
    "Requested SSL level failed",
    "Send failed since rewinding of the data stream failed",
    "Failed to initialise SSL crypto engine",
    "Login denied",
    "TFTP: File Not Found",
    "TFTP: Access Violation",
    "Disk full or allocation exceeded",
    "TFTP: Illegal operation",
    "TFTP: Unknown transfer ID",
    "Remote file already exists",
    "TFTP: No such user",
    "Conversion failed",
    "Caller must register CURLOPT_CONV_ callback options",
    "Problem with the SSL CA cert (path? access rights?)",
    "Remote file not found",
    "Error in the SSH layer",
    "Failed to shut down the SSL connection",
    "Socket not ready for send/recv",
    "Failed to load CRL file (path? access rights?, format?)",
    "Issuer check against peer certificate failed",
    "FTP: The server did not accept the PRET command.",
    "RTSP CSeq mismatch or invalid CSeq",
    "RTSP session error",
    "Unable to parse FTP file list",
    "Chunk callback failed",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

AutoUString<UTF8> Utf8(const char* text) {
  const auto* b = reinterpret_cast<const uint8_t*>(text);
  return MakeUString(UStringRef<UTF8>(b, b + std::strlen(text)));
}

std::string Narrow(const UStringRef<UTF8>& text) {
  return std::string(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
}

} // namespace

namespace curl {

AutoUString<UTF8> curl_easy_strerror_(CURLcode code) {
  const int n = static_cast<int>(code);
  if (n >= 0 && n < 100 && kEasyTexts[n] != nullptr)
    return Utf8(kEasyTexts[n]);
  return Utf8("Unknown error");
}

AutoUString<UTF8> curl_multi_strerror_(CURLMcode code) {
  switch (static_cast<int>(code)) {
  case -1:
    return Utf8("Please call curl_multi_perform() soon");
  case 0:
    return Utf8("No error");
  case 1:
    return Utf8("Invalid multi handle");
  case 2:
    return Utf8("Invalid easy handle");
  case 3:
    return Utf8("Out of memory");
  case 4:
    return Utf8("Internal error");
  case 5:
    return Utf8("Invalid socket argument");
  case 6:
    return Utf8("Unknown option");
  default:
    return Utf8("Unknown error");
  }
}

AutoUString<UTF8> MakeCurlError(uint32_t code, const AutoUString<UTF8>& text, const char* moreText) {
  std::string message = "HTTP Error " + std::to_string(code) + ": ";
  message += code == CURLE_PARTIAL_FILE
                 ? std::string("An unknown error occurred while transferring data from the server")
                 : Narrow(text.Ref());
  AutoUString<UTF8> result = Utf8(message.c_str());
  if (moreText != nullptr && moreText[0] != '\0') {
    result += U8(": ");
    // The error buffer is in the locale's encoding; a text that does not convert is left out.
    try {
      result += Transcode<UTF8, Local8Bit>(EncodingCast<UStringRef<Local8Bit>>(moreText)).Ref();
    } catch (...) {
    }
  }
  return result;
}

Error::Error(CURLcode code, const char* moreText)
    : ExceptionPL(MakeCurlError(static_cast<uint32_t>(code), curl_easy_strerror_(code), moreText).Ref()),
      easy_(static_cast<int32_t>(code)) {}

Error::Error(CURLMcode code)
    : ExceptionPL(MakeCurlError(static_cast<uint32_t>(code), curl_multi_strerror_(code), "").Ref()),
      multi_(static_cast<int32_t>(code)) {}

} // namespace curl

void DisposeByCurlEasyCleanup::Dispose(void* easy) const noexcept {
  if (easy != nullptr)
    ::curl_easy_cleanup(static_cast<CURL*>(easy));
}

void DisposeByCurlMultiCleanup::Dispose(void* multi) const noexcept {
  if (multi != nullptr)
    (void)::curl_multi_cleanup(static_cast<CURLM*>(multi));
}

void DisposeByCurlSlistFreeAll::Dispose(curl_slist* list) const noexcept {
  if (list != nullptr)
    ::curl_slist_free_all(list);
}

CurlMembership& CurlMembership::operator=(CurlMembership&& other) {
  if (&other != this) {
    Release();
    multi_ = other.multi_;
    easy_ = other.easy_;
    other.easy_ = nullptr;
  }
  return *this;
}

CurlMembership::~CurlMembership() {
  if (easy_ != nullptr)
    (void)::curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(easy_));
}

void CurlMembership::Release() {
  if (easy_ == nullptr)
    return;
  void* easy = easy_;
  easy_ = nullptr;
  const CURLMcode code = ::curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(easy));
  if (code != CURLM_OK)
    throw curl::Error(code);
}

namespace curl {

CurlEasyHandle easy_init() {
  CURL* easy = ::curl_easy_init();
  if (easy == nullptr)
    throw easy_init_Failed();
  return CurlEasyHandle(easy);
}

CurlMultiHandle multi_init() {
  CURLM* multi = ::curl_multi_init();
  if (multi == nullptr)
    throw multi_init_Failed();
  return CurlMultiHandle(multi);
}

CurlMembership multi_add_handle(void* multi, void* easy) {
  const CURLMcode code = ::curl_multi_add_handle(static_cast<CURLM*>(multi), static_cast<CURL*>(easy));
  if (code != CURLM_OK)
    throw Error(code);
  return CurlMembership(multi, easy);
}

void slist_append(CurlStringList& list, const char* line) {
  curl_slist* head = ::curl_slist_append(list.Get(), line);
  if (head == nullptr)
    throw curl_slist_append_Failed();
  // The old head is now inside the new list: only the owner's handle changes.
  (void)list.Release();
  list.Reset(head);
}

void curl_multi_wait(void* multi, curl_waitfd* extra, unsigned count, int timeoutMs, int* numfds) {
  const CURLMcode code = ::curl_multi_wait(static_cast<CURLM*>(multi), extra, count, timeoutMs, numfds);
  if (code != CURLM_OK)
    throw Error(code);
}

int32_t curl_multi_timeout(void* multi) {
  long ms = -1;
  const CURLMcode code = ::curl_multi_timeout(static_cast<CURLM*>(multi), &ms);
  if (code != CURLM_OK)
    throw Error(code);
  if (ms > 0x7FFFFFFFL)
    ms = 0x7FFFFFFFL;
  return static_cast<int32_t>(ms);
}

int multi_perform(void* multi) {
  int running = 0;
  CURLMcode code;
  do
    code = ::curl_multi_perform(static_cast<CURLM*>(multi), &running);
  while (code == CURLM_CALL_MULTI_PERFORM);
  if (code != CURLM_OK)
    throw Error(code);
  return running;
}

CURLMsg& multi_info_read(void* multi) {
  int queued = 0;
  CURLMsg* message = ::curl_multi_info_read(static_cast<CURLM*>(multi), &queued);
  if (message == nullptr)
    throw multi_info_read_Failed();
  return *message;
}

curl_tlssessioninfo* easy_getinfo_TLS_SSL_PTR(void* easy) {
  curl_tlssessioninfo* info = nullptr;
  const CURLcode code = ::curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_TLS_SSL_PTR, &info);
  if (code != CURLE_OK)
    throw Error(code, ::curl_easy_strerror(code));
  return info;
}

void RequireOpenSSLBackEnd() {
  static const bool openssl = [] {
    const curl_version_info_data* info = ::curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr &&
           std::strncmp(info->ssl_version, "OpenSSL", 7) == 0;
  }();
  if (!openssl)
    throw Error(CURLE_NOT_BUILT_IN, "the TLS back end of libcurl is not OpenSSL");
}

} // namespace curl

void Select(void* multi) {
  const int32_t ms = curl::curl_multi_timeout(multi);
  if (ms == 0)
    return;
  int ready = 0;
  curl::curl_multi_wait(multi, nullptr, 0, ms < 0 ? 10000 : ms, &ready);
}

UnexpectedHTTPResponse::UnexpectedHTTPResponse(HTTP::StatusCode status, const UStringRef<UTF8>& reason)
    : ExceptionPL(
          Utf8(("Unexpected HTTP response: " + std::to_string(status) + " " + Narrow(reason)).c_str()).Ref()),
      status_(status), reason_(reason) {}
