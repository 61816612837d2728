#pragma once

// One client-side HTTP(S) exchange over libcurl at a time, reusable for any number of requests in a row. The
// request is pushed in (HTTPRequestReceiver: method and URL, fields, the body as a stream of announced
// length) and the response pulled out (HTTPResponseReader: status, reason, header text, the body as a
// DataReader). There is no thread: every call that needs the network drives libcurl's multi interface on the
// caller's thread until it can return, so the body goes out while the caller writes it and the response
// comes in while the caller reads it. The easy and multi handles live as long as the sender, so libcurl keeps
// the connection between its requests.
//
// Response body bytes are never collected: libcurl's pause holds the bytes that arrive before the caller
// reads the body (at most one of its reads), and from then on each piece goes straight to the caller's
// receiver or buffer, so a download of any size stays within a few of libcurl's buffers. (With keepSocket
// the bytes after the head are the owner's stream and wait for TakeReceivedBody.)
//
// Only the first bytes of a body (the "PostBuffer" setting, 1 MiB) are kept, to send it again on a new
// connection (redirect, authentication, reconnection); a longer body cannot be sent twice. The copy is
// allocated when a body is sent, no larger than the body.

#include <openssl/ssl.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "core/Time.h"
#include "net/ArrivalTime.h"
#include "net/Curl.h"
#include "net/HTTPRequestOptions.h"
#include "net/HTTPRequestReceiver.h"
#include "net/HTTPStatus.h"

class HTTPResponseReader {
public:
  // Each waits until the response head is complete.
  virtual HTTP::StatusCode StatusCode() = 0;
  virtual UStringRef<UTF8> ReasonPhrase() = 0;
  // The raw header block of the last response (after redirects), its final empty line included.
  virtual UStringRef<UTF8> Headers() = 0;
  virtual DataReader& Body() = 0;
  // The whole body into the receiver, Start to ReceiveEnd: what reading Body() to its end would give. A
  // reader may hand its bytes over without the copy into a caller's buffer.
  virtual void ReadBody(DataReceiver& target);

protected:
  HTTPResponseReader() = default;
  ~HTTPResponseReader() = default;
};

class HTTPRequestSender : public HTTPRequestReceiver,
                          public HTTPResponseReader,
                          private DataReceiver,
                          private DataReader {
public:
  // The options must outlive the sender.
  explicit HTTPRequestSender(const HTTPRequestOptions& options);
  ~HTTPRequestSender() override;
  HTTPRequestSender(const HTTPRequestSender&) = delete;
  HTTPRequestSender& operator=(const HTTPRequestSender&) = delete;

  HTTPRequestReceiver& StartRequest() { return *this; }
  HTTPResponseReader& ReadResponse() { return *this; }
  // Zeroes the kept copy of the body.
  void CleanseRewindBufferContent();

  // Request side. Start abandons a transfer still running and clears everything of the last request.
  void Start(HTTPMethod method, const URL& url) override;
  DataReceiver& StartField(const UStringRef<UTF8>& name) override;
  void EndField() override;
  DataReceiver& StartBody(uint64_t length) override;
  DataReceiver& StartBodyWithContentType(uint64_t length, const UStringRef<UTF8>& contentType) override;
  // Ends the request and the body stream alike: nothing to do.
  void ReceiveEnd() override {}

  // Response side.
  HTTP::StatusCode StatusCode() override;
  UStringRef<UTF8> ReasonPhrase() override;
  UStringRef<UTF8> Headers() override;
  DataReader& Body() override { return *this; }
  // Passes each piece from libcurl straight to the target.
  void ReadBody(DataReceiver& target) override;

  // With keepSocket, the connection the owner takes over: -1 and null until libcurl made them.
  int Socket() const noexcept { return socket_; }
  SSL* TLSConnection() const noexcept { return ssl_; }
  // With keepSocket the head is complete at its empty line, whether a body follows or not: the body of a
  // kept connection is the owner's stream. Hands over the body bytes libcurl gave before the owner took the
  // connection; libcurl is not driven for this transfer any more.
  std::string TakeReceivedBody();

  // The proxy authentication bits of a method list: empty means any; in FIPS mode only Basic remains.
  static long ProxyAuthenticationBits(const UStringRef<UTF8>& methods, bool fips);
  // The largest response head (status line and fields) taken from a peer; beyond it the transfer ends with
  // error 23. 800 KiB unless the owner sets it at start-up.
  static void SetResponseHeadLimit(uint32_t bytes) noexcept;

private:
  // The DataReceiver face: request body bytes.
  void Start() override {}
  void Receive(ConstData data) override;
  using DataReceiver::Receive;
  // The DataReader face: response body bytes.
  void Reset() override {}
  bool Finished() const override;
  DataReader& operator>>(Buffer& out) override;
  DataReader& operator>>(Data span) override { return DataReader::operator>>(span); }

  // The value of a header field, its line breaks folded.
  class FieldValue : public DataReceiver {
  public:
    void Start() override { text_.clear(); }
    void Receive(ConstData bytes) override;
    void ReceiveEnd() override {}
    using DataReceiver::Receive;
    const std::string& Text() const noexcept { return text_; }

  private:
    std::string text_;
    bool afterCR_ = false;
  };

  // Back-channel bytes waiting for the socket.
  class BackChannelBytes : public DataReceiver {
  public:
    explicit BackChannelBytes(std::string& target) : target_(&target) {}
    void Start() override {}
    void Receive(ConstData bytes) override {
      target_->append(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
    }
    void ReceiveEnd() override {}
    using DataReceiver::Receive;

  private:
    std::string* target_;
  };

  static size_t ReadTrampoline(char* buffer, size_t size, size_t count, void* self) noexcept;
  static int SeekTrampoline(void* self, curl_off_t offset, int origin) noexcept;
  static size_t HeaderTrampoline(char* buffer, size_t size, size_t count, void* self) noexcept;
  static size_t WriteTrampoline(char* buffer, size_t size, size_t count, void* self) noexcept;
  static int SockOptTrampoline(void* self, curl_socket_t fd, curlsocktype purpose) noexcept;
  static CURLcode SSLCTXTrampoline(CURL* easy, void* context, void* self) noexcept;
  static int CloseSocketTrampoline(void* self, curl_socket_t fd) noexcept;
  static curl_socket_t OpenSocketTrampoline(void* self, curlsocktype purpose,
                                            curl_sockaddr* address) noexcept;
  static int VerifyTrampoline(X509_STORE_CTX* context, void* self) noexcept;

  size_t ReadCallback(Buffer& buffer);
  bool SeekCallback(curl_off_t offset);
  size_t HeaderCallback(ConstBuffer& line);
  size_t WriteCallback(ConstBuffer& bytes);
  int SockOptCallback(curl_socket_t fd);
  void SSLCTXCallback(SSL_CTX* context);

  void MarkActive();
  void CheckForTimeout();
  // Lets libcurl hand over the body bytes it holds for a reader that has come; rethrows what the reader
  // raised on them.
  void ResumeReceiving();
  // Drops the bytes libcurl holds for a transfer that is abandoned.
  void DiscardHeldBody();
  void RethrowTargetFailure();
  void ReportArrival(uint32_t bytes);
  // The bytes of the response kept for the reader's buffer into it.
  void TakeKept(Buffer& out);
  void Consume(ConstData bytes);
  void RecvData();
  // Waits for libcurl as Select does, but never past the inactivity limit.
  void Wait();
  void UpdateOptions();
  void WaitForHead();
  void AppendHeaderLine(const std::string& line);
  void SendBackChannel();
  void FlushBackChannel();
  int ActiveSocket() const;

  const HTTPRequestOptions* options_;
  ProgressMakingDataReceiver progress_;
  std::string fieldName_;
  FieldValue fieldValue_;

  CurlEasyHandle easy_;
  CurlMultiHandle multi_;
  CurlMembership membership_;
  CurlStringList headerList_;

  // What libcurl was last given of the per-request options: a start sets only what differs. Until the
  // first start (and after a refused option) nothing counts as given.
  struct AppliedOptions {
    // The password and a proxy text with credentials are zeroed before they go.
    static void Cleanse(std::string& secret) noexcept;

    bool valid = false;
    bool connectCheck = false;
    bool keepSocket = false;
    bool customMethod = false;
    bool acceptEncoding = false;
    bool range = false;
    long tunnel = 0;
    long verifyPeer = 0;
    long verifyHost = 0;
    std::string userAgent;
    std::string user;
    std::string password;
    std::string proxy;
    std::string noProxy;
    std::string caFile;
  };
  AppliedOptions applied_;
  // The URL text libcurl was given, its buffer kept between requests.
  std::string urlText_;

  HTTPMethod method_ = HTTPMethod::None;
  bool addDefaultContentType_ = true;
  // The read size libcurl was last given.
  uint32_t bufferBytes_ = 0;

  // The first bytes of the body, for a restart on a new connection: the "PostBuffer" setting is the most
  // kept, the allocation the most the bodies so far needed of it.
  std::size_t rewindLimit_ = 0;
  std::unique_ptr<unsigned char[]> rewind_;
  std::size_t rewindAllocated_ = 0;
  std::size_t rewindKept_ = 0;
  std::size_t rewindWritten_ = 0;
  std::size_t rewindUnsent_ = 0;
  // The bytes libcurl may take next.
  ConstData window_;
  // Body bytes handed to libcurl since the start of the connection's body.
  uint64_t uploaded_ = 0;
  bool uploadPaused_ = false;
  uint64_t length_ = 0;

  bool bodyStarted_ = false;
  bool headDone_ = false;
  bool done_ = false;
  // The easy handle is in the multi handle and libcurl has not ended its transfer.
  bool running_ = false;
  // The receiver of ReadBody while it runs, and what it raised inside libcurl's callback.
  DataReceiver* directTarget_ = nullptr;
  std::exception_ptr targetFailure_;
  // The buffer of a read from the DataReader face while it runs.
  Buffer* bufferTarget_ = nullptr;
  // libcurl holds body bytes that no one was reading for.
  bool receivePaused_ = false;
  bool discarding_ = false;
  std::string statusLine_;
  std::string headerText_;
  // Body bytes taken from libcurl but not yet read: the rest of a piece that did not fit the reader's
  // buffer, or, with keepSocket, what came after the head.
  std::string response_;
  std::size_t responseRead_ = 0;
  char errorBuffer_[CURL_ERROR_SIZE] = {};

  TimeMark backChannelStart_;
  uint64_t bytesReceived_ = 0;
  // Body bytes not yet covered by a record: records carry sizes only, so a piece is merged into the next
  // record rather than dropped when the buffer has no room.
  uint64_t unreported_ = 0;
  std::string backChannel_;
  BackChannelBytes backChannelBytes_{backChannel_};
  ArrivalTimeWriter arrivalWriter_{backChannelBytes_};
  ArrivalTimeWriter* activeWriter_ = nullptr;
  bool confirmed_ = false;
  // A TLS write that must be repeated with the same bytes.
  int pendingTLSWrite_ = 0;

  int socket_ = -1;
  SSL* ssl_ = nullptr;
  TimeMark lastActivity_;
};
