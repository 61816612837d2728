#pragma once

// The list-wide header fields of one site file list, and the maker that fills them field by field as a
// message parser reports them. File lists come from the parent: no value raises while it is read (a bad
// number leaves the field as it was, a URL of 256 bytes or more counts as absent, the difference list is
// cut at 256 bytes); only the derived values raise, when asked for. The three text fields may carry
// RFC 2047 encoded words in UTF-8, ISO-8859-1 or US-ASCII and are kept as UTF-8, without a length limit of
// their own (the list document bounds them).
//
// The action site epoch is parsed on first use and cached; the cache has its own lock, so a set read by
// several threads parses its epoch once. Filling a set is still one thread's business.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/Bytes.h"
#include "core/ManyVersion.h"
#include "core/Streams.h"
#include "core/Time.h"
#include "core/UString.h"
#include "formats/HeaderTranscoder.h"
#include "net/URL.h"
#include "text/TextReceiver.h"

class FileListHeaderSet {
public:
  FileListHeaderSet() = default;
  FileListHeaderSet(const FileListHeaderSet& other);
  FileListHeaderSet& operator=(const FileListHeaderSet& other);

  void Clear();

  // The field's bytes; empty when absent or full (256 bytes or more arrived).
  ConstData FullSiteURLText() const noexcept;
  // URLNonAscii for a byte above 0x7F.
  URL FullSiteURL() const;
  ConstData SiteDifferenceBaseURL() const noexcept;
  // Full or not: only the first 256 characters count.
  ConstData SiteDifferenceList() const noexcept { return siteDifferenceListText.Written(); }
  // The base URL and the decimal fromVersion when the list says that difference exists, else empty.
  // URLNonAscii for a base with a byte above 0x7F.
  URL SiteDifferenceURL(uint32_t fromVersion) const;
  // Parses the epoch text on the first call that finds one; an unparsable text raises the parser's error
  // and leaves the flag false, so the next call tries again.
  bool UseActionSiteEpochFlag() const;
  // Meaningful once UseActionSiteEpochFlag() has returned true.
  const TimeObject& ActionSiteEpoch() const noexcept { return actionSiteEpoch_; }

  uint32_t version = 0;
  BufferOfSize<256u> fullSiteURLText;
  unsigned long long fullSiteURLSize = 0;
  CopiedUString<UTF8> relevance;
  BufferOfSize<256u> siteDifferenceBaseURLText;
  BufferOfSize<256u> siteDifferenceListText;
  uint32_t uniqueID = 0;
  ManyVersionOfSize<128u> sourceVersions;
  CopiedUString<UTF8> actionSiteEpochText;
  CopiedUString<UTF8> siteDisplayName;

private:
  mutable std::mutex epochLock_;
  mutable TimeObject actionSiteEpoch_;
  mutable std::atomic<bool> actionSiteEpochParsed_{false};
};

// What a file list reader hands the list's header fields to.
class FileListHeaderReceiver {
public:
  virtual ~FileListHeaderReceiver();
  virtual void Reset() = 0;
  // The receiver of the field's value; the name arrives in lower case.
  virtual DataReceiver& StartField(unsigned long long position, ConstData name) = 0;

protected:
  FileListHeaderReceiver() = default;
  FileListHeaderReceiver(const FileListHeaderReceiver&) = default;
  FileListHeaderReceiver& operator=(const FileListHeaderReceiver&) = default;
};

// Fills a bound set. One receiver of each kind serves every field of its kind, since fields arrive one at a
// time: a field's value must end before the next field starts.
class FileListHeaderSetMaker : public FileListHeaderReceiver {
public:
  FileListHeaderSetMaker() = default;
  explicit FileListHeaderSetMaker(FileListHeaderSet& target) : target_(&target) {}
  FileListHeaderSetMaker(const FileListHeaderSetMaker&) = delete;
  FileListHeaderSetMaker& operator=(const FileListHeaderSetMaker&) = delete;
  ~FileListHeaderSetMaker() override;

  FileListHeaderReceiver& operator()(FileListHeaderSet& target) {
    target_ = &target;
    return *this;
  }

  // Clears the bound set.
  void Reset() override;
  // DataReceiver::Ignore() for a name the set has no field for.
  DataReceiver& StartField(unsigned long long position, ConstData name) override;

private:
  FileListHeaderSet* target_ = nullptr;
  IntegerMaker integer_;
  Uint64Maker uint64_;
  BufferFiller filler_;
  ManyVersionMaker versions_;
  HeaderTranscoder<UTF8> transcoder_;
  UStringReceiver<CopiedUString<UTF8>> text_;
};
