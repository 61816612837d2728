#pragma once

// The result archive: report documents packed back to back into one stream, each as a section of the
// 7-byte separator "PRFILE:", the document's length as 8 big-endian bytes and the document's bytes. There is
// no count or trailer; the archive ends where its stream ends, and an empty archive is empty.

#include <cstdint>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/StreamReaders.h"
#include "core/Streams.h"
#include "core/UString.h"
#include "platform/FileLocation.h"

// Push interface of an archive: Start once; per document StartFile(size) and, on the receiver it returns, an
// optional Start, Receive calls of exactly size bytes in all and ReceiveEnd; finally ReceiveEnd once. The
// defaults drop every document.
class ResultArchiveReceiver {
public:
  ResultArchiveReceiver() = default;
  virtual ~ResultArchiveReceiver();

  virtual void Start() {}
  virtual DataReceiver& StartFile(unsigned long long size);
  virtual void ReceiveEnd() {}

  // "PRFILE:", the 7 bytes that open every section (no terminator).
  static ConstData Separator() noexcept;

protected:
  ResultArchiveReceiver(const ResultArchiveReceiver&) = default;
  ResultArchiveReceiver& operator=(const ResultArchiveReceiver&) = default;
};

// A writer used before it was bound to an output.
class ResultArchiveWriterUnbound : public DebuggableException {};

// Writes the archive's bytes into an output receiver, which sees one Start and one ReceiveEnd for the whole
// archive: the documents' own Start and ReceiveEnd reach nobody.
class ResultArchiveWriter : public ResultArchiveReceiver {
public:
  ResultArchiveWriter() = default;
  ResultArchiveWriter(const ResultArchiveWriter&) = delete;
  ResultArchiveWriter& operator=(const ResultArchiveWriter&) = delete;

  // Not owned; it must outlive the writing.
  ResultArchiveReceiver& operator()(DataReceiver& out) noexcept;

  void Start() override;
  // Writes the section header and returns the receiver of the document's bytes.
  DataReceiver& StartFile(unsigned long long size) override;
  void ReceiveEnd() override;

private:
  DataReceiver& Output() const;

  DataReceiver* out_ = nullptr;
  DataAppender appender_;
};

// Adds the file as one section, its size taken from its status first. Only that many bytes are copied: a
// file that is shorter by then fails (FileReadingLoopEndOfFileError) rather than spoil the archive. A file
// whose status cannot be read gives FileItemError (code 0); read errors reach the caller, and the output
// then holds a partial section.
void ArchiveResultFile(ResultArchiveReceiver& archive, const FileLocation& file);
// Adds the text's UTF-8 bytes as one section (its length counted in bytes).
void ArchiveResultString(ResultArchiveReceiver& archive, const UStringRef<UTF8>& text);

// One section of an archive read from a source: the constructor reads the header (FormatError for another
// separator, NoMoreData for a source that ends inside the header), then the reader yields the document's
// bytes and is finished after the announced length, or when the source ends first. Nothing is allocated
// for the length: a document streams until its source ends. Destroyed before its end, it reads and drops
// the rest of the document, so that the source stands at the next section; failures of that are dropped.
class ResultArchiveSectionReader : public SectionReader {
public:
  explicit ResultArchiveSectionReader(DataReader& source);
  ResultArchiveSectionReader(const ResultArchiveSectionReader&) = delete;
  ResultArchiveSectionReader& operator=(const ResultArchiveSectionReader&) = delete;
  ~ResultArchiveSectionReader() override;

  // The length the header announced.
  unsigned long long DocumentLength() const noexcept { return length_; }

private:
  unsigned long long length_ = 0;
};
