#include "platform/FileLineLoop.h"

#include <unicode/ucnv.h>

#include <cstring>

#include "platform/FileHelpers.h"
#include "text/CharacterSet.h"
#include "text/EncodingValidation.h"
#include "text/internal/Utf8Classifier.h"

namespace {

const IANANamedTextEncoding& NamedUTF8() {
  static const IANANamedTextEncoding utf8 = IANAEncodingName<UTF8>(UTF8());
  return utf8;
}
UStringRef<IANANamedTextEncoding> NamedU8CR() {
  static const uint8_t cr = '\r';
  return UStringRef<IANANamedTextEncoding>(&cr, &cr + 1, NamedUTF8());
}
UStringRef<IANANamedTextEncoding> NamedU8LF() {
  static const uint8_t lf = '\n';
  return UStringRef<IANANamedTextEncoding>(&lf, &lf + 1, NamedUTF8());
}

bool StartsWithAt(const unsigned char* p, const unsigned char* end, ConstData pattern) {
  const std::size_t n = pattern.Length();
  return n != 0 && static_cast<std::size_t>(end - p) >= n && std::memcmp(p, pattern.Start(), n) == 0;
}

} // namespace

UStringRef<IANANamedTextEncoding> TrimEndCharIfIncomplete(const UStringRef<IANANamedTextEncoding>& text) {
  if (text.IsEmpty())
    return text;
  const CharacterSet set(text.Encoding().Name(), CharacterSet::StopOnInvalidCharacter, false);
  if (set.IsSingleByte())
    return text;
  const unsigned char* const begin = text.begin();
  const unsigned char* const end = text.end();
  if (set.IsUTF8()) {
    for (const unsigned char* p = end; p-- > begin;) {
      const unsigned char b = *p;
      if (b < 0x80)
        return UStringRef<IANANamedTextEncoding>(begin, p + 1, text.Encoding());
      // By the length the lead announces, well formed or not: validation reports bad bytes, not the cut.
      const std::size_t length = Utf8Classifier::AnnouncedLength(b);
      if (length != 0 && static_cast<std::size_t>(end - p) >= length)
        return UStringRef<IANANamedTextEncoding>(begin, p + length, text.Encoding());
    }
    throw ExpectedFileEncodingMismatch(text.Encoding());
  }
  // Other multi-byte sets: cut before a last character that the text ends inside.
  ICUResult open(U_ZERO_ERROR, "ucnv_open");
  const std::string name = MakeString(text.Encoding().Name());
  icu::LocalUConverterPointer converter(ucnv_open(name.c_str(), open.StatusPointer()));
  if (!open.IsSuccess())
    throw open;
  // Stop, not substitute: a cut character must be reported, not decoded as a substitute.
  ICUResult stop(U_ZERO_ERROR, "ucnv_setToUCallBack");
  ucnv_setToUCallBack(converter.getAlias(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                      stop.StatusPointer());
  if (!stop.IsSuccess())
    throw stop;
  // Decoded from the front: a trail byte may also be a lead byte (Shift_JIS 93 FA 96 is a whole character and
  // a cut one), so only a walk from a known boundary tells where the last character starts.
  const char* const limit = reinterpret_cast<const char*>(end);
  const char* source = reinterpret_cast<const char*>(begin);
  while (source < limit) {
    const char* const character = source;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_getNextUChar(converter.getAlias(), &source, limit, &status);
    if (status == U_TRUNCATED_CHAR_FOUND) {
      if (character == reinterpret_cast<const char*>(begin))
        throw ExpectedFileEncodingMismatch(text.Encoding());
      return UStringRef<IANANamedTextEncoding>(begin, reinterpret_cast<const unsigned char*>(character),
                                               text.Encoding());
    }
    if (U_FAILURE(status)) {
      // A whole but invalid sequence is kept for validation to report; decoding goes on after it.
      ucnv_reset(converter.getAlias());
      if (source <= character)
        source = character + 1;
    }
  }
  return text;
}

// ---------------------------------------------------------------------------------------------------------------

FileLineLoop::FileLineLoop(Data buffer, const IANANamedTextEncoding& encoding)
    : buffer_(buffer), dataEnd_(buffer.Start()), encoding_(encoding), givenEncoding_(encoding),
      next_(buffer.Start()) {}

FileLineLoop::FileLineLoop(Data buffer, const FileReadingPath& file, unsigned long long offset,
                           const IANANamedTextEncoding& encoding, bool tolerant)
    : FileLineLoop(buffer, encoding) {
  tolerant_ = tolerant;
  Start(file, offset);
}

FileLineLoop::~FileLineLoop() = default;

unsigned int FileLineLoop::ReadBomLength(const FileReadingPath& file) {
  ::FileReader probe(file, 0);
  BufferOfSize<4> head;
  while (!head.IsFull() && probe.Unfinished()) {
    const uint32_t before = head.WrittenLength();
    probe >> head;
    if (head.WrittenLength() == before)
      break;
  }
  const UStringRef<IANANamedTextEncoding> rest = BomEater(head.Written(), givenEncoding_);
  encoding_ = rest.Encoding();
  return static_cast<unsigned int>(rest.begin() - head.Written().Start());
}

void FileLineLoop::Start(const FileReadingPath& file, unsigned long long offset) {
  started_ = false;
  atEnd_ = false;
  exhausted_ = false;
  // The mark may change the file encoding: no set of the last file may serve this one.
  characterSet_.reset();
  const unsigned int bom = ReadBomLength(file);
  reader_.Start(file, offset + bom);
  dataEnd_ = buffer_.Start();
  next_ = buffer_.Start();
  Refill();

  characterSet_ =
      std::make_unique<CharacterSet>(encoding_.Name(), CharacterSet::StopOnInvalidCharacter, false);
  unit_ = static_cast<uint32_t>(characterSet_->MinCharSize());
  if (unit_ == 0)
    unit_ = 1;
  const std::string& name = characterSet_->Name();
  utf16_ = name.rfind("UTF-16", 0) == 0;
  bigEndian_ = name == "UTF-16BE";
  crText_ = TranscodeHelper(encoding_, NamedU8CR());
  lfText_ = TranscodeHelper(encoding_, NamedU8LF());
  cr_ = EncodingCast<ConstData>(crText_.Ref());
  lf_ = EncodingCast<ConstData>(lfText_.Ref());
  started_ = true;
  NextPiece();
}

FileLineLoop& FileLineLoop::operator++() {
  NextPiece();
  return *this;
}

void FileLineLoop::Refill() {
  unsigned char* const begin = buffer_.Start();
  const std::size_t kept = static_cast<std::size_t>(dataEnd_ - next_);
  if (next_ != begin && kept != 0)
    std::memmove(begin, next_, kept);
  next_ = begin;
  Buffer fill(Data(begin + kept, buffer_.End()));
  // Regular files fill the span in one read; a pipe may take several.
  while (!fill.IsFull() && reader_.Unfinished()) {
    const uint32_t before = fill.WrittenLength();
    reader_ >> fill;
    if (fill.WrittenLength() == before)
      break;
  }
  dataEnd_ = fill.Next();
  exhausted_ = !fill.IsFull() || !reader_.Unfinished();
}

const unsigned char* FileLineLoop::FindLineEnd(const unsigned char* from) const {
  // Nearly every byte starts neither ending: the endings are compared only where their first byte is.
  const int crFirst = cr_.IsEmpty() ? -1 : cr_.Start()[0];
  const int lfFirst = lf_.IsEmpty() ? -1 : lf_.Start()[0];
  if (unit_ == 1 && cr_.Length() == 1 && lf_.Length() == 1) {
    for (const unsigned char* p = from; p < dataEnd_; ++p)
      if (*p == crFirst || *p == lfFirst)
        return p;
    return dataEnd_;
  }
  for (const unsigned char* p = from; p < dataEnd_; p += unit_) {
    if ((*p == crFirst && StartsWithAt(p, dataEnd_, cr_)) ||
        (*p == lfFirst && StartsWithAt(p, dataEnd_, lf_)))
      return p;
    if (static_cast<std::size_t>(dataEnd_ - p) < unit_)
      break;
  }
  return dataEnd_;
}

UStringRef<IANANamedTextEncoding> FileLineLoop::EndingAt(const unsigned char* p) const {
  const ConstData& first = StartsWithAt(p, dataEnd_, cr_) ? cr_ : lf_;
  const ConstData& second = &first == &cr_ ? lf_ : cr_;
  const unsigned char* end = p + first.Length();
  if (StartsWithAt(end, dataEnd_, second))
    end += second.Length();
  return UStringRef<IANANamedTextEncoding>(p, end, encoding_);
}

const unsigned char* FileLineLoop::CompleteCharactersEnd(const unsigned char* begin,
                                                         const unsigned char* end) const {
  if (unit_ == 1)
    return TrimEndCharIfIncomplete(UStringRef<IANANamedTextEncoding>(begin, end, encoding_)).end();
  // Fixed-width units: whole units only, and never the first half of a UTF-16 surrogate pair.
  const unsigned char* cut = begin + (static_cast<std::size_t>(end - begin) / unit_) * unit_;
  if (utf16_ && cut - begin >= 2) {
    const unsigned char* last = cut - 2;
    const unsigned high = bigEndian_ ? last[0] : last[1];
    if (high >= 0xD8 && high <= 0xDB)
      cut = last;
  }
  // A buffer too small for one character gives what it holds rather than nothing.
  return cut == begin ? end : cut;
}

void FileLineLoop::SetPiece(const unsigned char* textBegin, const unsigned char* textEnd,
                            const unsigned char* endingEnd) {
  text_ = UStringRef<IANANamedTextEncoding>(textBegin, textEnd, encoding_);
  ending_ = UStringRef<IANANamedTextEncoding>(textEnd, endingEnd, encoding_);
  next_ = const_cast<unsigned char*>(endingEnd);
}

void FileLineLoop::NextPiece() {
  unsigned char* const begin = buffer_.Start();
  const std::size_t pair = 2 * static_cast<std::size_t>(unit_);
  for (;;) {
    const unsigned char* p = FindLineEnd(next_);
    if (p < dataEnd_) {
      // An ending character too close to the data's end may pair with the file's next character.
      const bool open =
          static_cast<std::size_t>(dataEnd_ - p) < pair && !exhausted_ && buffer_.Length() >= pair;
      if (!open) {
        const UStringRef<IANANamedTextEncoding> ending = EndingAt(p);
        SetPiece(next_, p, ending.end());
        return;
      }
      if (next_ != begin) {
        Refill();
        continue;
      }
      // The line fills the buffer up to its ending character: its text now, the ending after the refill.
      if (p != begin) {
        SetPiece(next_, p, p);
        return;
      }
    }
    if (exhausted_) {
      atEnd_ = true;
      SetPiece(next_, dataEnd_, dataEnd_);
      return;
    }
    if (next_ != begin) {
      Refill();
      continue;
    }
    // A full buffer without a line ending.
    const unsigned char* cut = CompleteCharactersEnd(begin, dataEnd_);
    SetPiece(begin, cut, cut);
    return;
  }
}

// ---------------------------------------------------------------------------------------------------------------

AutoUString<IANANamedTextEncoding>
FileLineLoop::TranscodeHelper(const IANANamedTextEncoding& to,
                              const UStringRef<IANANamedTextEncoding>& from) const {
  if (tolerant_)
    return BadTranscodeHelper(to, from);
  if (from.Encoding() == to) {
    // Validating against the same set copies the text and checks it only when the set is UTF-8: for the
    // file's own set that is answered without opening two converters per piece.
    const bool fileSet = characterSet_ != nullptr && to == encoding_;
    CharacterSetResult result = !fileSet ? ValidateEncoding(from, to)
                                : characterSet_->IsUTF8()
                                    ? ValidateEncoding(UStringRef<UTF8>(from.begin(), from.end()))
                                    : CharacterSetResult(ICUResult{});
    if (!result.IsSuccess())
      throw result.SetContext("FileLineLoop::TranscodeHelper");
    return MakeUString<IANANamedTextEncoding>(from);
  }
  // Every whole-text conversion of a CharacterSet resets its converter first, so kept sets behave as fresh
  // ones.
  std::unique_ptr<CharacterSet> opened;
  const CharacterSet* source = characterSet_.get();
  if (source == nullptr || !(from.Encoding() == encoding_)) {
    opened =
        std::make_unique<CharacterSet>(from.Encoding().Name(), CharacterSet::StopOnInvalidCharacter, false);
    source = opened.get();
  }
  const CharacterSet& target = StrictSet(to);
  AutoUString<IANANamedTextEncoding> out(to);
  const IANANamedTextEncoding sourceName(
      ConstData(source->Name().data(), source->Name().data() + source->Name().size()));
  CharacterSetResult result =
      source->Convert(UStringRef<IANANamedTextEncoding>(from.begin(), from.end(), sourceName), target, out);
  if (!result.IsSuccess())
    throw result.SetContext("FileLineLoop::TranscodeHelper");
  return out;
}

const CharacterSet& FileLineLoop::StrictSet(const IANANamedTextEncoding& encoding) const {
  if (characterSet_ != nullptr && encoding == encoding_)
    return *characterSet_;
  if (otherSet_ == nullptr || !(otherEncoding_ == encoding)) {
    otherSet_ = std::make_unique<CharacterSet>(encoding.Name(), CharacterSet::StopOnInvalidCharacter, false);
    otherEncoding_ = encoding;
  }
  return *otherSet_;
}

AutoUString<IANANamedTextEncoding>
FileLineLoop::BadTranscodeHelper(const IANANamedTextEncoding& to,
                                 const UStringRef<IANANamedTextEncoding>& from) const {
  if (from.Encoding() == to)
    return MakeUString<IANANamedTextEncoding>(from);
  // What does not convert is substituted, so that a tolerant reader loses no more than those characters.
  // The sets are kept between pieces: their whole-text conversions reset the converters first.
  const CharacterSet& source = TolerantSet(from.Encoding(), 0);
  const CharacterSet& target = TolerantSet(to, 1);
  AutoUString<IANANamedTextEncoding> out(to);
  const IANANamedTextEncoding sourceName(
      ConstData(source.Name().data(), source.Name().data() + source.Name().size()));
  source.Convert(UStringRef<IANANamedTextEncoding>(from.begin(), from.end(), sourceName), target, out);
  return out;
}

const CharacterSet& FileLineLoop::TolerantSet(const IANANamedTextEncoding& encoding, int side) const {
  std::unique_ptr<CharacterSet>& set = tolerantSets_[side];
  if (set == nullptr || !(tolerantEncodings_[side] == encoding)) {
    set.reset();
    set = std::make_unique<CharacterSet>(encoding.Name(), CharacterSet::SubstituteInvalidCharacters, false);
    tolerantEncodings_[side] = encoding;
  }
  return *set;
}
