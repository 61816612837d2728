#include "net/HTTPRequestSender.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "config/ConfigurationString.h"
#include "core/Ascii.h"
#include "core/StreamReaders.h"
#include "core/TextView.h"
#include "crypto/CertificateStore.h"
#include "crypto/ClientAuthenticationCredentials.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/OpenSSLInitialization.h"
#include "log/RequirementFailure.h"
#include "net/HTTPMethod.h"
#include "net/Sockets.h"
#include "net/TLSCipherList.h"

namespace {

using TextView::Bytes;
using TextView::Ref;

std::atomic<uint32_t> headLimit{800u * 1024u};

bool IsEmptyLine(ConstData line) noexcept {
  return (line.Length() == 2 && line.Start()[0] == '\r' && line.Start()[1] == '\n') ||
         (line.Length() == 1 && line.Start()[0] == '\n');
}

std::string Narrow(const UStringRef<UTF8>& text) {
  return std::string(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
}

bool SameText(const std::string& applied, const UStringRef<UTF8>& text) noexcept {
  return applied.size() == text.SizeInUnits() &&
         (applied.empty() || std::memcmp(applied.data(), text.begin(), applied.size()) == 0);
}

bool EqualsIgnoringCase(const std::string& a, const char* b) noexcept {
  return Ascii::EqualIgnoringCase(Bytes(a), ConstData(b, b + std::strlen(b)));
}

} // namespace

void HTTPResponseReader::ReadBody(DataReceiver& target) {
  ReadReader(Body(), target);
}

void HTTPRequestSender::SetResponseHeadLimit(uint32_t bytes) noexcept {
  headLimit.store(bytes, std::memory_order_relaxed);
}

long HTTPRequestSender::ProxyAuthenticationBits(const UStringRef<UTF8>& methods, bool fips) {
  long bits = 0;
  if (methods.IsEmpty()) {
    bits = CURLAUTH_ANY;
  } else {
    const std::string text = Narrow(methods);
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t comma = text.find(',', start);
      if (comma == std::string::npos)
        comma = text.size();
      const std::string piece =
          MakeString(Trim(Bytes(text.substr(start, comma - start)), Ascii::LinearWhiteSpace()));
      if (EqualsIgnoringCase(piece, "basic"))
        bits |= CURLAUTH_BASIC;
      else if (EqualsIgnoringCase(piece, "digest"))
        bits |= CURLAUTH_DIGEST;
      else if (EqualsIgnoringCase(piece, "negotiate"))
        bits |= CURLAUTH_NEGOTIATE;
      else if (EqualsIgnoringCase(piece, "ntlm"))
        bits |= CURLAUTH_NTLM;
      else if (EqualsIgnoringCase(piece, "digest_ie"))
        bits |= CURLAUTH_DIGEST_IE;
      start = comma + 1;
    }
  }
  if (fips)
    bits &= ~static_cast<long>(CURLAUTH_DIGEST | CURLAUTH_NEGOTIATE | CURLAUTH_NTLM | CURLAUTH_DIGEST_IE);
  const long filteredAuth = bits;
  if (!(filteredAuth != CURLAUTH_NONE))
    ShowRequirementFailure(__FILE__, __LINE__, "filteredAuth != CURLAUTH_NONE");
  return filteredAuth;
}

void HTTPRequestSender::FieldValue::Receive(ConstData bytes) {
  // Every line break becomes CR LF TAB, a folded continuation; CR LF counts as one break.
  for (uint32_t i = 0; i < bytes.Length(); ++i) {
    const char c = static_cast<char>(bytes.Start()[i]);
    if (c == '\n' && afterCR_) {
      afterCR_ = false;
      continue;
    }
    afterCR_ = c == '\r';
    if (c == '\r' || c == '\n')
      text_ += "\r\n\t";
    else
      text_ += c;
  }
}

HTTPRequestSender::HTTPRequestSender(const HTTPRequestOptions& options)
    : options_(&options), easy_(curl::easy_init()), multi_(curl::multi_init()) {
  curl::RequireOpenSSLBackEnd();
  const ConfigurationNumber postBuffer(ConfigurationTypeClient, U8("HTTPRequestSender"), U8("PostBuffer"),
                                       U8("Bytes"), 0x100000);
  rewindLimit_ = postBuffer.Value();
  lastActivity_ = TimeMark::Now();
  UpdateOptions();
}

HTTPRequestSender::~HTTPRequestSender() {
  // The membership goes before the handles it joins.
  membership_ = CurlMembership();
  applied_.Cleanse(applied_.password);
  applied_.Cleanse(applied_.proxy);
}

void HTTPRequestSender::AppliedOptions::Cleanse(std::string& secret) noexcept {
  if (!secret.empty())
    CryptoLib::OPENSSL_cleanse(secret.data(), secret.size());
}

void HTTPRequestSender::CleanseRewindBufferContent() {
  if (rewind_ != nullptr)
    CryptoLib::OPENSSL_cleanse(rewind_.get(), rewindAllocated_);
}

void HTTPRequestSender::UpdateOptions() {
  void* e = easy_.Get();
  curl::easy_setopt<CURLOPT_NOPROGRESS>(e, 1L);
  curl::easy_setopt<CURLOPT_NOSIGNAL>(e, 1L);
  curl::easy_setopt<CURLOPT_READFUNCTION>(e, &ReadTrampoline);
  curl::easy_setopt<CURLOPT_READDATA>(e, static_cast<void*>(this));
  curl::easy_setopt<CURLOPT_SEEKFUNCTION>(e, &SeekTrampoline);
  curl::easy_setopt<CURLOPT_SEEKDATA>(e, static_cast<void*>(this));
  curl::easy_setopt<CURLOPT_HEADERFUNCTION>(e, &HeaderTrampoline);
  curl::easy_setopt<CURLOPT_HEADERDATA>(e, static_cast<void*>(this));
  curl::easy_setopt<CURLOPT_WRITEFUNCTION>(e, &WriteTrampoline);
  curl::easy_setopt<CURLOPT_WRITEDATA>(e, static_cast<void*>(this));
  curl::easy_setopt<CURLOPT_SOCKOPTFUNCTION>(e, &SockOptTrampoline);
  curl::easy_setopt<CURLOPT_SOCKOPTDATA>(e, static_cast<void*>(this));
  const int64_t ms = options_->connectTimeout.Microseconds() / 1000;
  curl::easy_setopt<CURLOPT_CONNECTTIMEOUT_MS>(
      e, static_cast<long>(std::clamp<int64_t>(ms, -2147483648LL, 2147483647LL)));
  // The TLS set-up carries the verification callback, the client certificate and the protocol floor: a
  // libcurl that cannot take it must not send a byte.
  curl::easy_setopt_checked<CURLOPT_SSL_CTX_FUNCTION>(e, &SSLCTXTrampoline);
  curl::easy_setopt_checked<CURLOPT_SSL_CTX_DATA>(e, static_cast<void*>(this));
  curl::easy_setopt_checked<CURLOPT_SSLVERSION>(e, static_cast<long>(CURL_SSLVERSION_DEFAULT));
  curl::easy_setopt<CURLOPT_ERRORBUFFER>(e, errorBuffer_);
  curl::easy_setopt<CURLOPT_FOLLOWLOCATION>(e, options_->followRedirects ? 1L : 0L);
  curl::easy_setopt<CURLOPT_MAXREDIRS>(e, 20L);
  curl::easy_setopt<CURLOPT_PROXYAUTH>(e, static_cast<long>(CURLAUTH_ANY));
  curl::easy_setopt<CURLOPT_PROXYUSERPWD>(e, ":");
  // HTTP/1.1 only: the back channel and a kept socket need the plain connection under the request.
  curl::easy_setopt<CURLOPT_HTTP_VERSION>(e, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Larger reads than libcurl's 16 KiB mean fewer pumps per response byte; a body that waits for its reader
  // holds at most one read. Set again at each start when the options ask for another size.
  bufferBytes_ = options_->receiveBufferBytes;
  curl::easy_setopt<CURLOPT_BUFFERSIZE>(e, static_cast<long>(bufferBytes_));
  curl::easy_setopt<CURLOPT_PROTOCOLS_STR>(e, "http,https");
  curl::easy_setopt<CURLOPT_REDIR_PROTOCOLS_STR>(e, "http,https");
}

void HTTPRequestSender::MarkActive() {
  options_->interruptor->ThrowOnStopRequest();
  lastActivity_ = TimeMark::Now();
}

void HTTPRequestSender::CheckForTimeout() {
  options_->interruptor->ThrowOnStopRequest();
  if (options_->inactivityTimeout == HTTPRequestOptions::NoTimeout)
    return;
  if (TimeMark::Now() - lastActivity_ > options_->inactivityTimeout)
    throw curl::Error(CURLE_OPERATION_TIMEDOUT, "");
}

void HTTPRequestSender::Start(HTTPMethod method, const URL& url) {
  MarkActive();
  fieldName_.clear();
  fieldValue_.Start();
  DiscardHeldBody();
  membership_.Release();
  headerList_.Reset();

  window_ = ConstData();
  uploaded_ = 0;
  uploadPaused_ = false;
  rewindKept_ = 0;
  rewindWritten_ = 0;
  rewindUnsent_ = 0;
  bodyStarted_ = false;
  headDone_ = false;
  done_ = false;
  running_ = false;
  addDefaultContentType_ = true;
  statusLine_.clear();
  headerText_.clear();
  response_.clear();
  responseRead_ = 0;
  length_ = 0;
  errorBuffer_[0] = '\0';
  activeWriter_ = nullptr;
  directTarget_ = nullptr;
  targetFailure_ = nullptr;
  bufferTarget_ = nullptr;
  receivePaused_ = false;

  void* e = easy_.Get();
  const HTTPRequestOptions& o = *options_;
  if (o.receiveBufferBytes != bufferBytes_) {
    bufferBytes_ = o.receiveBufferBytes;
    curl::easy_setopt<CURLOPT_BUFFERSIZE>(e, static_cast<long>(bufferBytes_));
  }
  // Every per-request option is set or cleared, so a reused sender keeps nothing of the last request. An
  // option whose value is the one libcurl was last given is left as it is: libcurl keeps its copy between
  // transfers and changes it only when told.
  const bool checkConnect = o.connectCheck != nullptr;
  if (!applied_.valid || checkConnect != applied_.connectCheck) {
    curl::easy_setopt<CURLOPT_OPENSOCKETFUNCTION>(e, checkConnect ? &OpenSocketTrampoline : nullptr);
    curl::easy_setopt<CURLOPT_OPENSOCKETDATA>(e, static_cast<void*>(this));
    applied_.connectCheck = checkConnect;
  }
  if (o.keepSocket && !applied_.keepSocket) {
    curl::easy_setopt<CURLOPT_CLOSESOCKETFUNCTION>(e, &CloseSocketTrampoline);
    curl::easy_setopt<CURLOPT_CLOSESOCKETDATA>(e, static_cast<void*>(this));
    applied_.keepSocket = true;
  }
  // Set at every start: a redirect of the last transfer moved libcurl's own URL.
  urlText_.assign(reinterpret_cast<const char*>(url.UTextWithFragment().begin()),
                  url.UTextWithFragment().SizeInUnits());
  curl::easy_setopt<CURLOPT_URL>(e, urlText_.c_str());
  if (applied_.customMethod) {
    curl::easy_setopt<CURLOPT_CUSTOMREQUEST>(e, static_cast<const char*>(nullptr));
    applied_.customMethod = false;
  }
  curl::easy_setopt<CURLOPT_UPLOAD>(e, 0L);
  method_ = method;
  switch (method) {
  case HTTPMethod::POST:
    curl::easy_setopt<CURLOPT_POST>(e, 1L);
    break;
  case HTTPMethod::PUT:
    curl::easy_setopt<CURLOPT_UPLOAD>(e, 1L);
    break;
  default:
    // Also under a custom method, so that nothing of a previous POST or PUT remains.
    curl::easy_setopt<CURLOPT_HTTPGET>(e, 1L);
    if (method != HTTPMethod::GET) {
      curl::easy_setopt<CURLOPT_CUSTOMREQUEST>(e, HTTPMethodText(method));
      applied_.customMethod = true;
    }
    break;
  }

  const bool first = !applied_.valid;
  applied_.valid = true;
  if (first || !SameText(applied_.userAgent, o.userAgent.Ref())) {
    applied_.userAgent = Narrow(o.userAgent.Ref());
    curl::easy_setopt<CURLOPT_USERAGENT>(e, applied_.userAgent.c_str());
  }
  if (first || !SameText(applied_.user, o.userName.Ref())) {
    applied_.user = Narrow(o.userName.Ref());
    curl::easy_setopt<CURLOPT_USERNAME>(e, applied_.user.empty() ? nullptr : applied_.user.c_str());
  }
  if (first || !SameText(applied_.password, o.password.Ref())) {
    applied_.Cleanse(applied_.password);
    applied_.password = Narrow(o.password.Ref());
    curl::easy_setopt<CURLOPT_PASSWORD>(e, applied_.password.empty() ? nullptr : applied_.password.c_str());
  }
  if (applied_.acceptEncoding) {
    curl::easy_setopt<CURLOPT_ACCEPT_ENCODING>(e, static_cast<const char*>(nullptr));
    applied_.acceptEncoding = false;
  }
  if (applied_.range) {
    curl::easy_setopt<CURLOPT_RANGE>(e, static_cast<const char*>(nullptr));
    applied_.range = false;
  }

  // An empty proxy text is no proxy, whatever the environment says.
  const UStringRef<UTF8> proxyText = o.proxy.Ref();
  const bool direct = proxyText.IsEmpty();
  if (first || !SameText(applied_.proxy, proxyText)) {
    applied_.Cleanse(applied_.proxy);
    applied_.proxy = Narrow(proxyText);
    curl::easy_setopt<CURLOPT_PROXY>(e, applied_.proxy.c_str());
  }
  const UStringRef<UTF8> noProxyText = direct ? UStringRef<UTF8>() : o.noProxy.Ref();
  if (first || !SameText(applied_.noProxy, noProxyText)) {
    applied_.noProxy = Narrow(noProxyText);
    curl::easy_setopt<CURLOPT_NOPROXY>(e, applied_.noProxy.empty() ? nullptr : applied_.noProxy.c_str());
  }
  const long tunnel = !direct && o.proxyTunnel ? 1L : 0L;
  if (first || tunnel != applied_.tunnel) {
    curl::easy_setopt<CURLOPT_HTTPPROXYTUNNEL>(e, tunnel);
    applied_.tunnel = tunnel;
  }
  if (!direct)
    curl::easy_setopt<CURLOPT_PROXYAUTH>(
        e, ProxyAuthenticationBits(o.proxyAuthMethods.Ref(), CurrentFIPSMode()));

  const UStringRef<UTF8> caText = o.caFile.IsNull() ? UStringRef<UTF8>() : o.caFile.Value().PathRef();
  if (first || !SameText(applied_.caFile, caText)) {
    // A refusal leaves nothing recorded: the next start sets it again.
    applied_.valid = false;
    applied_.caFile = Narrow(caText);
    curl::easy_setopt_checked<CURLOPT_CAINFO>(e, applied_.caFile.empty() ? nullptr : applied_.caFile.c_str());
    applied_.valid = true;
  }
  const long verifyPeer = o.verifyPeer ? 1L : 0L;
  if (first || verifyPeer != applied_.verifyPeer) {
    applied_.valid = false;
    curl::easy_setopt_checked<CURLOPT_SSL_VERIFYPEER>(e, verifyPeer);
    applied_.verifyPeer = verifyPeer;
    applied_.valid = true;
  }
  const long verifyHost = o.verifyHost ? 2L : 0L;
  if (first || verifyHost != applied_.verifyHost) {
    applied_.valid = false;
    curl::easy_setopt_checked<CURLOPT_SSL_VERIFYHOST>(e, verifyHost);
    applied_.verifyHost = verifyHost;
    applied_.valid = true;
  }

  const bool proxy = !direct;
  if (!o.keepAliveThroughProxy && proxy)
    curl::slist_append(headerList_, "Connection: close");
  // An empty Expect removes the one libcurl adds to uploads: no waiting for "100 Continue".
  curl::slist_append(headerList_, "Expect:");
}

DataReceiver& HTTPRequestSender::StartField(const UStringRef<UTF8>& name) {
  MarkActive();
  fieldName_ = Narrow(name);
  return fieldValue_;
}

void HTTPRequestSender::EndField() {
  MarkActive();
  const std::string& value = fieldValue_.Text();
  if (EqualsIgnoringCase(fieldName_, "Accept-Encoding")) {
    // libcurl announces the encodings itself and decodes the body.
    curl::easy_setopt<CURLOPT_ACCEPT_ENCODING>(easy_.Get(), value.c_str());
    applied_.acceptEncoding = true;
    return;
  }
  if (EqualsIgnoringCase(fieldName_, "Content-Type"))
    addDefaultContentType_ = false;
  AppendHeaderLine(fieldName_ + ": " + value);
}

void HTTPRequestSender::AppendHeaderLine(const std::string& line) {
  curl::slist_append(headerList_, line.c_str());
}

DataReceiver& HTTPRequestSender::StartBody(uint64_t length) {
  return StartBodyWithContentType(length, U8("application/octet-stream"));
}

DataReceiver& HTTPRequestSender::StartBodyWithContentType(uint64_t length,
                                                          const UStringRef<UTF8>& contentType) {
  MarkActive();
  length_ = length;
  rewindKept_ = static_cast<std::size_t>(std::min<uint64_t>(rewindLimit_, length));
  if (rewindKept_ > rewindAllocated_) {
    // The old copy may hold a secret of the last body.
    CleanseRewindBufferContent();
    rewind_ = std::make_unique_for_overwrite<unsigned char[]>(rewindKept_);
    rewindAllocated_ = rewindKept_;
  }
  if ((method_ == HTTPMethod::POST || method_ == HTTPMethod::PUT) && length > 0 && addDefaultContentType_)
    AppendHeaderLine("Content-Type: " + Narrow(contentType));
  else if (method_ == HTTPMethod::POST && addDefaultContentType_)
    // An empty POST goes without a type: libcurl would announce a form.
    AppendHeaderLine("Content-Type:");
  void* e = easy_.Get();
  if (!options_->range.Ref().IsEmpty()) {
    const std::string range = Narrow(options_->range.Ref());
    curl::easy_setopt<CURLOPT_RANGE>(e, range.c_str());
    applied_.range = true;
  }
  curl::easy_setopt<CURLOPT_HTTPHEADER>(e, headerList_.Get());
  curl::easy_setopt<CURLOPT_POSTFIELDSIZE_LARGE>(e, static_cast<curl_off_t>(length));
  curl::easy_setopt<CURLOPT_INFILESIZE_LARGE>(e, static_cast<curl_off_t>(length));
  membership_ = curl::multi_add_handle(multi_.Get(), e);
  running_ = true;

  if (options_->throttle.dynamic.enabled) {
    confirmed_ = false;
    backChannel_.clear();
    pendingTLSWrite_ = 0;
    bytesReceived_ = 0;
    unreported_ = 0;
    backChannelStart_ = TimeMark::Now();
    activeWriter_ = &arrivalWriter_;
    activeWriter_->Start();
  }
  return progress_(static_cast<DataReceiver&>(*this), *options_->progressReceiver, length);
}

void HTTPRequestSender::Receive(ConstData data) {
  const std::size_t room = rewindKept_ - rewindWritten_;
  const std::size_t kept = std::min<std::size_t>(room, data.Length());
  if (kept > 0)
    std::memcpy(rewind_.get() + rewindWritten_, data.Start(), kept);
  rewindWritten_ += kept;
  if (rewindWritten_ > rewindUnsent_) {
    const ConstData stored(rewind_.get() + rewindUnsent_, rewind_.get() + rewindWritten_);
    rewindUnsent_ = rewindWritten_;
    Consume(stored);
  }
  if (kept < data.Length())
    Consume(ConstData(data.Start() + kept, data.Start() + data.Length()));
}

void HTTPRequestSender::Consume(ConstData bytes) {
  window_ = bytes;
  if (uploadPaused_) {
    uploadPaused_ = false;
    // A response body that waits for its reader goes on waiting.
    (void)::curl_easy_pause(static_cast<CURL*>(easy_.Get()),
                            receivePaused_ ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  }
  while (!window_.IsEmpty() && running_) {
    Wait();
    running_ = curl::multi_perform(multi_.Get()) != 0;
    if (!running_)
      break;
    CheckForTimeout();
  }
}

void HTTPRequestSender::Wait() {
  // A transfer that has ended has nothing to wait for: its outcome is already queued.
  if (!running_)
    return;
  int32_t ms = curl::curl_multi_timeout(multi_.Get());
  if (ms == 0)
    return;
  if (ms < 0)
    ms = 10000;
  if (!(options_->inactivityTimeout == HTTPRequestOptions::NoTimeout)) {
    const int64_t left =
        (options_->inactivityTimeout - (TimeMark::Now() - lastActivity_)).Microseconds() / 1000 + 1;
    ms = static_cast<int32_t>(std::clamp<int64_t>(left, 0, ms));
  }
  int ready = 0;
  curl::curl_multi_wait(multi_.Get(), nullptr, 0, ms, &ready);
}

void HTTPRequestSender::RecvData() {
  CheckForTimeout();
  Wait();
  // A wait that ended on the limit (or on data that came too late) is a time-out.
  CheckForTimeout();
  running_ = curl::multi_perform(multi_.Get()) == 1;
  RethrowTargetFailure();
  if (running_)
    return;
  done_ = true;
  CURLMsg& message = curl::multi_info_read(multi_.Get());
  if (message.msg == CURLMSG_DONE && message.data.result != CURLE_OK)
    throw curl::Error(message.data.result, errorBuffer_);
  if (activeWriter_ != nullptr) {
    if (confirmed_)
      FlushBackChannel();
    activeWriter_->ReceiveEnd();
    activeWriter_ = nullptr;
  }
}

void HTTPRequestSender::RethrowTargetFailure() {
  if (targetFailure_) {
    // The body's receiver failed inside libcurl's callback: its own error, not libcurl's 23.
    std::exception_ptr failure = targetFailure_;
    targetFailure_ = nullptr;
    std::rethrow_exception(failure);
  }
}

void HTTPRequestSender::ResumeReceiving() {
  if (!receivePaused_)
    return;
  receivePaused_ = false;
  // libcurl hands over the bytes it holds before it returns; the callback may pause again.
  const CURLcode code =
      ::curl_easy_pause(static_cast<CURL*>(easy_.Get()), uploadPaused_ ? CURLPAUSE_SEND : CURLPAUSE_CONT);
  RethrowTargetFailure();
  if (code != CURLE_OK)
    throw curl::Error(code, errorBuffer_);
}

void HTTPRequestSender::DiscardHeldBody() {
  // A held piece would otherwise stay with the easy handle, whose next transfer could deliver it.
  if (!receivePaused_)
    return;
  receivePaused_ = false;
  discarding_ = true;
  (void)::curl_easy_pause(static_cast<CURL*>(easy_.Get()), CURLPAUSE_CONT);
  discarding_ = false;
}

void HTTPRequestSender::FlushBackChannel() {
  // The serving side ends the response only once the last byte is reported: whatever waited for room goes
  // now, while the connection is idle.
  if (unreported_ > 0) {
    activeWriter_->ReceiveArrivalTime(bytesReceived_, unreported_, TimeMark::Now() - backChannelStart_);
    bytesReceived_ += unreported_;
    unreported_ = 0;
  }
  const TimeMark deadline = TimeMark::Now() + TimeInterval(2000000);
  while (!backChannel_.empty() && TimeMark::Now() < deadline) {
    SendBackChannel();
    if (backChannel_.empty())
      break;
    pollfd p{ActiveSocket(), POLLOUT, 0};
    (void)::poll(&p, 1, 100);
  }
}

void HTTPRequestSender::WaitForHead() {
  while (!done_ && !bodyStarted_ && !headDone_)
    RecvData();
}

std::string HTTPRequestSender::TakeReceivedBody() {
  std::string bytes = response_.substr(responseRead_);
  response_.clear();
  responseRead_ = 0;
  return bytes;
}

HTTP::StatusCode HTTPRequestSender::StatusCode() {
  WaitForHead();
  return ParseStatusCode(Ref(statusLine_));
}

UStringRef<UTF8> HTTPRequestSender::ReasonPhrase() {
  WaitForHead();
  return ParseReasonPhrase(Ref(statusLine_));
}

UStringRef<UTF8> HTTPRequestSender::Headers() {
  WaitForHead();
  return Ref(headerText_);
}

void HTTPRequestSender::ReadBody(DataReceiver& target) {
  target.Start();
  if (responseRead_ < response_.size()) {
    const ConstData unread(response_.data() + responseRead_, response_.data() + response_.size());
    responseRead_ = response_.size();
    target.Receive(unread);
  }
  directTarget_ = &target;
  try {
    ResumeReceiving();
    while (!done_)
      RecvData();
  } catch (...) {
    directTarget_ = nullptr;
    throw;
  }
  directTarget_ = nullptr;
  target.ReceiveEnd();
}

bool HTTPRequestSender::Finished() const {
  return done_ && responseRead_ == response_.size();
}

void HTTPRequestSender::TakeKept(Buffer& out) {
  const std::size_t n = std::min<std::size_t>(out.FreeLength(), response_.size() - responseRead_);
  if (n == 0)
    return;
  std::memcpy(out.Next(), response_.data() + responseRead_, n);
  out.Advance(static_cast<uint32_t>(n));
  responseRead_ += n;
}

DataReader& HTTPRequestSender::operator>>(Buffer& out) {
  TakeKept(out);
  if (out.IsFull() || done_)
    return *this;
  // What is kept went whole into the buffer: libcurl's pieces now go straight into it.
  bufferTarget_ = &out;
  try {
    ResumeReceiving();
    while (!done_ && !out.IsFull())
      RecvData();
  } catch (...) {
    bufferTarget_ = nullptr;
    throw;
  }
  bufferTarget_ = nullptr;
  return *this;
}

size_t HTTPRequestSender::ReadCallback(Buffer& buffer) {
  MarkActive();
  const uint32_t n = std::min(buffer.FreeLength(), window_.Length());
  if (n == 0) {
    // Between two pieces of the caller's body: libcurl waits for the next one instead of taking the empty
    // window for the end of the body.
    if (uploaded_ < length_) {
      uploadPaused_ = true;
      return CURL_READFUNC_PAUSE;
    }
    return 0;
  }
  std::memcpy(buffer.Next(), window_.Start(), n);
  buffer.Advance(n);
  window_ = ConstData(window_.Start() + n, window_.End());
  uploaded_ += n;
  return n;
}

bool HTTPRequestSender::SeekCallback(curl_off_t offset) {
  // A buffer that filled up, even exactly, may have lost bytes of the body.
  if (offset != 0 || rewindUnsent_ == rewindLimit_)
    return false;
  window_ = ConstData(rewind_.get(), rewind_.get() + rewindWritten_);
  uploaded_ = 0;
  return true;
}

int HTTPRequestSender::SockOptCallback(curl_socket_t fd) {
  const bool rewound = SeekCallback(0);
  if (!rewound)
    ShowRequirementFailure(__FILE__, __LINE__, "false");
  socket_ = fd;
  ssl_ = nullptr;
  return CURL_SOCKOPT_OK;
}

size_t HTTPRequestSender::HeaderCallback(ConstBuffer& line) {
  MarkActive();
  if (options_->keepSocket && ssl_ == nullptr) {
    const curl_tlssessioninfo* info = curl::easy_getinfo_TLS_SSL_PTR(easy_.Get());
    if (info != nullptr && info->backend == CURLSSLBACKEND_OPENSSL)
      ssl_ = static_cast<SSL*>(info->internals);
  }
  const ConstData bytes = line.Remaining();
  if (bytes.Length() >= 5 && std::memcmp(bytes.Start(), "HTTP/", 5) == 0) {
    headerText_.clear();
    statusLine_.assign(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
  } else {
    headerText_.append(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
    if (options_->keepSocket && IsEmptyLine(bytes)) {
      // A proxy's CONNECT answer and interim answers leave the response code below 200.
      long code = 0;
      if (::curl_easy_getinfo(static_cast<CURL*>(easy_.Get()), CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
          code >= 200)
        headDone_ = true;
    }
  }
  if (statusLine_.size() + headerText_.size() > headLimit.load(std::memory_order_relaxed))
    throw std::length_error("response head over the limit");
  return bytes.Length();
}

size_t HTTPRequestSender::WriteCallback(ConstBuffer& bytes) {
  MarkActive();
  const ConstData data = bytes.Remaining();
  if (discarding_)
    return data.Length();
  if (!bodyStarted_ && activeWriter_ != nullptr)
    confirmed_ = headerText_.find("x-qrn-sendbackchannel: 1") != std::string::npos;
  bodyStarted_ = true;
  // With keepSocket what follows the head is the owner's, handed over by TakeReceivedBody. Otherwise bytes
  // that no reader takes now stay with libcurl, which reads no more until they are taken: they are counted
  // when they come again.
  const bool readerTakesAll = directTarget_ != nullptr || options_->keepSocket;
  if (!readerTakesAll &&
      (bufferTarget_ == nullptr || bufferTarget_->IsFull() || responseRead_ < response_.size())) {
    receivePaused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  ReportArrival(data.Length());
  if (directTarget_ != nullptr) {
    try {
      directTarget_->Receive(data);
    } catch (...) {
      targetFailure_ = std::current_exception();
      throw;
    }
    return data.Length();
  }
  ConstData rest = data;
  if (bufferTarget_ != nullptr) {
    const uint32_t n = std::min(bufferTarget_->FreeLength(), rest.Length());
    std::memcpy(bufferTarget_->Next(), rest.Start(), n);
    bufferTarget_->Advance(n);
    rest = ConstData(rest.Start() + n, rest.End());
  }
  if (responseRead_ > 0) {
    response_.erase(0, responseRead_);
    responseRead_ = 0;
  }
  response_.append(reinterpret_cast<const char*>(rest.Start()), rest.Length());
  return data.Length();
}

void HTTPRequestSender::ReportArrival(uint32_t bytes) {
  if (activeWriter_ == nullptr || !confirmed_)
    return;
  unreported_ += bytes;
  // Each record takes 8 bytes; when the buffer has no room this piece waits in the next record.
  if (backChannel_.size() + ArrivalTimeMaker::kRecordSize <= 1024) {
    activeWriter_->ReceiveArrivalTime(bytesReceived_, unreported_, TimeMark::Now() - backChannelStart_);
    bytesReceived_ += unreported_;
    unreported_ = 0;
  }
  SendBackChannel();
}

void HTTPRequestSender::SendBackChannel() {
  if (backChannel_.empty())
    return;
  const curl_tlssessioninfo* info = curl::easy_getinfo_TLS_SSL_PTR(easy_.Get());
  if (info != nullptr && info->backend == CURLSSLBACKEND_OPENSSL && info->internals != nullptr) {
    // On TLS the records travel inside the session, never as plain bytes between its records. A write that
    // could not go out is repeated with the same bytes, as the library requires.
    SSL* ssl = static_cast<SSL*>(info->internals);
    const int length = pendingTLSWrite_ > 0 ? pendingTLSWrite_ : static_cast<int>(backChannel_.size());
    // The session's own error queue, as libssl reads it.
    ::ERR_clear_error();
    // libcurl's own write path of the session works only inside libcurl's calls: the records go out
    // through a socket BIO on the same descriptor, put in place of libcurl's for this one write.
    BIO* own = SSL_get_wbio(ssl);
    BIO* direct = BIO_new_socket(ActiveSocket(), BIO_NOCLOSE);
    if (own == nullptr || direct == nullptr || BIO_up_ref(own) != 1) {
      BIO_free(direct);
      throw std::runtime_error("back channel write failed");
    }
    SSL_set0_wbio(ssl, direct);
    const int written = SSL_write(ssl, backChannel_.data(), length);
    SSL_set0_wbio(ssl, own);
    if (written > 0) {
      backChannel_.erase(0, static_cast<std::size_t>(written));
      pendingTLSWrite_ = 0;
      return;
    }
    const int error = SSL_get_error(ssl, written);
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
      pendingTLSWrite_ = length;
      return;
    }
    throw std::runtime_error("back channel write failed");
  }
  ConstBuffer pending(Bytes(backChannel_));
  Sockets::send(ActiveSocket(), pending, MSG_DONTWAIT);
  backChannel_.erase(0, pending.Read().Length());
}

int HTTPRequestSender::ActiveSocket() const {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (::curl_easy_getinfo(static_cast<CURL*>(easy_.Get()), CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK ||
      fd == CURL_SOCKET_BAD)
    return socket_;
  return fd;
}

void HTTPRequestSender::SSLCTXCallback(SSL_CTX* context) {
  const HTTPRequestOptions& o = *options_;
  if (o.verifyCallback != nullptr)
    SSL_CTX_set_cert_verify_callback(context, &VerifyTrampoline, this);
  else
    SSL_CTX_set_cert_verify_callback(context, nullptr, nullptr);
  if (o.clientCertificate != nullptr && o.clientPrivateKey != nullptr) {
    if (SSL_CTX_use_certificate(context, o.clientCertificate) != 1 ||
        SSL_CTX_use_PrivateKey(context, o.clientPrivateKey) != 1)
      throw std::runtime_error("client certificate refused");
    if (o.clientChainCertificate != nullptr) {
      X509* copy = CryptoLib::X509_dup(o.clientChainCertificate);
      if (copy == nullptr || SSL_CTX_add_extra_chain_cert(context, copy) != 1) {
        CryptoLib::X509_free(copy);
        throw std::runtime_error("chain certificate refused");
      }
    }
  }
  if (o.trustedCertificate != nullptr)
    AddToX509_STOREIfNecessary(SSL_CTX_get_cert_store(context), o.trustedCertificate);
  // A protocol floor rather than option words, whose bits mean other things in OpenSSL 3; TLS 1.3 stays.
  if (SSL_CTX_set_min_proto_version(context, o.requireTLS12 ? TLS1_2_VERSION : TLS1_VERSION) != 1)
    throw std::runtime_error("protocol floor refused");
  if (SSL_CTX_set_cipher_list(context, TLSCipherList::cBroaderCiphersCString) != 1)
    throw std::runtime_error("cipher list refused");
}

size_t HTTPRequestSender::ReadTrampoline(char* buffer, size_t size, size_t count, void* self) noexcept {
  try {
    Buffer out(buffer, buffer + size * count);
    return static_cast<HTTPRequestSender*>(self)->ReadCallback(out);
  } catch (...) {
    return CURL_READFUNC_ABORT;
  }
}

int HTTPRequestSender::SeekTrampoline(void* self, curl_off_t offset, int origin) noexcept {
  if (origin != SEEK_SET)
    return CURL_SEEKFUNC_FAIL;
  try {
    return static_cast<HTTPRequestSender*>(self)->SeekCallback(offset) ? CURL_SEEKFUNC_OK
                                                                       : CURL_SEEKFUNC_FAIL;
  } catch (...) {
    return CURL_SEEKFUNC_FAIL;
  }
}

size_t HTTPRequestSender::HeaderTrampoline(char* buffer, size_t size, size_t count, void* self) noexcept {
  const size_t n = size * count;
  try {
    ConstBuffer line(buffer, buffer + n);
    return static_cast<HTTPRequestSender*>(self)->HeaderCallback(line);
  } catch (...) {
    return n + 1;
  }
}

size_t HTTPRequestSender::WriteTrampoline(char* buffer, size_t size, size_t count, void* self) noexcept {
  try {
    ConstBuffer bytes(buffer, buffer + size * count);
    return static_cast<HTTPRequestSender*>(self)->WriteCallback(bytes);
  } catch (...) {
    return 0;
  }
}

int HTTPRequestSender::SockOptTrampoline(void* self, curl_socket_t fd, curlsocktype) noexcept {
  try {
    return static_cast<HTTPRequestSender*>(self)->SockOptCallback(fd);
  } catch (...) {
    return CURL_SOCKOPT_ERROR;
  }
}

CURLcode HTTPRequestSender::SSLCTXTrampoline(CURL*, void* context, void* self) noexcept {
  try {
    static_cast<HTTPRequestSender*>(self)->SSLCTXCallback(static_cast<SSL_CTX*>(context));
    return CURLE_OK;
  } catch (...) {
    return CURLE_FAILED_INIT;
  }
}

curl_socket_t HTTPRequestSender::OpenSocketTrampoline(void* self, curlsocktype,
                                                      curl_sockaddr* address) noexcept {
  const HTTPRequestOptions& o = *static_cast<HTTPRequestSender*>(self)->options_;
  if (o.connectCheck == nullptr || !o.connectCheck(&address->addr, address->addrlen, o.connectCheckArgument))
    return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int HTTPRequestSender::CloseSocketTrampoline(void*, curl_socket_t) noexcept {
  // The owner of the sender takes the socket over and closes it.
  return 0;
}

int HTTPRequestSender::VerifyTrampoline(X509_STORE_CTX* context, void* self) noexcept {
  try {
    const HTTPRequestOptions& o = *static_cast<HTTPRequestSender*>(self)->options_;
    return o.verifyCallback(context, o.verifyCallbackArgument) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}
