#include "reports/forward/ResultArchive.h"

#include <algorithm>

#include "formats/FormatError.h"
#include "platform/FileErrors.h"
#include "platform/FileItem.h"
#include "platform/FileReader.h"

namespace {

constexpr unsigned char kSeparator[7] = {'P', 'R', 'F', 'I', 'L', 'E', ':'};
constexpr uint32_t kLengthBytes = 8;
constexpr uint32_t kDrainBytes = 4096;

} // namespace

ResultArchiveReceiver::~ResultArchiveReceiver() = default;

DataReceiver& ResultArchiveReceiver::StartFile(unsigned long long) {
  return DataReceiver::Ignore();
}

ConstData ResultArchiveReceiver::Separator() noexcept {
  return ConstData(kSeparator, sizeof kSeparator);
}

ResultArchiveReceiver& ResultArchiveWriter::operator()(DataReceiver& out) noexcept {
  out_ = &out;
  return *this;
}

DataReceiver& ResultArchiveWriter::Output() const {
  if (out_ == nullptr)
    throw ResultArchiveWriterUnbound();
  return *out_;
}

void ResultArchiveWriter::Start() {
  Output().Start();
}

DataReceiver& ResultArchiveWriter::StartFile(unsigned long long size) {
  DataReceiver& out = Output();
  unsigned char length[kLengthBytes];
  for (uint32_t k = 0; k < kLengthBytes; ++k)
    length[k] = static_cast<unsigned char>(size >> (8 * (kLengthBytes - 1 - k)));
  out.Receive(Separator());
  out.Receive(ConstData(length, kLengthBytes));
  return appender_(out);
}

void ResultArchiveWriter::ReceiveEnd() {
  Output().ReceiveEnd();
}

void ArchiveResultFile(ResultArchiveReceiver& archive, const FileLocation& file) {
  UnixPlatform::FileItem item;
  const int error = item.Get(file);
  // Kinds 0 and 1: a file, or a link to one; a dangling link has no size to announce.
  if (error != 0 || item.GetKind() > 1)
    throw FileItemError(file, 0);
  const unsigned long long size = item.Size();
  DataReceiver& document = archive.StartFile(size);
  // Exactly the announced bytes: a file that grew since adds nothing, one that shrank fails.
  ReadFile(file, document, 0, size, nullptr);
}

void ArchiveResultString(ResultArchiveReceiver& archive, const UStringRef<UTF8>& text) {
  const ConstData bytes = EncodingCast<ConstData>(text);
  DataReceiver& document = archive.StartFile(bytes.Length());
  document.Receive(bytes);
  document.ReceiveEnd();
}

ResultArchiveSectionReader::ResultArchiveSectionReader(DataReader& source) {
  unsigned char header[sizeof kSeparator + kLengthBytes];
  source >> Data(header, sizeof kSeparator);
  if (!std::equal(kSeparator, kSeparator + sizeof kSeparator, header))
    throw FormatError();
  source >> Data(header + sizeof kSeparator, kLengthBytes);
  for (uint32_t k = 0; k < kLengthBytes; ++k)
    length_ = (length_ << 8) | header[sizeof kSeparator + k];
  SectionReader::operator()(source, length_);
}

ResultArchiveSectionReader::~ResultArchiveSectionReader() {
  try {
    unsigned char bytes[kDrainBytes];
    while (Unfinished()) {
      Buffer drain(Data(bytes, kDrainBytes));
      *this >> drain;
      // A source that gives nothing yet claims more would hold the destructor for ever.
      if (drain.WrittenLength() == 0)
        break;
    }
  } catch (...) {
    // A source that ends early or fails: the next reader of it finds out.
  }
}
