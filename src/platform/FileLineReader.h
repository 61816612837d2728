#pragma once
// Reads a text file line by line in the local 8-bit encoding and hands out each line as UTF-8 text without
// its line ending, however long the line is. Holds at most its 2048-byte buffer of the file plus the line.
//
//   for (FileLineReader reader(location); reader.Unfinished(); ++reader)
//     use(reader.Line());
#include "core/Text.h"
#include "core/UString.h"
#include "platform/FileLineLoop.h"
#include "platform/FileLocation.h"
#include "platform/FileReader.h"

class FileLineReader {
public:
  // Opens the file (its file error when missing or unreadable) and reads the first line.
  explicit FileLineReader(const FileLocation& location);
  FileLineReader(const FileLineReader&) = delete;
  FileLineReader& operator=(const FileLineReader&) = delete;

  // True while there is a current line.
  bool Unfinished() const noexcept { return unfinished_; }
  // The next line; at the end Unfinished() turns false and the last line must not be used.
  FileLineReader& operator++();

  // The current line, valid until the next operator++.
  UStringRef<UTF8> Line() const noexcept { return line_; }
  UStringRef<UTF8> operator*() const noexcept { return line_; }

private:
  static constexpr uint32_t kBufferSize = 2048;

  void ReadLine();

  unsigned char buffer_[kBufferSize];
  FileReadingPath file_;
  FileLineLoop loop_;
  bool unfinished_ = false;
  UStringRef<UTF8> line_;
  AutoUString<UTF8> lineText_;
};
