/*
 * Follows the bytes of a raw answer as they are sent and decides whether the answer ended exactly
 * where its head said it would. Take gathers bytes until the empty line, hands the head to
 * ReadHead, then counts the body down in remaining_. ReadHead leaves the body length in remaining_
 * and the close and keep-alive flags in the object, so it has to run before body bytes are
 * counted. Once the state is kUnknown, further bytes cannot change it.
 */
#include "httpserver/RawAnswerFraming.h"

#include <string_view>

#include "core/Ascii.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsBlank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back()))
    s.remove_suffix(1);
  return s;
}

bool Same(std::string_view a, ConstData b) {
  return Ascii::EqualIgnoringCase(ConstData(a.data(), static_cast<uint32_t>(a.size())), b);
}

// Decimal digits only, at most 18 of them (no overflow).
bool ParseLength(std::string_view s, uint64_t& length) {
  // On failure length keeps its old value. Signs, blanks and lists such as "5, 5" fail here too.
  if (s.empty() || s.size() > 18)
    return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  length = n;
  return true;
}

} // namespace

void RawAnswerFraming::Take(ConstData bytes) {
  const char* p = reinterpret_cast<const char*>(bytes.Start());
  std::size_t n = bytes.Length();
  if (n == 0)
    return;
  if (state_ == State::kNothing)
    state_ = State::kHead;
  if (state_ == State::kHead) {
    const std::size_t before = head_.size();
    const std::size_t take = n < kMaxHead - before ? n : kMaxHead - before;
    head_.append(p, take);
    // The empty line may be split across pieces: look again from just before the new bytes.
    const std::size_t end = head_.find("\r\n\r\n", before < 3 ? 0 : before - 3);
    if (end == std::string::npos) {
      if (head_.size() < kMaxHead)
        return;
      state_ = State::kUnknown;
    } else {
      // The part of the empty line that came with this piece: with before = 100 and end = 98, used
      // is 2, and the body starts two bytes into the piece.
      const std::size_t used = end + 4 - before;
      // Keeps the CR LF of the last line, so ReadHead finds a line end for every line it cuts.
      head_.resize(end + 2);
      state_ = ReadHead(head_) ? (remaining_ == 0 ? State::kWhole : State::kBody) : State::kUnknown;
      std::string().swap(head_);
      p += used;
      n -= used;
    }
  }
  if (n == 0)
    return;
  // With a length of 5, pieces of 3 and 2 bytes take remaining_ to 2, then 0, which is kWhole; one
  // more byte falls through to kUnknown.
  if (state_ == State::kBody && n <= remaining_) {
    remaining_ -= n;
    if (remaining_ == 0)
      state_ = State::kWhole;
    return;
  }
  state_ = State::kUnknown;
}

bool RawAnswerFraming::ReadHead(const std::string& head) {
  const std::string_view all(head);
  std::size_t at = all.find("\r\n");
  const std::string_view status = all.substr(0, at);
  // "HTTP/1.1 ddd", then the end of the line or a blank and the reason.
  if (status.size() < 12 || status.substr(0, 9) != "HTTP/1.1 " || (status.size() > 12 && status[12] != ' '))
    return false;
  uint64_t code = 0;
  if (!ParseLength(status.substr(9, 3), code) || code < 200 || code > 599 || code == 204 || code == 304)
    return false;
  // Kept apart from remaining_, because 0 is a valid length.
  bool haveLength = false;
  for (at += 2; at < all.size();) {
    const std::size_t next = all.find("\r\n", at);
    const std::string_view line = all.substr(at, next - at);
    at = next + 2;
    // A folded line would continue a field a client may read otherwise.
    if (line.empty() || IsBlank(line.front()))
      return false;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trimmed(line.substr(colon + 1));
    if (Same(name, "Transfer-Encoding"))
      return false;
    if (Same(name, "Content-Length")) {
      uint64_t length = 0;
      // A repeated field passes if it gives the same number: 5 and 5 is accepted, 5 and 6 is not.
      if (!ParseLength(value, length) || (haveLength && length != remaining_))
        return false;
      haveLength = true;
      remaining_ = length;
    } else if (Same(name, "Connection")) {
      // For "keep-alive, close" the tokens start at 0 and 11; the last one sets from to 18, past
      // the size of 17, which ends the loop.
      for (std::size_t from = 0; from <= value.size();) {
        std::size_t comma = value.find(',', from);
        if (comma == std::string_view::npos)
          comma = value.size();
        const std::string_view token = Trimmed(value.substr(from, comma - from));
        saysClose_ = saysClose_ || Same(token, "close");
        saysKeepAlive_ = saysKeepAlive_ || Same(token, "keep-alive");
        from = comma + 1;
      }
    }
  }
  return haveLength;
}
