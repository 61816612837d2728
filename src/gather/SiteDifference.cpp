#include "gather/SiteDifference.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/StreamReaders.h"
#include "core/Streams.h"
#include "crypto/Digest.h"
#include "formats/FormatError.h"
#include "platform/FileItem.h"
#include "platform/FileOperations.h"
#include "platform/FileReader.h"
#include "platform/FileWriter.h"
#include "platform/Thread.h"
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

// One record's file, written and digested on a writer thread while the next records are expanded. Touched
// only by its writer, except what the constructor sets.
struct RecordJob {
  FileLocation target;
  // None: the record is not kept, only its name removed.
  std::optional<OpenSSLHashValue> expected;
  Instant time;
  bool failed = false;
  std::optional<FileWritingPath> file;
  FileDataSink sink;
  OpenSSLHashReceiver digest;
};

// The files of a difference written by a few threads, each file by one of them (chosen by its name, so that
// two records of one name keep their order), from blocks of at most kBlockSize bytes, at most kBlocks of
// them on the way at once. The first error of keeping or removing a file is thrown by Finish.
class RecordWriters {
public:
  static constexpr std::size_t kBlockSize = 256u << 10;

  RecordWriters() : queues_(kWriters) {
    bodies_.reserve(kWriters);
    threads_.reserve(kWriters);
    try {
      for (std::size_t i = 0; i < kWriters; ++i) {
        bodies_.push_back(std::make_unique<Body>(*this, i));
        threads_.push_back(UnixPlatform::CreateThread(*bodies_.back()));
      }
    } catch (...) {
      Stop();
      throw;
    }
  }
  RecordWriters(const RecordWriters&) = delete;
  RecordWriters& operator=(const RecordWriters&) = delete;
  // What is queued is still written: the files end as they would have.
  ~RecordWriters() { Stop(); }

  // A file's writer, by its name.
  static std::size_t WriterOf(const std::string& name) { return std::hash<std::string>{}(name) % kWriters; }
  // Waits while too many blocks are on the way.
  std::vector<unsigned char> Block() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return blocks_ < kBlocks; });
    ++blocks_;
    if (free_.empty())
      return {};
    std::vector<unsigned char> block = std::move(free_.back());
    free_.pop_back();
    return block;
  }
  void Write(std::size_t writer, const std::shared_ptr<RecordJob>& job, std::vector<unsigned char> block) {
    Push(writer, Item{job, std::move(block), false});
  }
  // The record's last bytes were written; its file is kept when expanded whole and matching its digest.
  void End(std::size_t writer, const std::shared_ptr<RecordJob>& job, bool expandedWhole) {
    Push(writer, Item{job, {}, true, expandedWhole});
  }
  // Every file done; the first error thrown here.
  void Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return queued_ == 0; });
    if (error_ != nullptr)
      std::rethrow_exception(std::exchange(error_, nullptr));
  }

private:
  static constexpr std::size_t kWriters = 3;
  static constexpr std::size_t kBlocks = 12;

  class Body : public Callable<void()> {
  public:
    Body(RecordWriters& owner, std::size_t writer) noexcept : owner_(&owner), writer_(writer) {}
    void operator()() override { owner_->Run(writer_); }

  private:
    RecordWriters* owner_;
    std::size_t writer_;
  };

  struct Item {
    std::shared_ptr<RecordJob> job;
    std::vector<unsigned char> block;
    bool end = false;
    bool expandedWhole = false;
  };

  void Stop() noexcept {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    work_.notify_all();
    for (const UnixPlatform::Thread& t : threads_)
      UnixPlatform::JoinThread(t);
  }

  void Push(std::size_t writer, Item item) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      queues_[writer].push_back(std::move(item));
      ++queued_;
    }
    work_.notify_all();
  }

  static void Open(RecordJob& job) {
    if (job.file.has_value())
      return;
    job.file.emplace(job.target, FileWritingPath::OpenNewFileOrAsNewFile{});
    job.sink(*job.file, 0).Start();
    job.digest(job.expected->GetAlgorithm()).Start();
  }
  static void Receive(RecordJob& job, const std::vector<unsigned char>& block) {
    if (job.failed)
      return;
    try {
      Open(job);
      const ConstData bytes(block.data(), static_cast<uint32_t>(block.size()));
      job.sink.Receive(bytes);
      job.digest.Receive(bytes);
    } catch (const std::exception&) {
      job.failed = true;
    }
  }
  static void Close(RecordJob& job, bool expandedWhole) {
    bool verified = false;
    if (job.expected.has_value() && !job.failed && expandedWhole) {
      try {
        Open(job);
        job.sink.ReceiveEnd();
        job.digest.ReceiveEnd();
        verified = job.digest.Value() == *job.expected;
      } catch (const std::exception&) {
        verified = false;
      }
    }
    job.file.reset();
    if (verified)
      FileItem(job.target).SetModificationTime(job.time);
    else
      ForceNonexistence(job.target);
  }

  void Run(std::size_t writer) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this, writer] { return quit_ || !queues_[writer].empty(); });
      if (queues_[writer].empty())
        return;
      Item item = std::move(queues_[writer].front());
      queues_[writer].pop_front();
      lock.unlock();
      std::exception_ptr error;
      try {
        if (item.end)
          Close(*item.job, item.expandedWhole);
        else if (!item.block.empty())
          Receive(*item.job, item.block);
      } catch (...) {
        error = std::current_exception();
      }
      item.job.reset();
      lock.lock();
      if (error != nullptr && error_ == nullptr)
        error_ = error;
      if (item.block.capacity() != 0) {
        item.block.clear();
        free_.push_back(std::move(item.block));
        --blocks_;
      }
      --queued_;
      done_.notify_all();
    }
  }

  std::vector<std::deque<Item>> queues_;
  std::vector<std::vector<unsigned char>> free_;
  std::size_t blocks_ = 0;
  std::size_t queued_ = 0;
  bool quit_ = false;
  std::exception_ptr error_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::vector<std::unique_ptr<Body>> bodies_;
  std::vector<UnixPlatform::Thread> threads_;
};

// Cuts one record's output into blocks for its writer.
class RecordFeed : public DataReceiver {
public:
  RecordFeed(RecordWriters& writers, std::shared_ptr<RecordJob> job, const std::string& name)
      : writers_(&writers), job_(std::move(job)), writer_(RecordWriters::WriterOf(name)) {}
  RecordFeed(const RecordFeed&) = delete;
  RecordFeed& operator=(const RecordFeed&) = delete;
  // A record left unended (an exception passing) is not kept.
  ~RecordFeed() override {
    if (ended_)
      return;
    try {
      End(false);
    } catch (...) {
      // Out of memory for the queue: the half-written file stays until the folder is checked.
    }
  }

  void Start() override {}
  void Receive(ConstData bytes) override {
    const unsigned char* from = bytes.begin();
    std::size_t left = bytes.Length();
    while (left > 0) {
      if (block_.capacity() == 0) {
        block_ = writers_->Block();
        block_.reserve(RecordWriters::kBlockSize);
      }
      const std::size_t n = std::min(left, RecordWriters::kBlockSize - block_.size());
      block_.insert(block_.end(), from, from + n);
      from += n;
      left -= n;
      if (block_.size() == RecordWriters::kBlockSize)
        Hand();
    }
  }
  void ReceiveEnd() override { Hand(); }
  using DataReceiver::Receive;

  void End(bool expandedWhole) {
    Hand();
    ended_ = true;
    writers_->End(writer_, job_, expandedWhole);
  }

private:
  void Hand() {
    if (block_.capacity() != 0)
      writers_->Write(writer_, job_, std::exchange(block_, {}));
  }

  RecordWriters* writers_;
  std::shared_ptr<RecordJob> job_;
  std::size_t writer_;
  std::vector<unsigned char> block_;
  bool ended_ = false;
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

// Expands one record's data into its feed; true when the section was taken whole. The caller skips the
// section to its end afterwards.
bool ExpandRecord(const Record& record, const FileLocation& oldFolder, SectionReader& data, DataReceiver& out,
                  std::vector<unsigned char>& chunk, std::vector<unsigned char>& window) {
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
  return data.Remaining() == 0;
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
  RecordWriters writers;
  for (;;) {
    if (ReadByte(content) != '_')
      throw FormatError();
    const uint32_t nameLength = ReadByte(content);
    if (nameLength == 0) {
      writers.Finish();
      return;
    }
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

    auto job = std::make_shared<RecordJob>();
    job->target = newFolder.Child(FileName(Ref(record.name)));
    job->time = record.time;
    const auto entry = listed.find(record.name);
    const OpenSSLHashValue* expected =
        entry == listed.end() ? nullptr
                              : AllowableHashAlgorithms::ChooseBestHash(allowed, entry->second->hashes);
    // Nothing to check it against: it could not stay, so it is not written at all.
    if (expected != nullptr)
      job->expected = *expected;
    SectionReader data;
    data(content, dataLength);
    {
      RecordFeed feed(writers, job, record.name);
      bool whole = false;
      if (expected != nullptr) {
        try {
          whole = ExpandRecord(record, oldFolder, data, feed, chunk, window);
        } catch (const std::exception&) {
          whole = false;
        }
      }
      feed.End(whole);
    }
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
