#pragma once

// Whole-file helpers over the file primitives: reading a file (or a byte range of it) into lines, a message,
// a string or text; picking a text file's encoding from its byte-order mark; writing bytes or text to a file
// in one call; and FileReplacingDataSink, which replaces a file only once its whole new content is on disk.
// ReadFile into a DataReceiver, CpuBudget and the file errors come from platform/FileReader.h.

#include <cstdint>
#include <memory>
#include <string>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "core/UString.h"
#include "platform/FileLocation.h"
#include "platform/FileReader.h"
#include "platform/FileWriter.h"
#include "text/NamedEncoding.h"

// The bytes from start to the file's length at opening (or [start, end)) split into lines; positions count
// from the first byte read.
void ReadFile(const FileLocation& location, LineReceiver& receiver, unsigned long long start);
void ReadFile(const FileLocation& location, LineReceiver& receiver, unsigned long long start,
              unsigned long long end);
// The same lines parsed as an RFC-822 style message: formats/MessageReading.h.

// Every byte of the file.
std::string ReadFileIntoRawString(const FileLocation& location);
// The file's text in UTF-8, decoded from the encoding of its byte-order mark, else from encoding; bytes
// that are not valid in that encoding become the character set's substitute. An encoding ICU cannot open
// throws ICUResult.
AutoUString<UTF8> ReadFileIntoUString(const FileLocation& location, const IANANamedTextEncoding& encoding);
// The same text in the local 8-bit encoding.
std::string ReadFileIntoString(const FileLocation& location, const IANANamedTextEncoding& encoding);

// The data without its byte-order mark, labelled with the mark's encoding (UTF-8, UTF-32LE, UTF-32BE,
// UTF-16LE, UTF-16BE, tested in that order); without a mark, all of it labelled with encoding.
UStringRef<IANANamedTextEncoding> BomEater(ConstData data, const IANANamedTextEncoding& encoding);

// Each writes the bytes as they are (no conversion, no byte-order mark) and leaves the file holding exactly
// them: a location is created or emptied first; an open path is written from offset 0, cut to the bytes
// written and closed.
void WriteConstDataToFile(ConstData data, const FileLocation& location);
void WriteStringToFile(const std::string& text, const FileLocation& location);
void WriteUStringToFile(const UStringRef<UTF8>& text, const FileLocation& location);
void WriteLStringToFile(const UStringRef<Local8Bit>& text, const FileLocation& location);
void WriteNStringToFile(const UStringRef<IANANamedTextEncoding>& text, const FileLocation& location);
void WriteConstDataToFilePath(ConstData data, FileWritingPath& path);
void WriteConstDataToFile(ConstData data, FileWritingPath& path);
void WriteStringToFile(const std::string& text, FileWritingPath& path);
void WriteUStringToFile(const UStringRef<UTF8>& text, FileWritingPath& path);
void WriteLStringToFile(const UStringRef<Local8Bit>& text, FileWritingPath& path);
void WriteNStringToFile(const UStringRef<IANANamedTextEncoding>& text, FileWritingPath& path);

// Replaces a file with the stream's content, all or nothing. Start makes a temporary file "kelvar??????" in
// the hint's directory (the hint itself when it is a directory, else its parent); ReceiveEnd flushes it to
// disk and renames it over the target, so that readers see the old file or the new one and a crash leaves
// one of them. A stream that is not ended (Reset, rebinding, destruction) deletes its temporary file. Give a
// hint on the target's file system: across file systems the move copies.
class FileReplacingDataSink : public DataReceiver {
public:
  FileReplacingDataSink() = default;
  FileReplacingDataSink(const FileReplacingDataSink&) = delete;
  FileReplacingDataSink& operator=(const FileReplacingDataSink&) = delete;
  ~FileReplacingDataSink() override;

  // Discards an unfinished temporary file, then binds target and hint.
  DataReceiver& operator()(const FileLocation& target, const FileLocation& hint);
  // The same with a hint known to be a directory (no look at the file system to tell).
  DataReceiver& InDirectory(const FileLocation& target, const FileLocation& directory);

  void Start() override;
  void Receive(ConstData bytes) override;
  // When the move fails its error passes on and the closed temporary file stays beside the target.
  void ReceiveEnd() override;
  using DataReceiver::Receive;

  // Closes and deletes the temporary file of a stream that was started and not ended.
  void Reset();

  const FileLocation& TemporaryLocation() const noexcept { return temporary_; }

private:
  void WriteBuffered();

  // Small streams are written in one call at the end; a larger one in chunks of this size.
  static constexpr uint32_t kBufferSize = 64 * 1024;

  FileLocation hint_;
  FileLocation target_;
  FileLocation temporary_;
  bool hintIsDirectory_ = false;
  FileWritingPath path_;
  FileWriter writer_;
  std::unique_ptr<unsigned char[]> buffer_;
  uint32_t buffered_ = 0;
};
