#pragma once

// StringPL: the portable library's heap string of char (used for the HTTP
// access log), and MilliSecondSleep.

#include <cstdint>
#include <exception>

class StringPLOutOfBoundsException : public std::exception {
public:
  const char* what() const noexcept override { return "StringPLOutOfBoundsException"; }
};

// The characters live in a heap block headed by the buffer length (bytes for
// characters, the terminating zero included) and the string length. Strings
// of at most 1 byte of buffer all share one static empty block. Copies are deep.
class StringPL {
public:
  StringPL();
  StringPL(const char* text);                      // NOLINT: implicit by design; null gives ""
  StringPL(const char* text, unsigned int length); // zero-filled when text is shorter
  StringPL(const StringPL& other);
  StringPL(StringPL&& other) noexcept;
  ~StringPL();

  StringPL& operator=(const char* text);
  StringPL& operator=(const StringPL& other);
  StringPL& operator=(StringPL&& other) noexcept;

  const char* AsChar() const { return chars_; }
  operator const char*() const { return chars_; } // NOLINT: implicit by design
  int GetLength() const { return static_cast<int>(Header()->stringLength); }
  // Sets the length field only (after writing into the buffer); the length must leave room for the zero.
  void SetStringLength(unsigned int length);
  unsigned int GetBufferLength() const { return Header()->bufferLength; }
  bool IsEmpty() const { return Header()->stringLength == 0; }
  char GetAt(int i) const;

  int Compare(const char* text) const;
  bool Equals(const char* text) const { return Compare(text) == 0; }
  int CompareNoCase(const char* text) const;
  bool EqualsIgnoringCase(const char* text) const { return CompareNoCase(text) == 0; }

  StringPL operator+(const char* text) const;
  StringPL& operator+=(const char* text);
  StringPL& Append(const char* text, unsigned int length);
  // printf-style; replaces the content.
  StringPL& Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void MakeEmpty();
  void MakeUpper();
  void MakeLower();

  StringPL Left(int count) const;
  StringPL Right(int count) const;
  StringPL Mid(int start) const;
  StringPL Mid(int start, int count) const;

  int Find(const char* text, int start = 0) const;
  int Find(char c, int start = 0) const;
  int FindNoCase(const char* text, int start = 0) const;
  // Searches backwards from fromEnd characters before the last one.
  int ReverseFind(char c, int fromEnd = 0) const;
  bool Contains(const char* text) const { return Find(text, 0) >= 0; }
  bool Contains(char c) const { return Find(c, 0) >= 0; }
  bool ContainsNoCase(const char* text) const { return FindNoCase(text, 0) >= 0; }

  StringPL& Replace(const char* old, const char* replacement);
  StringPL& ReplaceNoCase(const char* old, const char* replacement);

private:
  struct BlockHeader {
    uint32_t bufferLength;
    uint32_t stringLength;
  };
  static char* AllocateBlock(uint64_t bufferLength);
  static void FreeBlock(char* chars);
  static BlockHeader* HeaderOf(char* chars) { return reinterpret_cast<BlockHeader*>(chars) - 1; }
  BlockHeader* Header() const { return HeaderOf(chars_); }
  bool Shared() const;
  void Adopt(char* chars);
  StringPL& ReplaceWith(const char* old, const char* replacement, bool ignoreCase);

  char* chars_;
};

bool operator==(const StringPL& a, const StringPL& b);
bool operator!=(const StringPL& a, const StringPL& b);
bool operator<(const StringPL& a, const StringPL& b);
bool operator>(const StringPL& a, const StringPL& b);
bool operator<=(const StringPL& a, const StringPL& b);
bool operator>=(const StringPL& a, const StringPL& b);
bool operator==(const StringPL& a, const char* b);
bool operator!=(const StringPL& a, const char* b);
bool operator<(const StringPL& a, const char* b);
bool operator>(const StringPL& a, const char* b);
bool operator<=(const StringPL& a, const char* b);
bool operator>=(const StringPL& a, const char* b);
bool operator==(const char* a, const StringPL& b);
bool operator!=(const char* a, const StringPL& b);
bool operator<(const char* a, const StringPL& b);
bool operator>(const char* a, const StringPL& b);
bool operator<=(const char* a, const StringPL& b);
bool operator>=(const char* a, const StringPL& b);

// Waits whole seconds with the second sleep, the rest with a timed select on
// no descriptors. A signal may end the wait early; it is not resumed.
void MilliSecondSleep(uint32_t milliseconds);
