#pragma once

// A site file list in memory: STDFileItem, one entry of a list (its name split into a directory part and a
// last component, its digests and versions, and how the agent stores it); STDFileList, the entries of one
// list in the order they were added with the header values the gather code needs; STDFileLoop, its cursor;
// and STDFileListMaker, the receiver that fills a list from a parsed document.
//
// An entry's agent metadata arrives either as plain fields or as an RSA-encrypted record that Decrypt
// opens. The record holds a per-file key in the clear; the decrypted bytes are wiped after reading, and
// nothing here prints an entry.

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "core/DebuggableException.h"
#include "core/ManyVersion.h"
#include "core/Time.h"
#include "core/UString.h"
#include "crypto/Digest.h"
#include "net/URL.h"
#include "platform/FileItem.h"
#include "platform/FileLocation.h"
#include "platform/FileReader.h"
#include "sitefiles/AgentTransform.h"
#include "sitefiles/FileListHeaderSet.h"

// Set with an index at or beyond the count.
class IndexError : public DebuggableException {};

class STDFileItem {
public:
  // "FILE", "NONCLIENTFILE" and "NONCLIENTFILEPATH"; kinds are compared as exact texts.
  static const CopiedUString<UTF8>& ClientFileType();
  static const CopiedUString<UTF8>& NonClientFileType();
  static const CopiedUString<UTF8>& NonClientFilePathType();

  STDFileItem() = default;
  // From a list document; the name is split with ParseNameForPath.
  STDFileItem(const UStringRef<UTF8>& kind, const URL& location, const UStringRef<UTF8>& entryName,
              const Instant& modifiedAt, unsigned long long byteSize, std::vector<OpenSSLHashValue> digests,
              const ManyVersionOfSize<128u>& creation, const ManyVersionOfSize<128u>& modification,
              const UStringRef<UTF8>& haURL);
  // A local file: kind "FILE", its file URL, no hashes.
  STDFileItem(const FileLocation& file, const UStringRef<UTF8>& entryName, const Instant& modifiedAt,
              unsigned long long byteSize, const ManyVersionOfSize<128u>& creation,
              const ManyVersionOfSize<128u>& modification);

  // Splits at the last "/" or "\": the rest is the name; only a "NONCLIENTFILEPATH" entry keeps the directory
  // part (separator included) as its path.
  void ParseNameForPath(const UStringRef<UTF8>& entryName);
  // The path and the name for a "NONCLIENTFILEPATH" entry, else the name.
  AutoUString<UTF8> FilePath() const;
  void ClearAgentTransform();
  void SetEncryptedData(ConstData bytes) { encryptedData.assign(bytes.begin(), bytes.end()); }
  // Opens the encrypted metadata record into the agent members and empties it; nothing without one. On any
  // error (the key's or the record's) the entry is left as it was.
  void Decrypt(EVP_PKEY* privateKey) const;

  // Times rounded to the file system, sizes, hashes in order, names and paths; kind, URL, versions and the
  // agent members are not compared.
  friend bool operator==(const STDFileItem& a, const STDFileItem& b);
  friend bool operator!=(const STDFileItem& a, const STDFileItem& b) { return !(a == b); }

  CopiedUString<UTF8> type;
  CopiedUString<UTF8> path;
  CopiedUString<UTF8> haURLName;
  FileName name;
  Instant modified;
  URL url;
  unsigned long long size = 0;
  std::vector<OpenSSLHashValue> hashes;
  ManyVersionOfSize<128u> creationVersions;
  ManyVersionOfSize<128u> modificationVersions;
  // Decrypt changes these although it is const: the record and what it opens into are one value.
  mutable std::vector<unsigned char> encryptedData;
  mutable unsigned long long agentSize = 0;
  mutable std::vector<OpenSSLHashValue> agentHashes;
  mutable STDFileTransform agentTransform;
};

class FileListEntryReceiver {
public:
  virtual ~FileListEntryReceiver();
  virtual void ReceiveFileListEntry(const STDFileItem& entry) = 0;

protected:
  FileListEntryReceiver() = default;
  FileListEntryReceiver(const FileListEntryReceiver&) = default;
  FileListEntryReceiver& operator=(const FileListEntryReceiver&) = default;
};

// A whole list: Start with its header set, the entries, ReceiveEnd.
class FileListReceiver {
public:
  virtual ~FileListReceiver();
  virtual void ReceiveFileListEntry(const STDFileItem& entry) = 0;
  virtual void Start(const FileListHeaderSet& headers) = 0;
  virtual void ReceiveEnd() = 0;

protected:
  FileListReceiver() = default;
  FileListReceiver(const FileListReceiver&) = default;
  FileListReceiver& operator=(const FileListReceiver&) = default;
};

// 0 keeps the three known kinds; any other value only client files.
using STDFileListMode = uint32_t;

class STDFileList : public FileListEntryReceiver {
public:
  // The budget (not owned) is charged once after every entry added; the relay passes none.
  explicit STDFileList(STDFileListMode mode, CpuBudget* cpuBudget = nullptr)
      : includeNonClientFiles(mode == 0), budget(cpuBudget) {}
  STDFileList(const STDFileList&) = default;
  STDFileList& operator=(const STDFileList&) = default;
  STDFileList(STDFileList&&) = default;
  STDFileList& operator=(STDFileList&&) = default;
  ~STDFileList() override;

  // Appends a copy when the list keeps the entry's kind; others are dropped without notice.
  void AddItem(const STDFileItem& entry);
  void ReceiveFileListEntry(const STDFileItem& entry) override { AddItem(entry); }
  // An entry for a local file, with zero versions; FileItemError (0) when it does not exist.
  void AddItem(const FileItem& file);

  uint32_t Count() const noexcept { return static_cast<uint32_t>(entries.size()); }
  // std::out_of_range ("vector") at or beyond the count.
  const STDFileItem& operator[](uint32_t index) const;
  // IndexError at or beyond the count.
  STDFileItem& Set(uint32_t index);

  // The first entry with exactly that name and path.
  const STDFileItem* FindByName(const FileName& entryName, const UStringRef<UTF8>& entryPath) const;
  const STDFileItem* FindByPreHAURL(const URL& location) const;
  // By the last component of the URL, percent-decoded; URLHasNoLastComponent passes from an entry whose URL
  // has none.
  const STDFileItem* FindByPreHAURLName(const UStringRef<UTF8>& lastComponent) const;
  // Binary search by name, ASCII case ignored: right only for entries added in that order, which the list
  // never makes itself.
  const STDFileItem* LookupByName(const FileName& entryName) const;

  void SetFullSiteURL(const URL& location) { fullSiteURL = location; }
  void SetDiffURL(const URL& location) { diffURL = location; }
  void RemoveItems() { entries.clear(); }
  // Back to the constructed state, mode and budget kept; the unique ID is left to whoever fills the list.
  void Reset();

  std::vector<STDFileItem> entries;
  uint32_t version = 0;
  ManyVersionOfSize<128u> sourceVersions;
  URL fullSiteURL;
  URL diffURL;
  unsigned long long fullSiteSize = 0;
  CopiedUString<UTF8> relevance;
  uint32_t uniqueID = 0;
  TimeObject actionSiteEpoch;
  bool hasActionSiteEpoch = false;
  CopiedUString<UTF8> siteDisplayName;
  bool includeNonClientFiles = false;
  CpuBudget* budget = nullptr;

private:
  void Added();
};

class STDFileLoop {
public:
  explicit STDFileLoop(const STDFileList& list) noexcept : list_(list) {}
  bool Unfinished() const noexcept { return index_ < list_.Count(); }
  STDFileLoop& operator++() noexcept {
    ++index_;
    return *this;
  }
  const STDFileItem& operator*() const { return list_[index_]; }
  const STDFileItem* operator->() const { return &list_[index_]; }
  uint32_t Index() const noexcept { return index_; }

private:
  const STDFileList& list_;
  uint32_t index_ = 0;
};

// Fills a list from a parsed document: at Start the header values (the difference URL for the version it
// was bound to), then every entry through AddItem. With a header copy bound, the whole header set is copied
// there first.
class STDFileListMaker : public FileListReceiver {
public:
  STDFileListMaker() = default;
  STDFileListMaker(const STDFileListMaker&) = delete;
  STDFileListMaker& operator=(const STDFileListMaker&) = delete;
  ~STDFileListMaker() override;

  FileListReceiver& operator()(uint32_t baseVersion, STDFileList& list);
  FileListReceiver& operator()(uint32_t baseVersion, STDFileList& list, FileListHeaderSet& headerCopy);

  void ReceiveFileListEntry(const STDFileItem& entry) override;
  // Raises what the header set raises for its URLs and its epoch; the list is then partly filled.
  void Start(const FileListHeaderSet& headers) override;
  void ReceiveEnd() override {}

private:
  STDFileList* list_ = nullptr;
  FileListHeaderSet* headerCopy_ = nullptr;
  uint32_t baseVersion_ = 0;
};
