#pragma once

// Reads a text file in any IANA-named encoding through a buffer the caller provides, as a sequence of
// pieces: a run of text and the line ending after it (CR LF, LF CR, CR or LF, recognised in the file's own
// encoding, so UTF-16 and UTF-32 files split correctly). A byte-order mark at the start of the file is
// skipped and decides the encoding. A line longer than the buffer comes in several pieces without ending,
// and a character cut by the buffer's end is carried over to the next piece. Joined, the pieces and their
// endings are exactly the file's bytes after the mark.
//
//   unsigned char bytes[2048];
//   for (FileLineLoop loop(Data(bytes, sizeof bytes), path, 0, encoding, false); loop.HasPiece(); ++loop)
//     use(loop.TextWithoutEnding(UTF8()), loop.Ending());
//
// The views of a piece are valid until the next operator++ (a refill moves the buffer's contents).

#include <cstdint>
#include <memory>

#include "core/Bytes.h"
#include "core/Text.h"
#include "core/UString.h"
#include "platform/FileReader.h"
#include "text/NamedEncoding.h"
#include "text/Transcode.h"

class CharacterSet;

// No character boundary was found in a text said to be in the encoding.
struct ExpectedFileEncodingMismatch {
  explicit ExpectedFileEncodingMismatch(const IANANamedTextEncoding& encoding) : encoding(encoding) {}
  IANANamedTextEncoding encoding;
};

// The text without an incomplete last character (unchanged for a single-byte set). Throws
// ExpectedFileEncodingMismatch when no character boundary is found; ICUResult for an unknown encoding.
UStringRef<IANANamedTextEncoding> TrimEndCharIfIncomplete(const UStringRef<IANANamedTextEncoding>& text);

class FileLineLoop {
public:
  FileLineLoop(Data buffer, const IANANamedTextEncoding& encoding);
  // Started at once: the first piece is ready.
  FileLineLoop(Data buffer, const FileReadingPath& file, unsigned long long offset,
               const IANANamedTextEncoding& encoding, bool tolerant);
  FileLineLoop(const FileLineLoop&) = delete;
  FileLineLoop& operator=(const FileLineLoop&) = delete;
  ~FileLineLoop();

  // (Re)starts on an open file, offset bytes after its start (a byte-order mark is looked for at the very
  // start of the file and skipped in any case). An encoding ICU cannot open throws ICUResult.
  void Start(const FileReadingPath& file, unsigned long long offset);
  // The next piece.
  FileLineLoop& operator++();

  // Whether there is a current piece.
  bool HasPiece() const noexcept { return started_ && (!atEnd_ || text_.begin() != dataEnd_); }
  const UStringRef<IANANamedTextEncoding>& Text() const noexcept { return text_; }
  const UStringRef<IANANamedTextEncoding>& Ending() const noexcept { return ending_; }
  // Set with the file's last piece.
  bool AtEnd() const noexcept { return atEnd_; }
  const unsigned char* DataEnd() const noexcept { return dataEnd_; }
  bool ReaderUnfinished() const { return reader_.Unfinished(); }
  const IANANamedTextEncoding& FileEncoding() const noexcept { return encoding_; }
  bool Tolerant() const noexcept { return tolerant_; }

  // The current text in the tag's encoding; CharacterSetResult (context "FileLineLoop::TranscodeHelper")
  // when it is not valid in the file's encoding or cannot be represented, unless the loop is tolerant.
  template <class Encoding>
  AutoUString<Encoding> TextWithoutEnding(const Encoding& tag) const {
    AutoUString<IANANamedTextEncoding> converted = TranscodeHelper(IANAEncodingName<Encoding>(tag), text_);
    using Unit = UnitOf<Encoding>;
    const std::size_t units = converted.SizeInUnits() / sizeof(Unit);
    UStringBody<Encoding> body(tag, static_cast<uint32_t>(units), 0);
    if (units != 0)
      std::memcpy(body.begin(), converted.begin(), units * sizeof(Unit));
    return AutoUString<Encoding>(std::move(body));
  }

  // One text into the encoding to: checked (equal encodings) or converted; tolerant loops never fail on the
  // text and substitute what does not convert.
  AutoUString<IANANamedTextEncoding> TranscodeHelper(const IANANamedTextEncoding& to,
                                                     const UStringRef<IANANamedTextEncoding>& from) const;
  AutoUString<IANANamedTextEncoding> BadTranscodeHelper(const IANANamedTextEncoding& to,
                                                        const UStringRef<IANANamedTextEncoding>& from) const;

private:
  unsigned int ReadBomLength(const FileReadingPath& file);
  // Moves the unconsumed bytes to the buffer's start and fills the rest from the file.
  void Refill();
  const unsigned char* FindLineEnd(const unsigned char* from) const;
  // The ending that starts at p (a CR or LF there).
  UStringRef<IANANamedTextEncoding> EndingAt(const unsigned char* p) const;
  // A full buffer's bytes without a character cut by its end.
  const unsigned char* CompleteCharactersEnd(const unsigned char* begin, const unsigned char* end) const;
  void NextPiece();
  void SetPiece(const unsigned char* textBegin, const unsigned char* textEnd, const unsigned char* endingEnd);
  // The strict set for an encoding: the file's own set, or the one kept for the last other encoding asked
  // for, so that transcoding piece after piece does not open converters for every piece.
  const CharacterSet& StrictSet(const IANANamedTextEncoding& encoding) const;
  // The substituting set for an encoding, kept per side (source, target) for the tolerant conversions.
  const CharacterSet& TolerantSet(const IANANamedTextEncoding& encoding, int side) const;

  Data buffer_;
  ::FileReader reader_;
  unsigned char* dataEnd_;
  UStringRef<IANANamedTextEncoding> text_;
  UStringRef<IANANamedTextEncoding> ending_;
  IANANamedTextEncoding encoding_;
  // The caller's encoding: each file without a mark is read in it, whatever the last file's mark said.
  IANANamedTextEncoding givenEncoding_;
  std::unique_ptr<CharacterSet> characterSet_;
  AutoUString<IANANamedTextEncoding> crText_;
  AutoUString<IANANamedTextEncoding> lfText_;
  ConstData cr_;
  ConstData lf_;
  bool atEnd_ = false;
  bool tolerant_ = false;

  bool started_ = false;
  // The file has nothing more to give.
  bool exhausted_ = false;
  // The minimum character size of the encoding, in bytes.
  uint32_t unit_ = 1;
  bool utf16_ = false;
  bool bigEndian_ = false;
  // Start of the bytes not yet handed out.
  unsigned char* next_;
  // Kept by StrictSet; a loop is used by one thread, as a converter must be.
  mutable std::unique_ptr<CharacterSet> otherSet_;
  mutable IANANamedTextEncoding otherEncoding_;
  mutable std::unique_ptr<CharacterSet> tolerantSets_[2];
  mutable IANANamedTextEncoding tolerantEncodings_[2];
};
