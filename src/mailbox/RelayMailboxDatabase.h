#pragma once

// The relay's mailbox store: the SQLite file "Mailboxes.db" in the mailbox base directory (its schema and
// upkeep are RelayMailboxDatabaseSchema.h). The store keeps no connection and no lock: every operation opens
// its own connection, which waits without limit for the locks of the others, and closes it before it
// returns, so any thread may call anything and SQLite's file locking orders writers against readers. Each
// write is one transaction, all or nothing. The reads that gather several tables into one answer
// (GetMailboxes, MakeRequest) run in one read transaction, so that an answer never mixes two commits.

#include <string_view>

#include "mailbox/MailboxDatabase.h"
#include "mailbox/RelayMailboxDatabaseSchema.h"
#include "platform/FileLocation.h"

class RelayMailboxDatabase : public MailboxDatabase {
public:
  static constexpr std::string_view currentSchema = kMailboxDatabaseSchema;

  // On MailboxDatabaseLocation(base): creates the directory and the file, or brings an existing file to the
  // current schema (see InitializeMailboxDatabase); its errors pass.
  explicit RelayMailboxDatabase(const FileLocation& base);

  const FileLocation& Location() const noexcept { return location_; }

  bool HasGathered(uint64_t computerID) const override;
  std::vector<MailboxVersion> GetVersions(const std::vector<uint64_t>& computerIDs) const override;
  // Versions are kept only with the mailboxes: nothing to do.
  void SetVersions(const std::vector<MailboxVersion>& versions) override;
  MailboxRequest MakeRequest(const std::set<uint64_t>& computerIDs,
                             std::vector<MailboxVersion>& agentVersions) const override;
  // Format version 1 when every mailbox read is signed with SHA-1 (or none is read), else 2. A mailbox
  // whose file has no FILES row comes without that file.
  MailboxResponse GetMailboxes(const std::vector<uint64_t>& computerIDs) const override;
  // A placeholder is the empty version, time 0, no signature, certificate 0 and signature algorithm 0.
  void CreateMailboxesIfNotExist(const std::vector<uint64_t>& computerIDs) override;
  // Ascending: ComputerID is the table's row key.
  std::vector<uint64_t> AllComputerIDs() const override;
  NullOr<uint64_t> GetComputerIDByFileReferenced(const OpenSSLHashValue& sha1) const override;
  NullOr<uint64_t> GetComputerIDByCertificate(uint32_t certificateID) const override;
  void Delete(const std::vector<uint64_t>& computerIDs) override;
  bool IsFileReferenced(const OpenSSLHashValue& hash) const override;
  // Without an epoch the stored one stays. A computer's references replace its old ones; files that no
  // mailbox references any more stay until Delete. A computer naming one file twice fails the whole commit.
  void Commit(const MailboxResponse& response) override;
  // Every table emptied, DBINFO included.
  void Reset() override;
  // In GMT.
  NullOr<TimeObject> ActionSiteEpoch() const override;
  // Both zero.
  void GetDsaInfo(uint8_t& info, bool& flag) override;

private:
  FileLocation location_;
};
