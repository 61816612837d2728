#include "core/StringPL.h"

#include <strings.h>
#include <sys/select.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace {

struct NullBlock {
  uint32_t bufferLength;
  uint32_t stringLength;
  char chars[8];
};

// The one block of every string with at most 1 byte of buffer; never written.
NullBlock sTheStringNull = {1, 0, {}};

constexpr uint64_t kLargestBlock = 0xFFFFFFF7u;

uint32_t BoundedLength(const char* text, uint32_t n) {
  return text == nullptr ? 0 : static_cast<uint32_t>(strnlen(text, n));
}

unsigned char FoldFirst(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

} // namespace

char* StringPL::AllocateBlock(uint64_t bufferLength) {
  if (bufferLength > kLargestBlock)
    throw StringPLOutOfBoundsException();
  if (bufferLength <= 1)
    return sTheStringNull.chars;
  auto* header = static_cast<BlockHeader*>(::operator new(sizeof(BlockHeader) + bufferLength));
  header->bufferLength = static_cast<uint32_t>(bufferLength);
  header->stringLength = 0;
  char* chars = reinterpret_cast<char*>(header + 1);
  chars[0] = '\0';
  return chars;
}

void StringPL::FreeBlock(char* chars) {
  if (chars != sTheStringNull.chars)
    ::operator delete(HeaderOf(chars));
}

bool StringPL::Shared() const {
  return chars_ == sTheStringNull.chars;
}

void StringPL::Adopt(char* chars) {
  FreeBlock(chars_);
  chars_ = chars;
}

StringPL::StringPL() : chars_(sTheStringNull.chars) {}

StringPL::StringPL(const char* text) : chars_(sTheStringNull.chars) {
  if (text == nullptr)
    return;
  std::size_t length = strlen(text);
  chars_ = AllocateBlock(uint64_t(length) + 1);
  if (Shared())
    return;
  memcpy(chars_, text, length + 1);
  Header()->stringLength = static_cast<uint32_t>(length);
}

StringPL::StringPL(const char* text, unsigned int length) : chars_(AllocateBlock(uint64_t(length) + 1)) {
  if (Shared())
    return;
  uint32_t copied = BoundedLength(text, length);
  if (copied != 0)
    memcpy(chars_, text, copied); // text may be null
  memset(chars_ + copied, 0, uint64_t(length) + 1 - copied);
  Header()->stringLength = length;
}

StringPL::StringPL(const StringPL& other) : StringPL(other.chars_, other.Header()->stringLength) {}

StringPL::StringPL(StringPL&& other) noexcept : chars_(other.chars_) {
  other.chars_ = sTheStringNull.chars;
}

StringPL::~StringPL() {
  FreeBlock(chars_);
}

StringPL& StringPL::operator=(const char* text) {
  if (text == chars_)
    return *this;
  StringPL copy(text);
  std::swap(chars_, copy.chars_);
  return *this;
}

StringPL& StringPL::operator=(const StringPL& other) {
  if (&other == this)
    return *this;
  StringPL copy(other);
  std::swap(chars_, copy.chars_);
  return *this;
}

StringPL& StringPL::operator=(StringPL&& other) noexcept {
  std::swap(chars_, other.chars_);
  return *this;
}

void StringPL::SetStringLength(unsigned int length) {
  // A length that leaves no room for the terminating zero would let readers run off the block.
  if (uint64_t(length) + 1 > Header()->bufferLength)
    throw StringPLOutOfBoundsException();
  if (!Shared())
    Header()->stringLength = length;
}

char StringPL::GetAt(int i) const {
  if (i < 0 || i >= GetLength())
    throw StringPLOutOfBoundsException();
  return chars_[i];
}

int StringPL::Compare(const char* text) const {
  if (text == chars_)
    return 0;
  auto a = static_cast<unsigned char>(chars_[0]);
  auto b = static_cast<unsigned char>(text[0]);
  if (a != b)
    return a - b;
  if (a == 0)
    return 0;
  return strcmp(chars_ + 1, text + 1);
}

int StringPL::CompareNoCase(const char* text) const {
  if (text == chars_)
    return 0;
  unsigned char a = FoldFirst(static_cast<unsigned char>(chars_[0]));
  unsigned char b = FoldFirst(static_cast<unsigned char>(text[0]));
  if (a != b)
    return a - b;
  if (a == 0)
    return 0;
  return strcasecmp(chars_ + 1, text + 1);
}

StringPL StringPL::operator+(const char* text) const {
  StringPL result(*this);
  result += text;
  return result;
}

StringPL& StringPL::operator+=(const char* text) {
  if (text == nullptr)
    return *this;
  return Append(text, static_cast<unsigned int>(strlen(text)));
}

StringPL& StringPL::Append(const char* text, unsigned int length) {
  if (length == 0)
    return *this;
  uint32_t oldLength = Header()->stringLength;
  uint64_t newLength = uint64_t(oldLength) + length;
  uint32_t copied = BoundedLength(text, length);
  if (newLength + 1 > Header()->bufferLength) {
    uint64_t bufferLength = Header()->bufferLength;
    while (bufferLength < newLength + 1)
      bufferLength *= 2;
    char* block = AllocateBlock(bufferLength);
    memcpy(block, chars_, oldLength);
    if (copied != 0)
      memcpy(block + oldLength, text, copied); // text may lie in the old block, still there
    Adopt(block);
  } else if (copied != 0) {
    memmove(chars_ + oldLength, text, copied);
  }
  memset(chars_ + oldLength + copied, 0, length - copied);
  chars_[newLength] = '\0';
  Header()->stringLength = static_cast<uint32_t>(newLength);
  return *this;
}

StringPL& StringPL::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    uint64_t size = 64;
    if (Header()->bufferLength > size)
      size = Header()->bufferLength;
    for (;;) {
      // A fresh block each time: the arguments may point into the old one.
      char* block = AllocateBlock(size);
      va_list attempt;
      va_copy(attempt, args); // a va_list is used up by one vsnprintf
      int written = vsnprintf(block, size, format, attempt);
      va_end(attempt);
      if (written < 0) {
        // An encoding error: growing the buffer would never help.
        FreeBlock(block);
        throw StringPLOutOfBoundsException();
      }
      if (uint64_t(written) < size - 1) {
        HeaderOf(block)->stringLength = static_cast<uint32_t>(written);
        Adopt(block);
        break;
      }
      FreeBlock(block);
      size *= 2;
    }
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return *this;
}

void StringPL::MakeEmpty() {
  if (Shared())
    return;
  Header()->stringLength = 0;
  chars_[0] = '\0';
}

void StringPL::MakeUpper() {
  for (uint32_t i = 0; i < Header()->stringLength; ++i)
    chars_[i] = static_cast<char>(toupper(static_cast<unsigned char>(chars_[i])));
}

void StringPL::MakeLower() {
  for (uint32_t i = 0; i < Header()->stringLength; ++i)
    chars_[i] = static_cast<char>(tolower(static_cast<unsigned char>(chars_[i])));
}

StringPL StringPL::Left(int count) const {
  if (count < 0)
    count = 0;
  if (count > GetLength())
    count = GetLength();
  return StringPL(chars_, static_cast<unsigned int>(count));
}

StringPL StringPL::Right(int count) const {
  if (count < 0)
    count = 0;
  if (count > GetLength())
    count = GetLength();
  return StringPL(chars_ + GetLength() - count, static_cast<unsigned int>(count));
}

StringPL StringPL::Mid(int start) const {
  if (start < 0 || start > GetLength())
    throw StringPLOutOfBoundsException();
  return Mid(start, GetLength() - start);
}

StringPL StringPL::Mid(int start, int count) const {
  if (start < 0 || start > GetLength() || count < 0)
    throw StringPLOutOfBoundsException();
  if (count > GetLength() - start)
    count = GetLength() - start;
  return StringPL(chars_ + start, static_cast<unsigned int>(count));
}

int StringPL::Find(const char* text, int start) const {
  if (start < 0)
    throw StringPLOutOfBoundsException();
  if (start > GetLength())
    return -1;
  const void* found = memmem(chars_ + start, GetLength() - start, text, strlen(text));
  return found == nullptr ? -1 : static_cast<int>(static_cast<const char*>(found) - chars_);
}

int StringPL::Find(char c, int start) const {
  if (start < 0)
    throw StringPLOutOfBoundsException();
  for (int i = start; i < GetLength(); ++i)
    if (chars_[i] == c)
      return i;
  return -1;
}

int StringPL::FindNoCase(const char* text, int start) const {
  if (start < 0)
    throw StringPLOutOfBoundsException();
  int64_t textLength = static_cast<int64_t>(strlen(text));
  for (int i = start; i + textLength <= GetLength(); ++i)
    if (strncasecmp(chars_ + i, text, textLength) == 0)
      return i;
  return -1;
}

int StringPL::ReverseFind(char c, int fromEnd) const {
  if (fromEnd < 0 || fromEnd >= GetLength())
    return -1;
  for (int i = GetLength() - 1 - fromEnd; i >= 0; --i)
    if (chars_[i] == c)
      return i;
  return -1;
}

StringPL& StringPL::ReplaceWith(const char* old, const char* replacement, bool ignoreCase) {
  std::size_t oldLength = strlen(old);
  if (oldLength == 0)
    return *this;
  auto replacementLength = static_cast<unsigned int>(strlen(replacement));
  StringPL result;
  int from = 0;
  for (;;) {
    int at = ignoreCase ? FindNoCase(old, from) : Find(old, from);
    if (at < 0)
      break;
    result.Append(chars_ + from, static_cast<unsigned int>(at - from));
    result.Append(replacement, replacementLength);
    from = at + static_cast<int>(oldLength);
  }
  if (from == 0)
    return *this; // nothing found
  result.Append(chars_ + from, static_cast<unsigned int>(GetLength() - from));
  std::swap(chars_, result.chars_);
  return *this;
}

StringPL& StringPL::Replace(const char* old, const char* replacement) {
  return ReplaceWith(old, replacement, false);
}

StringPL& StringPL::ReplaceNoCase(const char* old, const char* replacement) {
  return ReplaceWith(old, replacement, true);
}

bool operator==(const StringPL& a, const StringPL& b) {
  return a.Compare(b.AsChar()) == 0;
}
bool operator!=(const StringPL& a, const StringPL& b) {
  return a.Compare(b.AsChar()) != 0;
}
bool operator<(const StringPL& a, const StringPL& b) {
  return a.Compare(b.AsChar()) < 0;
}
bool operator>(const StringPL& a, const StringPL& b) {
  return a.Compare(b.AsChar()) > 0;
}
bool operator<=(const StringPL& a, const StringPL& b) {
  return a.Compare(b.AsChar()) <= 0;
}
bool operator>=(const StringPL& a, const StringPL& b) {
  return a.Compare(b.AsChar()) >= 0;
}
bool operator==(const StringPL& a, const char* b) {
  return a.Compare(b) == 0;
}
bool operator!=(const StringPL& a, const char* b) {
  return a.Compare(b) != 0;
}
bool operator<(const StringPL& a, const char* b) {
  return a.Compare(b) < 0;
}
bool operator>(const StringPL& a, const char* b) {
  return a.Compare(b) > 0;
}
bool operator<=(const StringPL& a, const char* b) {
  return a.Compare(b) <= 0;
}
bool operator>=(const StringPL& a, const char* b) {
  return a.Compare(b) >= 0;
}
bool operator==(const char* a, const StringPL& b) {
  return b.Compare(a) == 0;
}
bool operator!=(const char* a, const StringPL& b) {
  return b.Compare(a) != 0;
}
bool operator<(const char* a, const StringPL& b) {
  return b.Compare(a) > 0;
}
bool operator>(const char* a, const StringPL& b) {
  return b.Compare(a) < 0;
}
bool operator<=(const char* a, const StringPL& b) {
  return b.Compare(a) >= 0;
}
bool operator>=(const char* a, const StringPL& b) {
  return b.Compare(a) <= 0;
}

void MilliSecondSleep(uint32_t milliseconds) {
  if (milliseconds >= 1000)
    sleep(milliseconds / 1000);
  timeval rest{0, static_cast<suseconds_t>(milliseconds % 1000) * 1000};
  if (rest.tv_usec > 0)
    select(0, nullptr, nullptr, nullptr, &rest);
}
