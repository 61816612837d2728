#pragma once

// The mailbox service of the relay: it answers child relays from the store, decides which computers'
// mailboxes to fetch from the parent (on a child's or an agent's request, on the parent's notification, by
// polling) and keeps them in a gather queue for the consumer, and rebuilds each agent's signed directory
// list from the stored records.
//
// One mutex guards the queue, its event, the verify-existing flag and the agents' pending versions, and
// nothing else: it is never held across a store, registration-list or network call, so requests are never
// held up by a running gather. Every addition sets the event while holding it, and the consumer takes the
// queue and resets the event in one step, so no addition is lost between two takes.
//
// A second, service-wide lock keeps a gather's batch and the clean-up of the files tree apart: a file that a
// batch has placed but not yet committed is referenced by no mailbox, and the clean-up would delete it.

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "core/DebuggableException.h"
#include "core/MailboxVersion.h"
#include "core/ManyVersion.h"
#include "crypto/Digest.h"
#include "mailbox/MailboxDatabase.h"
#include "mailbox/MailboxRequest.h"
#include "mailbox/MailboxResponse.h"
#include "net/HTTPRequester.h"
#include "net/URL.h"
#include "platform/Event.h"
#include "platform/FileLocation.h"
#include "registration/ClientRegistration.h"

class DataReceiver;
class IANANamedTextEncoding;
class OutgoingNotificationQueue;
class TaskScheduler;

// The store holds no mailbox for the computer.
class NoSuchMailbox : public DebuggableException {};

class MailboxState {
public:
  // Not the root server: every descendant is queued once (PollMailboxes). ownPort is the port this relay
  // serves on, to refuse a parent URL that names the relay itself.
  MailboxState(const FileLocation& base, MailboxDatabase& database, bool rootServer,
               const ClientRegistrationList& registrations, OutgoingNotificationQueue& outgoing,
               const HTTPRequester& requester, uint32_t ownPort);
  ~MailboxState();
  MailboxState(const MailboxState&) = delete;
  MailboxState& operator=(const MailboxState&) = delete;

  const FileLocation& BaseDirectory() const noexcept { return base_; }
  // "Razedaredu Riraro" "ClientRegister" "ParentRelayURL", read at every call: ExceptionPL "parent relay URL
  // is not set" when empty, ParentIsThisRelay when it names this relay.
  URL ParentURL() const;

  // A child relay's request: what the store has that the child lacks; newer mailboxes the child or its
  // agents report, and descendants the store does not know, are queued.
  MailboxResponse ProcessRequest(const MailboxRequest& request);
  // An agent's first request for its mailbox; a known mailbox waits for polling.
  void QueueGather(uint64_t computerID);
  // An agent reported a version newer than the relay's (the caller compared): queued with that version.
  void SetClientVersion(ManyVersionOfSize<128u> clientVersion, ManyVersionOfSize<128u> localVersion,
                        uint64_t computerID);
  ManyVersionOfSize<128u> LocalVersion(uint64_t computerID) const;
  void ProcessNotification(const std::vector<MailboxVersion>& versions);
  void PollMailboxes();
  // Empties the store for a new epoch; the queue stays and is gathered under the new epoch.
  void Reset();
  void WriteSignedDirList(DataReceiver& output, uint64_t computerID,
                          const IANANamedTextEncoding& encoding) const;

  // One batch of the consumer: the request for the computers, the exchange with the parent, then the
  // commit and the announcement of what it brought. False when the parent's epoch differs from the stored
  // one: the store is then emptied and every descendant queued again, and the batch commits nothing.
  // Excludes GarbageCollect while it runs.
  bool GatherBatch(const std::set<uint64_t>& computerIDs, std::vector<MailboxVersion>& pendingVersions,
                   const UnixPlatform::Event& stop, bool verifyExisting);
  // Deletes the mailboxes of computers no longer below this relay, then the files no mailbox references.
  // Never raises: errors are logged. Waits for a running batch.
  void GarbageCollect(const UnixPlatform::Event& stop);

  // What the consumer takes: the queue, the pending versions and the verify-existing flag, all emptied, and
  // the event reset, in one step.
  struct Taken {
    std::set<uint64_t> computerIDs;
    std::vector<MailboxVersion> pendingVersions;
    bool verifyExisting = false;
  };
  Taken TakeQueue();

  // The service's tasks, before the scheduler starts: the consumer on the queue event, the polling of
  // every descendant and the clean-up.
  void ScheduleTasks(TaskScheduler& scheduler);
  // The consumer: takes the queue and gathers it in batches, ascending, until the event is found unset,
  // the queue empty or the stop set. Raises what the exchange raises; the taken IDs are then dropped.
  void ProcessQueue(const UnixPlatform::Event& stop);
  // After the health check found corrupted items: unreferenced ones are deleted, the mailboxes of
  // referenced ones deleted and queued to be gathered again, every existing item checked. Never raises.
  void PollCorruptedMailboxes(std::vector<OpenSSLHashValue> files, std::vector<uint32_t> certificates);
  const UnixPlatform::Event& QueueEvent() const noexcept { return queueEvent_; }

private:
  void Enqueue(const std::vector<uint64_t>& computerIDs, const std::vector<MailboxVersion>& versions);

  FileLocation base_;
  MailboxDatabase& database_;
  const ClientRegistrationList& registrations_;
  OutgoingNotificationQueue& outgoing_;
  const HTTPRequester& requester_;
  uint32_t ownPort_;

  mutable std::mutex mutex_;
  std::set<uint64_t> queue_;
  UnixPlatform::Event queueEvent_;
  bool verifyExisting_ = false;
  std::vector<MailboxVersion> pendingVersions_;

  // Held by a batch and by the clean-up; taken before mutex_, never while holding it.
  std::mutex treeMutex_;
};
