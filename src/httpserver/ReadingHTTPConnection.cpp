#include "httpserver/ReadingHTTPConnection.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/Ascii.h"
#include "core/Numerals.h"
#include "core/RecyclingAllocator.h"

namespace {

// A line buffer keeps at most this much room from one line to the next: past it a long line would keep its
// room for the rest of the head.
constexpr std::size_t kKeptLineCapacity = 4096;
// A line's first room: most lines of a head fit, and a block this small comes from the thread's own cache
// of freed blocks, where one of the kept size costs a search of the shared heap for every head.
constexpr std::size_t kShortLineCapacity = 512;

// What a heap block costs beyond the bytes asked for: the allocator's header and rounding.
constexpr uint64_t kBlockOverhead = 16;

// What the string's own heap block holds (none while its text fits inside it).
uint64_t HeapBytes(const std::string& s) noexcept {
  static const std::size_t inside = std::string().capacity();
  return s.capacity() > inside ? s.capacity() + 1 + kBlockOverhead : 0;
}

// What a heap block made for a text of that many bytes holds: the allocator rounds every request up to its
// granule.
uint64_t TextBlockBytes(uint64_t bytes) noexcept {
  constexpr uint64_t kGranule = 16;
  return bytes == 0 ? 0 : (bytes + 1 + kGranule - 1) / kGranule * kGranule + kBlockOverhead;
}

void ClearLine(std::string& line) noexcept {
  if (line.capacity() > kKeptLineCapacity)
    std::string().swap(line);
  else
    line.clear();
}

} // namespace

ReadingHTTPConnection::ReadingHTTPConnection(ConnectedSocket socket,
                                             const HTTPServerConfiguration& configuration,
                                             HTTPServerLogger& logger, const TimeMark& now,
                                             ConstData starting)
    : deadline_(now), request_(std::allocate_shared<HTTPRequestParameters>(
                          RecyclingAllocator<HTTPRequestParameters>(), std::move(socket))),
      configuration_(&configuration), logger_(&logger) {
  lineMaker_(*this);
  lineMaker_.Start();
  if (!starting.IsEmpty()) {
    const uint32_t n = starting.BoundedLength(HTTPRequestParameters::kPreReadSize);
    unsigned char* const storage = request_->PreRead();
    std::memmove(storage, starting.Start(), n);
    starting_ = ConstData(storage, n);
    // The next head has begun with these bytes.
    deadline_.Arrived(now);
  }
}

uint64_t ReadingHTTPConnection::HeldBytes() const noexcept {
  // The record and the connection are blocks of their own; the URL's text is a copy.
  const uint64_t preRead = request_->HasPreRead() ? HTTPRequestParameters::kPreReadSize + kBlockOverhead : 0;
  return sizeof(ReadingHTTPConnection) + sizeof(HTTPRequestParameters) + preRead + HeapBytes(currentLine_) +
         HeapBytes(pendingField_) + TextBlockBytes(request_->url.UTextWithFragment().SizeInBytes()) +
         request_->headers.EstimatedSize();
}

void ReadingHTTPConnection::ProcessStartingData() {
  const ConstData chunk = starting_;
  starting_ = ConstData();
  try {
    Process(chunk, true);
  } catch (...) {
    complete_ = true;
    throw;
  }
}

void ReadingHTTPConnection::Read(const TimeMark& now) {
  deadline_.Arrived(now);
  try {
    do {
      // The loop thread's bytes: only what follows a head is copied to the record, so a connection
      // whose requests come one at a time never holds room of its own for them.
      thread_local unsigned char scratch[HTTPRequestParameters::kPreReadSize];
      Buffer buffer(Data(scratch, HTTPRequestParameters::kPreReadSize));
      const uint32_t n = request_->socket.Read(buffer);
      Process(ConstData(scratch, n), false);
    } while (!complete_ && request_->socket.IsSSLPending());
  } catch (...) {
    complete_ = true;
    throw;
  }
}

void ReadingHTTPConnection::CheckIdle(const TimeMark& now) {
  if (deadline_.Passed(now, configuration_->ReadTimeOut))
    Close();
}

void ReadingHTTPConnection::Close() {
  try {
    if (logger_->DebugEnabled()) {
      const auto address = IPAddressToText(request_->clientAddress);
      std::string line = "Closing HTTP connection on ";
      line.append(address.CString(), address.Length());
      logger_->Debug(TextOf(ConstData(line.data(), static_cast<uint32_t>(line.size()))));
    }
  } catch (...) {
    // Logging never throws into the request path.
  }
  complete_ = true;
}

void ReadingHTTPConnection::SkipBody(uint64_t length) noexcept {
  skip_ = length;
}

void ReadingHTTPConnection::Process(ConstData chunk, bool inRecord) {
  if (skip_ > 0) {
    // The previous request's body, which no one read.
    const uint32_t n = skip_ < chunk.Length() ? static_cast<uint32_t>(skip_) : chunk.Length();
    skip_ -= n;
    chunk = ConstData(chunk.Start() + n, chunk.Length() - n);
    if (chunk.IsEmpty())
      return;
  }
  chunk_ = chunk.Start();
  chunkSize_ = chunk.Length();
  lineMaker_.Receive(chunk);
  if (!headComplete_) {
    consumed_ += chunkSize_;
    return;
  }
  const uint32_t offset = headEnd_ - consumed_;
  const ConstData rest(chunk.Start() + offset, chunk.Start() + chunk.Length());
  // No bytes left keep an empty view of the scratch, not a null one: its start is given to copies of none.
  if (inRecord || rest.IsEmpty()) {
    request_->unread = ConstBuffer(rest);
    return;
  }
  // The scratch is the next read's: the start of a pipelined request or of the body moves to the record.
  unsigned char* const storage = request_->PreRead();
  std::memcpy(storage, rest.Start(), rest.Length());
  request_->unread = ConstBuffer(ConstData(storage, rest.Length()));
}

void ReadingHTTPConnection::Receive(ConstData piece) {
  if (complete_)
    return;
  const std::size_t needed = currentLine_.size() + piece.Length();
  if (needed > configuration_->MaxRequestLineLength)
    throw HTTPRequestError(414);
  if (needed > currentLine_.capacity()) {
    // Room in two steps, not a doubling for every read: each smaller buffer left behind stays with the
    // allocator, which keeps every connection's for sizes of their own.
    constexpr std::size_t kLongLine = 32768;
    const std::size_t longer = std::max(kLongLine, 2 * currentLine_.capacity());
    currentLine_.reserve(
        needed <= kShortLineCapacity ? kShortLineCapacity
        : needed <= kKeptLineCapacity
            ? kKeptLineCapacity
            : std::max<std::size_t>(needed,
                                    std::min<std::size_t>(longer, configuration_->MaxRequestLineLength)));
  }
  currentLine_.append(reinterpret_cast<const char*>(piece.Start()), piece.Length());
}

void ReadingHTTPConnection::ReceiveLineBreak(Range<unsigned long long> lineBreak) {
  if (complete_)
    return;
  // A CR not followed by LF ends a line here but perhaps not for a peer that forwarded the request: the two
  // would disagree on where requests begin. A one-byte break before this chunk was a CR held back.
  if (lineBreak.last - lineBreak.first == 1 &&
      (lineBreak.first < consumed_ || chunk_[lineBreak.first - consumed_] == '\r'))
    throw HTTPRequestError(400);
  if (!currentLine_.empty()) {
    if (!requestLineSeen_)
      ProcessRequestLine();
    else
      ProcessRequestHeaderLine();
    ClearLine(currentLine_);
    return;
  }
  if (!requestLineSeen_) {
    // An empty line before the request line cannot start a head.
    throw HTTPRequestError(400);
  }
  ProcessPendingRequestHeaderLine();
  CheckFraming();
  if (lineBreak.last > 0xFFFFFFFFull)
    throw RequiredValueWouldOverflow();
  headEnd_ = static_cast<uint32_t>(lineBreak.last);
  complete_ = true;
  headComplete_ = true;
}

void ReadingHTTPConnection::ProcessRequestLine() {
  const std::size_t first = currentLine_.find(' ');
  if (first == std::string::npos)
    throw HTTPRequestError(400);
  const std::string method = currentLine_.substr(0, first);
  static const struct {
    const char* name;
    HTTPMethod method;
  } methods[] = {{"GET", HTTPMethod::GET},
                 {"POST", HTTPMethod::POST},
                 {"PUT", HTTPMethod::PUT},
                 {"DELETE", HTTPMethod::DELETE},
                 {"CONNECT", HTTPMethod::CONNECT}};
  HTTPMethod found = HTTPMethod::None;
  for (const auto& m : methods)
    if (method == m.name) {
      found = m.method;
      break;
    }
  if (found == HTTPMethod::None)
    throw HTTPRequestError(501);
  const std::size_t second = currentLine_.find(' ', first + 1);
  if (second == std::string::npos)
    throw HTTPRequestError(400);
  request_->method = found;
  // Not checked (any text is served); kept for answers that must know how the client reads their end.
  const std::string_view version = std::string_view(currentLine_).substr(second + 1);
  request_->version = version == "HTTP/1.1"   ? HTTPRequestParameters::Version::HTTP11
                      : version == "HTTP/1.0" ? HTTPRequestParameters::Version::HTTP10
                                              : HTTPRequestParameters::Version::Other;
  const auto* b = reinterpret_cast<const unsigned char*>(currentLine_.data());
  // Control bytes in a target would reach the logs raw (terminal escapes, NUL).
  for (const unsigned char* c = b + first + 1; c != b + second; ++c)
    if (*c < 0x21 || *c == 0x7F)
      throw HTTPRequestError(400);
  try {
    request_->SetURL(URL(ConstData(b + first + 1, b + second)));
  } catch (const URLNonAscii&) {
    throw HTTPRequestError(400);
  }
  requestLineSeen_ = true;
}

void ReadingHTTPConnection::ProcessRequestHeaderLine() {
  if (currentLine_[0] == ' ' || currentLine_[0] == '\t') {
    pendingField_ += currentLine_;
    HTTPHeaders::CheckHeadersSizeLimit(pendingField_);
    return;
  }
  if (!pendingField_.empty())
    ProcessPendingRequestHeaderLine();
  // The line moves over, it is not copied: the caller clears what comes back. A long line's buffer has
  // room for the longest line; the field keeps only its own size while the next lines are read.
  pendingField_.swap(currentLine_);
  if (pendingField_.capacity() > kKeptLineCapacity)
    pendingField_.shrink_to_fit();
}

void ReadingHTTPConnection::ProcessPendingRequestHeaderLine() {
  const std::size_t colon = pendingField_.find(':');
  if (colon == std::string::npos || colon == 0)
    throw HTTPRequestError(400);
  const auto* b = reinterpret_cast<const unsigned char*>(pendingField_.data());
  const ConstData name(b, b + colon);
  // A blank inside the name lets readers disagree on which field this is.
  if (name.Contains(static_cast<unsigned char>(' ')) || name.Contains(static_cast<unsigned char>('\t')))
    throw HTTPRequestError(400);
  const ConstData value = TrimAsciiWhitespace(ConstData(b + colon + 1, b + pendingField_.size()));
  request_->headers.Add(name, value);
  ClearLine(pendingField_);
}

namespace {

bool IsDecimalValue(ConstData value, unsigned long long& number) {
  if (value.IsEmpty())
    return false;
  for (unsigned char c : value)
    if (c < '0' || c > '9')
      return false;
  return TryReadAsciiDecimalNumeral(value, number) == ReadNumeralResult::Read;
}

} // namespace

void ReadingHTTPConnection::CheckFraming() {
  // Every reader of the body must agree where it ends, or body bytes pass as a further request.
  const HTTPHeaders& headers = request_->headers;
  const auto length = headers.find(U8("Content-Length"));
  const auto coding = headers.find(U8("Transfer-Encoding"));
  const bool hasLength = !(length == headers.end());
  const bool hasCoding = !(coding == headers.end());
  if (hasLength && hasCoding)
    throw HTTPRequestError(400);
  if (hasLength) {
    unsigned long long first = 0;
    bool seen = false;
    for (const CaseInsensitiveString& v : length.Values()) {
      unsigned long long number = 0;
      if (!IsDecimalValue(BytesOf(v.Get()), number) || (seen && number != first))
        throw HTTPRequestError(400);
      first = number;
      seen = true;
    }
  }
  if (hasCoding) {
    const auto values = coding.Values();
    if (values.size() != 1 || !Ascii::EqualIgnoringCase(BytesOf(values[0].Get()), ConstData("chunked")))
      throw HTTPRequestError(501);
  }
}
