#pragma once

// The relay's record of the sites it mirrors and the queue of site gathers still to run. Every component that
// wants a site gathered queues a request here; the queue refuses what cannot be served, what is already being
// gathered to that version and what already waits. The gather main loop takes requests one at a time and each
// gather reports its outcome back here, which commits the site's new version, stores the state and tells the
// clients below. A site can also be locked while a mirror archive is unpacked into it.
//
// One recursive lock guards the queue, the statuses, the epoch and the flags: the producers call the queueing
// rule, the outcomes queue retries and repairs, and the announcements walk every site through NewSiteVersion,
// all inside operations that hold it already. Lock order: this lock, then the site-ID map's, then the
// outgoing notification queue's; neither calls back. The revocation file and the state file are written and
// clients told under the lock; the sleeps of the site lock and the folder deletions of an epoch reset run
// outside it.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/DebuggableException.h"
#include "core/ManyVersion.h"
#include "core/Time.h"
#include "core/UString.h"
#include "gather/GatherOptionsManager.h"
#include "gather/SiteGatherParams.h"
#include "gather/SiteGatherStatus.h"
#include "gather/URLToGatherIDMap.h"
#include "gather/VersionOrCRC.h"
#include "net/IPAddress.h"
#include "net/URL.h"
#include "notify/OutgoingNotificationQueue.h"
#include "platform/FileLocation.h"
#include "platform/Mutex.h"
#include "relay/RelayHTTPRequester.h"

// A URL without site ID, or a site ID without status.
class NoSiteIDMatchesURL : public DebuggableException {};
// The site-ID map gave the URL no ID (no key, map full, or its file could not be written).
class UnableToGenerateSiteID : public DebuggableException {};
// A changed epoch reported for a site that is not the action site.
class InvalidActionSiteEpoch : public DebuggableException {};

// Where the gather state reads the time for its thresholds and how it waits between tries of the site lock,
// so that tests can move time on instead of waiting for it.
struct GatherStateClock {
  std::function<Instant()> now;
  std::function<void(uint32_t milliseconds)> sleep;

  // The wall clock and MilliSecondSleep.
  static GatherStateClock System();
};

// One commit of a site, copied under the gather state's lock: a reply that takes its version and its file
// names from one copy names one version's files, however a gather commits meanwhile.
struct CommittedSite {
  uint32_t id = 0;
  uint32_t version = 0;
  uint32_t manyVersionCRC = 0;
  ManyVersionOfSize<128u> manyVersion;
  FileLocation location;
};

class GatherState {
public:
  // A client can name any URL, and each new one takes a site ID for good. What clients alone may introduce
  // is therefore bounded, per address and period and in all, so that made-up URLs neither fill the map nor
  // hold up the deployment's own sites.
  static constexpr uint32_t kNewSitesPerClient = 100;
  static constexpr int64_t kNewSitesPeriodSeconds = 3600;
  static constexpr std::size_t kMaxClientNamedSites = 1000;

  // Reads the statuses and the epoch from "GatherState.xml" in the directory (a missing or broken file gives
  // none and the default epoch). The references must outlive the object.
  GatherState(const FileLocation& directory, const GatherOptionsManager& options, URLToGatherIDMap& siteIDs,
              OutgoingNotificationQueue& notifications, const RelayHTTPRequester& requester,
              GatherStateClock clock = GatherStateClock::System());
  // Writes the state file once more; a failure is logged to "critical".
  ~GatherState();
  GatherState(const GatherState&) = delete;
  GatherState& operator=(const GatherState&) = delete;

  // False when the write raised anything; the previous file then stays.
  bool WriteToDisk();
  // The epoch and every status, replacing the file whole; errors pass out. Takes no lock itself.
  void WriteToDiskHelper();

  bool WebUISiteGathersRequested() const;
  void RequestWebUISiteGathers();
  // Kept for the gather database, which nothing in the relay reads yet.
  void SetTriggerGatherDB(bool trigger);

  // Queueing. A URL the site-ID map gives no ID raises UnableToGenerateSiteID after a "critical" line; a
  // request the rules refuse is dropped with a "debug" line.
  void QueueSiteGatherRequest(const URL& url, const VersionOrCRC& version, uint32_t serialNumber,
                              uint32_t requestVersion, ConstManyVersionRef manyVersion, bool isWebUISite);
  void QueueSiteGatherRequest(const URL& url, const VersionOrCRC& version, uint32_t serialNumber,
                              bool isWebUISite);
  // Loads and verifies the masthead (enterprise, action site or evaluation action site), adds it to the
  // process's masthead collection and queues its gather URL with the deployment's serial number; a masthead
  // that fails raises its error and nothing is queued.
  void QueueSiteGatherRequestFromMasthead(const UStringRef<UTF8>& mastheadLocation, bool isWebUISite);
  void QueueSiteGatherRequest(const UStringRef<UTF8>& mastheadLocation);
  void QueueWebUISiteGather(const UStringRef<UTF8>& mastheadLocation);
  // A site a client asks for that the relay does not have; one whose masthead the relay holds is queued as
  // the deployment's. A URL without ID gets one only within the
  // client's and the relay's share of new sites (UnableToGenerateSiteID beyond them, as for a full map); its
  // ID reaches the map file before its gather starts. Its requests wait behind the others until the
  // deployment names it or it is gathered; a failed first gather forgets it again.
  void QueueClientNamedSiteGather(const URL& url, const IPAddressUnified& client);
  // A gather of the latest version that names no site anew: a site only clients named keeps its place.
  void QueueLatestGatherOfKnownSite(const URL& url);
  // Queues a request with only the unsubscribe flag, under the URL's own site ID (which it gets when it had
  // none), so that it never shares a status with other sites; it leaves the site failed, nothing pending.
  void RequestUnsubscribe(const URL& url);
  // The oldest request, null when none waits.
  std::unique_ptr<SiteGatherParams> PopSiteGatherRequest();
  // Marks the site as being gathered (an empty version pending) once no gather of it runs, trying 10 times
  // one second apart without holding the lock. A site without status, or one still busy after the tries, is
  // logged and left unlocked: the caller goes on regardless. The unpacking's outcome, reported with an empty
  // version, ends the lock.
  void LockSiteForGather(uint32_t siteID);

  // Queries. All but HasSite, TryGetCurrentLocationOrEmpty, GetOrInitializeStatus and GetStatus raise
  // NoSiteIDMatchesURL after a "critical" line for a URL without site ID or a site without status.
  uint32_t GetGatherSiteID(const URL& url) const;
  // A copy of the status; a URL without ID gets one and a site without status a new one.
  SiteGatherStatus GetOrInitializeStatus(const URL& url);
  // Never raises: an unknown site answers status 16 with "GetStatus: Unable to find site id for URL: {url}".
  GatherMirrorStatus GetStatus(const URL& url) const;
  // Copies the status and is true when the site has one and was committed at least once.
  bool HasSite(const URL& url, SiteGatherStatus& status) const;
  bool HasSite(const URL& url) const;
  // Whether the site ID has a status, committed or not; never logs.
  bool HasStatus(uint32_t siteID) const;
  // The last completion lies longer ago than the upstream check period, or in the future, or never was.
  bool GetShouldGoUpstream(const URL& url) const;
  uint32_t GetCurrentVersionOfSite(const URL& url) const;
  uint32_t GetCurrentManyVersionCRCOfSite(const URL& url) const;
  // A copy: a view into the status would outlive the lock and dangle once an epoch reset removes the site.
  ManyVersionOfSize<128u> GetCurrentManyVersionOfSite(const URL& url) const;
  void MarkRequestedGather(const URL& url);
  FileLocation GetCurrentLocation(const URL& url) const;
  FileLocation GetCurrentLocation(uint32_t siteID) const;
  FileLocation TryGetCurrentLocationOrEmpty(const URL& url) const;

  // Outcomes of the gathers; the version is the requested version of the request gathered, the one whose
  // pending entry the outcome ends. An outcome for a site ID without status changes nothing and leaves a
  // "critical" line. The first two write the revocation store to its file first; its failure passes out
  // with the status untouched.
  void GatheredSameVersion(uint32_t siteID, const VersionOrCRC& version, const UStringRef<UTF8>& message);
  // Commits, stores and announces the version when it is newer than the committed one.
  void SuccessfulSiteGather(uint32_t siteID, const UStringRef<UTF8>& message, uint32_t newVersion,
                            ConstManyVersionRef newManyVersion, const VersionOrCRC& version,
                            const FileLocation& location);
  // Logged to "critical" when failures count as errors, unless the site was never there (a 404 or a missing
  // location for a site with no version known); otherwise to "debug".
  void FailedSiteGather(uint32_t siteID, const VersionOrCRC& version, const UStringRef<UTF8>& message);
  // Failed, then the site's last request offered to the queue again.
  void RetrySiteGather(uint32_t siteID, const VersionOrCRC& version, const UStringRef<UTF8>& message);
  // Queues a forced gather of the site unless the damaged version is older than the committed one.
  void CorruptedSiteGather(uint32_t siteID, uint32_t corruptedVersion, const UStringRef<UTF8>& message,
                           bool repair);
  void MissingSiteGather(const UStringRef<UTF8>& url, const UStringRef<UTF8>& message);

  // Announcements from the parent. Each is true when no request reached the queueing rule.
  bool NewActionSiteVersion(uint32_t version, bool isCRC);
  // For every site whose key's CRC-32 is the hash.
  bool NewSiteVersionByHash(uint32_t version, uint32_t urlHash, bool isCRC);
  // Records the expected version; queues a gather when the site was requested within the pre-gather
  // threshold and the version is not the one expected already.
  bool NewSiteVersion(uint32_t siteID, uint32_t version, bool isCRC);

  // Announces the site's committed version to the computers below, by the kind of site.
  void NotifyClients(uint32_t siteID);
  // Records the first epoch; a different one for the action site forgets every site that is not external
  // (status, site ID, mirror folders), every many-version listing folder and the gather cache, and is true.
  // The state changes under the lock; the folders are deleted after it is released.
  bool MaybeResetActionSiteEpoch(uint32_t siteID, const TimeObject& epoch);

  // Expected versions: what the parent is believed to hold of a site. A stored value older than the site
  // version polling period (or stamped in the future) is asked of the parent again unless useCached; the
  // time is stamped before the question, which runs without the lock, so that others meanwhile take the
  // stored value, and restored when the question fails, so that the next call asks again. A failure is
  // not passed on: the stored value is the answer.
  uint32_t GetExpectedVersionOfSite(const URL& url, bool useCached) const;
  uint32_t GetExpectedManyVersionCRCOfSite(const URL& url, bool useCached) const;
  // For every site with a committed location, by site key; no lock is held across the walk, so a site
  // removed during it raises NoSiteIDMatchesURL.
  std::map<CopiedUString<UTF8>, uint32_t> GetExpectedVersionsOfSites() const;
  std::map<CopiedUString<UTF8>, uint32_t> GetExpectedManyVersionCRCsOfSites() const;
  // (version, CRC); only sites requested within the pre-gather threshold may ask the parent.
  std::map<CopiedUString<UTF8>, std::pair<uint32_t, uint32_t>> GetExpectedCompositeVersionsOfSites() const;

  // NoSiteIDMatchesURL as the queries above.
  CommittedSite GetCommittedSite(const URL& url) const;

  // Where a site's stored data lies. The many-version folder is created when missing, for any ID.
  FileLocation GetManyDirFolder(uint32_t siteID) const;
  // By one commit; the URL forms take the commit current at the call.
  FileLocation GetCurrentManyVersionFileListLocation(const CommittedSite& site, bool compressed) const;
  FileLocation GetCurrentSingleVersionFileListLocation(const CommittedSite& site, bool compressed) const;
  FileLocation GetCurrentManyVersionAllDiffsLocation(const CommittedSite& site) const;
  FileLocation GetFullSiteLocation(const CommittedSite& site) const;
  FileLocation GetSingleFullSiteLocation(const CommittedSite& site) const;
  FileLocation GetDiffSiteLocation(const CommittedSite& site, const UStringRef<UTF8>& from) const;
  FileLocation GetCurrentManyVersionFileListLocation(const URL& url, bool compressed) const;
  FileLocation GetCurrentSingleVersionFileListLocation(const URL& url, bool compressed) const;
  FileLocation GetCurrentManyVersionAllDiffsLocation(const URL& url) const;
  FileLocation GetFullSiteLocation(const URL& url) const;
  FileLocation GetSingleFullSiteLocation(const URL& url) const;
  // from names the version the differences start from, put into the name as given.
  FileLocation GetDiffSiteLocation(const URL& url, const UStringRef<UTF8>& from) const;

  // Forgets every site whose last expected-version query of the parent failed and that nobody asked for
  // within the days: its status, its site ID and its mirror folders ("enterprisemirror_{id}_*" and
  // "manymirror_{id}_*" in the content folder, whichever kind the site was). The choice, the removals and
  // the state file write happen under the lock; the folders are deleted after it is released, so a gather
  // writing into the content folder meanwhile is not held up, and IDs handed out since never match the
  // patterns. Never raises: a failure ends the clean-up with one "critical" line, what was done stays done.
  void CleanNonGatheredSites(uint32_t days);
  // Erases the site's status, then its URL from the site-ID map; NoSuchGatherSiteID (status already gone)
  // when the ID has no URL.
  void RemoveStatus(uint32_t siteID);

  // Copies under the lock, for checks of the whole state.
  std::vector<SiteGatherParams> QueuedRequests() const;
  std::map<uint32_t, SiteGatherStatus> Statuses() const;
  TimeObject ActionSiteEpoch() const;

private:
  // The URL's site ID, added when new; UnableToGenerateSiteID, with a critical line, when none can be had.
  // The lock is held.
  uint32_t SiteIDOrThrow(const URL& url);
  // The common queueing rule; the lock is held.
  void QueueSiteGatherRequestImplementation(SiteGatherParams request);
  // The request's fields from the status; the lock is held.
  SiteGatherParams MakeRequest(uint32_t id, const URL& url, const VersionOrCRC& version,
                               uint32_t serialNumber, uint32_t requestVersion,
                               ConstManyVersionRef manyVersion, bool isWebUISite);
  // The site is named by the deployment: its waiting requests move ahead of the client-named ones.
  void NamedByDeployment(uint32_t id);
  // A site only clients named whose gather failed and that has nothing left to do holds no ID.
  void ForgetFailedClientNamedSite(uint32_t id, const SiteGatherStatus& status);
  // The lock is held. The reference lives as long as the status.
  SiteGatherStatus& GetSiteStatus(uint32_t siteID) const;
  SiteGatherStatus& GetSiteStatus(const URL& url) const;
  SiteGatherStatus* FindStatus(uint32_t siteID) const;
  // Stores the revocation store in its file.
  void WriteRevocations();
  Instant Now() const { return clock_.now(); }
  // The common path of the two expected-value lookups.
  uint32_t ExpectedValueOfSite(const URL& url, bool useCached, bool crc) const;
  // The site's many-version folder and the child named by the prefix and the committed SHA-1 text.
  FileLocation ManyVersionChild(const CommittedSite& site, const char* prefix) const;
  static FileLocation CommittedChild(const CommittedSite& site, const char* name);

  const GatherOptionsManager& options_;
  URLToGatherIDMap& siteIDs_;
  mutable AccessLock lock_;
  std::deque<SiteGatherParams> queue_;
  // Mutable so that the const queries can hand out the references the lookups give.
  mutable std::map<uint32_t, SiteGatherStatus> statuses_;
  const TimeInterval upstreamCheckPeriod_;
  const FileLocation stateFile_;
  TimeObject actionSiteEpoch_;
  OutgoingNotificationQueue& notifications_;
  // For the expected-version questions to the parent.
  const RelayHTTPRequester& requester_;
  // Sites only clients have named, never gathered.
  std::set<uint32_t> clientNamedSites_;
  struct ClientShare {
    Instant since;
    uint32_t count = 0;
  };
  std::map<IPAddressUnified, ClientShare> newSitesByClient_;
  bool webUISiteGathersRequested_ = false;
  bool triggerGatherDB_ = false;
  const GatherStateClock clock_;
};
