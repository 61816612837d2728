#pragma once

// A tree of directories and files, each with its modification time, as one byte stream: the form in which
// whole sites, sets of differences and mirror archives come from the parent. The stream is plain or inside
// the compressed-file wrapper; the reader tells them apart by the wrapper's signature.
//
// A record: an optional "2" (the name is UTF-8; without it the name is in the content-file encoding), "_"
// (4-byte size) or "1" (8-byte size), the name length n, n name bytes (the writer ends them with a zero
// byte), the date length d (1 to 255), the date text, the size little-endian, then a file's content. A
// name ending in "/" is a directory. "_" followed by a zero name length ends the archive.
//
// Archives come from outside, so the reader trusts none of it: names go through MakeSafeSubLocation, which
// refuses ".." and so keeps every entry below the destination; with a limit, the bytes taken from the
// archive (plain or wrapped) are bounded, and a record's size is checked against what the limit leaves
// before its file is made.

#include <cstdint>

#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "core/Time.h"
#include "platform/FileLocation.h"
#include "platform/FileReader.h"
#include "platform/FileWriter.h"
#include "sitefiles/CompressedFile.h"

// An empty name, or a name too long for the format (254 bytes at most, the zero byte making 255).
class ArchiveWriterError : public DebuggableException {};
// A file at or above the writer's size limit.
class ArchiveWriterFileTooBigError : public DebuggableException {};

// Unpacks the archive into the destination directory, which exists. limit: the most bytes the archive may
// give, headers and contents together, plain or wrapped (0: no limit); UntrustedByteLimitExceeded past it.
// FormatError for a record the format does not allow, NoMoreData for a cut archive, IllegalFileName for a
// name that climbs, CharacterSetResult for a name that is no well-formed UTF-8 (with the marker) or that the
// content-file encoding cannot read (without), the file layer's errors for what cannot be made. What was
// unpacked before an error stays. A directory is listed before its contents: the parent of a file is not made
// for it.
void ReadArchive(DataReader& source, const FileLocation& destination, unsigned long long limit);
void ReadArchive(const FileLocation& archive, const FileLocation& destination, unsigned long long limit);

// The names the format keeps for itself: "Index.txt", "Archive.dat" and "Index.tmp" in any case, and every
// name that begins with "_".
bool ArchivedReservedName(const FileName& name);

// Writes an archive, entry by entry, then End. The writer does not count a file's content: the caller sends
// exactly the size it gave.
class ArchiveWriter {
public:
  enum Format : uint32_t { Compressed = 0, Uncompressed = 1 };
  // Below4GiB keeps every size in the 4-byte field (files below 0xFFFFFFFF); Below2To64 lets larger ones in.
  enum MaxFileSize : uint32_t { Below4GiB = 0, Below2To64 = 1 };

  // Into the open file from offset 0 (a wrapped archive gets its CRC patched in at End).
  ArchiveWriter(const FileWritingPath& file, Format format, MaxFileSize maxFileSize);
  // To a stream (a wrapped archive's CRC field stays zero).
  ArchiveWriter(DataReceiver& target, Format format, MaxFileSize maxFileSize);
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // A record for name + "/".
  void StartDirectory(const UStringRef<UTF8>& name, const Instant& time);
  // The file's record; its size bytes of content then go into the returned receiver.
  DataReceiver& StartFile(const UStringRef<UTF8>& name, const Instant& time, unsigned long long size);
  // A directory or a file (with its content) from the file system. ArchiveWriterError when the file's
  // length changes while it is read: its record would say a size it does not have.
  void AddFile(const FileLocation& source, const UStringRef<UTF8>& name, const Instant& time);
  // The end marker; ends the output (and the wrapper). Called once, after the last entry.
  void End();

private:
  void WriteHeader(const UStringRef<UTF8>& name, const Instant& time, unsigned long long size);

  CompressedFileWriter compressor_;
  FileDataSink sink_;
  unsigned long long sizeLimit_;
  DataAppender appender_;
  DataReceiver* output_ = nullptr;
};
