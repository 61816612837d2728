#include "trust/MastheadItem.h"

#include <mutex>
#include <string>
#include <utility>

#include "core/StreamReaders.h"
#include "core/TextView.h"
#include "crypto/X509Certificate.h"
#include "crypto/X509Stack.h"
#include "formats/TransferDecoding.h"
#include "platform/FileHelpers.h"
#include "platform/FileReader.h"
#include "trust/MastheadSignaturePolicy.h"

namespace {

using TextView::Ref;

std::mutex hookLock;
std::function<void()>& AfterVerifyingRead() {
  static std::function<void()> hook;
  return hook;
}

void CheckWholePart(const MastheadPart& part) {
  if (part.last < part.first || part.Length() > MastheadItem::kMaximumWholePart)
    throw RequiredValueWouldOverflow();
}

std::string ReadPart(const FileReadingPath& path, const MastheadPart& part) {
  CheckWholePart(part);
  std::string bytes;
  if (!part.Present())
    return bytes;
  bytes.reserve(part.Length());
  StringReceiver receiver(bytes);
  FileReader reader(path, 0);
  ReadFileRange(reader, Range<uint64_t>{part.first, part.last}, receiver);
  return bytes;
}

std::string ReadPart(const UStringRef<UTF8>& text, const MastheadPart& part) {
  CheckWholePart(part);
  if (!part.Present() || part.last > text.SizeInUnits())
    return std::string();
  const auto* begin = reinterpret_cast<const char*>(text.begin());
  return std::string(begin + part.first, begin + part.last);
}

// The line break before the delimiter is not in the part, but the list's last record needs one.
void LoadOperators(std::string text, MastheadOperatorSet& operators) {
  if (!text.empty() && text.back() != '\n' && text.back() != '\r')
    text += "\r\n";
  operators.LoadMastheadOperatorSet(Ref(text), true);
}

// What both forms of Load read a masthead with, bound to the fields it fills.
struct MastheadReaders {
  template <class Fields>
  MastheadReaders(Fields& fields, const MastheadTypeSet& types) : headers(guard) {
    headers(fields.headers, kExpectedMastheadVersion);
    locator(fields.parts);
    policy(fields.headers, types);
  }

  GuardReceiverBase guard;
  MastheadSignaturePolicy policy;
  MastheadHeaderSetMaker headers;
  MastheadPartLocator locator;
};

// The operator list and the description, from the parts the verifying read located in source (the file's
// reading path or the text).
template <class Source, class Fields>
void ReadParts(const Source& source, Fields& fields) {
  if (fields.parts.operatorList.Present())
    LoadOperators(ReadPart(source, fields.parts.operatorList), fields.operators);
  fields.description = CopiedUString<UTF8>(Ref(ReadPart(source, fields.parts.description)));
}

} // namespace

MastheadItem::MastheadItem() : fields_(std::make_unique<Fields>()) {}

MastheadItem::MastheadItem(const MastheadItem& other) : fields_(std::make_unique<Fields>(*other.fields_)) {}

// The moved-from item is left empty, never without its fields.
MastheadItem::MastheadItem(MastheadItem&& other) : fields_(std::make_unique<Fields>()) {
  std::swap(fields_, other.fields_);
}

MastheadItem& MastheadItem::operator=(const MastheadItem& other) {
  if (this != &other)
    fields_ = std::make_unique<Fields>(*other.fields_);
  return *this;
}

MastheadItem& MastheadItem::operator=(MastheadItem&& other) noexcept {
  std::swap(fields_, other.fields_);
  return *this;
}

MastheadItem::~MastheadItem() = default;

void MastheadItem::Load(const FileLocation& file, const MastheadTypeSet& types) {
  auto fresh = std::make_unique<Fields>();
  MastheadReaders readers(*fresh, types);
  const FileReadingPath path(file, false);
  FileReader reader(path, 0);
  ReadMasthead(reader, readers.headers, readers.locator, fresh->signatures, readers.policy);
  {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> guardHook(hookLock);
      hook = AfterVerifyingRead();
    }
    if (hook)
      hook();
  }
  ReadParts(path, *fresh);
  fields_ = std::move(fresh);
}

void MastheadItem::Load(const UStringRef<UTF8>& text, const MastheadTypeSet& types) {
  auto fresh = std::make_unique<Fields>();
  MastheadReaders readers(*fresh, types);
  ReadMasthead(text, readers.headers, readers.locator, fresh->signatures, readers.policy);
  ReadParts(text, *fresh);
  fields_ = std::move(fresh);
}

void MastheadItem::ClearSignatures() {
  fields_->signatures.Clear();
}

void MastheadItem::ReadIcon(const FileLocation& masthead, const FileLocation& icon) const {
  FileReplacingDataSink sink;
  Base64DecodingDataMaker decoder;
  decoder.SetTarget(sink(icon, icon));
  const MastheadPart& part = fields_->parts.icon;
  ReadFile(masthead, decoder, part.first, part.last);
}

void MastheadItem::ReadOperatorSet(const FileLocation& masthead, MastheadOperatorSet& operators) const {
  const FileReadingPath path(masthead, false);
  LoadOperators(ReadPart(path, fields_->parts.operatorList), operators);
}

void MastheadItem::ReadOperatorSet(const UStringRef<UTF8>& masthead, MastheadOperatorSet& operators) const {
  LoadOperators(ReadPart(masthead, fields_->parts.operatorList), operators);
}

uint32_t MastheadItem::GetUniqueSiteID() const {
  uint32_t id = fields_->headers.uniqueSiteID;
  if (id == 0)
    id = fields_->headers.serialNumber;
  if (id == 0 && fields_->signatures.AuthorizedSignerCount() > 0)
    id = static_cast<uint32_t>(SerialNumber(X509StackAt(fields_->signatures.AuthorizedSigner(0), 0)));
  const MastheadType type = GetMastheadType(fields_->signatures);
  if (type == MastheadTypes::ActionSite || type == MastheadTypes::EvaluationActionSite)
    id |= 0x80000000u;
  return id;
}

AutoUString<UTF8> MastheadItem::CleanDescription() const {
  const UStringRef<UTF8> text = fields_->description.Ref();
  const uint8_t* end = text.end();
  while (end != text.begin() && end[-1] == 0x0A)
    --end;
  return MakeUString<UTF8>(UStringRef<UTF8>(text.begin(), end));
}

namespace MastheadItemTesting {
void SetAfterVerifyingRead(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(hookLock);
  AfterVerifyingRead() = std::move(hook);
}
} // namespace MastheadItemTesting
