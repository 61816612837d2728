/*
 * Carries one request between an endpoint and its connection. Body bytes come first from what was
 * read ahead, then from the socket; answer bytes mostly gather in a fixed buffer, flushed when
 * full and at destruction. Waits go in short steps, so that an abort, the idle timeout and the
 * body deadline are noticed in between. The destructor flushes, drains the body and then uses the
 * byte counts and the record of raw answer bytes to decide whether the connection stays open. The
 * closing functions build the https redirect and compare Referer or Origin with Host.
 */
#include "httpserver/HTTPPlugInInterface.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "core/Ascii.h"
#include "core/StreamReaders.h"
#include "httpserver/ConnectionReuse.h"
#include "httpserver/internal/ServerLogLines.h"
#include "net/Sockets.h"
#include "net/URLInfo.h"
#include "text/StringUtilities.h"

namespace {

// The longest single wait on the socket; abort and timeout checks run between waits, so a longer
// step would delay them.
const TimeInterval kWaitStep(10000);
const TimeInterval kDefaultTimeout(60000000);

UStringRef<UTF8> Field(const HTTPRequestParameters& request, const char* name) {
  return request.headers.ValueOrEmpty(EncodingCast<UStringRef<UTF8>>(name));
}

URL ParsedURL(const std::string& text) {
  return URL(ConstData(text.data(), static_cast<uint32_t>(text.size())));
}

// A write to the non-blocking socket; a full send buffer writes nothing, as a TLS write that must wait does.
void WriteSome(ConnectedSocket& socket, ConstBuffer& pending) {
  try {
    socket.Write(pending);
  } catch (const SocketError& e) {
    if (e.ErrorNumber() != EAGAIN && e.ErrorNumber() != EWOULDBLOCK)
      throw;
  }
}

} // namespace

void HTTPHeaderInserter::Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) {
  target_->Start(status, reason);
  PutAllFields(*target_, *headers_);
  // An endpoint that set this field itself keeps its own value; adding the default as well would
  // send the field twice.
  if (!headers_->Contains(U8("Strict-Transport-Security")))
    PutEntireField(*target_, U8("Strict-Transport-Security"), U8("max-age=31536000; includeSubDomains"));
}

// A Transfer-Encoding equal to "chunked" in any letter case sets the announced length to 0, and
// from then on the decoder alone tells where the body ends.
HTTPPlugInInterface::HTTPPlugInInterface(std::shared_ptr<HTTPRequestParameters> parameters,
                                         const std::atomic<bool>& abort,
                                         const HTTPServerConfiguration& configuration)
    : parameters_(std::move(parameters)), configuration_(&configuration), abort_(&abort),
      lastActivity_(TimeMark::Now()), timeout_(kDefaultTimeout),
      writeBuffer_(Data(writeStorage_, kWriteBufferSize)),
      chunked_(
          Ascii::EqualIgnoringCase(BytesOf(Field(*parameters_, "Transfer-Encoding")), ConstData("chunked"))),
      contentLength_(chunked_ ? 0 : ContentLength(parameters_->headers)),
      response(writer_, extraHeaders, configuration.SendSecurityHeaders) {
  // The writer's output comes back through Receive, so formatted and raw answers share one buffer
  // and keep their order.
  writer_(*this);
}

// The answer is flushed before the body is drained, so the client need not wait for the drain to
// get it. Each step catches its own exceptions, since none may leave a destructor and the later
// steps must still run.
HTTPPlugInInterface::~HTTPPlugInInterface() {
  bool flushed = true;
  try {
    Flush();
  } catch (...) {
    flushed = false;
  }
  // Discards what the endpoint left unread. A failure needs no handling here: the body then counts
  // as unfinished below, and the connection is closed.
  try {
    ReadReader(*this, DataReceiver::Ignore());
  } catch (...) {
  }
  // With a length of 100 and only 60 bytes read, the connection closes. A complete exchange is
  // judged by the writer's record or by the raw answer's; when raw bytes went out and the writer
  // was started too, neither covers the whole answer, so it closes as well.
  try {
    // What is left of a body, or of an answer, would be read as the next request or the next answer.
    if (!flushed || !(chunked_ ? decoder_.Finished() : bytesRead_ >= contentLength_))
      parameters_->socket.Reset();
    else if (!rawAnswer_.Wrote())
      CloseSocketIfNecessary(*parameters_, *configuration_, writer_);
    else if (writer_.ResponseStarted() ||
             !KeepsConnectionAfterRawAnswer(*parameters_, *configuration_, rawAnswer_))
      parameters_->socket.Reset();
  } catch (...) {
    parameters_->socket.Reset();
  }
}

// Idle time runs from the last progress in either direction, so a long transfer that keeps moving
// does not time out. Without a timeout the clock is not read.
void HTTPPlugInInterface::MarkActive() noexcept {
  if (HasTimeout())
    lastActivity_ = TimeMark::Now();
}

bool HTTPPlugInInterface::TimedOut() const noexcept {
  return HasTimeout() && TimeMark::Now() - lastActivity_ > timeout_;
}

void HTTPPlugInInterface::ThrowOnStopRequest() const {
  if (IsAbortRequested())
    throw HTTPPlugInAbortException();
  // The cut is remembered, so an endpoint that swallowed the first exception gets it again at its
  // next checked call.
  if (bodyCut_)
    throw HTTPPlugInSlowBodyException();
}

void HTTPPlugInInterface::CheckBodyDeadline() {
  if (!bodyDeadline_.Passed(configuration_->ReadTimeOut))
    return;
  // Set before the log line is built, so the cut holds even if making that text throws.
  bodyCut_ = true;
  parameters_->socket.Reset();
  HTTPServerLogLines::Debug("Closing HTTP connection on " +
                            HTTPServerLogLines::AddressText(parameters_->clientAddress) +
                            ": the request body came too slowly");
  throw HTTPPlugInSlowBodyException();
}

const IPAddressUnified& HTTPPlugInInterface::GetClientIPAddress() const {
  ThrowOnStopRequest();
  return parameters_->clientAddress;
}

const IPAddressUnified& HTTPPlugInInterface::GetForwardedOrClientIPAddress() const {
  ThrowOnStopRequest();
  return parameters_->GetForwardedOrClientIPAddress();
}

uint64_t HTTPPlugInInterface::GetContentLength() const {
  ThrowOnStopRequest();
  return contentLength_;
}

bool HTTPPlugInInterface::UsingSSL() const noexcept {
  return parameters_->socket.IsSSL();
}

// Takes the first listed item without weighing quality values: "de-DE,en;q=0.8" gives "de-DE".
AutoUString<UTF8> HTTPPlugInInterface::GetClientPreferredLanguage() const {
  ThrowOnStopRequest();
  const UStringRef<UTF8> value = Field(*parameters_, "Accept-Language");
  if (value.IsEmpty())
    return AutoUString<UTF8>();
  const auto pieces = Split(value, U8(","), true, true);
  return MakeUString<UTF8>(pieces.empty() ? UStringRef<UTF8>() : pieces.front());
}

URL HTTPPlugInInterface::GetFullRequestURL() const {
  std::string text = UsingSSL() ? "https://" : "http://";
  text += HTTPServerLogLines::Text(Field(*parameters_, "Host"));
  text += HTTPServerLogLines::Text(parameters_->url.UTextWithFragment());
  return ParsedURL(text);
}

// The scheme follows the server's configured flag, whereas GetFullRequestURL follows this
// connection.
URL HTTPPlugInInterface::GetHostURL() const {
  std::string text = configuration_->UseSSLFlag ? "https://" : "http://";
  text += HTTPServerLogLines::Text(Field(*parameters_, "Host"));
  return ParsedURL(text);
}

URL HTTPPlugInInterface::GetLocalhostRootUrl() const {
  return URLBuilder()
      .Scheme(UsingSSL() ? "https" : "http")
      .Host("localhost")
      .Port(configuration_->PortNumber)
      .Finish();
}

// The comparison keeps the unsigned subtraction from wrapping. For a chunked body the result is 0
// throughout and says nothing about what is left.
uint64_t HTTPPlugInInterface::RemainingBodyLength() const noexcept {
  return bytesRead_ < contentLength_ ? contentLength_ - bytesRead_ : 0;
}

bool HTTPPlugInInterface::Finished() const {
  ThrowOnStopRequest();
  return chunked_ ? decoder_.Finished() : bytesRead_ >= contentLength_;
}

// Makes a single pass and may return with nothing added when no data came within the wait step;
// callers repeat until they have enough or the body is finished.
DataReader& HTTPPlugInInterface::operator>>(Buffer& destination) {
  ThrowOnStopRequest();
  ReadFromBuffer(destination);
  if (!destination.IsFull() && !Finished())
    ReadFromSocket(destination);
  return *this;
}

void HTTPPlugInInterface::ReadFromBuffer(Buffer& destination) {
  // This belongs to the request record, not to the interface: bytes left here after the body are
  // the start of the next request.
  ConstBuffer& unread = parameters_->unread;
  if (chunked_) {
    if (decoder_.Finished())
      return;
    const uint32_t before = destination.WrittenLength();
    decoder_.Decode(unread, destination);
    // Counts decoded bytes only, without the chunk framing.
    bytesRead_ += destination.WrittenLength() - before;
    return;
  }
  // The smallest of three limits wins. With 500 bytes unread, room for 4096 and 120 left of the
  // body, 120 are copied and 380 stay for the next request.
  uint32_t n = unread.RemainingLength() < destination.FreeLength() ? unread.RemainingLength()
                                                                   : destination.FreeLength();
  if (RemainingBodyLength() < n)
    n = static_cast<uint32_t>(RemainingBodyLength());
  std::memcpy(destination.Next(), unread.Next(), n);
  destination.Advance(n);
  unread.Advance(n);
  bytesRead_ += n;
}

void HTTPPlugInInterface::ReadFromSocket(Buffer& destination) {
  ThrowOnStopRequest();
  HTTPRequestParameters& request = *parameters_;
  // Bytes still waiting before the socket's belong first; and past the body's end nothing is ours.
  if (!request.unread.IsEmpty() || Finished() || destination.IsFull())
    return;
  ConnectedSocket& socket = request.socket;
  if (!socket.IsOpen())
    throw SocketClosedError();
  // A body of known length is first read without a wait, straight into the destination, which
  // spares a system call when data is already there.
  if (!chunked_) {
    Buffer bounded = BodyRoom(destination);
    uint32_t n = 0;
    if (socket.ReadIfReady(bounded, n)) {
      Count(destination, n);
      return;
    }
  }
  // TLS may hold decrypted bytes that the descriptor no longer reports as readable; waiting on the
  // descriptor would then stall although data is at hand.
  if (!socket.IsSSLPending()) {
    const TimeMark before = TimeMark::Now();
    const bool ready = SelectReadSocket(socket.Descriptor(), kWaitStep);
    // Only time spent waiting for the client is charged to the deadline, not the endpoint's own
    // work between reads.
    bodyDeadline_.Waited(TimeMark::Now() - before);
    if (!ready) {
      CheckBodyDeadline();
      if (TimedOut())
        throw HTTPPlugInTimeoutException();
      return;
    }
  }
  if (chunked_) {
    // The framing is read through the record's storage, so that what follows the body stays there as the
    // start of the next request.
    unsigned char* const storage = request.PreRead();
    // The storage may be overwritten because unread was found empty on entry.
    Buffer raw(Data(storage, HTTPRequestParameters::kPreReadSize));
    const uint32_t n = socket.Read(raw);
    bodyDeadline_.Received(n);
    CheckBodyDeadline();
    request.unread = ConstBuffer(ConstData(storage, n));
    MarkActive();
    ReadFromBuffer(destination);
    return;
  }
  Buffer bounded = BodyRoom(destination);
  Count(destination, socket.Read(bounded));
}

// A view of the destination's free space cut to the rest of the body, so that a read cannot take
// bytes of the next request: 4096 free and 100 left give room for 100. Reading into it does not
// move the destination; Count does that.
Buffer HTTPPlugInInterface::BodyRoom(Buffer& destination) const {
  const uint64_t remaining = RemainingBodyLength();
  const uint32_t room =
      destination.FreeLength() < remaining ? destination.FreeLength() : static_cast<uint32_t>(remaining);
  return Buffer(Data(destination.Next(), room));
}

void HTTPPlugInInterface::Count(Buffer& destination, uint32_t n) {
  bodyDeadline_.Received(n);
  // Checked before the bytes are counted, so a body past its deadline ends here even though data
  // has just arrived.
  CheckBodyDeadline();
  destination.Advance(n);
  bytesRead_ += n;
  MarkActive();
}

void HTTPPlugInInterface::Receive(ConstData data) {
  ConstBuffer source(data);
  while (!source.IsEmpty())
    WriteToClient(source);
}

void HTTPPlugInInterface::WriteToClient(ConstBuffer& source) {
  ThrowOnStopRequest();
  // A large piece into an empty buffer goes out from where it is, in writes as large as the socket takes,
  // rather than in buffer-sized pieces. Plain connections only: a TLS write that must wait has to be
  // repeated with the same bytes, which then stay in the buffer.
  if (writeBuffer_.WrittenLength() == 0 && source.RemainingLength() >= kWriteBufferSize &&
      !parameters_->socket.IsSSL()) {
    // Only bytes sent before the writer starts are recorded as raw, here and in the buffered path
    // below; the writer keeps track of its own answer.
    if (!writer_.ResponseStarted())
      rawAnswer_.Take(source.Remaining());
    WriteOut(source);
    return;
  }
  // With 300 bytes free and 1000 to send, 300 are copied, the buffer is flushed and source still
  // holds 700 for the caller's next call.
  const uint32_t n = source.RemainingLength() < writeBuffer_.FreeLength() ? source.RemainingLength()
                                                                          : writeBuffer_.FreeLength();
  std::memcpy(writeBuffer_.Next(), source.Next(), n);
  if (!writer_.ResponseStarted())
    rawAnswer_.Take(ConstData(source.Next(), n));
  writeBuffer_.Advance(n);
  source.Advance(n);
  if (writeBuffer_.IsFull())
    Flush();
}

// Returns only when all of source is sent. Any partial write refreshes the idle mark, so only a
// client that takes nothing for the whole timeout ends the loop.
void HTTPPlugInInterface::WriteOut(ConstBuffer& source) {
  bool tryFirst = true;
  while (!source.IsEmpty()) {
    ThrowOnStopRequest();
    ConnectedSocket& socket = parameters_->socket;
    if (!socket.IsOpen())
      throw SocketClosedError();
    if (tryFirst || SelectWriteSocket(socket.Descriptor(), kWaitStep)) {
      tryFirst = false;
      const uint32_t before = source.RemainingLength();
      WriteSome(socket, source);
      if (source.RemainingLength() != before)
        MarkActive();
    } else if (TimedOut()) {
      throw HTTPPlugInTimeoutException();
    }
  }
}

void HTTPPlugInInterface::Flush() {
  // The bytes stay where they are until all are written: a TLS write that must be repeated is repeated
  // with the same bytes, and a flush cut short by an exception resumes where it stopped.
  ConstBuffer pending(ConstData(writeStorage_ + written_, writeBuffer_.Next()));
  // The first write goes without a wait: the socket's buffer mostly has room for a whole answer, and the
  // wait costs a system call. Only a write that left bytes over waits for room.
  bool tryFirst = true;
  while (!pending.IsEmpty()) {
    ThrowOnStopRequest();
    ConnectedSocket& socket = parameters_->socket;
    if (!socket.IsOpen())
      throw SocketClosedError();
    if (tryFirst || SelectWriteSocket(socket.Descriptor(), kWaitStep)) {
      tryFirst = false;
      WriteSome(socket, pending);
      // If 400 of 1000 bytes went out before an exception, the next flush, possibly the
      // destructor's, starts at byte 400.
      written_ = static_cast<uint32_t>(pending.Next() - writeStorage_);
    } else if (TimedOut()) {
      throw HTTPPlugInTimeoutException();
    }
  }
  MarkActive();
  // The offset and the buffer are reset together, and only after everything is out, because the
  // offset counts from the start of this buffer's content.
  written_ = 0;
  writeBuffer_.Reset();
}

// Writes "(client)component(URL)error" as a debug line. A failure while building it is dropped, so
// that logging cannot disturb the request.
void HTTPPlugInInterface::LogError(const UStringRef<UTF8>& component, const UStringRef<UTF8>& error) const {
  try {
    // Appended, not "literal" + temporary: GCC 12 warns falsely (-Wrestrict) about that form at -O3.
    std::string line = "(";
    line += HTTPServerLogLines::AddressText(parameters_->clientAddress);
    line += ")";
    line += HTTPServerLogLines::Text(component);
    line += "(";
    line += HTTPServerLogLines::LoggedURL(parameters_->url);
    line += ")";
    line += HTTPServerLogLines::Text(error);
    HTTPServerLogLines::Debug(line);
  } catch (...) {
  }
}

HTTPResponse RedirectToHttpsResponse(const HTTPPlugInInterface& interface) {
  return RedirectToHttpsResponse(interface.Request().url, interface.Request().headers);
}

// Path and query come from the request URL and the authority from Host as the client sent it, a
// port included.
HTTPResponse RedirectToHttpsResponse(const URL& requestURL, const HTTPHeaders& headers) {
  const URL target = URLBuilder(requestURL)
                         .Scheme("https")
                         .Authority(URLEncodedData(headers.ValueOrEmpty(U8("Host"))))
                         .Finish();
  HTTPResponse response = ErrorHTTPResponse(301);
  response.Header(U8("Location"), target.UTextWithFragment());
  return response;
}

namespace {

// Both texts are views into the authority that was split and must not outlive it.
struct HostAndPort {
  UStringRef<UTF8> host;
  UStringRef<UTF8> port; // the text after ":", as sent
  // Tells "host:", with an empty port, from "host", with none; the port text is empty in both.
  bool hasPort = false;
};

// "host", "host:port", "[v6]" or "[v6]:port"; false for anything else, an empty host included.
bool SplitAuthority(const UStringRef<UTF8>& authority, HostAndPort& out) {
  const unsigned char* p = authority.begin();
  const unsigned char* const end = authority.end();
  const unsigned char* hostEnd = p;
  // Colons inside brackets belong to the address, so the port is looked for only after "]":
  // "[v6]:81" gives host "[v6]" and port "81", while "[v6]x" is refused.
  if (p != end && *p == '[') {
    while (hostEnd != end && *hostEnd != ']')
      ++hostEnd;
    if (hostEnd == end)
      return false;
    ++hostEnd;
    if (hostEnd != end && *hostEnd != ':')
      return false;
  } else {
    while (hostEnd != end && *hostEnd != ':')
      ++hostEnd;
  }
  if (hostEnd == p)
    return false;
  out.host = UStringRef<UTF8>(p, hostEnd);
  out.hasPort = hostEnd != end;
  out.port = out.hasPort ? UStringRef<UTF8>(hostEnd + 1, end) : UStringRef<UTF8>();
  return true;
}

bool SameBytes(const UStringRef<UTF8>& a, const UStringRef<UTF8>& b) {
  return a.SizeInBytes() == b.SizeInBytes() && std::memcmp(a.begin(), b.begin(), a.SizeInBytes()) == 0;
}

// Both sides must split cleanly, or the answer is false. The claimed text needs a scheme, which is
// not compared, so an Origin of "null" fails.
bool ComesFromHost(const UStringRef<UTF8>& claimed, const UStringRef<UTF8>& hostField) {
  HostAndPort host;
  if (!SplitAuthority(hostField, host))
    return false;
  const URLInfo info(claimed);
  if (!info.HasScheme() || !info.HasAuthority())
    return false;
  const UStringRef<UTF8> authority = info.Authority().Text();
  // A browser never sends user information here; with it, which part names the host is open to dispute.
  for (unsigned char c : BytesOf(authority))
    if (c == '@')
      return false;
  HostAndPort from;
  if (!SplitAuthority(authority, from))
    return false;
  // Host names match in any letter case, but ports are compared as text and no default is filled
  // in: "box" and "box:443" differ.
  return Ascii::EqualIgnoringCase(BytesOf(from.host), BytesOf(host.host)) && from.hasPort == host.hasPort &&
         SameBytes(from.port, host.port);
}

} // namespace

bool IsRefererValid(const HTTPPlugInInterface& interface) {
  return IsRefererValid(interface.Request().headers);
}

// Referer decides alone when present; a matching Origin does not make up for a Referer that names
// another host.
bool IsRefererValid(const HTTPHeaders& headers) {
  const UStringRef<UTF8> host = headers.ValueOrEmpty(U8("Host"));
  const UStringRef<UTF8> referer = headers.ValueOrEmpty(U8("Referer"));
  if (!referer.IsEmpty())
    return ComesFromHost(referer, host);
  const UStringRef<UTF8> origin = headers.ValueOrEmpty(U8("Origin"));
  if (!origin.IsEmpty())
    return ComesFromHost(origin, host);
  // A request with neither field passes, so true does not mean that one was sent.
  return true;
}
