/*
 * Holds the entries and header values of a site file list and fills them from a receiver's calls.
 * STDFileListMaker must be bound to a list first; its Start empties that list and sets the header
 * values, then each entry goes through AddItem, which filters by type. An item splits its name
 * when it is constructed, and Decrypt later fills its agent fields from the encrypted record. Most
 * lookups scan the entries in order, but LookupByName relies on their being sorted.
 */
#include "sitefiles/STDFileList.h"

#include <stdexcept>
#include <utility>

#include "core/Text.h"
#include "crypto/X509Certificate.h"
#include "net/FileURL.h"
#include "net/URLPath.h"
#include "platform/FileErrors.h"
#include "sitefiles/FileMetadata.h"

const CopiedUString<UTF8>& STDFileItem::ClientFileType() {
  // Built on first use, so it is ready even for code that runs during static initialisation, and
  // the returned reference stays valid.
  static const CopiedUString<UTF8> kind(U8("FILE"));
  return kind;
}

const CopiedUString<UTF8>& STDFileItem::NonClientFileType() {
  static const CopiedUString<UTF8> kind(U8("NONCLIENTFILE"));
  return kind;
}

const CopiedUString<UTF8>& STDFileItem::NonClientFilePathType() {
  static const CopiedUString<UTF8> kind(U8("NONCLIENTFILEPATH"));
  return kind;
}

STDFileItem::STDFileItem(const UStringRef<UTF8>& kind, const URL& location, const UStringRef<UTF8>& entryName,
                         const Instant& modifiedAt, unsigned long long byteSize,
                         std::vector<OpenSSLHashValue> digests, const ManyVersionOfSize<128u>& creation,
                         const ManyVersionOfSize<128u>& modification, const UStringRef<UTF8>& haURL)
    : type(kind), haURLName(haURL), modified(modifiedAt), url(location), size(byteSize),
      hashes(std::move(digests)), creationVersions(creation), modificationVersions(modification) {
  // Needs type to be set already, since the type decides whether the folder part is kept.
  ParseNameForPath(entryName);
}

STDFileItem::STDFileItem(const FileLocation& file, const UStringRef<UTF8>& entryName,
                         const Instant& modifiedAt, unsigned long long byteSize,
                         const ManyVersionOfSize<128u>& creation, const ManyVersionOfSize<128u>& modification)
    : type(ClientFileType()), modified(modifiedAt), url(MakeFileURL(file)), size(byteSize),
      creationVersions(creation), modificationVersions(modification) {
  ParseNameForPath(entryName);
}

// Splits at the last slash of either kind: "a\b/c.txt" gives the name "c.txt" and, for
// NONCLIENTFILEPATH only, the path "a\b/". For the other types the folder part is dropped.
void STDFileItem::ParseNameForPath(const UStringRef<UTF8>& entryName) {
  path = CopiedUString<UTF8>();
  const auto* begin = entryName.begin();
  const auto* end = entryName.end();
  // The end pointer stands for "no separator found"; the loop never assigns it, because p stays
  // below end.
  const auto* last = end;
  for (const auto* p = begin; p < end; ++p)
    if (*p == '/' || *p == '\\')
      last = p;
  if (last == end) {
    name = FileName(entryName);
    return;
  }
  name = FileName(UStringRef<UTF8>(last + 1, end));
  if (type == NonClientFilePathType())
    path = UStringRef<UTF8>(begin, last + 1);
}

AutoUString<UTF8> STDFileItem::FilePath() const {
  if (!(type == NonClientFilePathType()))
    return MakeUString(name.NameURef());
  // The path kept its closing separator, so plain joining restores the text the entry was given.
  AutoUString<UTF8> text = MakeUString(path.Ref());
  text += name.NameURef();
  return text;
}

void STDFileItem::ClearAgentTransform() {
  encryptedData.clear();
  agentHashes.clear();
  agentSize = 0;
  agentTransform = STDFileTransform();
}

namespace {

// The decrypted record holds a key in the clear.
class WipedBytes {
public:
  WipedBytes() = default;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  // Runs on exceptions too, so the plain bytes are wiped even when the record turns out to be
  // invalid.
  ~WipedBytes() { WipeBytes(bytes); }
  std::vector<unsigned char> bytes;
};

} // namespace

// Const, yet it fills the agent fields and empties encryptedData. A second call therefore returns
// at once, while a failed one leaves the encrypted data in place for another try.
void STDFileItem::Decrypt(EVP_PKEY* privateKey) const {
  if (encryptedData.empty())
    return;
  WipedBytes plain;
  RSADecryptWithPrivateKey(ConstData(encryptedData.data(), static_cast<uint32_t>(encryptedData.size())),
                           plain.bytes, privateKey);
  // Read aside, so that a bad record leaves the entry as it was.
  STDFileTransform transform;
  unsigned long long storedSize = 0;
  std::vector<OpenSSLHashValue> storedHashes;
  ReadSTDFileMetadata(ConstData(plain.bytes.data(), static_cast<uint32_t>(plain.bytes.size())), transform,
                      storedSize, storedHashes);
  agentTransform = std::move(transform);
  agentSize = storedSize;
  agentHashes = std::move(storedHashes);
  encryptedData.clear();
}

// Times are rounded first, so a difference finer than the rounding does not count. The type, URL,
// versions and agent fields take no part; the hashes must match in the same order.
bool operator==(const STDFileItem& a, const STDFileItem& b) {
  return FileItem::RoundToFileSystem(a.modified) == FileItem::RoundToFileSystem(b.modified) &&
         a.size == b.size && a.hashes == b.hashes && a.name == b.name && a.path == b.path;
}

FileListEntryReceiver::~FileListEntryReceiver() = default;
FileListReceiver::~FileListReceiver() = default;
STDFileList::~STDFileList() = default;

// Called once for each entry kept; entries that the filter drops are not charged.
void STDFileList::Added() {
  if (budget != nullptr)
    (void)budget->Charge();
}

void STDFileList::AddItem(const STDFileItem& entry) {
  // Client files are kept whatever the setting; an entry of an unknown type is dropped even when
  // non-client files are wanted.
  const bool keep = entry.type == STDFileItem::ClientFileType() ||
                    (includeNonClientFiles && (entry.type == STDFileItem::NonClientFileType() ||
                                               entry.type == STDFileItem::NonClientFilePathType()));
  if (!keep)
    return;
  entries.push_back(entry);
  Added();
}

void STDFileList::AddItem(const FileItem& file) {
  if (!file.Exists())
    throw FileItemError(file.Location(), 0);
  // Uses the constructor for local files, which sets the client type and a file URL and leaves the
  // hashes empty.
  entries.emplace_back(file.Location(), file.Location().Name().NameURef(), file.ModificationTime(),
                       file.Size(), ManyVersionOfSize<128u>(), ManyVersionOfSize<128u>());
  Added();
}

// Throws std::out_of_range where Set throws IndexError, so the two need different handlers.
const STDFileItem& STDFileList::operator[](uint32_t index) const {
  if (index >= entries.size())
    throw std::out_of_range("vector");
  return entries[index];
}

STDFileItem& STDFileList::Set(uint32_t index) {
  if (index >= entries.size())
    throw IndexError();
  return entries[index];
}

// Needs no particular order; among duplicates the first entry wins.
const STDFileItem* STDFileList::FindByName(const FileName& entryName,
                                           const UStringRef<UTF8>& entryPath) const {
  for (const STDFileItem& e : entries)
    if (e.name == entryName && e.path.Ref() == entryPath)
      return &e;
  return nullptr;
}

const STDFileItem* STDFileList::FindByPreHAURL(const URL& location) const {
  for (const STDFileItem& e : entries)
    if (e.url == location)
      return &e;
  return nullptr;
}

const STDFileItem* STDFileList::FindByPreHAURLName(const UStringRef<UTF8>& lastComponent) const {
  for (const STDFileItem& e : entries)
    if (LastComponentName(e.url).Ref() == lastComponent)
      return &e;
  return nullptr;
}

// A binary search that is correct only while the entries are in ascending name order ignoring
// case. With equal names, which one is returned depends on the probes.
const STDFileItem* STDFileList::LookupByName(const FileName& entryName) const {
  if (entries.empty())
    return nullptr;
  const UStringRef<UTF8> wanted = entryName.NameURef();
  // Each next probe is the middle of the half left, rounded towards the probe just made.
  int64_t low = 0;
  // Signed, because high becomes -1 when the wanted name sorts before the first entry.
  int64_t high = static_cast<int64_t>(entries.size()) - 1;
  int64_t probe = high / 2;
  while (low <= high) {
    const int c = CompareIgnoreCase(wanted, entries[static_cast<std::size_t>(probe)].name.NameURef());
    if (c == 0)
      return &entries[static_cast<std::size_t>(probe)];
    // With ten entries the first probe is 4. Going down leaves 0 to 3 and probes 2; going up
    // leaves 5 to 9 and probes 7.
    if (c < 0) {
      high = probe - 1;
      probe = (low + high + 1) / 2;
    } else {
      low = probe + 1;
      probe = (low + high) / 2;
    }
  }
  return nullptr;
}

// Leaves uniqueID, the filter setting and the budget alone; STDFileListMaker::Start sets uniqueID
// itself.
void STDFileList::Reset() {
  entries.clear();
  version = 0;
  sourceVersions = ManyVersionOfSize<128u>();
  fullSiteURL = URL();
  diffURL = URL();
  fullSiteSize = 0;
  relevance = CopiedUString<UTF8>();
  actionSiteEpoch = TimeObject();
  hasActionSiteEpoch = false;
  siteDisplayName = CopiedUString<UTF8>();
}

STDFileListMaker::~STDFileListMaker() = default;

FileListReceiver& STDFileListMaker::operator()(uint32_t baseVersion, STDFileList& list) {
  list_ = &list;
  // Drops the header copy of an earlier binding, which Start would otherwise still write to.
  headerCopy_ = nullptr;
  baseVersion_ = baseVersion;
  return *this;
}

FileListReceiver& STDFileListMaker::operator()(uint32_t baseVersion, STDFileList& list,
                                               FileListHeaderSet& headerCopy) {
  list_ = &list;
  headerCopy_ = &headerCopy;
  baseVersion_ = baseVersion;
  return *this;
}

void STDFileListMaker::ReceiveFileListEntry(const STDFileItem& entry) {
  list_->AddItem(entry);
}

void STDFileListMaker::Start(const FileListHeaderSet& headers) {
  if (headerCopy_ != nullptr)
    *headerCopy_ = headers;
  STDFileList& list = *list_;
  // Emptied before the header values go in, as Reset would wipe them again.
  list.Reset();
  list.SetFullSiteURL(headers.FullSiteURL());
  list.fullSiteSize = headers.fullSiteURLSize;
  list.relevance = headers.relevance;
  list.version = headers.version;
  list.sourceVersions = headers.sourceVersions;
  // The base version given at binding picks the difference URL.
  list.SetDiffURL(headers.SiteDifferenceURL(baseVersion_));
  list.uniqueID = headers.uniqueID;
  // Without the flag, the cleared epoch and the false from Reset stand.
  if (headers.UseActionSiteEpochFlag()) {
    list.actionSiteEpoch = headers.ActionSiteEpoch();
    list.hasActionSiteEpoch = true;
  }
  list.siteDisplayName = headers.siteDisplayName;
}
