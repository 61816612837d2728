/*
 * Keeps, under one lock, what a relay knows about the sites it mirrors: a status per site ID, a
 * queue of gathers to run and the action site epoch. A request gets its site ID from the URL map,
 * passes the duplicate checks and waits until PopSiteGatherRequest hands it out; its outcome comes
 * back through the gather result methods, which update the status and may queue again. A newly
 * committed version is written to disk and then announced to clients. Methods that hold the lock
 * call others that take it, so the lock must stay re-entrant. Questions to the parent and
 * deletions of mirror folders run with the lock released.
 */
#include "gather/GatherState.h"

#include <set>
#include <string>
#include <utility>

#include "core/Checksum.h"
#include "core/Numerals.h"
#include "core/StringPL.h"
#include "core/Text.h"
#include "core/TextView.h"
#include "crypto/RevocationFile.h"
#include "crypto/X509RevocationStore.h"
#include "gather/GatherStateFile.h"
#include "gather/ParentVersionQuery.h"
#include "net/GatherURLInfo.h"
#include "platform/FileLoop.h"
#include "platform/FileOperationsWithRetry.h"
#include "platform/NamedLogLine.h"
#include "platform/SafeSubLocation.h"
#include "relay/DeploymentMasthead.h"
#include "sitefiles/ManyVersionSHA1.h"
#include "text/Exceptions.h"
#include "text/LogEscaping.h"
#include "text/TimeText.h"
#include "trust/MastheadCollection.h"
#include "trust/MastheadItem.h"
#include "trust/MastheadTypes.h"

namespace {

using TextView::Bytes;
using TextView::Ref;
using TextView::StdView;

// Callers ask this before they build a debug line, so that the string work is skipped when that
// log is not wanted.
bool DebugWanted() {
  return IsNamedLogLineWanted(U8("debug"));
}
void Debug(const std::string& line) {
  WriteNamedLogLine(U8("debug"), Ref(line));
}
void Critical(const std::string& line) {
  WriteNamedLogLine(U8("critical"), Ref(line));
}

// URLs and messages reach the logs without the user information of their URLs, and with a peer's control
// bytes escaped.
std::string Shown(const UStringRef<UTF8>& text) {
  return EscapeForLog(WithoutURLUserInfo(text).Ref());
}
std::string Shown(const URL& url) {
  return Shown(url.UTextWithFragment());
}

std::string Decimal(uint32_t n) {
  return std::to_string(n);
}

// "{siteId}: {message}".
std::string OutcomeMessage(uint32_t siteID, const UStringRef<UTF8>& message) {
  return Decimal(siteID) + ": " + std::string(StdView(message));
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The decimal site ID after the prefix of a mirror folder name, up to the next "_" or the end; false when
// the name does not carry the prefix (in any letter case) or the ID is not a numeral.
bool FolderSiteID(const UStringRef<UTF8>& name, const char* prefix, uint32_t& id) {
  const UStringRef<UTF8> wanted = Ref(prefix);
  if (!StartsWithIgnoringCase<UTF8>(name, wanted))
    return false;
  const std::string_view rest = StdView(name).substr(wanted.SizeInUnits());
  // For the prefix "manymirror_" and the name "manymirror_12_345", rest is "12_345" and digits is
  // "12". Without another "_", find gives npos and substr takes the whole rest.
  const std::string_view digits = rest.substr(0, rest.find('_'));
  return !digits.empty() && TryReadAsciiDecimalNumeral(Bytes(digits), id) == ReadNumeralResult::Read;
}

std::string EpochText(const TimeObject& epoch) {
  return std::string(StdView(Ref(TimeToText(epoch).AsConstData())));
}

// NewSiteVersionByHash compares this with a hash its caller supplies, so the checksum must run
// over the unchanged bytes of the map key.
uint32_t KeyChecksum(const UStringRef<UTF8>& key) {
  ChecksumReceiver crc;
  crc.Start();
  crc.Receive(Bytes(key));
  crc.ReceiveEnd();
  return crc.Checksum();
}

} // namespace

// The constructor takes the clock as a value, so a caller can pass other functions and control,
// for instance, the one-second waits of LockSiteForGather.
GatherStateClock GatherStateClock::System() {
  return {[] { return Instant::Now(); }, [](uint32_t milliseconds) { MilliSecondSleep(milliseconds); }};
}

// The upstream check period is read once here, so a later change of that option does not reach
// this object, while the pre-gather threshold and the polling period are read at each use. The
// statuses and the epoch continue from the last written state.
GatherState::GatherState(const FileLocation& directory, const GatherOptionsManager& options,
                         URLToGatherIDMap& siteIDs, OutgoingNotificationQueue& notifications,
                         const RelayHTTPRequester& requester, GatherStateClock clock)
    : options_(options), siteIDs_(siteIDs), upstreamCheckPeriod_(options.GetUpstreamCheckPeriod()),
      stateFile_(directory, U8("GatherState.xml")), notifications_(notifications), requester_(requester),
      clock_(std::move(clock)) {
  LoadGatherStateXmlFromDisk(stateFile_, statuses_, actionSiteEpoch_);
}

// WriteToDisk turns exceptions into false, so a failed write ends as a log line; an exception
// leaving a destructor would terminate the program.
GatherState::~GatherState() {
  if (!WriteToDisk())
    Critical("Unable to write GatherState to disk in GatherState destructor!");
}

// Any failure becomes false. Callers in this class other than the destructor ignore the result:
// the state stays in memory and the next write tries again.
bool GatherState::WriteToDisk() {
  try {
    const AccessLocker locked(lock_);
    WriteToDiskHelper();
    return true;
  } catch (...) {
    return false;
  }
}

// Expects the caller to hold the lock. When the map cannot be written, the exception leaves before
// the state file is touched.
void GatherState::WriteToDiskHelper() {
  // The statuses name IDs: the map file holds them first.
  if (!siteIDs_.WriteIfChanged())
    throw UnableToGenerateSiteID();
  WriteGatherStateXmlToDisk(stateFile_, statuses_, actionSiteEpoch_);
}

bool GatherState::WebUISiteGathersRequested() const {
  const AccessLocker locked(lock_);
  return webUISiteGathersRequested_;
}

void GatherState::RequestWebUISiteGathers() {
  const AccessLocker locked(lock_);
  webUISiteGathersRequested_ = true;
}

void GatherState::SetTriggerGatherDB(bool trigger) {
  const AccessLocker locked(lock_);
  triggerGatherDB_ = trigger;
}

// ---- Queueing

uint32_t GatherState::SiteIDOrThrow(const URL& url) {
  // An unknown URL gets a new ID here. 0 means that none could be given, the same value that GetID
  // uses for a URL it does not know.
  const uint32_t id = siteIDs_.GetOrAddID(url);
  if (id == 0) {
    Critical("Unable to create site id for URL: " + Shown(url));
    throw UnableToGenerateSiteID();
  }
  return id;
}

// Expects the lock to be held. A site without a status leaves the committed fields at their
// defaults; QueueSiteGatherRequestImplementation later creates that status and stamps its request
// time.
SiteGatherParams GatherState::MakeRequest(uint32_t id, const URL& url, const VersionOrCRC& version,
                                          uint32_t serialNumber, uint32_t requestVersion,
                                          ConstManyVersionRef manyVersion, bool isWebUISite) {
  SiteGatherParams request;
  request.siteID = id;
  if (SiteGatherStatus* status = FindStatus(id)) {
    request.committedVersion = status->CommittedVersion();
    request.currentManyVersion = status->CommittedManyVersion();
    // The stamp is set even if the request is then turned away as a duplicate. NewSiteVersion and
    // CleanNonGatheredSites measure from it whether the site is still in use.
    status->SetLastRequested(Now());
  }
  request.requestedVersion = version;
  request.siteURL = url.UTextWithFragment();
  request.actionSiteEpoch = actionSiteEpoch_;
  request.deploymentSerialNumber = serialNumber;
  request.requestVersion = requestVersion;
  request.requestedManyVersion = ManyVersionOfSize<128u>(manyVersion);
  request.webUserInterface = isWebUISite;
  return request;
}

void GatherState::QueueSiteGatherRequest(const URL& url, const VersionOrCRC& version, uint32_t serialNumber,
                                         uint32_t requestVersion, ConstManyVersionRef manyVersion,
                                         bool isWebUISite) {
  const AccessLocker locked(lock_);
  const uint32_t id = SiteIDOrThrow(url);
  // Must come before the queueing, which reads the client mark from clientNamedSites_: with the ID
  // gone from that set, this request is placed among the deployment's.
  NamedByDeployment(id);
  QueueSiteGatherRequestImplementation(
      MakeRequest(id, url, version, serialNumber, requestVersion, manyVersion, isWebUISite));
}

// NamedByDeployment is not called here, so a site known only through clients stays one and its
// request waits at the end. A URL without an ID gets one instead of being refused.
void GatherState::QueueLatestGatherOfKnownSite(const URL& url) {
  const AccessLocker locked(lock_);
  const uint32_t id = SiteIDOrThrow(url);
  QueueSiteGatherRequestImplementation(
      MakeRequest(id, url, VersionOrCRC(), 0, 0, ConstManyVersionRef(), false));
}

// Throws UnableToGenerateSiteID when the client's share or the room for all clients is used up. A
// URL that already has an ID costs nothing of the share, however often it is asked for.
void GatherState::QueueClientNamedSiteGather(const URL& url, const IPAddressUnified& client) {
  // A site whose masthead the relay holds (the deployment's own, those its gathered content names) is the
  // deployment's, whoever asks for it. Asked before the lock, as the masthead requests do.
  if (MastheadCollection::The().ExistsMastheadWithGatherURL(url)) {
    QueueSiteGatherRequest(url, VersionOrCRC(), 0, false);
    return;
  }
  const AccessLocker locked(lock_);
  uint32_t id = siteIDs_.GetID(url);
  if (id == 0) {
    const Instant now = Now();
    const TimeInterval period(kNewSitesPeriodSeconds * 1000000);
    // Entries whose period has run out no longer limit anyone, so they can go once the map has
    // grown this far. Entries still within their period stay, so the map may exceed this size.
    if (newSitesByClient_.size() >= 4 * kMaxClientNamedSites)
      std::erase_if(newSitesByClient_, [&](const auto& entry) {
        const TimeInterval age = now - entry.second.since;
        return age < TimeInterval::Zero() || age > period;
      });
    // The address without its zone is the key, so one address seen through two zones has one
    // count. A new client starts with count 0, which the test below turns into a fresh share.
    ClientShare& share = newSitesByClient_[client.WithoutZone()];
    const TimeInterval age = now - share.since;
    // The period runs from the client's first new site, not from its latest. A negative age means
    // the clock was set back; without that test a used-up share would stay used up until the clock
    // had caught up.
    if (share.count == 0 || age < TimeInterval::Zero() || age > period)
      share = ClientShare{now, 0};
    // The second limit counts sites that are still only client-named: an ID leaves that set when a
    // gather succeeds, when a failure leaves nothing pending or when the deployment names the
    // site. The client's own count is not given back then; it starts again with a new period.
    if (share.count >= kNewSitesPerClient || clientNamedSites_.size() >= kMaxClientNamedSites) {
      // Made-up URLs come by the thousand: one debug line each, not a critical one.
      if (DebugWanted())
        Debug("Share of new sites used up: no ID for " + Shown(url));
      throw UnableToGenerateSiteID();
    }
    // The new ID is not forced to disk here; PopSiteGatherRequest writes the map before it hands
    // the request out.
    id = siteIDs_.GetOrAddIDUnwritten(url);
    if (id == 0) {
      Critical("Unable to create site id for URL: " + Shown(url));
      throw UnableToGenerateSiteID();
    }
    ++share.count;
    clientNamedSites_.insert(id);
  }
  QueueSiteGatherRequestImplementation(
      MakeRequest(id, url, VersionOrCRC(), 0, 0, ConstManyVersionRef(), false));
}

// Turns a client-named site into one of the deployment's and moves its waiting requests forward.
// For a site that is not in the set, the erase gives 0 and the queue is left as it is. Expects the
// lock to be held.
void GatherState::NamedByDeployment(uint32_t id) {
  if (clientNamedSites_.erase(id) == 0)
    return;
  std::deque<SiteGatherParams> ahead;
  std::deque<SiteGatherParams> behind;
  // The split keeps the order within both groups. With a, c1, c2, c3 waiting, the c entries
  // client-named, and the ID of c2, ahead becomes a, c2 and behind becomes c1, c3. Queueing relies
  // on the client-named requests forming the tail.
  for (SiteGatherParams& queued : queue_) {
    if (queued.siteID == id)
      queued.clientNamed = false;
    (queued.clientNamed ? behind : ahead).push_back(std::move(queued));
  }
  queue_ = std::move(ahead);
  queue_.insert(queue_.end(), std::make_move_iterator(behind.begin()), std::make_move_iterator(behind.end()));
}

// Drops a client-named site after a failed gather, which frees its ID and its place under
// kMaxClientNamedSites. The site stays while it has a committed location, a pending gather or a
// waiting request, since each of these still needs the status.
void GatherState::ForgetFailedClientNamedSite(uint32_t id, const SiteGatherStatus& status) {
  if (clientNamedSites_.count(id) == 0 || !status.CommittedLocation().IsEmpty() ||
      status.CurrentStatus() == SiteGatherStatus::GatherPending)
    return;
  for (const SiteGatherParams& queued : queue_)
    if (queued.siteID == id)
      return;
  clientNamedSites_.erase(id);
  // The status parameter refers to this very map entry when FailedSiteGather calls, so it must not
  // be read from here on.
  statuses_.erase(id);
  try {
    siteIDs_.RemoveURLString(siteIDs_.GetURL(id).Ref());
  } catch (const NoSuchGatherSiteID&) {
    // Already gone.
  }
}

void GatherState::QueueSiteGatherRequest(const URL& url, const VersionOrCRC& version, uint32_t serialNumber,
                                         bool isWebUISite) {
  QueueSiteGatherRequest(url, version, serialNumber, 0, ConstManyVersionRef(), isWebUISite);
}

void GatherState::QueueSiteGatherRequestFromMasthead(const UStringRef<UTF8>& mastheadLocation,
                                                     bool isWebUISite) {
  MastheadItem item;
  item.Load(FileLocation(mastheadLocation),
            MastheadTypes::Enterprise | MastheadTypes::ActionSite | MastheadTypes::EvaluationActionSite);
  // The masthead joins the collection before the request is queued, so it is already there when
  // the gather runs. The URL comes from the item that the collection returned.
  const MastheadItem stored = MastheadCollection::The().Add(item);
  const URL url(stored.HeaderSet().gatherURL.Ref());
  QueueSiteGatherRequest(url, VersionOrCRC(), TheDeploymentMasthead().SerialNumber(), isWebUISite);
}

void GatherState::QueueSiteGatherRequest(const UStringRef<UTF8>& mastheadLocation) {
  QueueSiteGatherRequestFromMasthead(mastheadLocation, false);
}

void GatherState::QueueWebUISiteGather(const UStringRef<UTF8>& mastheadLocation) {
  QueueSiteGatherRequestFromMasthead(mastheadLocation, true);
}

void GatherState::RequestUnsubscribe(const URL& url) {
  if (DebugWanted())
    Debug("**RequestUnsubscribe");
  const AccessLocker locked(lock_);
  const uint32_t id = SiteIDOrThrow(url);
  NamedByDeployment(id);
  // Built without MakeRequest, so it carries no committed versions, and the request time of an
  // existing status is not renewed: an unsubscribe is no sign of use.
  SiteGatherParams request;
  request.siteID = id;
  request.requestedVersion = VersionOrCRC::Integral(0);
  request.siteURL = url.UTextWithFragment();
  request.unsubscribe = true;
  QueueSiteGatherRequestImplementation(request);
}

void GatherState::QueueSiteGatherRequestImplementation(SiteGatherParams request) {
  // Taken from the current set, not from the request: RetrySiteGather queues an earlier request
  // again, whose mark may be out of date.
  request.clientNamed = clientNamedSites_.count(request.siteID) != 0;
  const UStringRef<UTF8> url = request.siteURL.Ref();
  const GatherURLInfo info(url);
  // An integral version is accepted for external sites only. For another site, a request with
  // Integral(5) is dropped, while one with a CRC or with no version passes.
  if (!info.IsExternalSite() && request.requestedVersion.HasValue() && !request.requestedVersion.IsCRC()) {
    if (DebugWanted())
      Debug("QueueSiteGatherRequestImplementation, Not Queued--Ignore Integral Version Requests For "
            "ManyVersion Sites: " +
            Shown(url));
    return;
  }
  SiteGatherStatus* status = FindStatus(request.siteID);
  // Start below runs at queueing, not when the request is popped, so a status can count as
  // gathering while its request still waits.
  if (status != nullptr && status->CurrentlyGathering(request.requestedVersion)) {
    if (DebugWanted())
      Debug("QueueSiteGatherRequestImplementation, Not Queued--Gather Pending: " + Shown(url) + " " +
            std::string(StdView(request.requestedVersion.GetString().Ref())));
    return;
  }
  for (const SiteGatherParams& queued : queue_) {
    // Two repairs of one site count as the same whatever versions they name, so repeated reports
    // of damage do not pile up. An unsubscribe is a duplicate only of another unsubscribe; a
    // waiting gather must not swallow it.
    const bool sameVersion =
        queued.requestedVersion == request.requestedVersion || (queued.repair && request.repair);
    if (queued.siteID == request.siteID && sameVersion && (!request.unsubscribe || queued.unsubscribe)) {
      if (DebugWanted())
        Debug("QueueSiteGatherRequestImplementation, NOT Queued--Already Queued: " + Shown(url) + " " +
              std::string(StdView(request.requestedVersion.GetString().Ref())));
      return;
    }
  }
  // Created only after the checks above, so a refused request leaves no empty status behind. For a
  // site that had a status, MakeRequest has already stamped the time.
  if (status == nullptr) {
    status = &statuses_[request.siteID];
    status->SetLastRequested(Now());
  }
  // An unsubscribe is not a gather whose outcome is awaited, so the status does not go through
  // Start.
  if (request.unsubscribe)
    status->Failed(U8("failed"), VersionOrCRC());
  else
    status->Start(request);
  const bool webUserInterface = request.webUserInterface;
  if (request.clientNamed) {
    queue_.push_back(std::move(request));
  } else {
    // Ahead of the requests for sites only clients named, which wait at the end.
    auto at = queue_.end();
    // Steps back over the client-named tail. With A, B, c1, c2 waiting, a new deployment request D
    // lands between B and c1, behind the deployment requests that came earlier.
    while (at != queue_.begin() && std::prev(at)->clientNamed)
      --at;
    queue_.insert(at, std::move(request));
  }
  if (DebugWanted())
    Debug("QueueSiteGatherRequestImplementation, Queued: " + Shown(url) +
          " isWebUISite=" + (webUserInterface ? "true" : "false"));
}

// Null stands both for an empty queue and for a map that could not be written. In the second case
// the request stays at the front, and the next call tries the map again.
std::unique_ptr<SiteGatherParams> GatherState::PopSiteGatherRequest() {
  const AccessLocker locked(lock_);
  if (queue_.empty())
    return nullptr;
  // The gather stores folders and a status under the ID: the ID is in the map file first. A map that
  // cannot be written keeps the request waiting.
  if (!siteIDs_.WriteIfChanged()) {
    Critical("Unable to write the site-ID map; the gather of " + Shown(queue_.front().siteURL.Ref()) +
             " waits.");
    return nullptr;
  }
  auto request = std::make_unique<SiteGatherParams>(std::move(queue_.front()));
  queue_.pop_front();
  return request;
}

// Claims a site for work on its archive: waits until no gather is pending and then starts an empty
// one, so that others find the site busy. Ten tries with a wait of 1000 ms after each make the 10
// seconds named in the log line.
void GatherState::LockSiteForGather(uint32_t siteID) {
  constexpr int kTries = 10;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    {
      const AccessLocker locked(lock_);
      // Looked up anew on each try, because the status may have been removed during the sleep,
      // when the lock was free.
      SiteGatherStatus* status = FindStatus(siteID);
      if (status == nullptr) {
        Critical("Attempt to load archive for missing site id " + Decimal(siteID) + ".");
        return;
      }
      if (status->CurrentStatus() != SiteGatherStatus::GatherPending) {
        // The test and the claim share one hold of the lock. With a release between them, two
        // callers could both find the site idle.
        status->Start(SiteGatherParams());
        return;
      }
    }
    // Never asleep with the lock held: the gather that keeps the site busy needs it to report its outcome.
    clock_.sleep(1000);
  }
  Critical("Unable to load archive for site id " + Decimal(siteID) +
           ".  Unable to acquire lock after 10 seconds.");
}

// ---- Queries

SiteGatherStatus* GatherState::FindStatus(uint32_t siteID) const {
  // Expects the lock to be held. The pointer leads into the map: it survives changes to other
  // entries, but not the erasure of its own. Null is an ordinary answer here, whereas
  // GetSiteStatus logs and throws.
  const auto found = statuses_.find(siteID);
  return found == statuses_.end() ? nullptr : &found->second;
}

SiteGatherStatus& GatherState::GetSiteStatus(uint32_t siteID) const {
  SiteGatherStatus* status = FindStatus(siteID);
  if (status == nullptr) {
    Critical("Unable to find site status for site id: " + Decimal(siteID));
    throw NoSiteIDMatchesURL();
  }
  return *status;
}

// The lock taken inside GetGatherSiteID is released again before the reference is returned, so a
// caller must hold the lock itself for as long as it uses the status.
SiteGatherStatus& GatherState::GetSiteStatus(const URL& url) const {
  return GetSiteStatus(GetGatherSiteID(url));
}

uint32_t GatherState::GetGatherSiteID(const URL& url) const {
  const AccessLocker locked(lock_);
  const uint32_t id = siteIDs_.GetID(url);
  if (id == 0) {
    Critical("Unable to find site id for URL: " + Shown(url));
    throw NoSiteIDMatchesURL();
  }
  // Called for its check alone: an ID without a status throws as well, so a returned ID had both
  // at that moment.
  GetSiteStatus(id);
  return id;
}

// Unlike GetSiteStatus, this creates what is missing: an unknown URL gets an ID and an empty
// status. The caller receives a copy, so changes to it do not reach the stored status.
SiteGatherStatus GatherState::GetOrInitializeStatus(const URL& url) {
  const AccessLocker locked(lock_);
  const uint32_t id = SiteIDOrThrow(url);
  return statuses_[id];
}

// Answers for unknown sites too: an exception from the lookup becomes a filled-in status with
// version 0 and a message naming the URL without its user information.
GatherMirrorStatus GatherState::GetStatus(const URL& url) const {
  try {
    const AccessLocker locked(lock_);
    return GetSiteStatus(url).GetMirrorStatus();
  } catch (...) {
    GatherMirrorStatus status;
    status.message =
        CopiedUString<UTF8>(Ref("GetStatus: Unable to find site id for URL: " +
                                std::string(StdView(WithoutURLUserInfo(url.UTextWithFragment()).Ref()))));
    status.status = 16;
    status.committedVersion = 0;
    status.time = Now();
    status.lastRequested = Instant::Jan_1_1970_GMT();
    return status;
  }
}

// The status is also filled in when the answer is false because nothing has been committed yet. It
// is left untouched when the site has no ID or no status.
bool GatherState::HasSite(const URL& url, SiteGatherStatus& status) const {
  const AccessLocker locked(lock_);
  const uint32_t id = siteIDs_.GetID(url);
  const SiteGatherStatus* found = id == 0 ? nullptr : FindStatus(id);
  if (found == nullptr)
    return false;
  status = *found;
  return !status.CommittedLocation().IsEmpty();
}

bool GatherState::HasSite(const URL& url) const {
  SiteGatherStatus scratch;
  return HasSite(url, scratch);
}

bool GatherState::HasStatus(uint32_t siteID) const {
  const AccessLocker locked(lock_);
  return FindStatus(siteID) != nullptr;
}

bool GatherState::GetShouldGoUpstream(const URL& url) const {
  const AccessLocker locked(lock_);
  // The difference saturates, so a completion at the earliest instant reads as very old, not as negative.
  const TimeInterval age = Now() - GetSiteStatus(url).LastCompleted();
  // A negative age, after the clock was set back, counts as due. Otherwise a completion stamped in
  // the future would hold off the check until the clock had passed it.
  return age < TimeInterval::Zero() || age > upstreamCheckPeriod_;
}

uint32_t GatherState::GetCurrentVersionOfSite(const URL& url) const {
  const AccessLocker locked(lock_);
  return GetSiteStatus(url).CommittedVersion();
}

uint32_t GatherState::GetCurrentManyVersionCRCOfSite(const URL& url) const {
  const AccessLocker locked(lock_);
  return GetSiteStatus(url).CommittedManyVersionCRC();
}

ManyVersionOfSize<128u> GatherState::GetCurrentManyVersionOfSite(const URL& url) const {
  const AccessLocker locked(lock_);
  return GetSiteStatus(url).CommittedManyVersion();
}

// Renews the time from which the pre-gather threshold and the clean-up limit are measured, without
// queueing a gather.
void GatherState::MarkRequestedGather(const URL& url) {
  const AccessLocker locked(lock_);
  GetSiteStatus(url).SetLastRequested(Now());
}

FileLocation GatherState::GetCurrentLocation(const URL& url) const {
  const AccessLocker locked(lock_);
  return GetSiteStatus(url).CommittedLocation();
}

FileLocation GatherState::GetCurrentLocation(uint32_t siteID) const {
  const AccessLocker locked(lock_);
  return GetSiteStatus(siteID).CommittedLocation();
}

// Gives an empty location where GetCurrentLocation would throw. The test and the location come
// from the same copied status, so a change in between cannot split them.
FileLocation GatherState::TryGetCurrentLocationOrEmpty(const URL& url) const {
  SiteGatherStatus status;
  return HasSite(url, status) ? status.CommittedLocation() : FileLocation();
}

// A copy, so the caller can walk it without the lock while requests come and go.
std::vector<SiteGatherParams> GatherState::QueuedRequests() const {
  const AccessLocker locked(lock_);
  return {queue_.begin(), queue_.end()};
}

std::map<uint32_t, SiteGatherStatus> GatherState::Statuses() const {
  const AccessLocker locked(lock_);
  return statuses_;
}

TimeObject GatherState::ActionSiteEpoch() const {
  const AccessLocker locked(lock_);
  return actionSiteEpoch_;
}

// ---- Outcomes

void GatherState::WriteRevocations() {
  StoreRevocations(options_.GetRevocationLocation(), X509RevocationStore::The());
}

// The changed status stays in memory until the next write of the state, as it does after a
// failure; only a newly committed version is written at once.
void GatherState::GatheredSameVersion(uint32_t siteID, const VersionOrCRC& version,
                                      const UStringRef<UTF8>& message) {
  const AccessLocker locked(lock_);
  if (DebugWanted())
    Debug(Shown(Ref(OutcomeMessage(siteID, message))));
  WriteRevocations();
  if (SiteGatherStatus* status = FindStatus(siteID))
    status->CompleteSameVersion(version);
  else
    Critical("Call to GatheredSameVersion with unknown site id: " + Decimal(siteID));
}

void GatherState::SuccessfulSiteGather(uint32_t siteID, const UStringRef<UTF8>& message, uint32_t newVersion,
                                       ConstManyVersionRef newManyVersion, const VersionOrCRC& version,
                                       const FileLocation& location) {
  const AccessLocker locked(lock_);
  if (DebugWanted())
    Debug(Shown(Ref(OutcomeMessage(siteID, message))));
  WriteRevocations();
  SiteGatherStatus* status = FindStatus(siteID);
  if (status == nullptr) {
    Critical("Call to SuccessfulSiteGather with unknown site id: " + Decimal(siteID));
    return;
  }
  // An empty new ManyVersion means the site counts by integral version: with 5 committed, a
  // gathered 5 is not new and 6 is. Otherwise the gather is new unless the committed ManyVersion
  // already dominates it.
  const bool isNew = newManyVersion == ConstManyVersionRef()
                         ? !(status->CommittedVersion() >= newVersion)
                         : !Dominates(status->CommittedManyVersion(), newManyVersion);
  if (!isNew) {
    // The gather still has to be recorded as finished, but there is nothing to write or to
    // announce.
    status->CompleteSameVersion(version);
    return;
  }
  status->Complete(newVersion, newManyVersion, version, location);
  // Gathered once, the site is the deployment's.
  clientNamedSites_.erase(siteID);
  // Comes before the notification, so that clients hear of a version after the attempt to store
  // it. If the write fails, the version stays committed in memory and is announced all the same.
  WriteToDisk();
  const URL url(siteIDs_.GetURL(siteID).Ref());
  if (DebugWanted())
    Debug("SuccessfulSiteGather: " + Shown(url));
  NotifyClients(siteID);
}

void GatherState::FailedSiteGather(uint32_t siteID, const VersionOrCRC& version,
                                   const UStringRef<UTF8>& message) {
  const AccessLocker locked(lock_);
  const std::string outcome = OutcomeMessage(siteID, message);
  // Recognised by the exact wording of the message, so a change of these texts where they are
  // produced would turn a missing site into an ordinary failure.
  const bool notThere =
      Contains(outcome, "http failure code 404") || Contains(outcome, "location does not exist.");
  SiteGatherStatus* status = FindStatus(siteID);
  const bool known =
      (version.HasValue() && version.Number() != 0) ||
      (status != nullptr && (status->CommittedVersion() != 0 || status->CommittedManyVersionCRC() != 0 ||
                             status->ExpectedVersion() != 0 || status->ExpectedManyVersionCRC() != 0));
  // With the option on, a missing site stays out of the critical log when nothing suggests it ever
  // had a version. A 404 for a site with only zeros committed, expected and requested goes to the
  // debug log; the same 404 with version 3 committed is critical.
  if (options_.GetLogGatherFailedAsError() && (!notThere || known))
    Critical(Shown(Ref(outcome)));
  else if (DebugWanted())
    Debug(Shown(Ref(outcome)));
  if (status != nullptr) {
    status->Failed(Ref(outcome), version);
    // Must follow Failed, since a status that still reads as pending would keep the site.
    ForgetFailedClientNamedSite(siteID, *status);
  } else {
    Critical("Call to FailedSiteGather with unknown site id: " + Decimal(siteID));
  }
}

void GatherState::RetrySiteGather(uint32_t siteID, const VersionOrCRC& version,
                                  const UStringRef<UTF8>& message) {
  const AccessLocker locked(lock_);
  const std::string outcome = OutcomeMessage(siteID, message);
  if (DebugWanted())
    Debug(Shown(Ref(outcome)));
  SiteGatherStatus* status = FindStatus(siteID);
  if (status == nullptr) {
    Critical("Call to RetrySiteGather with unknown site id: " + Decimal(siteID));
    return;
  }
  // Ends the failed gather first; otherwise the queueing below could turn the retry away as
  // already being gathered.
  status->Failed(Ref(outcome), version);
  // The request is passed by value, so Start may overwrite the status's stored request while this
  // copy is being queued.
  QueueSiteGatherRequestImplementation(status->GetLastRequest());
}

void GatherState::CorruptedSiteGather(uint32_t siteID, uint32_t corruptedVersion,
                                      const UStringRef<UTF8>& message, bool repair) {
  const AccessLocker locked(lock_);
  if (DebugWanted())
    Debug(Shown(Ref(OutcomeMessage(siteID, message))));
  SiteGatherStatus* status = FindStatus(siteID);
  if (status == nullptr) {
    Critical("Call to CorruptedSiteGather with unknown site id: " + Decimal(siteID));
    return;
  }
  const AutoUString<UTF8> url = siteIDs_.GetURL(siteID);
  const uint32_t committed = status->CommittedVersion();
  // Damage to an older version no longer matters: with 6 committed, a report about version 4 is
  // dropped and one about 6 goes on. A corrupted version of 0 skips this test.
  if (corruptedVersion != 0 && corruptedVersion < committed) {
    if (DebugWanted())
      Debug("Current version of the site " + Decimal(committed) +
            " is not corrupted, discarding gather request");
    return;
  }
  SiteGatherParams request;
  request.siteID = siteID;
  // Given as a CRC, the number passes the check in QueueSiteGatherRequestImplementation that drops
  // integral versions for sites that are not external.
  request.requestedVersion = VersionOrCRC::CRC(committed);
  request.siteURL = url.Ref();
  request.actionSiteEpoch = actionSiteEpoch_;
  request.forcedGather = true;
  request.repair = repair;
  QueueSiteGatherRequestImplementation(request);
}

// Works for a URL seen for the first time: SiteIDOrThrow adds the ID and the queueing creates the
// status. The repair mark lets a repeated report merge with a repair of the site that is already
// waiting.
void GatherState::MissingSiteGather(const UStringRef<UTF8>& url, const UStringRef<UTF8>& message) {
  const AccessLocker locked(lock_);
  if (DebugWanted())
    Debug(Shown(message));
  const URL site(url);
  const uint32_t id = SiteIDOrThrow(site);
  SiteGatherParams request;
  request.siteID = id;
  request.requestedVersion = VersionOrCRC::CRC(0);
  request.siteURL = url;
  request.actionSiteEpoch = actionSiteEpoch_;
  request.forcedGather = true;
  request.repair = true;
  QueueSiteGatherRequestImplementation(request);
}

bool GatherState::NewActionSiteVersion(uint32_t version, bool isCRC) {
  const AccessLocker locked(lock_);
  bool nothingQueued = true;
  // The call stands left of && so that it runs for each action site. The other way round, the
  // first gather asked for would keep the remaining sites from hearing of the version. The walk
  // uses a copy of the map.
  for (const auto& [key, id] : siteIDs_.GetMapCopy())
    if (GatherURLInfo(key.Ref()).IsActionSite())
      nothingQueued = NewSiteVersion(id, version, isCRC) && nothingQueued;
  return nothingQueued;
}

bool GatherState::NewSiteVersionByHash(uint32_t version, uint32_t urlHash, bool isCRC) {
  const AccessLocker locked(lock_);
  bool nothingQueued = true;
  // Different URLs can share a checksum, so the walk does not stop at the first match.
  for (const auto& [key, id] : siteIDs_.GetMapCopy())
    if (KeyChecksum(key.Ref()) == urlHash)
      nothingQueued = NewSiteVersion(id, version, isCRC) && nothingQueued;
  return nothingQueued;
}

// Stores the announced version for a site that has a status, then decides whether to ask for a
// gather. True means that none was asked for.
bool GatherState::NewSiteVersion(uint32_t siteID, uint32_t version, bool isCRC) {
  const AccessLocker locked(lock_);
  SiteGatherStatus* status = FindStatus(siteID);
  if (status == nullptr)
    return true;
  const Instant lastRequested = status->LastRequested();
  // The old expectations are read before they are overwritten. With 7 stored and 8 announced, 8
  // differs from 7 and a gather follows; read afterwards, 8 would equal 8 and no announcement
  // would lead to one.
  const uint32_t expectedVersion = status->ExpectedVersion();
  const uint32_t expectedCRC = status->ExpectedManyVersionCRC();
  if (isCRC)
    status->SetExpectedManyVersionCRC(version);
  else
    status->SetExpectedVersion(version);

  const TimeInterval elapsed = Now() - lastRequested;
  // A site not requested within the threshold is not gathered ahead of need, though its expected
  // version has been updated by now. A request time in the future is treated the same way.
  if (elapsed < TimeInterval::Zero() || elapsed > options_.GetPreGatherThreshold()) {
    if (DebugWanted())
      Debug("NewSiteVersion, Not Queued Because Of elapsedTime, siteid = " + Decimal(siteID));
    return true;
  }
  if (!isCRC && version == expectedVersion) {
    if (DebugWanted())
      Debug("NewSiteVersion, Not Queued Because Of Version match, version = " + Decimal(version) +
            " siteid = " + Decimal(siteID));
    return true;
  }
  if (isCRC && version == expectedCRC) {
    if (DebugWanted())
      Debug("NewSiteVersion, Not Queued Because Of VersionCRC match, versionCRC = " + Decimal(version));
    return true;
  }
  // The request is built without MakeRequest, which would stamp the request time: an announcement
  // must not make an unused site look wanted.
  try {
    SiteGatherParams request;
    request.siteID = siteID;
    request.committedVersion = status->CommittedVersion();
    request.currentManyVersion = status->CommittedManyVersion();
    request.requestedVersion = isCRC ? VersionOrCRC::CRC(version) : VersionOrCRC::Integral(version);
    request.siteURL = siteIDs_.GetURL(siteID).Ref();
    request.actionSiteEpoch = actionSiteEpoch_;
    // The parent announces only sites it has: no longer one only a client named.
    NamedByDeployment(siteID);
    QueueSiteGatherRequestImplementation(request);
  } catch (...) {
    Critical("Unable to find masthead for URL: " + Shown(siteIDs_.GetURLDisplayString(siteID).Ref()));
    throw;
  }
  return false;
}

// ---- Clients and the epoch

void GatherState::NotifyClients(uint32_t siteID) {
  const AccessLocker locked(lock_);
  const SiteGatherStatus& status = GetSiteStatus(siteID);
  const AutoUString<UTF8> text = siteIDs_.GetURL(siteID);
  const GatherURLInfo info(text.Ref());
  // External sites are announced by integral version, action sites and the rest by ManyVersion.
  // This is the same division by which the queue accepts integral requests.
  if (info.IsActionSite()) {
    if (DebugWanted())
      Debug("NotifyClients, GatherAction: " + Shown(text.Ref()));
    notifications_.NewActionSite(status.CommittedManyVersion());
  } else if (info.IsExternalSite()) {
    if (DebugWanted())
      Debug("NotifyClients, GatherHash: " + Shown(text.Ref()));
    notifications_.NewExternalSite(URL(text.Ref()), status.CommittedVersion());
  } else {
    if (DebugWanted())
      Debug("NotifyClients, GatherHash: " + Shown(text.Ref()));
    notifications_.NewLocalSite(URL(text.Ref()), status.CommittedManyVersion());
  }
}

// Returns true only when an existing epoch was replaced and its sites were cleared; an unchanged
// epoch and the very first one give false. A change must come from an action site: the ID of
// another kind of site throws before anything is altered.
bool GatherState::MaybeResetActionSiteEpoch(uint32_t siteID, const TimeObject& epoch) {
  // These two live outside the locked block because the deletions after it need them.
  std::vector<FileLocation> doomed;
  FileLocation gatherCache;
  {
    const AccessLocker locked(lock_);
    if (epoch == actionSiteEpoch_)
      return false;
    // A default TimeObject means that no epoch has been recorded yet. There are no sites of an
    // earlier epoch to clear, so the new one is just stored.
    if (actionSiteEpoch_ == TimeObject()) {
      if (DebugWanted())
        Debug("Initializing ActionSite Epoch to '" + EpochText(epoch) + "'.");
      actionSiteEpoch_ = epoch;
      WriteToDisk();
      return false;
    }
    if (!GatherURLInfo(siteIDs_.GetURL(siteID).Ref()).IsActionSite())
      throw InvalidActionSiteEpoch();
    if (DebugWanted())
      Debug("Resetting the ActionSite Epoch from '" + EpochText(actionSiteEpoch_) + "' to '" +
            EpochText(epoch) + "'; removing all action sites and custom sites.");

    // Which statuses stay: those of external sites. Every other ID is forgotten below, so its folders could
    // never be matched again and go now.
    std::map<uint32_t, SiteGatherStatus> kept;
    std::set<uint32_t> removed;
    std::vector<CopiedUString<UTF8>> forgottenKeys;
    for (const auto& [id, status] : statuses_) {
      // GetURL throws for an ID without a URL, and the insert after the try still counts that ID
      // as removed. For an external site the continue skips the insert.
      try {
        AutoUString<UTF8> key = siteIDs_.GetURL(id);
        if (GatherURLInfo(key.Ref()).IsExternalSite()) {
          kept.emplace(id, status);
          continue;
        }
        forgottenKeys.emplace_back(key.Ref());
      } catch (...) {
        // An ID without URL: its status goes, nothing to remove from the map.
      }
      removed.insert(id);
    }

    // Listing and choosing happen here, the deletions once the lock is released.
    const FileLocation content = options_.GetContentLocation();
    for (FileLoop loop(content, UStringRef<UTF8>(), false); loop.Unfinished(); ++loop) {
      try {
        const FileLocation entry = loop->Location();
        const FileName name = entry.Name();
        // A binary name cannot be compared as text with the prefixes, so such an entry stays.
        if (name.IsBinary())
          continue;
        const UStringRef<UTF8> text = name.NameText().Ref();
        uint32_t id = 0;
        // The kinds of folder are judged differently: an enterprisemirror_ folder goes if the URL
        // of its ID is not external, a manymirror_ folder if its ID was just removed. A
        // manydirlists_ folder goes for external sites too, since GetManyDirFolder creates it
        // again on demand.
        if (text.SizeInUnits() > 18 && StartsWithIgnoringCase<UTF8>(text, U8("enterprisemirror_"))) {
          if (FolderSiteID(text, "enterprisemirror_", id) &&
              !GatherURLInfo(siteIDs_.GetURL(id).Ref()).IsExternalSite())
            doomed.push_back(entry);
        } else if (text.SizeInUnits() > 13 && StartsWithIgnoringCase<UTF8>(text, U8("manydirlists_"))) {
          doomed.push_back(entry);
        } else if (FolderSiteID(text, "manymirror_", id) && removed.count(id) != 0) {
          doomed.push_back(entry);
        }
      } catch (...) {
        // One entry that cannot be judged (an ID without URL) stays; the walk goes on.
      }
    }
    gatherCache = options_.GetGatherCacheLocation();

    // Must follow the walk, which looks up folder IDs in the map: with the keys gone, GetURL would
    // throw and the enterprise folders of forgotten sites would stay.
    for (const CopiedUString<UTF8>& key : forgottenKeys)
      siteIDs_.RemoveURLString(key.Ref());
    statuses_ = std::move(kept);
    // Without this, forgotten IDs would go on taking up places under kMaxClientNamedSites.
    std::erase_if(clientNamedSites_, [this](uint32_t id) { return statuses_.count(id) == 0; });
    actionSiteEpoch_ = epoch;
    WriteToDisk();
  }
  // Outside the lock: a large mirror takes long to delete, and the endpoints must not wait for it. The
  // entries were chosen under the lock; IDs handed out since then are new ones and never match them.
  for (const FileLocation& entry : doomed) {
    try {
      ForceDeleteRecursive(entry);
    } catch (...) {
      // One folder that resists stays; the others still go.
    }
  }
  ForceDeleteRecursive(gatherCache);
  return true;
}

// ---- Expected versions and site file locations ----

uint32_t GatherState::ExpectedValueOfSite(const URL& url, bool useCached, bool crc) const {
  // Keeps the old time beyond the first locked block, so that a failed question can put it back.
  Instant stamped;
  uint32_t stored = 0;
  {
    const AccessLocker locked(lock_);
    SiteGatherStatus& status = GetSiteStatus(url);
    stored = crc ? status.ExpectedManyVersionCRC() : status.ExpectedVersion();
    stamped = crc ? status.ExpectedCRCTime() : status.ExpectedVersionTime();
    if (useCached)
      return stored;
    const Instant now = Now();
    // The difference saturates: the earliest instant of a freshly loaded state reads as very old.
    const TimeInterval age = now - stamped;
    // With a polling period of ten minutes, a stamp four minutes old returns the stored value and
    // one twelve minutes old asks the parent. A stamp in the future also asks.
    if (age >= TimeInterval::Zero() && age < options_.GetSiteVersionPollingPeriod())
      return stored;
    // Stamped before the question so that other callers meanwhile take the stored value.
    if (crc)
      status.SetExpectedCRCTime(now);
    else
      status.SetExpectedVersionTime(now);
    // Cleared while the question is open and set again only if it fails. CleanNonGatheredSites
    // removes sites that carry this mark and have not been requested for long.
    status.SetExpectedVersionQuery(false);
  }
  try {
    // Asked without the lock, as other methods would otherwise wait for the parent's answer.
    const uint32_t answer = GetExpectedVersionOfParent(url, crc, requester_);
    const AccessLocker locked(lock_);
    // Looked up again, because the entry may have been erased while the lock was free and the
    // earlier reference would then dangle. A site that is gone by now ends in NoSiteIDMatchesURL.
    SiteGatherStatus& status = GetSiteStatus(url);
    if (crc) {
      status.SetExpectedManyVersionCRC(answer);
      status.SetExpectedCRCTime(Now());
    } else {
      status.SetExpectedVersion(answer);
      status.SetExpectedVersionTime(Now());
    }
    return answer;
  } catch (...) {
    const AccessLocker locked(lock_);
    SiteGatherStatus& status = GetSiteStatus(url);
    // With the old time back, the next caller asks again instead of waiting out a polling period.
    // The caller of this failed attempt gets the last known value, not the exception.
    if (crc)
      status.SetExpectedCRCTime(stamped);
    else
      status.SetExpectedVersionTime(stamped);
    status.SetExpectedVersionQuery(true);
    return crc ? status.ExpectedManyVersionCRC() : status.ExpectedVersion();
  }
}

uint32_t GatherState::GetExpectedVersionOfSite(const URL& url, bool useCached) const {
  return ExpectedValueOfSite(url, useCached, false);
}

uint32_t GatherState::GetExpectedManyVersionCRCOfSite(const URL& url, bool useCached) const {
  return ExpectedValueOfSite(url, useCached, true);
}

std::map<CopiedUString<UTF8>, uint32_t> GatherState::GetExpectedVersionsOfSites() const {
  std::map<CopiedUString<UTF8>, uint32_t> versions;
  // Walks a copy of the map without holding the lock, since each site may mean a question to the
  // parent. Sites with nothing committed are left out.
  for (const auto& [key, id] : siteIDs_.GetMapCopy()) {
    const URL url(key.Ref());
    if (HasSite(url))
      versions[key] = GetExpectedVersionOfSite(url, false);
  }
  return versions;
}

std::map<CopiedUString<UTF8>, uint32_t> GatherState::GetExpectedManyVersionCRCsOfSites() const {
  std::map<CopiedUString<UTF8>, uint32_t> crcs;
  for (const auto& [key, id] : siteIDs_.GetMapCopy()) {
    const URL url(key.Ref());
    if (HasSite(url))
      crcs[key] = GetExpectedManyVersionCRCOfSite(url, false);
  }
  return crcs;
}

std::map<CopiedUString<UTF8>, std::pair<uint32_t, uint32_t>>
GatherState::GetExpectedCompositeVersionsOfSites() const {
  std::map<CopiedUString<UTF8>, std::pair<uint32_t, uint32_t>> composite;
  for (const auto& [key, id] : siteIDs_.GetMapCopy()) {
    const URL url(key.Ref());
    SiteGatherStatus status;
    if (!HasSite(url, status))
      continue;
    // Sites no client asked for lately report what is stored; only the others may ask the parent.
    const bool useCached = Now() - status.LastRequested() > options_.GetPreGatherThreshold();
    // This can mean two questions per site, one for each kind of version. With a threshold of two
    // hours, a site last requested three hours ago reports stored numbers, while one requested an
    // hour ago may ask.
    const uint32_t version = GetExpectedVersionOfSite(url, useCached);
    composite[key] = std::make_pair(version, GetExpectedManyVersionCRCOfSite(url, useCached));
  }
  return composite;
}

// Creates the folder if it is missing, so merely asking for a path below it can leave a directory
// on disk.
FileLocation GatherState::GetManyDirFolder(uint32_t siteID) const {
  const FileLocation folder =
      MakeSafeSubLocation(options_.GetContentLocation(), Ref("manydirlists_" + Decimal(siteID)));
  ForceDirectoryExistence(folder, DirectoryCreatingInfo(0777));
  return folder;
}

// Copies ID, versions and location under one hold of the lock, so that they belong to the same
// commit. The location methods work from this copy and need no lock for it.
CommittedSite GatherState::GetCommittedSite(const URL& url) const {
  const AccessLocker locked(lock_);
  const uint32_t id = GetGatherSiteID(url);
  const SiteGatherStatus& status = GetSiteStatus(id);
  return CommittedSite{id, status.CommittedVersion(), status.CommittedManyVersionCRC(),
                       status.CommittedManyVersion(), status.CommittedLocation()};
}

// The SHA1 of the ManyVersion ends the name, so files made for different versions do not collide.
// For site 12 and the prefix "__alldiffs_", the result is manydirlists_12/__alldiffs_ followed by
// the hash, below the content folder.
FileLocation GatherState::ManyVersionChild(const CommittedSite& site, const char* prefix) const {
  const AutoUString<UTF8> sha1 = ManyVersionToSHA1(site.manyVersion);
  return MakeSafeSubLocation(GetManyDirFolder(site.id), Ref(prefix + std::string(StdView(sha1.Ref()))));
}

// Lies inside the committed folder itself, so the name needs no version; a new commit with another
// location brings its own file.
FileLocation GatherState::CommittedChild(const CommittedSite& site, const char* name) {
  return MakeSafeSubLocation(site.location, Ref(name));
}

FileLocation GatherState::GetCurrentManyVersionFileListLocation(const CommittedSite& site,
                                                                bool compressed) const {
  return ManyVersionChild(site, compressed ? "__mdirlistc_" : "__mdirlist_");
}

FileLocation GatherState::GetCurrentSingleVersionFileListLocation(const CommittedSite& site,
                                                                  bool compressed) const {
  return CommittedChild(site, compressed ? "__sdirlistc" : "__sdirlist");
}

FileLocation GatherState::GetCurrentManyVersionAllDiffsLocation(const CommittedSite& site) const {
  return ManyVersionChild(site, "__alldiffs_");
}

FileLocation GatherState::GetFullSiteLocation(const CommittedSite& site) const {
  return ManyVersionChild(site, "__fullsite_");
}

FileLocation GatherState::GetSingleFullSiteLocation(const CommittedSite& site) const {
  return CommittedChild(site, "__fullsite");
}

// For a from value of "abc" the name is "__diffsite_abc_to_" followed by the hash of the committed
// ManyVersion, so it identifies both ends of the difference.
FileLocation GatherState::GetDiffSiteLocation(const CommittedSite& site, const UStringRef<UTF8>& from) const {
  const std::string prefix = "__diffsite_" + std::string(StdView(from)) + "_to_";
  return ManyVersionChild(site, prefix.c_str());
}

// The URL forms take a new snapshot at each call. For several paths of one version, call
// GetCommittedSite once and use the forms that take its result; a gather finishing between two URL
// calls could otherwise mix versions.
FileLocation GatherState::GetCurrentManyVersionFileListLocation(const URL& url, bool compressed) const {
  return GetCurrentManyVersionFileListLocation(GetCommittedSite(url), compressed);
}

FileLocation GatherState::GetCurrentSingleVersionFileListLocation(const URL& url, bool compressed) const {
  return GetCurrentSingleVersionFileListLocation(GetCommittedSite(url), compressed);
}

FileLocation GatherState::GetCurrentManyVersionAllDiffsLocation(const URL& url) const {
  return GetCurrentManyVersionAllDiffsLocation(GetCommittedSite(url));
}

FileLocation GatherState::GetFullSiteLocation(const URL& url) const {
  return GetFullSiteLocation(GetCommittedSite(url));
}

FileLocation GatherState::GetSingleFullSiteLocation(const URL& url) const {
  return GetSingleFullSiteLocation(GetCommittedSite(url));
}

FileLocation GatherState::GetDiffSiteLocation(const URL& url, const UStringRef<UTF8>& from) const {
  return GetDiffSiteLocation(GetCommittedSite(url), from);
}

// Forgets the site in memory and in the ID map. Writing the state and deleting the folders are
// left to the caller, as CleanNonGatheredSites does.
void GatherState::RemoveStatus(uint32_t siteID) {
  const AccessLocker locked(lock_);
  statuses_.erase(siteID);
  clientNamedSites_.erase(siteID);
  siteIDs_.RemoveURLString(siteIDs_.GetURL(siteID).Ref());
}

// A failure at any point ends the cleaning with a critical log line and does not reach the caller;
// folders not yet handled then stay on disk.
void GatherState::CleanNonGatheredSites(uint32_t days) {
  try {
    std::map<uint32_t, SiteGatherStatus> marked;
    {
      const AccessLocker locked(lock_);
      // Saturating: a limit of billions of days reaches back before any time, and nothing is older.
      const Instant cutoff = Now() - static_cast<int64_t>(days) * TimeInterval(86400000000LL);
      for (const auto& [id, status] : statuses_) {
        if (DebugWanted()) {
          Debug("RelaySiteClean Site ID: " + Decimal(id));
          Debug("RelaySiteClean Site folder: " + std::string(StdView(status.CommittedLocation().PathRef())));
          Debug(std::string("RelaySiteClean Site failing polling: ") +
                (status.ExpectedVersionQuery() ? "1" : "0"));
          Debug(
              "RelaySiteClean Site last requested gather: " +
              std::string(StdView(Ref(TimeToText(status.LastRequested(), TimeZone::Local()).AsConstData()))));
        }
        // Both conditions must hold. With a limit of 30 days, a site last requested 31 days ago
        // stays as long as its last question to the parent did not fail.
        if (status.ExpectedVersionQuery() && status.LastRequested() < cutoff) {
          if (DebugWanted())
            Debug("RelaySiteClean Marked for remove: " + Shown(siteIDs_.GetURLDisplayString(id).Ref()));
          marked.emplace(id, status);
        }
      }
      // Walks the copies in marked, because RemoveStatus erases from statuses_ and would
      // invalidate the iterator of a loop over that map.
      for (const auto& [id, status] : marked)
        RemoveStatus(id);
      // Attempted before the deletions, so that a program stopped halfway does not load statuses
      // whose folders are partly gone.
      WriteToDisk();
    }
    // Without the lock: a large mirror takes long to delete. Both kinds of folder go, whatever the site
    // was committed as, so that none is left behind under an ID that will never be matched again.
    const FileLocation content = options_.GetContentLocation();
    for (const auto& [id, status] : marked) {
      for (const char* kind : {"enterprisemirror_", "manymirror_"}) {
        // For site 12 this gives "manymirror_12_*". The "_" after the ID keeps the folders of site
        // 123 from matching.
        const std::string pattern = kind + Decimal(id) + "_*";
        if (DebugWanted())
          Debug("RelaySiteClean delete pattern: " + pattern);
        // Dangling links too: they carry the pattern and would stay for ever.
        UnixPlatform::FileLoop loop;
        loop.Start(content, true, Ref(pattern));
        for (; !loop.Finished(); ++loop) {
          const FileLocation entry = loop.Item().Location();
          if (DebugWanted())
            Debug("RelaySiteClean task: Erasing " + Shown(entry.PathRef()));
          // A link loses only the link: nothing outside the content folder is followed. Files and
          // dangling links are unlinked.
          if (loop.Item().IsDirectory())
            DeleteRecursive(entry);
          else
            ForceNonexistence(entry);
        }
      }
    }
  } catch (...) {
    Critical(std::string(StdView(MakeDiagnosticMessage().Ref())));
  }
}
