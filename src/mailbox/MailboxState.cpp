/*
 * Keeps a relay's mailboxes in step with its parent and serves them to the relays and agents below
 * it. Child requests, notifications and polls put computer IDs into one queue through Enqueue;
 * TakeQueue empties it, and GatherBatch asks the parent, commits the answer and announces the new
 * versions. Two locks divide the work: mutex_ covers the queue and its event, while treeMutex_
 * spans a whole gather or cleanup. Where both are needed treeMutex_ is taken first, so nothing
 * holding mutex_ may wait for it.
 */
#include "mailbox/MailboxState.h"

#include <map>
#include <string>
#include <utility>

#include "config/ConfigurationString.h"
#include "config/RegistryImplementation.h"
#include "core/TextView.h"
#include "crypto/HashAlgorithm.h"
#include "crypto/SMIMEMessage.h"
#include "crypto/X509Files.h"
#include "log/RequirementFailure.h"
#include "mailbox/MailboxDirList.h"
#include "mailbox/MailboxGather.h"
#include "mailbox/MailboxLocations.h"
#include "mailbox/MailboxNotifications.h"
#include "mailbox/MailboxSignature.h"
#include "notify/OutgoingNotificationQueue.h"
#include "platform/NamedLogLine.h"
#include "registration/ClientRegisterPlugIn.h"
#include "text/Exceptions.h"
#include "text/TimeText.h"

namespace {

bool Debugging() {
  return IsNamedLogLineWanted(U8("debug"));
}

void Debug(const std::string& line) {
  WriteNamedLogLine(U8("debug"), TextView::Ref(line));
}

// Rendered in UTC. The bytes are copied into the string because the text they belong to ends with
// this function.
std::string EpochText(Instant epoch) {
  const auto text = TimeToText(epoch, TimeZone(0));
  const ConstData bytes = text.AsConstData();
  return {reinterpret_cast<const char*>(bytes.Start()), bytes.Length()};
}

std::string Diagnostic() {
  return std::string(TextView::StdView(MakeDiagnosticMessage().Ref()));
}

void NotADescendant(uint64_t computerID) {
  if (Debugging())
    Debug("Ignoring mailbox request for computer " + std::to_string(computerID) +
          ": the client is not a descendant");
}

} // namespace

MailboxState::MailboxState(const FileLocation& base, MailboxDatabase& database, bool rootServer,
                           const ClientRegistrationList& registrations, OutgoingNotificationQueue& outgoing,
                           const HTTPRequester& requester, uint32_t ownPort)
    : base_(base), database_(database), registrations_(registrations), outgoing_(outgoing),
      requester_(requester), ownPort_(ownPort) {
  // A relay below the root starts with its descendants queued; the root has no parent to gather
  // from.
  if (!rootServer)
    PollMailboxes();
}

MailboxState::~MailboxState() = default;

// Read from the configuration on every call, so a changed setting applies from the next batch.
// Throws when the setting is empty or names this relay, which ends the batch before anything is
// sent.
URL MailboxState::ParentURL() const {
  const ConfigurationString setting(ConfigurationTypeClient, U8("Razedaredu Riraro"), U8("ClientRegister"),
                                    U8("ParentRelayURL"), U8(""));
  if (setting.Value().IsEmpty())
    throw ExceptionPL(U8("parent relay URL is not set"));
  URL parent(setting.Value());
  // Posting to ourselves would answer the request from the store it is meant to fill.
  if (ClientRegisterPlugIn::NamesThisRelay(parent, ownPort_))
    throw ParentIsThisRelay(parent);
  return parent;
}

void MailboxState::Enqueue(const std::vector<uint64_t>& computerIDs,
                           const std::vector<MailboxVersion>& versions) {
  // IDs and versions go in under one lock, so TakeQueue cannot separate a version from its
  // computer. A computer queued twice is held once, whereas versions are appended and may repeat a
  // computer.
  const std::scoped_lock lock(mutex_);
  queue_.insert(computerIDs.begin(), computerIDs.end());
  pendingVersions_.insert(pendingVersions_.end(), versions.begin(), versions.end());
  queueEvent_.SetEvent();
}

// Sorts the requested computers into those to answer now from the database and those to gather
// from our parent; one computer can be in both groups. The gather runs later, so the child gets
// what is stored at this moment.
MailboxResponse MailboxState::ProcessRequest(const MailboxRequest& request) {
  const NullOr<Instant> ours(database_.ActionSiteEpoch());
  // Compared only when both sides know an epoch. The answer to a mismatch carries our epoch and no
  // computers; a child relay receiving it resets its database and polls again in GatherBatch.
  if (request.ActionSiteEpoch && ours && !(request.ActionSiteEpoch.Value() == ours.Value())) {
    if (Debugging())
      Debug("Ignoring mailbox request: the actionsite epoch in the request " +
            EpochText(request.ActionSiteEpoch.Value()) + " does not match our actionsite epoch " +
            EpochText(ours.Value()));
    return MailboxResponse(ours.Value());
  }

  const std::vector<uint64_t> requested = Computers(request.MailboxVersions);
  const std::set<uint64_t> descendants = registrations_.SelectDescendants(requested);
  const std::vector<MailboxVersion> local = database_.GetVersions(requested);
  std::map<uint64_t, ManyVersionOfSize<128u>> clientVersions;
  // emplace keeps the first version if a computer is listed twice.
  for (const MailboxVersion& v : request.ClientVersions)
    clientVersions.emplace(v.ComputerID, v.Version);

  std::vector<uint64_t> answer;
  std::vector<uint64_t> gather;
  std::vector<MailboxVersion> versions;
  // Walks local in step with the request, which relies on local having the request's order with
  // unknown computers left out. For a request of 3, 5, 9 and local rows 3, 9, the cursor waits on
  // 9 while 5 finds no match.
  std::size_t cursor = 0;
  const ManyVersionOfSize<128u> empty;
  for (const MailboxVersion& child : request.MailboxVersions) {
    const MailboxVersion* mine = nullptr;
    // Must come before the descendant test: skipping a computer without consuming its row would
    // leave the cursor stuck there, and later computers would look unknown.
    if (cursor < local.size() && local[cursor].ComputerID == child.ComputerID)
      mine = &local[cursor++];
    if (descendants.count(child.ComputerID) == 0) {
      NotADescendant(child.ComputerID);
      continue;
    }
    if (mine == nullptr) {
      if (Debugging())
        Debug("Queueing gather of computer " + std::to_string(child.ComputerID) +
              " mailbox in response to a request from a child relay");
      gather.push_back(child.ComputerID);
      continue;
    }
    // Independent of the gather decision below. With one-part versions child 3, ours 5 and client
    // 7, the child is answered with 5 and a gather for 7 is queued as well.
    if (!Dominates(child.Version, mine->Version))
      answer.push_back(child.ComputerID);
    const auto found = clientVersions.find(child.ComputerID);
    const ManyVersionOfSize<128u>& client = found == clientVersions.end() ? empty : found->second;
    // An empty client version counts as none reported. Otherwise the newer of client and child
    // version is the one held against ours: with client 4, child 3 and ours 5, nothing is
    // gathered, as ours already covers both.
    if (!(client == empty) && StrictlyDominates(client, child.Version)) {
      if (StrictlyDominates(client, mine->Version)) {
        versions.push_back({child.ComputerID, client});
        gather.push_back(child.ComputerID);
      }
    } else if (StrictlyDominates(child.Version, mine->Version)) {
      versions.push_back({child.ComputerID, child.Version});
      gather.push_back(child.ComputerID);
    }
  }

  if (!gather.empty()) {
    // Before Enqueue, because the event may start a gather at once and MakeRequest should then
    // find these mailboxes in the database.
    database_.CreateMailboxesIfNotExist(gather);
    Enqueue(gather, versions);
  }
  return database_.GetMailboxes(answer);
}

// For an agent's request. Only a descendant whose mailbox has not been gathered yet is queued;
// later changes are left to polling, so repeated requests do not each reach the parent.
void MailboxState::QueueGather(uint64_t computerID) {
  if (!registrations_.IsDescendant(computerID)) {
    NotADescendant(computerID);
    return;
  }
  if (database_.HasGathered(computerID)) {
    if (Debugging())
      Debug("Ignoring mailbox request for computer " + std::to_string(computerID) +
            ": the mailbox will be gathered at the next polling interval");
    return;
  }
  database_.CreateMailboxIfNotExists(computerID);
  if (Debugging())
    Debug("Queueing gather of computer " + std::to_string(computerID) +
          " mailbox in response to a request from a child agent");
  Enqueue({computerID}, {});
}

// The client's version stays beside the ID as a pending version until MakeRequest receives both.
// The local version plays no part.
void MailboxState::SetClientVersion(ManyVersionOfSize<128u> clientVersion,
                                    ManyVersionOfSize<128u> /*localVersion*/, uint64_t computerID) {
  Enqueue({computerID}, {{computerID, clientVersion}});
}

ManyVersionOfSize<128u> MailboxState::LocalVersion(uint64_t computerID) const {
  return database_.GetVersion(computerID);
}

void MailboxState::ProcessNotification(const std::vector<MailboxVersion>& versions) {
  std::vector<MailboxVersion> kept;
  for (const MailboxVersion& v : versions) {
    // Filtered before the database lookup, so that kept and local describe the same computers when
    // they are compared.
    if (registrations_.IsDescendant(v.ComputerID))
      kept.push_back(v);
    else if (Debugging())
      Debug("Ignoring mailbox notification for computer " + std::to_string(v.ComputerID) +
            ": the client is not a descendant");
  }
  const std::vector<MailboxVersion> local = database_.GetVersions(Computers(kept));
  const std::vector<uint64_t> gather = ProcessMailboxNotification(kept, local);
  if (!gather.empty())
    Enqueue(gather, {});
}

void MailboxState::PollMailboxes() {
  Enqueue(registrations_.AllDescendants(), {});
}

// Touches only the database: queued IDs and pending versions stay, and no poll follows, unlike the
// reset in GatherBatch.
void MailboxState::Reset() {
  database_.Reset();
}

// Regenerates the list from the stored record and wraps it with the stored signature; no key is
// used. The text must therefore match the signed list byte for byte. Output is first written in
// the last step, so a missing mailbox or unreadable certificate leaves it untouched.
void MailboxState::WriteSignedDirList(DataReceiver& output, uint64_t computerID,
                                      const IANANamedTextEncoding& encoding) const {
  const MailboxResponse response = database_.GetMailbox(computerID);
  if (response.Computers.empty())
    throw NoSuchMailbox();
  if (!response.ActionSiteEpoch)
    ShowRequirementFailure(__FILE__, __LINE__, "response.actionSiteEpoch.IsNotNull()");
  const MailboxComputer& record = response.Computers.front();
  const AutoX509 certificate = ReadX509File(MailboxCertificateLocation(base_, record.CertificateID));

  std::string text;
  StringReceiver collector(text);
  OpenSSLHashReceiver hasher;
  // The algorithm recorded with the signature, not the one now preferred for new ones; it has to
  // be set before the tee delivers the first byte.
  hasher(EVPInitializer::The().Get(record.SignatureAlgorithm));
  DataTee<2> tee;
  // One pass feeds both the text and the digest, so the digest covers exactly the bytes sent
  // below.
  WriteMailboxDirList(tee(collector, hasher), response.ActionSiteEpoch.Value(), record.Timestamp,
                      record.Version, record.References, response.Files, encoding);
  const AutoPKCS7 signature =
      MakeMailboxPKCS7(record.ComputerID, hasher, record.Timestamp, certificate.Get(),
                       ConstData(record.Signature.data(), static_cast<uint32_t>(record.Signature.size())));
  OpenSSLUtility::WriteMIMESignedString(output, TextView::Ref(text), signature.Get(),
                                        HashAlgorithmSet(record.SignatureAlgorithm));
}

// Hands over the queue and leaves it empty. verifyExisting_ is cleared too, so a request to verify
// applies to one batch.
MailboxState::Taken MailboxState::TakeQueue() {
  Taken taken;
  const std::scoped_lock lock(mutex_);
  taken.computerIDs = std::exchange(queue_, {});
  taken.pendingVersions = std::exchange(pendingVersions_, {});
  taken.verifyExisting = std::exchange(verifyExisting_, false);
  // Reset under the lock Enqueue holds when setting it: a concurrent Enqueue either lands in this
  // batch or sets the event again afterwards, so no wake-up is lost.
  queueEvent_.ResetEvent();
  return taken;
}

// True when the parent's answer was dealt with, even if it held no computers; false after an epoch
// mismatch, when the state was reset and a full poll queued. Failures of the gather pass through
// as exceptions.
bool MailboxState::GatherBatch(const std::set<uint64_t>& computerIDs,
                               std::vector<MailboxVersion>& pendingVersions, const UnixPlatform::Event& stop,
                               bool verifyExisting) {
  // Held from the request to the commit, so cleanup cannot remove gathered files that no committed
  // mailbox refers to yet.
  const std::scoped_lock tree(treeMutex_);
  const MailboxRequest request = database_.MakeRequest(computerIDs, pendingVersions);
  const MailboxResponse response =
      ProcessMailboxGather(request, ParentURL(), base_, requester_, stop, verifyExisting);
  const NullOr<Instant> ours(database_.ActionSiteEpoch());
  if (response.ActionSiteEpoch && ours && !(response.ActionSiteEpoch.Value() == ours.Value())) {
    if (Debugging())
      Debug("Mailbox gather: resetting mailbox state because our parent's actionsite epoch " +
            EpochText(response.ActionSiteEpoch.Value()) + " does not match our action site epoch " +
            EpochText(ours.Value()));
    database_.Reset();
    // Queues the descendants afresh, since the reset discards what was stored for them. The
    // computers in this answer are not committed.
    PollMailboxes();
    return false;
  }
  if (!response.Computers.empty()) {
    if (Debugging())
      Debug("Mailbox gather: committing new mailboxes");
    database_.Commit(response);
    if (Debugging())
      Debug("Mailbox gather: sending notifications");
    // After the commit: a child that reacts at once is answered from the database and must find
    // the new versions there.
    outgoing_.NewMailboxes(Versions(response.Computers));
  }
  return true;
}

// Errors end the pass but do not leave this method, so the caller can carry on and a later pass
// can try again.
void MailboxState::GarbageCollect(const UnixPlatform::Event& stop) {
  if (Debugging())
    Debug("Mailbox cleanup: beginning cleanup");
  try {
    const std::scoped_lock tree(treeMutex_);
    const std::vector<uint64_t> gone = registrations_.SelectNonDescendants(database_.AllComputerIDs());
    // Mailboxes of former descendants go first, so that files only they referred to can be
    // collected in the same pass.
    database_.Delete(gone);
    GarbageCollectFiles(stop, MailboxFileDirectory(base_), database_);
  } catch (...) {
    if (Debugging())
      Debug("Mailbox cleanup: cleanup error: " + Diagnostic());
  }
  if (Debugging())
    Debug("Mailbox cleanup: cleanup complete");
}
