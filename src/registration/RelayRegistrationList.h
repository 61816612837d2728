#pragma once

// The relay's registrations outlive restarts in one SQLite table, COMPUTER_REGISTRATIONS of
// "registrationlist.db". A version of the table is known only by its exact creating text, as SQLite keeps it:
// so a database is recognised by comparing its whole schema text, and any extra table or index (an
// operator's, or the remains of an interrupted upgrade) makes it match no version.
//
// InitializeRelayRegistrationDatabase runs once at start-up, before anything reads the table. Each upgrade
// step (rename, create, copy, drop) is one transaction, so a failure or a crash inside one leaves the older
// version whole and the next start upgrades again. A database that matches no version is not deleted: it is
// kept as "registrationlist.db.bad" beside the new one, whose registrations then start empty.

//
// The list itself answers every question from memory. A registration costs no database work on the
// request's thread: it waits in the pending map for the write task, which writes a batch in one transaction
// and puts it back when the write fails. No database work happens under the list's lock, and the tasks wait
// at most 30 seconds for another connection's lock, so a stuck database stalls neither the list nor the
// scheduler.

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/FileLocation.h"
#include "registration/ClientRegistration.h"

class TaskScheduler;

class RelayRegistrationList : public ClientRegistrationList {
public:
  // The creating texts of the three versions, character for character; version 3 is current.
  static const char schemaVersion1[];
  static const char schemaVersion2[];
  static const char schemaVersion3[];

  // Loads the database; a row that does not read is logged at "critical" and skipped.
  RelayRegistrationList(const FileLocation& database, const TimeInterval& expirationPeriod);
  explicit RelayRegistrationList(const FileLocation& database);
  // Writes what is pending; a failure is logged, never thrown.
  ~RelayRegistrationList() override;

  uint32_t LocalServerID() const override;
  uint64_t Register(RegisterMeRequest& request, const IPAddressUnified& address) override;
  void Invalidate(uint64_t computerID) override;
  uint32_t ChildCount(uint64_t parentID) const override;
  uint32_t ChildRelayCount(uint64_t parentID) const override;
  bool Exists(uint64_t computerID) const override;
  bool IsRelay(uint64_t computerID) const override;
  bool IsDirectChildOf(uint64_t computerID, uint64_t parentID) const override;
  bool IsDescendant(uint64_t computerID) const override;
  std::vector<uint64_t> AllDescendants() const override;
  std::set<uint64_t> SelectDescendants(const std::vector<uint64_t>& computers) const override;
  std::vector<uint64_t> SelectNonDescendants(const std::vector<uint64_t>& computers) const override;
  ClientRoute FirstHopTo(uint64_t computerID) const override;
  ClientRoutes DirectChildren() const override;
  ClientRoutes RouteWakeOnLAN(const IPSubnetUnified& subnet) const override;
  MailboxRoutes RouteMailboxes(const std::vector<MailboxVersion>& versions) const override;
  std::vector<ClientRegistration> AllRegistrations() const override;
  bool TryRegistration(uint64_t computerID, ClientRegistration& out) const override;
  bool TryIPAddress(uint64_t computerID, IPAddressUnified& out) const override;
  bool TryIPAddressAndRelayVersion(uint64_t computerID, IPAddressUnified& out,
                                   WinVersion& version) const override;
  bool TryServerURL(uint8_t value, URL& out) const override;
  void GetReplicationServerList(ReplicationServerList& out) const override;

  std::vector<uint64_t> WakeOnLANForwarders(const IPSubnetUnified& subnet) const;
  bool IsExpired(Instant registrationTime) const;

  // The write task's body: the pending batch in one transaction; on failure the batch goes back.
  void CommitUpdatedRegistrations();
  // The clean-up task's body: registrations older than the permanent period leave memory, then the file.
  void RemoveExpiredRegistrations();
  // "CommitUpdatedRegistrations" always, "RemoveExpiredRegistrations" with a permanent period.
  void ScheduleTasks(TaskScheduler& scheduler);

  uint32_t PermanentExpirationPeriodDays() const noexcept { return permanentDays_; }

private:
  using Map = std::map<uint64_t, ClientRegistration>;

  void Init();
  const ClientRegistration* NearestAncestor(uint64_t target, uint64_t localID) const;
  const ClientRegistration* Live(uint64_t computerID) const;
  // Takes the mutex: pick(id, registration) of each unexpired registration, in ID order.
  template <class Item, class Pick>
  std::vector<Item> CollectUnexpired(const Pick& pick) const;

  mutable std::mutex mutex_;
  Map all_;
  // The entry Live found last (all_.end() for none), under the mutex: the notifier asks for computers in
  // ascending order, and the one it asks for next is most often the entry after it. Erasing resets it.
  mutable Map::const_iterator found_ = all_.end();
  Map pending_;
  uint32_t permanentDays_ = 0;
  FileLocation database_;
};

// Creates the table in a missing or empty database, upgrades version 1 or 2 to version 3, or moves a
// database of no version aside and creates a fresh one. Errors of SQLite and of the file operations pass out;
// an upgrade step that fails leaves the database as it was before that step.
void InitializeRelayRegistrationDatabase(const FileLocation& database);

// "registrationlist.db.bad" for "registrationlist.db": the database's own name with ".bad".
FileLocation BadRegistrationDatabaseLocation(const FileLocation& database);

namespace RegistrationDatabaseTesting {
// Called inside an upgrade step right after the rename, with the version being upgraded (1 or 2); what it
// throws fails the step as a failing statement would. Null removes it. For tests.
using AfterRename = void (*)(uint32_t fromVersion);
void SetAfterRename(AfterRename hook) noexcept;
} // namespace RegistrationDatabaseTesting
