#include "httpserver/AsyncHTTPReaders.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/Numerals.h"
#include "text/TimeText.h"

namespace {

void Put(std::string& to, const void* bytes, std::size_t count) {
  to.append(static_cast<const char*>(bytes), count);
}

// Grows by doubling, so that a long run of fields costs few copies.
void Put(ExpandableBufferBase& to, const void* bytes, std::size_t count) {
  const auto n = static_cast<uint32_t>(count);
  if (to.FreeLength() < n) {
    uint64_t size = std::max<uint64_t>(to.Storage().Length(), 256);
    while (size < uint64_t{to.WrittenLength()} + n)
      size *= 2;
    to.ExpandTo(static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu)));
  }
  to << ConstData(static_cast<const unsigned char*>(bytes), n);
}

template <class To>
void Put(To& to, std::string_view text) {
  Put(to, text.data(), text.size());
}

template <class To>
void AppendText(To& to, const UStringRef<UTF8>& text) {
  Put(to, text.begin(), text.SizeInUnits());
}

template <class To>
void AppendNumber(To& to, uint64_t n) {
  const auto digits = MakeAsciiDecimalNumeral64(n, 1);
  Put(to, digits.Start(), digits.Length());
}

template <class To>
void AppendFields(To& to, const HTTPHeaders& headers) {
  for (auto it = headers.begin(); !(it == headers.end()); ++it) {
    AppendText(to, it.Name());
    Put(to, ": ");
    AppendText(to, it.Value());
    Put(to, "\r\n");
  }
}

// Gives the writer at most budget bytes of pending; returns how many it took.
uint32_t Offer(AsyncDataWriter& writer, ConstData pending, uint32_t budget) {
  ConstBuffer out(pending.BoundedHead(budget));
  writer.Write(out);
  return out.Read().Length();
}

// Where file bytes are read on their way to a writer; one per thread, taken at its first file.
Data Scratch() {
  constexpr uint32_t kScratchSize = 256 * 1024;
  thread_local std::unique_ptr<unsigned char[]> bytes;
  if (!bytes)
    bytes = std::make_unique_for_overwrite<unsigned char[]>(kScratchSize);
  return Data(bytes.get(), kScratchSize);
}

} // namespace

AsyncHTTPResponseReader::AsyncHTTPResponseReader(const HTTPResponse& response,
                                                 const UStringRef<UTF8>& fixedFields) {
  const UStringRef<UTF8> body = response.GetBody();
  message_ = "HTTP/1.1 " + std::to_string(response.GetStatus()) + " ";
  AppendText(message_, ReasonPhrase(response.GetStatus()));
  message_ += "\r\n";
  AppendText(message_, fixedFields);
  AppendFields(message_, response.Headers());
  if (!response.Headers().Contains(U8("Content-Length")))
    message_ += "Content-Length: " + std::to_string(body.SizeInBytes()) + "\r\n";
  message_ += "\r\n";
  headLength_ = message_.size();
  AppendText(message_, body);
  unsent_ = ConstBuffer(ConstData(message_.data(), static_cast<uint32_t>(message_.size())));
}

uint32_t AsyncHTTPResponseReader::Write(AsyncDataWriter& writer, uint32_t budget) {
  const uint32_t taken = Offer(writer, unsent_.Remaining(), budget);
  unsent_.Advance(taken);
  return taken;
}

AsyncHTTPFileReader::AsyncHTTPFileReader(std::unique_ptr<FileReadingPath> file,
                                         const std::pair<uint64_t, uint64_t>& range, Instant modified,
                                         const HTTPResponse& response, ConstData fixedFields)
    : file_(std::move(file)) {
  Begin(file_->Length(), range, modified, response, fixedFields);
}

AsyncHTTPFileReader::AsyncHTTPFileReader(std::unique_ptr<FileReadingPath> file, uint64_t length,
                                         const std::pair<uint64_t, uint64_t>& range, Instant modified,
                                         const HTTPResponse& response, ConstData fixedFields)
    : file_(std::move(file)) {
  Begin(length, range, modified, response, fixedFields);
}

void AsyncHTTPFileReader::Begin(uint64_t length, const std::pair<uint64_t, uint64_t>& range, Instant modified,
                                const HTTPResponse& response, ConstData fixedFields) {
  const uint64_t first = std::min(range.first, length - 1);
  const uint64_t last = std::min(range.second, length - 1);
  // A first byte after the last one names no bytes; rather than announce a wrapped length the whole file
  // goes out.
  const bool partial = length > 0 && first <= last && (first != 0 || last != length - 1);
  // Made where it is sent from: no copies, and for most heads no allocation.
  ExpandableBufferBase& head = pending_;
  if (partial) {
    Put(head, "HTTP/1.1 206 Partial Content\r\n");
    remaining_ = last - first + 1;
  } else {
    Put(head, "HTTP/1.1 200 OK\r\n");
    remaining_ = length;
  }
  Put(head, fixedFields.Start(), fixedFields.Length());
  if (partial) {
    Put(head, "Content-Range: bytes ");
    AppendNumber(head, first);
    Put(head, "-");
    AppendNumber(head, last);
    Put(head, "/");
    AppendNumber(head, length);
    Put(head, "\r\n");
  }
  Put(head, "Content-Length: ");
  AppendNumber(head, remaining_);
  Put(head, "\r\nLast-Modified: ");
  thread_local GMTTimeTextCache dates;
  const auto& date = dates.Text(modified);
  Put(head, date.Start(), date.Length());
  Put(head, "\r\n");
  AppendFields(head, response.Headers());
  Put(head, "\r\n");
  headLength_ = head.WrittenLength();

  reader_.Start(*file_, partial ? first : 0, length);
}

bool AsyncHTTPFileReader::Finished() const {
  if (pending_.WrittenLength() > taken_)
    return false;
  return cutShort_ || remaining_ == 0 || reader_.Finished();
}

uint32_t AsyncHTTPFileReader::Write(AsyncDataWriter& writer, uint32_t budget) {
  const uint32_t pending = pending_.WrittenLength() - taken_;
  // Bytes held in memory are the whole body's source: never partly the file as it is later.
  const ConstData held = file_->HeldBytes();
  // Once the head is out, a destination that can take the file directly gets the body without a copy.
  if (held.IsEmpty() && pending == 0 && !cutShort_ && remaining_ != 0 && reader_.Unfinished()) {
    uint64_t position = reader_.Position();
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(budget, remaining_));
    if (const std::optional<AsyncFileWrite> moved = writer.WriteFile(file_->Descriptor(), position, count)) {
      reader_.SetPosition(position);
      remaining_ -= moved->sent;
      if (moved->endOfFile)
        cutShort_ = true;
      return moved->sent;
    }
  }
  // A large body waits for the head to go alone, so that it can still leave without a copy; a small one
  // joins the head in one write.
  const bool headFirst = pending != 0 && remaining_ > kJoinedBodyLimit;
  const Data scratch = Scratch();
  if (pending < std::min(budget, scratch.Length()) && !headFirst && !cutShort_ && remaining_ != 0 &&
      reader_.Unfinished()) {
    // The pending bytes and the file bytes read behind them leave as one piece from storage of the thread's;
    // only what the writer does not take is kept, so a reader that sends whole costs no storage of its own.
    const uint32_t wanted =
        static_cast<uint32_t>(std::min<uint64_t>(std::min(budget, scratch.Length()), pending + remaining_));
    if (pending != 0)
      std::memcpy(scratch.Start(), pending_.Start() + taken_, pending);
    // Never more than the body still owes, so nothing read has to be dropped again.
    Buffer into(Data(scratch.Start() + pending, wanted - pending));
    if (held.IsEmpty()) {
      reader_ >> into;
    } else {
      const uint64_t at = reader_.Position();
      const auto n = static_cast<uint32_t>(
          at < held.Length() ? std::min<uint64_t>(into.FreeLength(), held.Length() - at) : 0);
      if (n != 0)
        std::memcpy(into.Next(), held.Start() + at, n);
      into.Advance(n);
      reader_.SetPosition(at + n);
    }
    const uint32_t count = into.WrittenLength();
    if (count == 0)
      cutShort_ = true;
    remaining_ -= count;
    const ConstData all(scratch.Start(), pending + count);
    const uint32_t taken = Offer(writer, all, budget);
    pending_.Reset();
    taken_ = 0;
    const ConstData rest(all.Start() + taken, all.End());
    if (pending_.Storage().Length() < rest.Length())
      pending_.ExpandTo(rest.Length());
    pending_ << rest;
    return taken;
  }
  const ConstData unsent(pending_.Start() + taken_, pending_.Next());
  const uint32_t taken = Offer(writer, unsent, budget);
  taken_ += taken;
  if (taken_ == pending_.WrittenLength()) {
    pending_.Reset();
    taken_ = 0;
  }
  return taken;
}
