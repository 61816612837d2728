#include "sitefiles/FileListEntryMaker.h"

#include <openssl/obj_mac.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "core/Text.h"
#include "net/PercentEncodeURL.h"
#include "net/URL.h"
#include "text/CharacterSet.h"
#include "text/EncodingValidation.h"
#include "text/PercentEncoding.h"
#include "text/ProcessEncodings.h"
#include "text/TimeText.h"

namespace {

enum class Field {
  AgentHashInfo,
  AgentSHA1,
  AgentSize,
  AgentTransform,
  CreationVersions,
  EncryptedData,
  HAURLName,
  Hash,
  HashInfo,
  ModificationVersions,
  Modified,
  Name,
  SHA1,
  Size,
  Type,
  URLText,
  UTF8Name,
  UTF8URL,
};

struct FieldName {
  std::string_view name;
  Field field;
};

// Sorted by name; the message parser has lower-cased the names already.
constexpr std::array<FieldName, 18> kFields = {{
    {"agent-hashinfo", Field::AgentHashInfo},
    {"agent-sha1", Field::AgentSHA1},
    {"agent-size", Field::AgentSize},
    {"agent-transform", Field::AgentTransform},
    {"creation-versions", Field::CreationVersions},
    {"encrypted-data", Field::EncryptedData},
    {"hash", Field::Hash},
    {"hashinfo", Field::HashInfo},
    {"haurlname", Field::HAURLName},
    {"modification-versions", Field::ModificationVersions},
    {"modified", Field::Modified},
    {"name", Field::Name},
    {"sha1", Field::SHA1},
    {"size", Field::Size},
    {"type", Field::Type},
    {"url", Field::URLText},
    {"utf8name", Field::UTF8Name},
    {"utf8url", Field::UTF8URL},
}};
static_assert(std::is_sorted(kFields.begin(), kFields.end(),
                             [](const FieldName& a, const FieldName& b) { return a.name < b.name; }));

const FieldName* FindField(ConstData name) {
  const std::string_view key(reinterpret_cast<const char*>(name.Start()), name.Length());
  const auto* it = std::lower_bound(kFields.begin(), kFields.end(), key,
                                    [](const FieldName& e, std::string_view n) { return e.name < n; });
  return it != kFields.end() && it->name == key ? it : nullptr;
}

UStringRef<UTF8> View(ConstData bytes) {
  return UStringRef<UTF8>(bytes.Start(), bytes.Start() + bytes.Length());
}

// Texts taken as UTF-8 must be well-formed UTF-8: the same refusal the content-file conversion gives.
UStringRef<UTF8> CheckedUTF8(ConstData bytes) {
  const UStringRef<UTF8> text = View(bytes);
  CharacterSetResult valid = ValidateEncoding(text);
  if (valid.ErrorCode() > U_ZERO_ERROR)
    throw valid;
  return text;
}

bool IsAscii(ConstData bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) { return c < 0x80; });
}

// Every content-file encoding a deployment may choose reads US-ASCII bytes as themselves, so the converter
// (opened afresh per call) is needed only for the other bytes.
AutoUString<UTF8> FromContentEncoding(ConstData bytes) {
  if (IsAscii(bytes)) {
    AutoUString<UTF8> decoded = PercentDecodeUTF8(View(bytes));
    if (IsAscii(EncodingCast<ConstData>(decoded.Ref())))
      return decoded;
  }
  return PercentDecodeToUTF8WithEncoding(View(bytes), GetVDFNamedTextEncoding(),
                                         CharacterSet::StopOnInvalidCharacter);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsBlank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back()))
    s.remove_suffix(1);
  return s;
}

bool HoldsAlgorithm(const std::vector<OpenSSLHashValue>& hashes, long nid) {
  return std::any_of(hashes.begin(), hashes.end(),
                     [nid](const OpenSSLHashValue& h) { return !h.IsEmpty() && h.GetAlgorithm() == nid; });
}

// "algorithm, hex digits" into the sequence; the first digest per algorithm counts.
void AddHashInfo(const std::string& text, std::vector<OpenSSLHashValue>& hashes) {
  const std::string_view whole = Trimmed(text);
  const size_t comma = whole.find(',');
  if (comma == std::string_view::npos || whole.find(',', comma + 1) != std::string_view::npos)
    throw BadHashInfo();
  const std::string_view name = Trimmed(whole.substr(0, comma));
  const std::string_view hex = Trimmed(whole.substr(comma + 1));
  const std::string digest = HexDecode(ConstData(hex.data(), static_cast<uint32_t>(hex.size())));
  const OpenSSLHashValue value(ConstData(digest.data(), static_cast<uint32_t>(digest.size())),
                               View(ConstData(name.data(), static_cast<uint32_t>(name.size()))));
  if (!HoldsAlgorithm(hashes, value.GetAlgorithm()))
    hashes.push_back(value);
}

} // namespace

void FileListEntryMaker::BoundedText::Receive(ConstData bytes) {
  const size_t room = kHashInfoSize - std::min<size_t>(target_->size(), kHashInfoSize);
  target_->append(reinterpret_cast<const char*>(bytes.Start()), std::min<size_t>(room, bytes.Length()));
}

LineReceiver& FileListEntryMaker::operator()(FileListEntryReceiver& receiver) {
  receiver_ = &receiver;
  return lines_(*this);
}

void FileListEntryMaker::Start(unsigned long long) {
  for (Buffer* field : {static_cast<Buffer*>(&utf8URLText_), static_cast<Buffer*>(&utf8NameText_),
                        static_cast<Buffer*>(&urlText_), static_cast<Buffer*>(&nameText_),
                        static_cast<Buffer*>(&modifiedText_), static_cast<Buffer*>(&sha1Digest_),
                        static_cast<Buffer*>(&typeText_), static_cast<Buffer*>(&haURLNameText_),
                        static_cast<Buffer*>(&agentSHA1Digest_), static_cast<Buffer*>(&agentTransformBytes_),
                        static_cast<Buffer*>(&encryptedDataBytes_)})
    field->Reset();
  size_ = 0;
  agentSize_ = 0;
  creationVersions_ = ManyVersionOfSize<128u>();
  modificationVersions_ = ManyVersionOfSize<128u>();
  hashInfoText_.clear();
  agentHashInfoText_.clear();
  hashes_.clear();
  agentHashes_.clear();
}

DataReceiver& FileListEntryMaker::StartField(unsigned long long, ConstData name) {
  const FieldName* found = FindField(name);
  if (found == nullptr)
    return DataReceiver::Ignore();
  switch (found->field) {
  case Field::URLText:
    return filler_(urlText_, DataFilter::copy);
  case Field::UTF8URL:
    return filler_(utf8URLText_, DataFilter::copy);
  case Field::Name:
    return filler_(nameText_, DataFilter::copy);
  case Field::UTF8Name:
    return filler_(utf8NameText_, DataFilter::copy);
  case Field::Type:
    return filler_(typeText_, DataFilter::copy);
  case Field::Modified:
    return filler_(modifiedText_, DataFilter::copy);
  case Field::HAURLName:
    return filler_(haURLNameText_, DataFilter::copy);
  case Field::Size:
    return uint64_(size_);
  case Field::AgentSize:
    return uint64_(agentSize_);
  case Field::SHA1:
  case Field::Hash:
    return filler_(sha1Digest_, hex_());
  case Field::AgentSHA1:
    return filler_(agentSHA1Digest_, hex_());
  // The maker writes only the parts it reads: a repeated field must not keep the tail of an earlier one.
  case Field::CreationVersions:
    creationVersions_ = ManyVersionOfSize<128u>();
    return versions_(creationVersions_);
  case Field::ModificationVersions:
    modificationVersions_ = ManyVersionOfSize<128u>();
    return versions_(modificationVersions_);
  case Field::AgentTransform:
    base64_ = Base64Decoder();
    return filler_(agentTransformBytes_, base64_);
  case Field::EncryptedData:
    base64_ = Base64Decoder();
    return filler_(encryptedDataBytes_, base64_);
  case Field::HashInfo:
    return text_(hashInfoText_);
  case Field::AgentHashInfo:
    return text_(agentHashInfoText_);
  }
  return DataReceiver::Ignore();
}

void FileListEntryMaker::EndField(unsigned long long) {
  if (!hashInfoText_.empty()) {
    AddHashInfo(hashInfoText_, hashes_);
    hashInfoText_.clear();
  } else if (!agentHashInfoText_.empty()) {
    AddHashInfo(agentHashInfoText_, agentHashes_);
    agentHashInfoText_.clear();
  }
}

LineReceiver& FileListEntryMaker::StartBody(unsigned long long) {
  return LineReceiver::Ignore();
}

void FileListEntryMaker::ReceiveEnd(unsigned long long) {
  if (ConstManyVersionRef(modificationVersions_) == ManyVersionZero())
    modificationVersions_ = creationVersions_;

  URL location;
  if (!utf8URLText_.Written().IsEmpty())
    location = URL(CheckedUTF8(utf8URLText_.Written()));
  else if (!urlText_.Written().IsEmpty())
    location = PercentEncodeURL(URL(FromContentEncoding(urlText_.Written()).Ref()));
  if (location.UTextWithFragment().IsEmpty() || typeText_.Written().IsEmpty() ||
      nameText_.Written().IsEmpty() || modifiedText_.Written().IsEmpty())
    return;

  AutoUString<UTF8> entryName;
  if (!utf8NameText_.Written().IsEmpty()) {
    entryName = PercentDecodeUTF8(View(utf8NameText_.Written()));
    CheckedUTF8(EncodingCast<ConstData>(entryName.Ref()));
  } else {
    entryName = FromContentEncoding(nameText_.Written());
  }

  if (!sha1Digest_.Written().IsEmpty() && !HoldsAlgorithm(hashes_, NID_sha1))
    hashes_.emplace_back(sha1Digest_.Written(), NID_sha1);
  const Instant modified(TextToTime(CheckedUTF8(modifiedText_.Written())));

  STDFileItem item(CheckedUTF8(typeText_.Written()), location, entryName.Ref(), modified, size_, hashes_,
                   creationVersions_, modificationVersions_, CheckedUTF8(haURLNameText_.Written()));
  if (agentTransformBytes_.Written().IsEmpty()) {
    if (!encryptedDataBytes_.Written().IsEmpty())
      item.SetEncryptedData(encryptedDataBytes_.Written());
  } else {
    if (!agentSHA1Digest_.Written().IsEmpty() && !HoldsAlgorithm(agentHashes_, NID_sha1))
      agentHashes_.emplace_back(agentSHA1Digest_.Written(), NID_sha1);
    ConstBuffer record(agentTransformBytes_.Written());
    item.agentTransform = ReadSTDFileTransform(record);
    item.agentSize = agentSize_;
    item.agentHashes = agentHashes_;
  }
  receiver_->ReceiveFileListEntry(item);
}
