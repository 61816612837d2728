#include "downloads/RelayDownloadHttpHandler.h"

#include <fcntl.h>

#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/TextView.h"
#include "downloads/DownloadState.h"
#include "downloads/DownloadVerification.h"
#include "net/Curl.h"
#include "net/HTTPResponse.h"
#include "platform/Thread.h"

namespace {

// One or more decimal digits and nothing else, within 64 bits.
bool ReadDecimal(std::string_view text, uint64_t& value) {
  if (text.empty())
    return false;
  uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10)
      return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

// Every line of the head, its break not counted.
bool LinesWithin(std::string_view head, std::size_t most) {
  std::size_t start = 0;
  while (start <= head.size()) {
    std::size_t end = head.find_first_of("\r\n", start);
    if (end == std::string_view::npos)
      end = head.size();
    if (end - start > most)
      return false;
    start = end + 1;
  }
  return true;
}

// The disk is handed each stretch of this size as soon as it is written, so that the flush at the end waits
// for the last stretch only, not for the whole file.
constexpr uint64_t kWritebackStretch = 8u << 20;

constexpr uint64_t kLargestOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

} // namespace

// Digests on a thread of its own what the receiving thread has written: the two halves of a download's
// work (taking the bytes off the socket into the file, and digesting them) then run side by side. Pieces
// are gathered into one of two buffers; a full one goes to the digest thread while the other fills. A
// body smaller than one buffer is digested on the receiving thread and no thread starts.
class RelayDownloadHttpHandler::OverlappedDigest {
public:
  static constexpr std::size_t kBufferBytes = 1u << 20;

  explicit OverlappedDigest(OpenSSLHashReceiver& hasher) : hasher_(hasher) {}
  OverlappedDigest(const OverlappedDigest&) = delete;
  OverlappedDigest& operator=(const OverlappedDigest&) = delete;
  ~OverlappedDigest() { Stop(); }

  void Start() {
    hasher_.Start();
    filling_ = 0;
  }
  void Receive(ConstData bytes) {
    while (bytes.Length() != 0) {
      std::vector<unsigned char>& buffer = buffers_[filling_];
      if (buffer.capacity() == 0)
        buffer.reserve(kBufferBytes);
      const std::size_t n = std::min<std::size_t>(kBufferBytes - buffer.size(), bytes.Length());
      buffer.insert(buffer.end(), bytes.Start(), bytes.Start() + n);
      bytes = ConstData(bytes.Start() + n, static_cast<uint32_t>(bytes.Length() - n));
      if (buffer.size() == kBufferBytes)
        HandOver();
    }
  }
  // Rethrows what the digest thread raised.
  void ReceiveEnd() {
    if (thread_.joinable()) {
      HandOver();
      Stop();
    } else {
      DigestAll(buffers_[filling_]);
    }
    if (failure_)
      std::rethrow_exception(failure_);
    hasher_.ReceiveEnd();
  }

private:
  void DigestAll(std::vector<unsigned char>& buffer) {
    if (!buffer.empty())
      hasher_.Receive(ConstData(buffer.data(), static_cast<uint32_t>(buffer.size())));
    buffer.clear();
  }
  // The filling buffer to the thread, once the thread is done with the other one.
  void HandOver() {
    if (!thread_.joinable())
      thread_ = std::thread([this] { Run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return pending_ < 0; });
    pending_ = filling_;
    filling_ = 1 - filling_;
    changed_.notify_all();
  }
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return pending_ >= 0 || stopping_; });
      if (pending_ < 0)
        break;
      std::vector<unsigned char>& buffer = buffers_[pending_];
      lock.unlock();
      try {
        if (!failure_)
          DigestAll(buffer);
      } catch (...) {
        failure_ = std::current_exception();
      }
      buffer.clear();
      lock.lock();
      pending_ = -1;
      changed_.notify_all();
    }
    lock.unlock();
    DoThreadExitRoutines();
  }
  // Lets the thread finish what it holds, then joins it.
  void Stop() {
    if (!thread_.joinable())
      return;
    {
      const std::scoped_lock lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    thread_.join();
  }

  OpenSSLHashReceiver& hasher_;
  std::vector<unsigned char> buffers_[2];
  int filling_ = 0;
  // The buffer the thread digests, -1 for none; guarded by the mutex, as is stopping_.
  int pending_ = -1;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

BadContentRangeHeader::BadContentRangeHeader()
    : ExceptionPL(U8("Received bad content-range header from server")) {}

BadContentLengthHeader::BadContentLengthHeader()
    : ExceptionPL(U8("Received bad content-length header from server")) {}

ContentRange ParseContentRange(const UStringRef<UTF8>& value) {
  const std::string_view text = TextView::StdView(value);
  constexpr std::string_view kUnit = "bytes ";
  if (text.size() <= kUnit.size() || text.substr(0, kUnit.size()) != kUnit)
    throw BadContentRangeHeader();
  const std::size_t dash = text.find('-', kUnit.size());
  if (dash == std::string_view::npos)
    throw BadContentRangeHeader();
  const std::size_t slash = text.find('/', dash + 1);
  if (slash == std::string_view::npos)
    throw BadContentRangeHeader();
  ContentRange range;
  if (!ReadDecimal(text.substr(kUnit.size(), dash - kUnit.size()), range.first) ||
      !ReadDecimal(text.substr(dash + 1, slash - dash - 1), range.last) ||
      !ReadDecimal(text.substr(slash + 1), range.total))
    throw BadContentRangeHeader();
  // A total no file offset can hold would wrap every size and position computed from it.
  if (range.total > kLargestOffset || range.last + 1 != range.total || range.first > range.last)
    throw BadContentRangeHeader();
  return range;
}

RelayDownloadHttpHandler::RelayDownloadHttpHandler(const DownloadRequestTarget& target, const URL& url,
                                                   const FileLocation& file, DownloadState& state,
                                                   const Interruptor& interruptor, uint64_t resumeOffset)
    : target_(target), url_(url), file_(file), state_(state), interruptor_(interruptor),
      resumeOffset_(resumeOffset) {}

void RelayDownloadHttpHandler::SetHttpStatus(unsigned long status) {
  if (status != 200 && status != 206) {
    const auto code = static_cast<HTTP::StatusCode>(status);
    throw UnexpectedHTTPResponse(code, ReasonPhrase(code));
  }
}

RelayDownloadHttpHandler::~RelayDownloadHttpHandler() = default;

void RelayDownloadHttpHandler::ProcessResponseHeader(const UStringRef<UTF8>& header) {
  if (!LinesWithin(TextView::StdView(header), kMaxHeadLine))
    throw RelayDownloadHttpError(U8("Received a response header line over 64 KiB from server"));
  const UStringRef<UTF8> range = HttpHandler::FindHeaderValue(header, U8("content-range:"));
  const UStringRef<UTF8> serviceLength =
      HttpHandler::FindHeaderValue(header, U8("x-qrn-downloadservice-contentlength:"));
  if (!range.IsEmpty()) {
    const ContentRange parsed = ParseContentRange(range);
    if (parsed.first != resumeOffset_)
      throw BadContentRangeHeader();
    SetDownloadSize(parsed.total);
  } else if (!serviceLength.IsEmpty()) {
    uint64_t length = 0;
    if (!ReadDecimal(TextView::StdView(serviceLength), length))
      throw BadContentLengthHeader();
    resumeOffset_ = 0;
    contentLength_ = length;
    SetDownloadSize(length);
  } else {
    // No range: the answer is the whole file, whatever was asked.
    resumeOffset_ = 0;
    if (contentLength_)
      SetDownloadSize(*contentLength_);
  }
  SetSendBackChannelFlag(!HttpHandler::FindHeaderValue(header, U8("x-qrn-sendbackchannel:")).IsEmpty());
}

void RelayDownloadHttpHandler::SetDownloadSize(uint64_t size) {
  if (target_.IsURLRequest())
    return;
  NullOr<unsigned long long> expected;
  if (target_.IsDynamic())
    expected = target_.Size();
  else
    expected = state_.GetSize(*target_.Action(), *target_.Index());
  if (expected && *expected != size)
    ThrowDownloadSizeMismatch(*expected, size);
  if (target_.IsIndexed())
    state_.SetContentLength(*target_.Action(), *target_.Index(), size);
}

void RelayDownloadHttpHandler::ReceiveStart() {
  ended_ = false;
  if (resumeOffset_ != 0) {
    writer_.OpenExisting(file_);
    hashing_ = false;
  } else {
    try {
      writer_.OpenNewOrAsNew(file_);
    } catch (...) {
      throw RelayDownloadHttpError("Unable to open progress file: " +
                                   std::string(TextView::StdView(MakeDiagnosticMessage().Ref())));
    }
    long algorithm = NID_sha1;
    for (const OpenSSLHashValue& hash : target_.Hashes()) {
      if (!hash.IsEmpty()) {
        algorithm = hash.GetAlgorithm();
        break;
      }
    }
    hasher_(algorithm);
    digest_ = std::make_unique<OverlappedDigest>(hasher_);
    hashing_ = true;
  }
  sink_(writer_, resumeOffset_).Start();
  written_ = resumeOffset_;
  writebackFrom_ = resumeOffset_;
  if (hashing_)
    digest_->Start();
}

void RelayDownloadHttpHandler::Receive(ConstData bytes) {
  sink_.Receive(bytes);
  if (hashing_)
    digest_->Receive(bytes);
  written_ += bytes.Length();
  if (written_ - writebackFrom_ >= kWritebackStretch) {
    // Only a start: an error shows in the flush at the end.
    (void)::sync_file_range(writer_.Descriptor(), static_cast<off_t>(writebackFrom_),
                            static_cast<off_t>(written_ - writebackFrom_), SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = written_;
  }
}

void RelayDownloadHttpHandler::ReceiveEnd() {
  sink_.ReceiveEnd();
  if (hashing_)
    digest_->ReceiveEnd();
  writer_.Close();
  ended_ = true;
}

bool RelayDownloadHttpHandler::GetStop() {
  interruptor_.ThrowOnStopRequest();
  return false;
}

NullOr<OpenSSLHashValue> RelayDownloadHttpHandler::GetIncrementalHash() const {
  if (resumeOffset_ != 0 || !hashing_ || !ended_)
    return {};
  return hasher_.Value();
}
