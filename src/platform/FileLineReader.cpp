#include "platform/FileLineReader.h"

#include "text/ProcessEncodings.h"

FileLineReader::FileLineReader(const FileLocation& location)
    : file_(location, false), loop_(Data(buffer_, kBufferSize), file_, 0, GetLocalEncoding(), false) {
  ++*this;
}

FileLineReader& FileLineReader::operator++() {
  unfinished_ = loop_.HasPiece();
  if (unfinished_)
    ReadLine();
  return *this;
}

void FileLineReader::ReadLine() {
  // A line longer than the buffer arrives in pieces without an ending: join them.
  lineText_ = loop_.TextWithoutEnding(UTF8());
  for (;;) {
    const bool ended = !loop_.Ending().IsEmpty();
    ++loop_;
    if (ended || !loop_.HasPiece())
      break;
    lineText_ += loop_.TextWithoutEnding(UTF8()).Ref();
  }
  line_ = lineText_.Ref();
}
