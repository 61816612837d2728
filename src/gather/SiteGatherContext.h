#pragma once

// One site gather works through one context, made on the gather's own thread for one queued request: it
// fetches the site's signed listing from the parent, reads and verifies file lists against the masthead that
// governs the site, and is the one door of every download of the gather, which fixes the request options and
// retries transfers that failed for want of a connection, waiting ever longer on the service's stop event.

#include <cstdint>

#include "core/DebuggableException.h"
#include "core/UString.h"
#include "gather/GatherCaches.h"
#include "gather/SiteContent.h"
#include "gather/SiteGatherParams.h"
#include "net/URL.h"
#include "platform/Event.h"
#include "platform/FileLocation.h"
#include "sitefiles/FileListHeaderSet.h"
#include "sitefiles/STDFileList.h"
#include "trust/AllowableHashAlgorithms.h"

class GatherOptionsManager;
class GatherState;
class HeaderHandler;
class RelayHTTPRequester;

// Nothing to gather: the parent's listing answer held no content.
class GatherFinishedEarly {};
// The listing changed the action-site epoch.
class EpochReset {};
class GatherFilesInUse : public DebuggableException {};

// The fixed names inside a site folder: the single-version list, the same compressed, the whole version.
inline constexpr const char* cSDirList = "__sdirlist";
inline constexpr const char* cSDirListC = "__sdirlistc";
inline constexpr const char* cFullSite = "__fullsite";

// The fixed names of the differences of a version: all in one archive, and the one from an older version.
inline constexpr const char* cAllDiffs = "__alldiffs";
inline constexpr const char* cDiffSite = "__diffsite";

// The transfer results a fetch is tried again for: no proxy or host name, no connection, a time-out, a send
// or receive error.
bool IsRetriedTransferCode(int32_t code) noexcept;

class SiteGatherContext {
public:
  SiteGatherContext(const SiteGatherParams& request, const GatherOptionsManager& options,
                    const UnixPlatform::Event& stop, GatherState& state, const RelayHTTPRequester& requester,
                    const HashAlgorithms& hashAlgorithms);
  SiteGatherContext(const SiteGatherContext&) = delete;
  SiteGatherContext& operator=(const SiteGatherContext&) = delete;

  // The listing into the target, once, without retries; fills the local address prefix and the three URLs.
  // GatherFinishedEarly when the answer has no content length or 0.
  void GetNewDirectoryListing(const FileLocation& target);
  // Reads the list with the signature policy of the site's kind over its masthead's signers; the reader's
  // refusal, or NoMastheadMatchesURL, passes on.
  void ParseAndVerifyFileList(const FileLocation& file, STDFileList& list, FileListHeaderSet& headers) const;
  // The local address prefix when the single full-site URL is empty, else empty text.
  AutoUString<UTF8> GetHTTPLocalURL() const;

  // Tried again for the retried codes after waiting (wait seconds, doubling) on the stop event, retries
  // times at most; GatherCancelled when the event is set during a wait. Other failures pass at once.
  void GetURLUsingProperProtocolWithRetries(unsigned long retries, unsigned long waitSeconds, const URL& url,
                                            const FileLocation& target, const UStringRef<UTF8>& prefix) const;
  void GetURLUsingProperProtocol(const URL& url, const FileLocation& target,
                                 const UStringRef<UTF8>& prefix) const;
  void GetURLDirectoryUsingProperProtocol(const URL& url, const FileLocation& target,
                                          HeaderHandler& handler) const;

  // Checks the sources in order of cost: the folder as it is, a difference from the newest mirrored older
  // version, the whole version. Every archive is unpacked into the unpack location, bounded by the size the
  // listing announced, and a file reaches the site folder only once its hash matched the list.
  void FetchSingleDiffs(const FileListHeaderSet& headers) const;
  void LoadContentFromSingleDiff(const STDFileList& list, const FileListHeaderSet& headers) const;
  void LoadContentFromSingleFullSite(const STDFileList& list) const;

  // Whether every listed file is present with the hash the list gives (its copy in the hash cache when many
  // is true, else in the site folder). A missing file or an unusable hash ends the check at once; otherwise
  // the files whose hash differs are deleted, logged on "debug".
  bool VerifyContent(const STDFileList& list, bool many) const;
  bool VerifySingleContent(const STDFileList& list) const { return VerifyContent(list, false); }
  bool VerifyManyContent(const STDFileList& list) const { return VerifyContent(list, true); }
  // The whole version as an archive at the target, each file under its list name, taken from the site
  // folder (single) or the hash cache; an existing target is kept as it is.
  void MakeFullSite(const FileLocation& target, const STDFileList& list, bool single) const;

  void FetchManyDiffs(const STDFileList& list) const;
  void LoadContentFromManyDiff(const STDFileList& list, const FileListHeaderSet& headers) const;
  // True when every file of the new list was placed in the hash cache and the site folder.
  bool ApplyManyDiffFile(const FileLocation& diffArchive, const STDFileList& oldList,
                         const STDFileList& newList) const;
  void LoadContentFromManyFullSite(const STDFileList& list) const;

  // Where a listed file lies in the site folder (SiteFileLocation of SiteContent.h).
  FileLocation SiteFileLocation(const STDFileItem& item) const;
  // The most bytes an archive of that announced size may give when unpacked: the size and 1 MiB, 4 GiB when
  // the listing announced none.
  static unsigned long long UnpackLimit(unsigned long long announced);

  // Fills the site folder of a single-version site with the listed files and makes its "__fullsite":
  // differences from a mirrored older version first, the whole version last. ExceptionPL when no source
  // gives a folder that passes the check.
  void ProcessSingleSite(const STDFileList& list, const FileListHeaderSet& headers) const;
  // Makes sure every file of a many-version list is in the hash cache with its hash (cache, then a
  // difference archive, then the whole version) and makes the version's whole archive from the cache.
  void ProcessManySite(const STDFileList& list, const FileListHeaderSet& headers) const;

  // The gather of the request: listing, checks, folder, content, commit. Returns after the commit, else
  // throws what ended it; the thread body turns that into the outcome.
  void ProcessSiteGatherRequest();

  const SiteGatherParams& request;
  const GatherOptionsManager& options;
  const UnixPlatform::Event& stop;
  GatherState& state;
  const RelayHTTPRequester& requester;
  FileLocation siteFolder;
  CopiedUString<UTF8> localAddressPrefix;
  URL fullSiteURL;
  URL allDiffsURL;
  URL singleFullSiteURL;
  GatherSHA1Cache hashCache;
  GatherFileListingCache listingCache;
  const HashAlgorithms& hashAlgorithms;
  // The archive sizes the listing announced (0: none).
  unsigned long long diffSiteSize = 0;
  unsigned long long fullSiteSize = 0;
  unsigned long long singleFullSiteSize = 0;
  // Seconds before the first retry, and how many retries a download gets.
  unsigned long retryWait = 30;
  unsigned long retryCount = 2;
};
