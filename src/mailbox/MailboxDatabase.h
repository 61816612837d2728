#pragma once

// Where the mailbox service keeps its mailboxes, seen through an interface so that the service does not
// care how they are stored: on the relay an SQLite file (RelayMailboxDatabase). Every operation may be
// called from any thread; an implementation does its own locking.

#include <cstdint>
#include <set>
#include <vector>

#include "core/Holders.h"
#include "core/MailboxVersion.h"
#include "core/ManyVersion.h"
#include "core/Time.h"
#include "crypto/Digest.h"
#include "mailbox/MailboxRequest.h"
#include "mailbox/MailboxResponse.h"
#include "platform/Event.h"

class MailboxDatabase {
public:
  virtual ~MailboxDatabase();

  // Whether the computer has a mailbox, a placeholder included.
  virtual bool HasGathered(uint64_t computerID) const = 0;
  // (ID, stored version) for each ID with a mailbox, in the given order.
  virtual std::vector<MailboxVersion> GetVersions(const std::vector<uint64_t>& computerIDs) const = 0;
  virtual void SetVersions(const std::vector<MailboxVersion>& versions) = 0;
  // The request for the parent: every ID of the set, ascending, with its stored version (the empty one
  // without a mailbox), and the agents' versions, taken out of agentVersions.
  virtual MailboxRequest MakeRequest(const std::set<uint64_t>& computerIDs,
                                     std::vector<MailboxVersion>& agentVersions) const = 0;
  // The answer for agents and children: the stored epoch, the mailboxes of the IDs that have one and the
  // files they reference.
  virtual MailboxResponse GetMailboxes(const std::vector<uint64_t>& computerIDs) const = 0;
  // An empty placeholder for each ID that has no mailbox yet.
  virtual void CreateMailboxesIfNotExist(const std::vector<uint64_t>& computerIDs) = 0;
  virtual std::vector<uint64_t> AllComputerIDs() const = 0;
  // A computer one of whose files has this SHA-1.
  virtual NullOr<uint64_t> GetComputerIDByFileReferenced(const OpenSSLHashValue& sha1) const = 0;
  virtual NullOr<uint64_t> GetComputerIDByCertificate(uint32_t certificateID) const = 0;
  // The mailboxes, and the files no other mailbox references.
  virtual void Delete(const std::vector<uint64_t>& computerIDs) = 0;
  // Whether a file with this SHA-1 is still described; false for a digest of another algorithm.
  virtual bool IsFileReferenced(const OpenSSLHashValue& hash) const = 0;
  // Stores what the parent answered, all or nothing.
  virtual void Commit(const MailboxResponse& response) = 0;
  // Forgets everything, for a new action-site epoch.
  virtual void Reset() = 0;
  virtual NullOr<TimeObject> ActionSiteEpoch() const = 0;
  virtual void GetDsaInfo(uint8_t& info, bool& flag) = 0;
  // Empty unless an implementation knows better.
  virtual std::set<OpenSSLHashValue> GetAllReferencedFiles(const OpenSSLHashValue& hash);
  virtual std::vector<MailboxVersion> ReCreateMailboxActions(const EventMaster& stop) const;

  // The stored version; the empty version without a mailbox.
  ManyVersionOfSize<128u> GetVersion(uint64_t computerID) const;
  MailboxResponse GetMailbox(uint64_t computerID) const;
  void CreateMailboxIfNotExists(uint64_t computerID);

protected:
  MailboxDatabase() = default;
  MailboxDatabase(const MailboxDatabase&) = default;
  MailboxDatabase& operator=(const MailboxDatabase&) = default;
};
