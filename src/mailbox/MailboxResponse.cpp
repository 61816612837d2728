/*
 * Writes and reads the binary mailbox response: version, epoch, files, then computers, with a
 * 32-bit count before each list. Small writes gather in PieceWriter; reads go through Input, which
 * checks counts against the remaining bytes when the source is in memory and otherwise lets
 * containers grow as data arrives. Each Write function has a Read counterpart that must take the
 * same fields in the same order. The legacy layout differs only in leaving out each computer's
 * signature algorithm. The DataSerialize overloads at the end expose single parts of the same
 * format.
 */
#include "mailbox/MailboxResponse.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "core/Numerals.h"
#include "formats/DataSerialize.h"
#include "formats/HashValueSerialize.h"
#include "formats/ManyVersionSerialize.h"

namespace {

constexpr long kSHA1 = 64;
// Used both as the buffer size of PieceWriter and as the step in which ReadBytes grows a block
// read from a stream.
constexpr uint32_t kPiece = 64 * 1024;

// The fewest bytes each record can take on the wire: a count above what the remaining bytes could hold
// fails before anything is sized from it.
constexpr uint64_t kMinimumFileEntry = 8 + 8 + 4 + 4; // key, file ID, bare empty digest, attribute count
// 33 bytes: computer ID, a version of at least one byte, timestamp, signature length, algorithm,
// certificate ID and reference count. A field added to WriteComputer must be added here; a minimum
// set too high would refuse valid input.
constexpr uint64_t kMinimumComputer = 8 + 1 + 8 + 4 + 4 + 4 + 4; // with the signature algorithm
constexpr uint64_t kMinimumLegacyComputer = kMinimumComputer - 4;
// Two empty strings, each just its length.
constexpr uint64_t kMinimumAttribute = 4 + 4;
// The file ID and the length of empty encrypted data.
constexpr uint64_t kMinimumReference = 8 + 4;

// Bytes in memory that knows how many remain.
class MemoryReader final : public DataReader {
public:
  // Keeps views only, so the bytes must outlive the reader.
  explicit MemoryReader(ConstData bytes) noexcept : all_(bytes), rest_(bytes) {}

  void Reset() override { rest_ = ConstBuffer(all_); }
  bool Finished() const override { return rest_.IsEmpty(); }
  DataReader& operator>>(Buffer& buffer) override {
    rest_ >> buffer;
    return *this;
  }
  // All or nothing.
  DataReader& operator>>(Data span) override {
    // Tested before anything is copied, so a failed read leaves the position where it was.
    if (span.Length() > rest_.RemainingLength())
      throw NoMoreData();
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!span.IsEmpty())
      std::memcpy(span.Start(), rest_.Next(), span.Length());
    rest_.Advance(span.Length());
    return *this;
  }

  uint64_t Remaining() const noexcept { return rest_.RemainingLength(); }

private:
  ConstData all_;
  ConstBuffer rest_;
};

// The reader of one record and, when the input is in memory, how many bytes remain.
struct Input {
  DataReader& reader;
  // When set, it points to the same object as reader, so Remaining follows each read.
  const MemoryReader* memory = nullptr;

  // For a stream the answer is the largest 64-bit number. Divided by any of the minimums it still
  // exceeds every 32-bit count, so Count then refuses nothing.
  uint64_t Remaining() const noexcept {
    return memory != nullptr ? memory->Remaining() : std::numeric_limits<uint64_t>::max();
  }
  bool Bounded() const noexcept { return memory != nullptr; }

  // A count of records of at least `minimum` bytes each; NoMoreData when they cannot all follow.
  uint32_t Count(uint64_t minimum) {
    // The count is read first, so Remaining covers only what follows it. With 100 bytes left and a
    // minimum of 24, 100 / 24 is 4: a count of 4 passes and 5 throws. minimum must not be 0.
    uint32_t count = 0;
    DataSerialize(reader, count);
    if (count > Remaining() / minimum)
      throw NoMoreData();
    return count;
  }
  // Room for records that are sure to be there; from a stream of unknown length, a list grows only as its
  // records arrive.
  template <class Container>
  void Reserve(Container& container, uint32_t count) const {
    // Count has already tied the number to bytes that are present, so this allocation is in
    // proportion to the input.
    if (Bounded())
      container.reserve(count);
  }
};

// Collects small writes and passes them on in pieces of 64 KiB, so that a receiver sees few calls.
class PieceWriter final : public DataWriter {
public:
  // On the heap: writers run on request threads whose stacks may be small.
  explicit PieceWriter(DataReceiver& receiver) : receiver_(receiver), piece_(kPiece) {}
  // A copy would hold the same unsent bytes and could deliver them twice.
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;
  // Does not flush. The user must call Flush at the end; when an exception unwinds, the held bytes
  // are dropped.
  ~PieceWriter() = default;

  DataWriter& operator<<(ConstData bytes) override {
    if (bytes.IsEmpty())
      return *this;
    // Large blocks skip the buffer, but what is held must go out first to keep the byte order.
    if (bytes.Length() >= kPiece) {
      Flush();
      receiver_.Receive(bytes);
      return *this;
    }
    // With 65000 bytes held, 536 are free, so a write of 600 flushes and starts again at offset 0.
    // A buffer filled exactly stays until the next non-empty write or Flush.
    if (bytes.Length() > kPiece - used_)
      Flush();
    std::memcpy(piece_.data() + used_, bytes.begin(), bytes.Length());
    used_ += bytes.Length();
    return *this;
  }

  void Flush() {
    if (used_ != 0)
      receiver_.Receive(ConstData(piece_.data(), used_));
    used_ = 0;
  }

private:
  DataReceiver& receiver_;
  std::vector<unsigned char> piece_;
  uint32_t used_ = 0;
};

void WriteCount(DataWriter& writer, std::size_t count) {
  // The wire count has 32 bits; a larger list throws here, where a plain cast would write a wrong
  // count.
  if (count > std::numeric_limits<uint32_t>::max())
    throw RequiredValueWouldOverflow();
  DataSerialize(writer, static_cast<uint32_t>(count));
}

// 0 for a digest without algorithm, where the digest itself would throw.
long AlgorithmOrNone(const OpenSSLHashValue& value) {
  try {
    return value.GetAlgorithm();
  } catch (const OpenSSLNoAlgorithm&) {
    return 0;
  }
}

// A digest without algorithm has no marker either: it reads back as SHA-1.
void WriteHash(DataWriter& writer, const OpenSSLHashValue& value) {
  // Both conditions are needed: a digest that has an algorithm takes the general serialiser below,
  // even when empty. The length is tested separately, so bytes are written whenever there are any.
  if (value.IsEmpty() && AlgorithmOrNone(value) == 0) {
    DataSerialize(writer, value.Length());
    if (value.Length() != 0)
      writer << ConstData(value);
    return;
  }
  DataSerialize(writer, value);
}

// The form is length, then raw bytes. An empty vector writes only the length, and its possibly
// null data pointer is never used.
void WriteBytes(DataWriter& writer, const std::vector<unsigned char>& bytes) {
  WriteCount(writer, bytes.size());
  if (!bytes.empty())
    writer << ConstData(bytes.data(), bytes.data() + bytes.size());
}

void WriteAttribute(DataWriter& writer, const MailboxFileAttribute& attribute) {
  DataSerialize(writer, attribute.Name);
  DataSerialize(writer, attribute.Value);
}

// Name is not written, so a file read back has it empty and, through SameFile, differs from a
// described one whose Name was set.
void WriteFile(DataWriter& writer, const MailboxFile& file) {
  DataSerialize(writer, static_cast<unsigned long long>(file.FileID));
  WriteHash(writer, file.SHA1);
  WriteCount(writer, file.Attributes.size());
  for (const MailboxFileAttribute& attribute : file.Attributes)
    WriteAttribute(writer, attribute);
}

void WriteReference(DataWriter& writer, const MailboxFileReference& reference) {
  DataSerialize(writer, static_cast<unsigned long long>(reference.FileID));
  WriteBytes(writer, reference.EncryptedData);
}

// The field order is the format and must match ReadComputer. In the legacy layout the record's
// algorithm is lost, whatever it was, and the reader fills in 64.
void WriteComputer(DataWriter& writer, const MailboxComputer& computer, bool legacy) {
  DataSerialize(writer, static_cast<unsigned long long>(computer.ComputerID));
  DataSerialize(writer, ConstManyVersionRef(computer.Version));
  DataSerialize(writer, computer.Timestamp);
  WriteBytes(writer, computer.Signature);
  if (!legacy)
    DataSerialize(writer, computer.SignatureAlgorithm);
  DataSerialize(writer, computer.CertificateID);
  WriteCount(writer, computer.References.size());
  for (const MailboxFileReference& reference : computer.References)
    WriteReference(writer, reference);
}

void WriteEpoch(DataWriter& writer, const NullOr<Instant>& epoch) {
  // The flag says absent, not present: a null epoch is the single byte 1, any other is 0 followed
  // by the instant.
  DataSerialize(writer, static_cast<unsigned char>(epoch.IsNull() ? 1 : 0));
  if (!epoch.IsNull())
    DataSerialize(writer, epoch.Value());
}

void WriteFiles(DataWriter& writer, const MailboxFileMap& files) {
  WriteCount(writer, files.size());
  for (const auto& [id, file] : files) {
    // The ID goes out twice, as map key and inside the record, which is why kMinimumFileEntry
    // counts 8 bytes two times. The map's order makes the files ascend by key.
    DataSerialize(writer, static_cast<unsigned long long>(id));
    WriteFile(writer, file);
  }
}

template <class Computers>
void WriteComputers(DataWriter& writer, const Computers& computers, bool legacy) {
  WriteCount(writer, computers.size());
  for (const MailboxComputer& computer : computers)
    WriteComputer(writer, computer, legacy);
}

uint64_t ReadU64(DataReader& reader) {
  unsigned long long value = 0;
  DataSerialize(reader, value);
  return value;
}

std::vector<unsigned char> ReadBytes(Input& in) {
  std::vector<unsigned char> bytes;
  // A minimum of one byte per element makes this count the block length, checked against the
  // remaining bytes when they are known.
  uint32_t n = in.Count(1);
  if (in.Bounded()) {
    bytes.resize(n);
    if (n != 0)
      in.reader >> Data(bytes.data(), bytes.data() + n);
    return bytes;
  }
  // From a stream the length is only a claim, so memory is added a piece at a time. A length of
  // 150000 is read as 65536, 65536 and 18928 bytes; if the stream ends early, no more than one
  // piece was added beyond what arrived.
  while (n != 0) {
    const uint32_t take = std::min(n, kPiece);
    const std::size_t at = bytes.size();
    bytes.resize(at + take);
    in.reader >> Data(bytes.data() + at, bytes.data() + at + take);
    n -= take;
  }
  return bytes;
}

MailboxFileAttribute ReadAttribute(Input& in) {
  MailboxFileAttribute attribute;
  DataSerialize(in.reader, attribute.Name);
  DataSerialize(in.reader, attribute.Value);
  return attribute;
}

std::vector<MailboxFileAttribute> ReadAttributes(Input& in) {
  const uint32_t count = in.Count(kMinimumAttribute);
  std::vector<MailboxFileAttribute> attributes;
  in.Reserve(attributes, count);
  for (uint32_t i = 0; i < count; ++i)
    attributes.push_back(ReadAttribute(in));
  return attributes;
}

// The record's parts are read in the order WriteFile sends them; Name has no bytes on the wire.
MailboxFile ReadFile(Input& in) {
  MailboxFile file;
  file.FileID = ReadU64(in.reader);
  DataSerialize(in.reader, file.SHA1);
  file.Attributes = ReadAttributes(in);
  return file;
}

MailboxFileReference ReadReference(Input& in) {
  MailboxFileReference reference;
  reference.FileID = ReadU64(in.reader);
  reference.EncryptedData = ReadBytes(in);
  return reference;
}

std::vector<MailboxFileReference> ReadReferences(Input& in) {
  const uint32_t count = in.Count(kMinimumReference);
  std::vector<MailboxFileReference> references;
  in.Reserve(references, count);
  for (uint32_t i = 0; i < count; ++i)
    references.push_back(ReadReference(in));
  return references;
}

// Fills an object of the caller's, so that MailboxComputer and LegacyMailboxComputer can share
// this one reader. A throw midway leaves it partly filled, which is why the callers pass a fresh
// object.
void ReadComputer(Input& in, MailboxComputer& computer, bool legacy) {
  computer.ComputerID = ReadU64(in.reader);
  DataSerialize(in.reader, computer.Version);
  DataSerialize(in.reader, computer.Timestamp);
  computer.Signature = ReadBytes(in);
  if (legacy)
    computer.SignatureAlgorithm = kSHA1;
  else
    DataSerialize(in.reader, computer.SignatureAlgorithm);
  DataSerialize(in.reader, computer.CertificateID);
  computer.References = ReadReferences(in);
}

NullOr<Instant> ReadEpoch(Input& in) {
  unsigned char absent = 0;
  DataSerialize(in.reader, absent);
  // Any non-zero flag means absent, and no instant is read after it.
  if (absent != 0)
    return NullOr<Instant>();
  Instant epoch;
  DataSerialize(in.reader, epoch);
  return epoch;
}

MailboxFileMap ReadFiles(Input& in) {
  const uint32_t count = in.Count(kMinimumFileEntry);
  MailboxFileMap files;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t key = ReadU64(in.reader);
    // A repeated key keeps the last record; the record keeps its own file ID as read.
    files[key] = ReadFile(in);
  }
  return files;
}

template <class Computer>
std::vector<Computer> ReadComputers(Input& in, bool legacy) {
  // The minimum must fit the layout: with the larger one, a legacy list of bare 29-byte records
  // could be refused although complete.
  const uint32_t count = in.Count(legacy ? kMinimumLegacyComputer : kMinimumComputer);
  std::vector<Computer> computers;
  in.Reserve(computers, count);
  for (uint32_t i = 0; i < count; ++i) {
    // Each record is read in place at the end of the list. If one fails, the exception discards
    // the whole list, so no partial list is returned.
    computers.emplace_back();
    ReadComputer(in, computers.back(), legacy);
  }
  return computers;
}

MailboxResponse ReadResponse(Input& in) {
  MailboxResponse response;
  // Read first because it selects the layout of the computers; an unknown number throws before any
  // list is read.
  DataSerialize(in.reader, response.Version);
  if (response.Version != MailboxResponse::kLegacyVersion &&
      response.Version != MailboxResponse::kCurrentVersion)
    throw UnknownMailboxResponseVersion();
  response.ActionSiteEpoch = ReadEpoch(in);
  response.Files = ReadFiles(in);
  response.Computers =
      ReadComputers<MailboxComputer>(in, response.Version == MailboxResponse::kLegacyVersion);
  return response;
}

bool SameEpoch(const NullOr<Instant>& a, const NullOr<Instant>& b) {
  // Two null epochs are equal, a null and a set one are not, and Value is never asked of a null.
  if (a.IsNull() || b.IsNull())
    return a.IsNull() == b.IsNull();
  return a.Value() == b.Value();
}

// Field by field: the digests' own comparison holds no empty digest equal to anything.
bool SameDigest(const OpenSSLHashValue& a, const OpenSSLHashValue& b) {
  const ConstData x = a;
  const ConstData y = b;
  // Lengths are compared first so that memcmp stays within both digests. The algorithms count too:
  // equal bytes under different algorithms are different digests.
  return x.Length() == y.Length() && (x.IsEmpty() || std::memcmp(x.begin(), y.begin(), x.Length()) == 0) &&
         AlgorithmOrNone(a) == AlgorithmOrNone(b);
}

bool SameFile(const MailboxFile& a, const MailboxFile& b) {
  return a.FileID == b.FileID && SameDigest(a.SHA1, b.SHA1) && a.Attributes == b.Attributes &&
         a.Name.Ref() == b.Name.Ref();
}

// References are compared in order, because that order is part of the record.
bool SameComputer(const MailboxComputer& a, const MailboxComputer& b) {
  return a.ComputerID == b.ComputerID && a.Version == b.Version && a.Timestamp == b.Timestamp &&
         a.Signature == b.Signature && a.SignatureAlgorithm == b.SignatureAlgorithm &&
         a.CertificateID == b.CertificateID && a.References == b.References;
}

} // namespace

bool operator==(const MailboxResponse& a, const MailboxResponse& b) {
  // The four-iterator form of std::equal also compares the lengths, so a list that is merely a
  // prefix of the other is not equal.
  return a.Version == b.Version && SameEpoch(a.ActionSiteEpoch, b.ActionSiteEpoch) &&
         std::equal(a.Files.begin(), a.Files.end(), b.Files.begin(), b.Files.end(),
                    [](const auto& x, const auto& y) {
                      return x.first == y.first && SameFile(x.second, y.second);
                    }) &&
         std::equal(a.Computers.begin(), a.Computers.end(), b.Computers.begin(), b.Computers.end(),
                    SameComputer);
}

void WriteMailboxResponse(DataReceiver& receiver, const MailboxResponse& response) {
  receiver.Start();
  PieceWriter writer(receiver);
  DataSerialize(writer, response.Version);
  WriteEpoch(writer, response.ActionSiteEpoch);
  WriteFiles(writer, response.Files);
  WriteComputers(writer, response.Computers, response.Version == MailboxResponse::kLegacyVersion);
  // Must come before ReceiveEnd, or the last bytes still held in the writer would be lost. If a
  // step above throws, ReceiveEnd is not called, and pieces already passed on stay with the
  // receiver.
  writer.Flush();
  receiver.ReceiveEnd();
}

MailboxResponse ReadMailboxResponse(DataReader& reader) {
  // No memory is given, so counts are not checked against a remaining length. Reading stops right
  // after the last computer.
  Input in{reader};
  return ReadResponse(in);
}

MailboxResponse ReadMailboxResponse(ConstData bytes) {
  MemoryReader reader(bytes);
  // The reader is passed twice, as the source and as the measure of what remains, which switches
  // on the count checks and the reservations.
  Input in{reader, &reader};
  return ReadResponse(in);
}

void DataSerialize(DataWriter& writer, const NullOr<Instant>& epoch) {
  WriteEpoch(writer, epoch);
}
void DataSerialize(DataWriter& writer, const MailboxFileMap& files) {
  WriteFiles(writer, files);
}
// The element type picks the layout: this overload includes the signature algorithm, the one for
// LegacyMailboxComputer leaves it out. There is no version in front, so the reading side must
// choose the same type.
void DataSerialize(DataWriter& writer, const std::vector<MailboxComputer>& computers) {
  WriteComputers(writer, computers, false);
}
void DataSerialize(DataWriter& writer, const std::vector<LegacyMailboxComputer>& computers) {
  WriteComputers(writer, computers, true);
}
void DataSerialize(DataWriter& writer, const std::vector<MailboxFileAttribute>& attributes) {
  WriteCount(writer, attributes.size());
  for (const MailboxFileAttribute& attribute : attributes)
    WriteAttribute(writer, attribute);
}
void DataSerialize(DataWriter& writer, const std::vector<MailboxFileReference>& references) {
  WriteCount(writer, references.size());
  for (const MailboxFileReference& reference : references)
    WriteReference(writer, reference);
}
void DataSerialize(DataWriter& writer, const std::vector<unsigned char>& bytes) {
  WriteBytes(writer, bytes);
}
void DataSerialize(DataWriter& writer, const MailboxFile& file) {
  WriteFile(writer, file);
}
void DataSerialize(DataWriter& writer, const MailboxComputer& computer) {
  WriteComputer(writer, computer, false);
}
void DataSerialize(DataWriter& writer, const LegacyMailboxComputer& computer) {
  WriteComputer(writer, computer, true);
}
void DataSerialize(DataWriter& writer, const MailboxFileAttribute& attribute) {
  WriteAttribute(writer, attribute);
}
void DataSerialize(DataWriter& writer, const MailboxFileReference& reference) {
  WriteReference(writer, reference);
}

// This and the following readers treat the source as a stream of unknown length. Each reads a
// complete value before assigning it, so a failed read leaves the caller's object as it was.
void DataSerialize(DataReader& reader, NullOr<Instant>& epoch) {
  Input in{reader};
  epoch = ReadEpoch(in);
}
void DataSerialize(DataReader& reader, MailboxFileMap& files) {
  Input in{reader};
  files = ReadFiles(in);
}
void DataSerialize(DataReader& reader, std::vector<MailboxComputer>& computers) {
  Input in{reader};
  computers = ReadComputers<MailboxComputer>(in, false);
}
void DataSerialize(DataReader& reader, std::vector<LegacyMailboxComputer>& computers) {
  Input in{reader};
  computers = ReadComputers<LegacyMailboxComputer>(in, true);
}
void DataSerialize(DataReader& reader, std::vector<MailboxFileAttribute>& attributes) {
  Input in{reader};
  attributes = ReadAttributes(in);
}
void DataSerialize(DataReader& reader, std::vector<MailboxFileReference>& references) {
  Input in{reader};
  references = ReadReferences(in);
}
void DataSerialize(DataReader& reader, std::vector<unsigned char>& bytes) {
  Input in{reader};
  bytes = ReadBytes(in);
}
void DataSerialize(DataReader& reader, MailboxFile& file) {
  Input in{reader};
  file = ReadFile(in);
}
void DataSerialize(DataReader& reader, MailboxComputer& computer) {
  Input in{reader};
  // A fresh object takes the partial state if ReadComputer throws; computer changes only after the
  // last field has been read.
  MailboxComputer read;
  ReadComputer(in, read, false);
  computer = std::move(read);
}
void DataSerialize(DataReader& reader, LegacyMailboxComputer& computer) {
  Input in{reader};
  LegacyMailboxComputer read;
  // With the legacy flag the algorithm is set to 64 and not read, matching the writer for this
  // type.
  ReadComputer(in, read, true);
  computer = std::move(read);
}
void DataSerialize(DataReader& reader, MailboxFileAttribute& attribute) {
  Input in{reader};
  attribute = ReadAttribute(in);
}
void DataSerialize(DataReader& reader, MailboxFileReference& reference) {
  Input in{reader};
  reference = ReadReference(in);
}
