#include "gather/SiteDifference.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/StreamReaders.h"
#include "core/Streams.h"
#include "crypto/Digest.h"
#include "formats/FormatError.h"
#include "platform/FileItem.h"
#include "platform/FileOperations.h"
#include "platform/FileReader.h"
#include "platform/FileWriter.h"
#include "sitefiles/BinaryDifference.h"
#include "sitefiles/CompressedFile.h"
#include "text/TimeText.h"
#include "trust/AllowableHashAlgorithms.h"

namespace {

constexpr uint32_t kCopyChunk = 32768;
constexpr uint32_t kLargestLength = 0x7FFFFFFF;
constexpr uint32_t kWindowSize = 256u << 10;

// Counts the bytes taken from a reader, so that a plain file's data lengths can be held to what is left.
class CountingReader : public DataReader {
public:
  explicit CountingReader(DataReader& source) noexcept : source_(&source) {}
  void Reset() override {
    source_->Reset();
    count_ = 0;
  }
  bool Finished() const override { return source_->Finished(); }
  DataReader& operator>>(Buffer& buffer) override {
    const uint32_t before = buffer.WrittenLength();
    *source_ >> buffer;
    count_ += buffer.WrittenLength() - before;
    return *this;
  }
  DataReader& operator>>(Data span) override {
    *source_ >> span;
    count_ += span.Length();
    return *this;
  }
  uint64_t Count() const noexcept { return count_; }

private:
  DataReader* source_;
  uint64_t count_ = 0;
};

unsigned char ReadByte(DataReader& reader) {
  unsigned char b = 0;
  reader >> Data(&b, 1u);
  return b;
}

uint32_t ReadLength(DataReader& reader) {
  std::array<unsigned char, 4> bytes{};
  reader >> Data(bytes.data(), 4u);
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

std::string Text(const UStringRef<UTF8>& text) {
  return std::string(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
}

UStringRef<UTF8> Ref(const std::string& text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  return UStringRef<UTF8>(b, b + text.size());
}

bool StartsWithDifferencePrefix(const std::string& name) {
  static constexpr char kPrefix[] = "__dif_";
  if (name.size() < 6)
    return false;
  for (std::size_t i = 0; i < 6; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i])
      return false;
  }
  return true;
}

// One plain file name: nothing that could name the folder itself, a place above it or below it.
void CheckFileName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    throw FormatError();
}

// The commands of one record carried out against the old file, every length held to the format's largest and
// every skip and copy to what the old file holds. The old file is read through a window, so that the many
// small copies of a difference cost a read per window, not one each.
class CheckedExpander : public DifferenceReceiver {
public:
  CheckedExpander(FileReader& old, DataReceiver& output, std::vector<unsigned char>& window)
      : old_(&old), output_(&output), window_(&window), oldLength_(old.Platform().Length()) {}

  void Start() override { output_->Start(); }
  void AddNewData(ConstData data) override { output_->Receive(data); }
  void SkipReferenceData(unsigned long count) override {
    Check(count);
    position_ += count;
  }
  void CopyReferenceData(unsigned long count) override {
    Check(count);
    while (count > 0) {
      if (position_ < windowStart_ || position_ >= windowStart_ + windowLength_)
        Fill();
      const uint64_t offset = position_ - windowStart_;
      const uint64_t n = std::min<uint64_t>(count, windowLength_ - offset);
      output_->Receive(ConstData(window_->data() + offset, static_cast<uint32_t>(n)));
      position_ += n;
      count -= n;
    }
  }
  void ReceiveEnd() override { output_->ReceiveEnd(); }

private:
  void Check(unsigned long count) const {
    if (count > kLargestLength || position_ > oldLength_ || count > oldLength_ - position_)
      throw FormatError();
  }
  void Fill() {
    old_->SetPosition(position_);
    Buffer b(Data(window_->data(), static_cast<uint32_t>(window_->size())));
    *old_ >> b;
    // Shorter than its length said: the file changed under us.
    if (b.WrittenLength() == 0)
      throw NoMoreData();
    windowStart_ = position_;
    windowLength_ = b.WrittenLength();
  }

  FileReader* old_;
  DataReceiver* output_;
  std::vector<unsigned char>* window_;
  uint64_t oldLength_;
  uint64_t position_ = 0;
  uint64_t windowStart_ = 0;
  uint64_t windowLength_ = 0;
};

// Gathers the small pieces of a record's commands into large writes.
class GatheringReceiver : public DataReceiver {
public:
  explicit GatheringReceiver(DataReceiver& target) : target_(&target) { pending_.reserve(kGatherSize); }
  void Start() override {
    pending_.clear();
    target_->Start();
  }
  void Receive(ConstData bytes) override {
    if (pending_.size() + bytes.Length() > kGatherSize)
      Flush();
    if (bytes.Length() >= kGatherSize) {
      target_->Receive(bytes);
      return;
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  }
  void ReceiveEnd() override {
    Flush();
    target_->ReceiveEnd();
  }
  using DataReceiver::Receive;

private:
  static constexpr std::size_t kGatherSize = 256u << 10;
  void Flush() {
    if (pending_.empty())
      return;
    target_->Receive(ConstData(pending_.data(), static_cast<uint32_t>(pending_.size())));
    pending_.clear();
  }

  DataReceiver* target_;
  std::vector<unsigned char> pending_;
};

void Skip(DataReader& reader, std::vector<unsigned char>& chunk) {
  while (reader.Unfinished()) {
    Buffer b(Data(chunk.data(), kCopyChunk));
    reader >> b;
    if (b.WrittenLength() == 0)
      return;
  }
}

void Pass(DataReader& reader, DataReceiver& to, std::vector<unsigned char>& chunk) {
  while (reader.Unfinished()) {
    Buffer b(Data(chunk.data(), kCopyChunk));
    reader >> b;
    if (b.WrittenLength() == 0)
      return;
    to.Receive(b.Written());
  }
}

// The first listed file of each name, by the bytes of its name and path.
std::map<std::string, const STDFileItem*> ListedFiles(const STDFileList& list) {
  std::map<std::string, const STDFileItem*> files;
  for (uint32_t i = 0; i < list.Count(); ++i)
    files.emplace(Text(list[i].FilePath().Ref()), &list[i]);
  return files;
}

struct Record {
  std::string name;
  bool difference = false;
  Instant time;
};

// Writes one record's file, digested as it is written; true when it matched the list. The record's data are
// the section, which the caller skips to its end afterwards.
bool WriteRecord(const Record& record, const FileLocation& target, const FileLocation& oldFolder,
                 const OpenSSLHashValue& expected, SectionReader& data, std::vector<unsigned char>& chunk,
                 std::vector<unsigned char>& window) {
  OpenSSLHashReceiver digest;
  DataReceiver& digesting = digest(expected.GetAlgorithm());
  const FileWritingPath file(target, FileWritingPath::OpenNewFileOrAsNewFile{});
  FileDataSink sink;
  GatheringReceiver gathering(sink(file, 0));
  DataTee<2> tee;
  DataReceiver& out = tee(gathering, digesting);
  if (record.difference) {
    const FileReadingPath oldPath(oldFolder.Child(FileName(Ref(record.name))), false);
    FileReader old(oldPath, 0);
    CheckedExpander expander(old, out, window);
    DifferenceMaker commands(expander);
    commands.Start();
    Pass(data, commands, chunk);
    commands.ReceiveEnd();
  } else {
    out.Start();
    Pass(data, out, chunk);
    out.ReceiveEnd();
  }
  return data.Remaining() == 0 && digest.Value() == expected;
}

void ApplyRecords(CountingReader& content, uint64_t plainLength, const FileLocation& oldFolder,
                  const FileLocation& newFolder, const STDFileList& newList) {
  const HashAlgorithms allowed = AllowableHashAlgorithms::The().GetSignatureAlgorithms();
  const std::map<std::string, const STDFileItem*> listed = ListedFiles(newList);
  std::array<unsigned char, 255> nameBytes{};
  std::array<unsigned char, 255> timeBytes{};
  // On the heap: a gather thread may have a small stack.
  std::vector<unsigned char> chunk(kCopyChunk);
  std::vector<unsigned char> window(kWindowSize);
  for (;;) {
    if (ReadByte(content) != '_')
      throw FormatError();
    const uint32_t nameLength = ReadByte(content);
    if (nameLength == 0)
      return;
    content >> Data(nameBytes.data(), nameLength);
    const uint32_t timeLength = ReadByte(content);
    if (timeLength == 0)
      throw FormatError();
    content >> Data(timeBytes.data(), timeLength);
    Record record;
    record.time = FileItem::RoundToFileSystem(
        Instant(TextToTime(UStringRef<UTF8>(timeBytes.data(), timeBytes.data() + timeLength))));
    const uint32_t dataLength = ReadLength(content);
    if (dataLength > kLargestLength)
      throw FormatError();
    if (plainLength != FileReadingPath::cUnknownLength &&
        (content.Count() > plainLength || dataLength > plainLength - content.Count()))
      throw FormatError();

    const std::string raw =
        Text(ConditionNameComponent(UStringRef<UTF8>(nameBytes.data(), nameBytes.data() + nameLength)));
    record.difference = StartsWithDifferencePrefix(raw);
    record.name = record.difference ? raw.substr(6) : raw;
    CheckFileName(record.name);

    const FileLocation target = newFolder.Child(FileName(Ref(record.name)));
    SectionReader data;
    data(content, dataLength);
    bool verified = false;
    try {
      const auto entry = listed.find(record.name);
      const OpenSSLHashValue* expected =
          entry == listed.end() ? nullptr
                                : AllowableHashAlgorithms::ChooseBestHash(allowed, entry->second->hashes);
      // Nothing to check it against: it could not stay, so it is not written at all.
      if (expected != nullptr)
        verified = WriteRecord(record, target, oldFolder, *expected, data, chunk, window);
    } catch (const std::exception&) {
      verified = false;
    }
    if (verified)
      FileItem(target).SetModificationTime(record.time);
    else
      ForceNonexistence(target);
    Skip(data, chunk);
  }
}

void CarryOverUnchangedFiles(const FileLocation& oldFolder, const FileLocation& newFolder,
                             const STDFileList& newList) {
  for (uint32_t i = 0; i < newList.Count(); ++i) {
    const STDFileItem& entry = newList[i];
    const FileLocation oldFile = oldFolder.Child(entry.name);
    const FileLocation newFile = newFolder.Child(entry.name);
    UnixPlatform::UnixFileInfo oldInfo;
    UnixPlatform::UnixFileInfo newInfo;
    if (oldInfo.Set(oldFile) != 0 || !oldInfo.Exists() || oldInfo.Size() != entry.size)
      continue;
    newInfo.Set(newFile);
    if (newInfo.Exists())
      continue;
    CopyFile(oldFile, newFile);
    FileItem(newFile).SetModificationTime(FileItem::RoundToFileSystem(entry.modified));
  }
}

} // namespace

UStringRef<UTF8> ConditionNameComponent(const UStringRef<UTF8>& name) {
  const unsigned char* first = name.begin();
  const unsigned char* end = name.end();
  if (first != end && end[-1] == 0)
    --end;
  for (const unsigned char* p = first; p != end; ++p)
    if (*p == '/' || *p == '\\')
      return UStringRef<UTF8>(p + 1, end);
  return UStringRef<UTF8>(first, end);
}

void ApplyDiffFile(const FileLocation& diffFile, const FileLocation& oldFolder, const FileLocation& newFolder,
                   const STDFileList& newList) {
  const FileReadingPath path(diffFile, false);
  FileReader file(path, 0);
  ReadPlainOrWrapped(file, 0, [&](DataReader& plain, bool wrapped) {
    CountingReader content(plain);
    ApplyRecords(content, wrapped ? FileReadingPath::cUnknownLength : path.Length(), oldFolder, newFolder,
                 newList);
  });
}

void UpdateSiteFromDiff(const FileLocation& diffFile, const FileLocation& oldFolder,
                        const FileLocation& newFolder, const STDFileList& newList) {
  ApplyDiffFile(diffFile, oldFolder, newFolder, newList);
  CarryOverUnchangedFiles(oldFolder, newFolder, newList);
}
