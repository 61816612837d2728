#include "sitefiles/DirectoryArchive.h"

#include <array>
#include <exception>
#include <string>
#include <vector>

#include "core/Ascii.h"
#include "core/StreamReaders.h"
#include "formats/FormatError.h"
#include "platform/FileItem.h"
#include "platform/FileOperations.h"
#include "platform/SafeSubLocation.h"
#include "text/CharacterSet.h"
#include "text/EncodingValidation.h"
#include "text/ProcessEncodings.h"
#include "text/TimeText.h"

namespace {

constexpr unsigned char kUTF8Marker = '2';
constexpr unsigned char kSize4Marker = '_';
constexpr unsigned char kSize8Marker = '1';
constexpr uint32_t kCopyChunk = 65536;

// Hands out the bytes of its source and counts them; more than the limit (when there is one) throws
// UntrustedByteLimitExceeded before the bytes past it are handed out.
class LimitedReader : public DataReader {
public:
  LimitedReader(DataReader& source, unsigned long long limit) noexcept : source_(&source), limit_(limit) {}

  void Reset() override {
    taken_ = 0;
    source_->Reset();
  }
  bool Finished() const override { return source_->Finished(); }
  DataReader& operator>>(Buffer& buffer) override {
    const uint32_t before = buffer.WrittenLength();
    *source_ >> buffer;
    taken_ += buffer.WrittenLength() - before;
    // The caller never sees the bytes of a read that throws.
    if (limit_ != 0 && taken_ > limit_)
      throw UntrustedByteLimitExceeded();
    return *this;
  }
  DataReader& operator>>(Data span) override { return DataReader::operator>>(span); }

  // The bytes a record may still take; the largest number without a limit.
  unsigned long long Left() const noexcept { return limit_ == 0 ? ~0ull : limit_ - taken_; }

private:
  DataReader* source_;
  unsigned long long limit_;
  unsigned long long taken_ = 0;
};

unsigned char ReadByte(DataReader& reader) {
  unsigned char b = 0;
  reader >> Data(&b, 1u);
  return b;
}

unsigned long long ReadSize(DataReader& reader, uint32_t width) {
  std::array<unsigned char, 8> bytes{};
  reader >> Data(bytes.data(), width);
  unsigned long long size = 0;
  for (uint32_t i = width; i-- > 0;)
    size = (size << 8) | bytes[i];
  return size;
}

bool IsUSAscii(const unsigned char* first, const unsigned char* end) noexcept {
  for (; first != end; ++first)
    if (*first >= 0x80)
      return false;
  return true;
}

std::string Text(const UStringRef<UTF8>& text) {
  return std::string(text.begin(), text.end());
}

// Without the marker a name is in the deployment's content-file encoding: the process locale here is
// always UTF-8, so the local 8-bit encoding the writer meant is that one.
std::string RecordName(const unsigned char* first, const unsigned char* end, bool utf8) {
  std::string name;
  if (IsUSAscii(first, end)) {
    name.assign(first, end);
  } else if (utf8) {
    // Strictly: a name that is no well-formed UTF-8 is refused as one the encoding cannot read.
    CharacterSetResult valid = ValidateEncoding(UStringRef<UTF8>(first, end));
    if (valid.ErrorCode() > U_ZERO_ERROR)
      throw valid;
    name.assign(first, end);
  } else {
    const UStringRef<IANANamedTextEncoding> named(first, end, GetVDFNamedTextEncoding());
    name = Text(Transcoder<UTF8, IANANamedTextEncoding>()(named, CharacterSet::StopOnInvalidCharacter));
  }
  for (char& c : name)
    if (c == '\\')
      c = '/';
  return name;
}

UStringRef<UTF8> Ref(const std::string& text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  return UStringRef<UTF8>(b, b + text.size());
}

// A bad date keeps the file's time of writing: the content is what matters.
void SetTime(const FileLocation& location, ConstData date) {
  try {
    const Instant time(TextToTime(UStringRef<UTF8>(date.begin(), date.end())));
    FileItem item(location);
    item.SetModificationTime(FileItem::RoundToFileSystem(time));
  } catch (const std::exception&) {
  }
}

void CopyContent(DataReader& archive, unsigned long long size, const FileLocation& target, Data chunk) {
  const FileWritingPath file(target, FileWritingPath::OpenNewFileOrAsNewFile{});
  SectionReader section;
  section(archive, size);
  FileDataSink sink;
  DataReceiver& out = sink(file, 0);
  out.Start();
  while (section.Unfinished()) {
    Buffer b(chunk);
    section >> b;
    if (b.WrittenLength() == 0)
      break;
    out.Receive(b.Written());
  }
  out.ReceiveEnd();
}

// The records of the archive's plain content, up to the end marker.
void ReadRecords(LimitedReader& archive, const FileLocation& destination) {
  const UStringRef<UTF8> destinationText = destination.PathText();
  std::array<unsigned char, 255> nameBytes{};
  std::array<unsigned char, 255> dateBytes{};
  // One copy buffer for every file, on the heap: the call may run on a thread with a small stack.
  std::vector<unsigned char> chunk(kCopyChunk);
  for (;;) {
    unsigned char marker = ReadByte(archive);
    const bool utf8 = marker == kUTF8Marker;
    if (utf8)
      marker = ReadByte(archive);
    if (marker != kSize4Marker && marker != kSize8Marker)
      throw FormatError();
    const uint32_t nameLength = ReadByte(archive);
    if (nameLength == 0)
      return;
    archive >> Data(nameBytes.data(), nameLength);
    const uint32_t dateLength = ReadByte(archive);
    if (dateLength == 0)
      throw FormatError();
    archive >> Data(dateBytes.data(), dateLength);
    const unsigned long long size = ReadSize(archive, marker == kSize4Marker ? 4u : 8u);

    const unsigned char* nameEnd = nameBytes.data() + nameLength;
    if (nameEnd[-1] == 0)
      --nameEnd;
    const std::string name = RecordName(nameBytes.data(), nameEnd, utf8);
    if (!name.empty() && name.back() == '/') {
      if (size != 0)
        throw FormatError();
      if (nameLength == 1)
        continue;
      CreateDirectoryTree(MakeSafeSubLocation(destination, Ref(name)));
      continue;
    }
    const FileLocation target = MakeSafeSubLocation(destination, Ref(name));
    // A name with no component left would name the destination itself.
    if (target.PathText() == destinationText)
      throw FormatError();
    if (size > archive.Left())
      throw UntrustedByteLimitExceeded();
    CopyContent(archive, size, target, Data(chunk.data(), kCopyChunk));
    SetTime(target, ConstData(dateBytes.data(), dateLength));
  }
}

} // namespace

void ReadArchive(DataReader& source, const FileLocation& destination, unsigned long long limit) {
  // A plain archive can be shorter than the wrapper's signature (the empty one is 2 bytes).
  ReadPlainOrWrapped(source, limit, [&](DataReader& plain, bool) {
    LimitedReader limited(plain, limit);
    ReadRecords(limited, destination);
  });
}

void ReadArchive(const FileLocation& archive, const FileLocation& destination, unsigned long long limit) {
  const FileReadingPath path(archive, false);
  FileReader reader(path, 0);
  ReadArchive(reader, destination, limit);
}

bool ArchivedReservedName(const FileName& name) {
  const UStringRef<UTF8> text = name.NameURef();
  const ConstData bytes(text.begin(), text.end());
  if (!bytes.IsEmpty() && bytes[0] == '_')
    return true;
  for (ConstData reserved : {ConstData("Index.txt"), ConstData("Archive.dat"), ConstData("Index.tmp")})
    if (Ascii::EqualIgnoringCase(bytes, reserved))
      return true;
  return false;
}

// ---- ArchiveWriter ----------------------------------------------------------------------------------

namespace {
unsigned long long SizeLimit(ArchiveWriter::MaxFileSize maxFileSize) noexcept {
  return maxFileSize == ArchiveWriter::Below2To64 ? ~0ull : 0xFFFFFFFFull;
}
} // namespace

ArchiveWriter::ArchiveWriter(const FileWritingPath& file, Format format, MaxFileSize maxFileSize)
    : sizeLimit_(SizeLimit(maxFileSize)) {
  output_ = format == Compressed ? &compressor_(file, 0) : &sink_(file, 0);
  output_->Start();
  appender_(*output_);
}

ArchiveWriter::ArchiveWriter(DataReceiver& target, Format format, MaxFileSize maxFileSize)
    : sizeLimit_(SizeLimit(maxFileSize)) {
  output_ = format == Compressed ? &compressor_(target) : &target;
  output_->Start();
  appender_(*output_);
}

void ArchiveWriter::WriteHeader(const UStringRef<UTF8>& name, const Instant& time, unsigned long long size) {
  const uint32_t nameLength = name.SizeInUnits();
  if (nameLength + 1u > 255u)
    throw ArchiveWriterError();
  const USAsciiStringOfCapacity<31> date = TimeToText(time, TimeZone(0));
  // Marker, width, name length, name and its zero, date length, date, size: at most 1+1+1+255+1+31+8.
  std::array<unsigned char, 300> header{};
  Buffer b(Data(header.data(), static_cast<uint32_t>(header.size())));
  if (!IsUSAscii(name.begin(), name.end()))
    b.Put(kUTF8Marker);
  const bool wide = size > 0xFFFFFFFFull;
  b.Put(wide ? kSize8Marker : kSize4Marker);
  b.Put(static_cast<unsigned char>(nameLength + 1u));
  b << ConstData(name.begin(), nameLength);
  b.Put(0);
  b.Put(static_cast<unsigned char>(date.Length()));
  b << date.AsConstData();
  for (uint32_t i = 0; i < (wide ? 8u : 4u); ++i)
    b.Put(static_cast<unsigned char>(size >> (8 * i)));
  output_->Receive(b.Written());
}

void ArchiveWriter::StartDirectory(const UStringRef<UTF8>& name, const Instant& time) {
  if (name.SizeInUnits() == 0)
    throw ArchiveWriterError();
  std::string withSlash(name.begin(), name.end());
  withSlash += '/';
  WriteHeader(Ref(withSlash), time, 0);
}

DataReceiver& ArchiveWriter::StartFile(const UStringRef<UTF8>& name, const Instant& time,
                                       unsigned long long size) {
  if (size >= sizeLimit_)
    throw ArchiveWriterFileTooBigError();
  if (name.SizeInUnits() == 0)
    throw ArchiveWriterError();
  WriteHeader(name, time, size);
  return appender_;
}

namespace {
// Passes a file's bytes on and counts them.
class CountingAppender : public DataReceiver {
public:
  explicit CountingAppender(DataReceiver& target) noexcept : target_(&target) {}
  void Start() override {}
  void Receive(ConstData bytes) override {
    count += bytes.Length();
    target_->Receive(bytes);
  }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;
  unsigned long long count = 0;

private:
  DataReceiver* target_;
};
} // namespace

void ArchiveWriter::AddFile(const FileLocation& source, const UStringRef<UTF8>& name, const Instant& time) {
  const FileItem item(source);
  if (item.IsDirectory()) {
    StartDirectory(name, time);
    return;
  }
  const unsigned long long size = item.Size();
  CountingAppender content(StartFile(name, time, size));
  ReadFile(source, content, 0, size, nullptr);
  if (content.count != size)
    throw ArchiveWriterError();
}

void ArchiveWriter::End() {
  const std::array<unsigned char, 2> end = {kSize4Marker, 0};
  output_->Receive(ConstData(end.data(), 2u));
  output_->ReceiveEnd();
}
