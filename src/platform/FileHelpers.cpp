/*
 * Whole files are read, decoded and written here, and a file can be replaced in one step. Text
 * reading gathers all the bytes first, lets a byte-order mark overrule the caller's encoding, and
 * only then converts. The write helpers come down to two routines that overwrite the destination
 * in place, so a reader may see it half written. FileReplacingDataSink instead fills a temporary
 * file from Start to ReceiveEnd, then flushes, closes and renames it, in that order. Its path_
 * being open is what marks a stream as unfinished.
 */
#include "platform/FileHelpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/FileErrors.h"
#include "platform/FileOperations.h"
#include "platform/TemporaryFile.h"
#include "text/CharacterSet.h"
#include "text/EncodingValidation.h"
#include "text/NativeText.h"

namespace {

// Whole-file readers stream through this much stack.
constexpr uint32_t kWholeFileChunk = 64 * 1024 + 32;

// Takes a null-terminated literal; the terminator is not counted into the name.
IANANamedTextEncoding Named(const char* name) {
  return IANANamedTextEncoding(ConstData(name, static_cast<uint32_t>(std::char_traits<char>::length(name))));
}

} // namespace

void ReadFile(const FileLocation& location, LineReceiver& receiver, unsigned long long start) {
  LineMaker lines(receiver);
  // LineMaker is the byte receiver here: the DataReceiver overload feeds it raw chunks, and it
  // passes lines on to the caller's receiver.
  ReadFile(location, static_cast<DataReceiver&>(lines), start, nullptr);
}

void ReadFile(const FileLocation& location, LineReceiver& receiver, unsigned long long start,
              unsigned long long end) {
  LineMaker lines(receiver);
  ReadFile(location, static_cast<DataReceiver&>(lines), start, end, nullptr);
}

std::string ReadFileIntoRawString(const FileLocation& location) {
  std::string bytes;
  FileReadingPath path(location, false);
  unsigned char chunk[kWholeFileChunk];
  // The bytes are copied out before ++loop, which reuses the same chunk buffer.
  for (FileReadingLoop loop(Data(chunk, kWholeFileChunk), path, 0); loop.Unfinished(); ++loop)
    bytes.append(reinterpret_cast<const char*>(loop.Chunk().Start()), loop.Chunk().Length());
  path.Close();
  return bytes;
}

AutoUString<UTF8> ReadFileIntoUString(const FileLocation& location, const IANANamedTextEncoding& encoding) {
  FileReadingPath path(location, false);
  unsigned char chunk[kWholeFileChunk];
  FileReadingLoop loop(Data(chunk, kWholeFileChunk), path, 0);
  // An empty file returns before any character set is opened, so here even an encoding ICU cannot
  // open raises no error.
  if (!loop.Unfinished())
    return AutoUString<UTF8>();
  // Only the start of the file can hold a mark.
  const UStringRef<IANANamedTextEncoding> first = BomEater(loop.Chunk(), encoding);
  // All chunks are joined before decoding, because a chunk may end inside a character: E2 82 at
  // the end of one and AC at the start of the next still decode as one euro sign.
  AutoUString<IANANamedTextEncoding> text = MakeUString<IANANamedTextEncoding>(first);
  // The first chunk is already in text, so the loop advances before it appends. Later chunks take
  // the encoding found in the first.
  for (++loop; loop.Unfinished(); ++loop)
    text += UStringRef<IANANamedTextEncoding>(loop.Chunk().Start(), loop.Chunk().End(), first.Encoding());
  path.Close();
  // Illegal byte sequences are substituted as well as unmapped ones: the reader never fails on content.
  const CharacterSet set(first.Encoding().Name(), CharacterSet::SubstituteInvalidCharacters, false);
  AutoUString<UTF8> utf8;
  CharacterSetResult result(ICUResult{});
  // Only malformed UTF-8 takes the detour through UTF-16; well-formed UTF-8 and the other
  // encodings convert directly below.
  if (set.IsUTF8() && !ValidateEncoding(UStringRef<UTF8>(text.begin(), text.end())).IsSuccess()) {
    // A UTF-8 set copies its bytes unchecked; malformed ones must not reach UTF-8 text, so this text goes
    // through ICU's decoder, which substitutes them.
    AutoUString<UTF16> units;
    result = set.ConvertToUTF16(
        UStringRef<Local8Bit>(Reinterpret<char>(text.begin()), Reinterpret<char>(text.end())), units);
    if (result.IsSuccess())
      utf8 = Transcode<UTF8, UTF16>(units.Ref());
  } else {
    result = set.ConvertToUTF8(text.Ref(), utf8);
  }
  if (!result.IsSuccess())
    throw result;
  return utf8;
}

std::string ReadFileIntoString(const FileLocation& location, const IANANamedTextEncoding& encoding) {
  AutoUString<UTF8> text = ReadFileIntoUString(location, encoding);
  AutoUString<Local8Bit> local = Transcode<Local8Bit, UTF8>(text.Ref());
  return EncodingCast<std::string>(local.Ref());
}

// The result points into data and copies nothing, so those bytes must outlive it. A mark wins over
// the encoding argument: EF BB BF 41 gives the single byte 41 labelled UTF-8, whatever the caller
// passed.
UStringRef<IANANamedTextEncoding> BomEater(ConstData data, const IANANamedTextEncoding& encoding) {
  struct Mark {
    ConstData bytes;
    const char* name;
  };
  static const unsigned char utf8[] = {0xEF, 0xBB, 0xBF};
  static const unsigned char utf32le[] = {0xFF, 0xFE, 0x00, 0x00};
  static const unsigned char utf32be[] = {0x00, 0x00, 0xFE, 0xFF};
  static const unsigned char utf16le[] = {0xFF, 0xFE};
  static const unsigned char utf16be[] = {0xFE, 0xFF};
  // UTF-32LE's mark begins with UTF-16LE's: the longer one is tested first.
  const Mark marks[] = {
      {ConstData(utf8, 3u), "UTF-8"},       {ConstData(utf32le, 4u), "UTF-32LE"},
      {ConstData(utf32be, 4u), "UTF-32BE"}, {ConstData(utf16le, 2u), "UTF-16LE"},
      {ConstData(utf16be, 2u), "UTF-16BE"},
  };
  // For FF FE 41 00 the UTF-32LE mark fails at its third byte, so the UTF-16LE one matches and 41
  // 00 remains.
  for (const Mark& mark : marks)
    if (data.StartsWith(mark.bytes))
      return UStringRef<IANANamedTextEncoding>(data.begin() + mark.bytes.Length(), data.end(),
                                               Named(mark.name));
  return UStringRef<IANANamedTextEncoding>(data.begin(), data.end(), encoding);
}

// ---------------------------------------------------------------------------------------------------------------

void WriteConstDataToFilePath(ConstData data, FileWritingPath& path) {
  // Writing 4 bytes over a 10-byte file leaves 6 old bytes behind them until SetLength cuts the
  // file to 4.
  FileWriter writer(path, 0);
  writer << data;
  // The path may have been opened on a longer file: what lies past the new bytes is not part of them.
  path.SetLength(data.Length());
  path.Close();
}

void WriteConstDataToFile(ConstData data, FileWritingPath& path) {
  WriteConstDataToFilePath(data, path);
}

void WriteConstDataToFile(ConstData data, const FileLocation& location) {
  // Opened as a new file, it has no old tail, so no SetLength is needed here.
  FileWritingPath path(location, FileWritingPath::OpenNewFileOrAsNewFile{});
  FileWriter writer(path, 0);
  writer << data;
  path.Close();
}

void WriteStringToFile(const std::string& text, const FileLocation& location) {
  // The length comes from size(), so null characters inside the text are written like any others.
  WriteConstDataToFile(ConstData(text.data(), text.data() + text.size()), location);
}
void WriteUStringToFile(const UStringRef<UTF8>& text, const FileLocation& location) {
  WriteConstDataToFile(EncodingCast<ConstData>(text), location);
}
void WriteLStringToFile(const UStringRef<Local8Bit>& text, const FileLocation& location) {
  WriteConstDataToFile(EncodingCast<ConstData>(text), location);
}
// The encoding label is not stored in the file: whoever reads it back must know the encoding,
// unless the text itself begins with a mark.
void WriteNStringToFile(const UStringRef<IANANamedTextEncoding>& text, const FileLocation& location) {
  WriteConstDataToFile(EncodingCast<ConstData>(text), location);
}
void WriteStringToFile(const std::string& text, FileWritingPath& path) {
  WriteConstDataToFilePath(ConstData(text.data(), text.data() + text.size()), path);
}
void WriteUStringToFile(const UStringRef<UTF8>& text, FileWritingPath& path) {
  WriteConstDataToFilePath(EncodingCast<ConstData>(text), path);
}
void WriteLStringToFile(const UStringRef<Local8Bit>& text, FileWritingPath& path) {
  WriteConstDataToFilePath(EncodingCast<ConstData>(text), path);
}
void WriteNStringToFile(const UStringRef<IANANamedTextEncoding>& text, FileWritingPath& path) {
  WriteConstDataToFilePath(EncodingCast<ConstData>(text), path);
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

// Makes a completed rename durable; a directory that cannot be synced leaves the rename to the system.
void SyncDirectory(const FileLocation& directory) {
  const AutoNullTerminated<Local8Bit> path = directory.LibPath();
  // A rename changes the directory's entries, not the file's data, so it is the directory that
  // gets synced. O_DIRECTORY makes the open fail on anything else.
  const int fd = ::open(path.CString(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return;
  ::fsync(fd);
  ::close(fd);
}

} // namespace

FileReplacingDataSink::~FileReplacingDataSink() {
  try {
    Reset();
  } catch (...) {
    // A temporary file that cannot be deleted is left behind; destruction must not throw.
  }
}

// Only binds the locations; no file is made until Start, which is also when the hint is looked at.
DataReceiver& FileReplacingDataSink::operator()(const FileLocation& target, const FileLocation& hint) {
  Reset();
  target_ = target;
  hint_ = hint;
  // An earlier InDirectory call may have left this true.
  hintIsDirectory_ = false;
  return *this;
}

DataReceiver& FileReplacingDataSink::InDirectory(const FileLocation& target, const FileLocation& directory) {
  Reset();
  target_ = target;
  hint_ = directory;
  hintIsDirectory_ = true;
  return *this;
}

void FileReplacingDataSink::Start() {
  Reset();
  // The descriptor that made the name is the one written: no second open of the file.
  path_.OpenUniqueIn(hintIsDirectory_ ? hint_ : DirectoryOfHint(hint_), U8("kelvar"));
  // Kept apart from path_ because the rename and the deletion both happen after path_ is closed.
  temporary_ = path_.Location();
  writer_.Start(path_, 0);
  buffered_ = 0;
}

void FileReplacingDataSink::Receive(ConstData bytes) {
  // Large pieces skip the buffer only while it is empty; otherwise they would reach the file ahead
  // of bytes received earlier. After 100 buffered bytes, a piece of 70000 fills the remaining
  // 65436, that full buffer is written, and 4564 bytes stay buffered.
  if (buffered_ == 0 && bytes.Length() >= kBufferSize) {
    writer_ << bytes;
    return;
  }
  // Allocated on first need and kept for later streams; a stream of large pieces alone never needs
  // it.
  if (!buffer_)
    buffer_ = std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
  while (bytes.Length() > 0) {
    const uint32_t room = kBufferSize - buffered_;
    const uint32_t taken = bytes.Length() < room ? bytes.Length() : room;
    std::memcpy(buffer_.get() + buffered_, bytes.Start(), taken);
    buffered_ += taken;
    bytes = ConstData(bytes.Start() + taken, bytes.End());
    // Emptied as soon as it is full, so room is at least 1 on every pass; with no room, taken
    // would be 0 and the loop would not end.
    if (buffered_ == kBufferSize)
      WriteBuffered();
  }
}

void FileReplacingDataSink::WriteBuffered() {
  const uint32_t length = buffered_;
  // Cleared before the write, so that a write that throws does not leave the same bytes queued to
  // go out twice.
  buffered_ = 0;
  if (length > 0)
    writer_ << ConstData(buffer_.get(), buffer_.get() + length);
}

// An empty stream writes nothing but still replaces the target, with an empty file.
void FileReplacingDataSink::ReceiveEnd() {
  WriteBuffered();
  // On disk before it can become the target: a crash after the rename must not find an empty file.
  path_.Flush();
  // Until this close a failure leaves path_ open, and Reset or the destructor deletes the
  // temporary file. Afterwards Reset leaves that file alone.
  path_.Close();
  const AutoNullTerminated<Local8Bit> from = temporary_.LibPath();
  const AutoNullTerminated<Local8Bit> to = target_.LibPath();
  if (::rename(from.CString(), to.CString()) == 0) {
    SyncDirectory(target_.Parent());
  } else {
    // Saved at once, since later calls may overwrite errno.
    const int error = errno;
    // temporary_ is still set when this error passes on, so TemporaryLocation tells the caller
    // which file was left.
    if (error != EXDEV)
      ThrowFileError(temporary_, error);
    // Another file system: the move copies, flushes and renames into place.
    UnixPlatform::ForceMoveFile(temporary_, target_);
  }
  temporary_ = FileLocation();
}

void FileReplacingDataSink::Reset() {
  // Buffered bytes are dropped, not written: the file they belong to is about to go.
  buffered_ = 0;
  if (!path_.IsOpen())
    return;
  path_.Close();
  // The member is cleared before the deletion, so that a deletion that throws leaves no stale name
  // behind.
  const FileLocation temporary = temporary_;
  temporary_ = FileLocation();
  UnixPlatform::DeleteFile(temporary);
}
