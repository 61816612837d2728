#include "reports/PostResultsProcessor.h"

#include <cstring>
#include <memory>

#include "core/Bytes.h"
#include "core/StreamReaders.h"
#include "formats/FormatError.h"
#include "httpserver/CGIParameterMgr.h"
#include "log/NamedLog.h"
#include "platform/NamedLogLine.h"
#include "reports/PostResultsFileLocations.h"
#include "reports/PostResultsWriter.h"
#include "reports/forward/ReportFileFormats.h"
#include "reports/forward/ResultArchive.h"
#include "sitefiles/CompressedFile.h"
#include "text/Exceptions.h"
#include "trust/PKCS7Decryptor.h"

namespace {

constexpr uint32_t kSignatureLength = 8;
// The uncompressed wrapper's signature and its CRC field, which the intake does not check.
constexpr uint32_t kUncompressedHeaderLength = 12;

bool Equal(ConstData a, ConstData b) {
  return a.Length() == b.Length() && std::memcmp(a.Start(), b.Start(), a.Length()) == 0;
}

bool StartsWith(ConstData bytes, ConstData prefix) {
  return bytes.Length() >= prefix.Length() &&
         std::memcmp(bytes.Start(), prefix.Start(), prefix.Length()) == 0;
}

// Reads the first 8 bytes and gives them back, so that the stream is unchanged for what follows.
void Peek(PushBackDataReader& reader, Data signature) {
  reader >> signature;
  reader.PushBack(signature);
}

// Counts what an inflating reader gives against the body's budget: a small body must not expand into
// unbounded disk or memory.
class InflationBudgetReader : public DataReader {
public:
  InflationBudgetReader(DataReader& source, uint64_t& used, uint64_t limit)
      : source_(source), used_(used), limit_(limit) {}

  void Reset() override { source_.Reset(); }
  bool Finished() const override { return source_.Finished(); }
  DataReader& operator>>(Buffer& buffer) override {
    const uint32_t before = buffer.WrittenLength();
    source_ >> buffer;
    used_ += buffer.WrittenLength() - before;
    if (used_ > limit_)
      throw FormatError();
    return *this;
  }
  using DataReader::operator>>;

private:
  DataReader& source_;
  uint64_t& used_;
  uint64_t limit_;
};

void LogUndecryptable(const UStringRef<UTF8>& reason) {
  if (!IsNamedLogLineWanted(U8("debug")))
    return;
  CopiedUString<UTF8> line(U8("Received an encrypted report that cannot be decrypted: "));
  line += reason;
  WriteNamedLogLine(U8("debug"), line.Ref());
}

} // namespace

PostResultsProcessor::PostResultsProcessor(PostResultsFileLocations& locations,
                                           const std::vector<EncryptionCredentials>& keys)
    : PostResultsProcessor(locations, keys, HTTPBodySizeLimit()) {}

PostResultsProcessor::PostResultsProcessor(PostResultsFileLocations& locations,
                                           const std::vector<EncryptionCredentials>& keys,
                                           std::uint64_t inflateLimit)
    : locations_(locations), keys_(keys), inflateLimit_(inflateLimit) {}

void PostResultsProcessor::Process(PostResultsWriter& writer, DataReader& body) {
  Process(writer, body, 0);
}

unsigned PostResultsProcessor::Inside(unsigned depth) {
  // Without a bound a few KiB of nested headers would take the request thread's whole stack.
  if (depth >= kMostNesting)
    throw FormatError();
  return depth + 1;
}

void PostResultsProcessor::Process(PostResultsWriter& writer, DataReader& body, unsigned depth) {
  PushBackDataReader reader(body);
  unsigned char bytes[kSignatureLength];
  const Data signature(bytes, kSignatureLength);
  Peek(reader, signature);
  if (Equal(signature, EncryptedFileSignature())) {
    ProcessEncryptedReport(writer, reader, depth);
  } else if (Equal(signature, CompressedFileSignature())) {
    ProcessCompressedArchive(writer, reader);
  } else if (Equal(signature, UncompressedFileSignature())) {
    const unsigned inside = Inside(depth);
    unsigned char header[kUncompressedHeaderLength];
    reader >> Data(header, kUncompressedHeaderLength);
    ProcessPlainArchive(writer, reader, inside);
  } else if (StartsWith(signature, ResultArchiveReceiver::Separator())) {
    ProcessPlainArchive(writer, reader, Inside(depth));
  } else {
    ProcessPlainReport(writer, reader);
  }
}

void PostResultsProcessor::ProcessPlainReport(PostResultsWriter& writer, DataReader& reader) {
  WriteCollectionFile(writer, reader);
}

void PostResultsProcessor::ProcessCompressedArchive(PostResultsWriter& writer, DataReader& reader) {
  WriteForwardingFile(writer, reader);
}

void PostResultsProcessor::ProcessPlainArchive(PostResultsWriter& writer, DataReader& reader,
                                               unsigned depth) {
  while (reader.Unfinished()) {
    ResultArchiveSectionReader section(reader);
    Process(writer, section, depth);
  }
}

void PostResultsProcessor::ProcessEncryptedReport(PostResultsWriter& writer, DataReader& reader,
                                                  unsigned depth) {
  if (keys_.empty()) {
    WriteForwardingFile(writer, reader);
    return;
  }
  const unsigned inside = Inside(depth);
  ScopedTimer timer("ProcessEncryptedReport");
  // On the heap: with the inflater they take tens of KiB, and containers nest.
  auto decryptor = std::make_unique<EncryptedFileReader>();
  DataReader* decrypted = nullptr;
  try {
    decrypted = &(*decryptor)(keys_, reader);
  } catch (const FormatError&) {
    LogUndecryptable(U8("FormatError"));
  } catch (const NoMatchingRecipient&) {
    LogUndecryptable(U8("NoMatchingRecipient"));
  } catch (...) {
    LogUndecryptable(MakeDiagnosticMessage());
  }
  if (decrypted == nullptr) {
    // Dropped: the request goes on.
    ReadReader(reader, DataReceiver::Ignore());
    return;
  }
  PushBackDataReader content(*decrypted);
  unsigned char bytes[kSignatureLength];
  const Data signature(bytes, kSignatureLength);
  Peek(content, signature);
  if (Equal(signature, CompressedFileSignature())) {
    const unsigned inflatedDepth = Inside(inside);
    auto inflater = std::make_unique<CompressedFileReader>(content);
    InflationBudgetReader inflated(*inflater, inflated_, inflateLimit_);
    Process(writer, inflated, inflatedDepth);
    // The envelope is only known sound once its padding and closing bytes were read.
    ReadReader(content, DataReceiver::Ignore());
  } else {
    Process(writer, content, inside);
  }
}

void PostResultsProcessor::WriteCollectionFile(PostResultsWriter& writer, DataReader& reader) {
  ReadReader(reader, writer(locations_, PostResultsWriter::CollectionQueue));
}

void PostResultsProcessor::WriteForwardingFile(PostResultsWriter& writer, DataReader& reader) {
  ReadReader(reader, writer(locations_, PostResultsWriter::ForwardingQueue));
}
