/*
 * Keeps the relay's mailboxes in SQLite tables and turns their rows into the requests and
 * responses the mailbox service exchanges. COMPUTERS holds a row per mailbox, FILES a row per
 * file, and COMPUTER_FILES joins the two by ID, so mailboxes can share a file. Commit writes a
 * response into these tables; GetMailboxes builds one from them, and MakeRequest reads back the
 * epoch and versions. The helpers take a connection that is already open, so they run inside the
 * caller's transaction. The functions that write blobs and those that read them must change
 * together, because stored rows outlive the process.
 */
#include "mailbox/RelayMailboxDatabase.h"

#include <openssl/obj_mac.h>

#include <utility>

#include "core/StreamReaders.h"
#include "formats/ManyVersionSerialize.h"
#include "mailbox/MailboxLocations.h"
#include "sqlite/SQLite.h"

namespace {

using SQLite::AutoStmt;
using SQLite::Stepper;

AutoStmt Prepare(sqlite3* db, const char* sql) {
  return SQLite::prepare(db, sql);
}

// One byte of significant parts, then the parts; the empty version is the single byte 0.
std::vector<unsigned char> VersionBlob(const ManyVersionOfSize<128u>& version) {
  std::vector<unsigned char> blob;
  VectorAppender appender(blob);
  DataSerialize(appender, ConstManyVersionRef(version));
  return blob;
}

// The inverse of VersionBlob. The bytes are decoded into a value at once, because SQLite keeps a
// column's memory only until the statement's next step or reset.
ManyVersionOfSize<128u> ColumnVersion(sqlite3_stmt* stmt, int index) {
  ConstDataReader reader(SQLite::column_blob(stmt, index));
  ManyVersionOfSize<128u> version;
  DataSerialize(reader, version);
  return version;
}

// Empty bytes are stored as NULL (and NULL reads as empty).
void BindBytesOrNull(sqlite3_stmt* stmt, int index, const std::vector<unsigned char>& bytes) {
  // NULL is bound explicitly because a reused SQLite statement keeps its earlier bindings: in
  // Commit, an unsigned record would otherwise get the signature of the record before it.
  if (bytes.empty())
    SQLite::bind_null(stmt, index);
  else
    SQLite::bind(stmt, index, bytes);
}

std::vector<unsigned char> AttributesBlob(const std::vector<MailboxFileAttribute>& attributes) {
  std::vector<unsigned char> blob;
  VectorAppender appender(blob);
  DataSerialize(appender, attributes);
  return blob;
}

std::vector<MailboxFileAttribute> ColumnAttributes(sqlite3_stmt* stmt, int index) {
  ConstDataReader reader(SQLite::column_blob(stmt, index));
  std::vector<MailboxFileAttribute> attributes;
  DataSerialize(reader, attributes);
  return attributes;
}

// FILES.SHA1 is compared as text, so the insert and both lookups must bind the hash in the same
// hexadecimal form.
void BindHex(sqlite3_stmt* stmt, int index, const OpenSSLHashValue& hash) {
  SQLite::bind(stmt, index, hash.AsHexString());
}

// Null when the table has no row, as after Reset until a commit brings an epoch.
NullOr<Instant> ReadEpoch(sqlite3* db) {
  const AutoStmt stmt = Prepare(db, "select ActionSiteEpoch from ACTIONSITE_EPOCH limit 1");
  Stepper rows(stmt.get());
  if (rows.step() != SQLITE_ROW)
    return {};
  return SQLite::column<Instant>(stmt.get(), 0);
}

// Appends the mailboxes of the IDs that have one; false when one of them is not signed with SHA-1.
bool GetComputers(sqlite3* db, const std::vector<uint64_t>& computerIDs, std::vector<MailboxComputer>& out) {
  const AutoStmt computer = Prepare(db, "select Version, Timestamp, Signature, Certificate, "
                                        "SignatureAlgorithm from COMPUTERS where ComputerID = ?");
  const AutoStmt files = Prepare(db, "select FileID, EncryptedData from COMPUTER_FILES where ComputerID = ?");
  bool allSHA1 = true;
  for (const uint64_t id : computerIDs) {
    // By the table's key, so in ascending FileID: the order of the parts of the directory list.
    std::vector<MailboxFileReference> references;
    SQLite::bind(files.get(), 1, id);
    {
      // The inner scope ends this Stepper before the statement is bound for the next ID; SQLite
      // refuses to bind a statement that is still in the middle of its rows.
      Stepper rows(files.get());
      for (rows.step(); rows.HasRow(); rows.step())
        references.emplace_back(SQLite::column<uint64_t>(files.get(), 0),
                                SQLite::column_blob(files.get(), 1));
    }
    SQLite::bind(computer.get(), 1, id);
    Stepper row(computer.get());
    // An ID without a row adds nothing to the output and leaves the result unchanged; the
    // references just read are dropped.
    if (row.step() != SQLITE_ROW)
      continue;
    // The column indexes follow the select list, not the constructor's order: the algorithm,
    // column 4, is passed before the certificate, column 3.
    sqlite3_stmt* c = computer.get();
    MailboxComputer record(id, ColumnVersion(c, 0), SQLite::column<Instant>(c, 1),
                           SQLite::column<std::vector<unsigned char>>(c, 2), SQLite::column<int32_t>(c, 4),
                           SQLite::column<uint32_t>(c, 3), std::move(references));
    // A placeholder has algorithm 0, which is not NID_sha1 either. With computer 7 signed with
    // SHA-1 and computer 9 a placeholder, the result is false, and GetMailboxes does not choose
    // the legacy version.
    if (record.SignatureAlgorithm != NID_sha1)
      allSHA1 = false;
    out.push_back(std::move(record));
  }
  return allSHA1;
}

MailboxFileMap GetFiles(sqlite3* db, const std::set<uint64_t>& fileIDs) {
  MailboxFileMap files;
  const AutoStmt stmt = Prepare(db, "select SHA1, Attributes from FILES where FileID = ?");
  // The IDs come as a set, so a file that several mailboxes name is read once.
  for (const uint64_t id : fileIDs) {
    SQLite::bind(stmt.get(), 1, id);
    Stepper row(stmt.get());
    if (row.step() != SQLITE_ROW)
      continue;
    const UStringRef<UTF8> hex = SQLite::column<UStringRef<UTF8>>(stmt.get(), 0);
    // The stored text does not say which algorithm made it, so the hash is marked as SHA-1 here.
    // IsFileReferenced relies on the same rule.
    const OpenSSLHashValue sha1 = MakeOpenSSLHashValueFromHex(EncodingCast<ConstData>(hex), NID_sha1);
    files.emplace(id, MailboxFile(id, sha1, ColumnAttributes(stmt.get(), 1)));
  }
  return files;
}

// Runs a statement once per ID.
void RunForEach(sqlite3* db, const char* sql, const std::vector<uint64_t>& computerIDs) {
  const AutoStmt stmt = Prepare(db, sql);
  for (const uint64_t id : computerIDs) {
    SQLite::bind(stmt.get(), 1, id);
    // The temporary Stepper ends with this line, which frees the statement for the next bind. A
    // delete runs to its end in one step, and an ID without rows changes nothing.
    Stepper(stmt.get()).step();
  }
}

void Run(sqlite3* db, const char* sql) {
  const AutoStmt stmt = Prepare(db, sql);
  Stepper(stmt.get()).step();
}

NullOr<uint64_t> FirstID(sqlite3_stmt* stmt) {
  Stepper row(stmt);
  if (row.step() != SQLITE_ROW)
    return {};
  return SQLite::column<uint64_t>(stmt, 0);
}

} // namespace

RelayMailboxDatabase::RelayMailboxDatabase(const FileLocation& base)
    : location_(MailboxDatabaseLocation(base)) {
  InitializeMailboxDatabase(location_);
}

bool RelayMailboxDatabase::HasGathered(uint64_t computerID) const {
  SQLite::AutoDatabase db = OpenMailboxDatabase(location_);
  // Tests only that a row exists, so a placeholder from CreateMailboxesIfNotExist also answers
  // true.
  const AutoStmt stmt = Prepare(db, "select 1 from COMPUTERS where ComputerID = ?");
  SQLite::bind(stmt.get(), 1, computerID);
  return Stepper(stmt.get()).step() == SQLITE_ROW;
}

std::vector<MailboxVersion>
RelayMailboxDatabase::GetVersions(const std::vector<uint64_t>& computerIDs) const {
  SQLite::AutoDatabase db = OpenMailboxDatabase(location_);
  const AutoStmt stmt = Prepare(db, "select Version from COMPUTERS where ComputerID = ?");
  std::vector<MailboxVersion> versions;
  for (const uint64_t id : computerIDs) {
    SQLite::bind(stmt.get(), 1, id);
    Stepper row(stmt.get());
    // IDs without a row are left out, so match the result by its IDs, not by position: asked for 5
    // and 8 with only 8 stored, it has one entry.
    if (row.step() == SQLITE_ROW)
      versions.push_back(MailboxVersion{id, ColumnVersion(stmt.get(), 0)});
  }
  return versions;
}

void RelayMailboxDatabase::SetVersions(const std::vector<MailboxVersion>&) {}

MailboxRequest RelayMailboxDatabase::MakeRequest(const std::set<uint64_t>& computerIDs,
                                                 std::vector<MailboxVersion>& agentVersions) const {
  SQLite::AutoDatabase db = OpenMailboxDatabase(location_);
  SQLite::Transaction snapshot(db);
  MailboxRequest request;
  request.ActionSiteEpoch = ReadEpoch(db);
  // Moves the agents' versions into the request and leaves the caller's vector with the new
  // request's list, so the next batch does not send them again.
  request.ClientVersions.swap(agentVersions);
  const AutoStmt stmt = Prepare(db, "select Version from COMPUTERS where ComputerID = ?");
  for (const uint64_t id : computerIDs) {
    SQLite::bind(stmt.get(), 1, id);
    Stepper row(stmt.get());
    // Unlike GetVersions, this gives an entry for every ID, in ascending order. With 5 stored and
    // 8 unknown, 5 goes with its version and 8 with the empty one, just as a placeholder would.
    request.MailboxVersions.push_back(MailboxVersion{
        id, row.step() == SQLITE_ROW ? ColumnVersion(stmt.get(), 0) : ManyVersionOfSize<128u>()});
  }
  // Nothing was written; the commit only ends the read transaction.
  snapshot.Commit();
  return request;
}

MailboxResponse RelayMailboxDatabase::GetMailboxes(const std::vector<uint64_t>& computerIDs) const {
  SQLite::AutoDatabase db = OpenMailboxDatabase(location_);
  SQLite::Transaction snapshot(db);
  MailboxResponse response;
  response.ActionSiteEpoch = ReadEpoch(db);
  const bool allSHA1 = GetComputers(db, computerIDs, response.Computers);
  // Must follow GetComputers, since the file IDs are collected from the mailboxes it has just
  // added.
  response.Files = GetFiles(db, ReferencedFiles(response.Computers));
  snapshot.Commit();
  if (allSHA1)
    response.Version = MailboxResponse::kLegacyVersion;
  return response;
}

void RelayMailboxDatabase::CreateMailboxesIfNotExist(const std::vector<uint64_t>& computerIDs) {
  SQLite::AutoDatabase db = OpenMailboxDatabase(location_);
  SQLite::Transaction transaction(db);
  // An existing row is ignored, not replaced, so a gathered mailbox keeps its contents and a
  // repeated ID does no harm. Signature is not listed and stays NULL, which reads as empty.
  const AutoStmt stmt = Prepare(db, "insert or ignore into COMPUTERS ( ComputerID, Version, Timestamp, "
                                    "Certificate, SignatureAlgorithm ) values ( ?, ?, ?, ?, ? )");
  // Parameters 2 to 5 are bound once, because SQLite keeps bindings across a reset; the loop
  // changes only the ID.
  SQLite::bind(stmt.get(), 2, VersionBlob(ManyVersionOfSize<128u>()));
  SQLite::bind(stmt.get(), 3, Instant(0));
  SQLite::bind(stmt.get(), 4, uint32_t{0});
  SQLite::bind(stmt.get(), 5, int32_t{0});
  for (const uint64_t id : computerIDs) {
    SQLite::bind(stmt.get(), 1, id);
    Stepper(stmt.get()).step();
  }
  transaction.Commit();
}

std::vector<uint64_t> RelayMailboxDatabase::AllComputerIDs() const {
  SQLite::AutoDatabase db = OpenMailboxDatabase(location_);
  const AutoStmt stmt = Prepare(db, "select ComputerID from COMPUTERS");
  std::vector<uint64_t> ids;
  Stepper rows(stmt.get());
  for (rows.step(); rows.HasRow(); rows.step())
    ids.push_back(SQLite::column<uint64_t>(stmt.get(), 0));
  return ids;
}

NullOr<uint64_t> RelayMailboxDatabase::GetComputerIDByFileReferenced(const OpenSSLHashValue& sha1) const {
  SQLite::AutoDatabase db = OpenMailboxDatabase(location_);
  // An unknown hash makes the subquery NULL, which equals no FileID, so the result is null, as it
  // is for a file without references. PollCorruptedMailboxes deletes the file in both cases. With
  // several owners, any one of them may be returned.
  const AutoStmt stmt = Prepare(db, "select ComputerId from COMPUTER_FILES where COMPUTER_FILES.FileID = ( "
                                    "select FileID from FILES where SHA1 = ? ) limit 1");
  BindHex(stmt.get(), 1, sha1);
  return FirstID(stmt.get());
}

NullOr<uint64_t> RelayMailboxDatabase::GetComputerIDByCertificate(uint32_t certificateID) const {
  SQLite::AutoDatabase db = OpenMailboxDatabase(location_);
  const AutoStmt stmt =
      Prepare(db, "select ComputerId from COMPUTERS where COMPUTERS.Certificate = ? limit 1");
  // Placeholders store certificate 0, so a lookup of 0 can return one of their computers.
  SQLite::bind(stmt.get(), 1, certificateID);
  return FirstID(stmt.get());
}

void RelayMailboxDatabase::Delete(const std::vector<uint64_t>& computerIDs) {
  SQLite::AutoDatabase db = OpenMailboxDatabase(location_);
  SQLite::Transaction transaction(db);
  RunForEach(db, "delete from COMPUTERS where ComputerID = ?", computerIDs);
  RunForEach(db, "delete from COMPUTER_FILES where ComputerID = ?", computerIDs);
  // Must come after the references are deleted, or their files would still count as used. If
  // computers 1 and 2 share file 10 and only 1 names file 11, deleting 1 removes row 11 and keeps
  // row 10. The sweep covers the whole table, so it also removes rows that earlier commits left
  // without a reference.
  Run(db, "delete from FILES where not exists ( select * from COMPUTER_FILES where COMPUTER_FILES.FileID = "
          "FILES.FileID )");
  transaction.Commit();
}

bool RelayMailboxDatabase::IsFileReferenced(const OpenSSLHashValue& hash) const {
  long nid = 0;
  try {
    nid = hash.GetAlgorithm();
  } catch (const OpenSSLNoAlgorithm&) {
  }
  // A hash without an algorithm leaves nid at 0 and is looked up by its digits alone. One of
  // another algorithm cannot match, since the table holds SHA-1.
  if (nid != 0 && nid != NID_sha1)
    return false;
  SQLite::AutoDatabase db = OpenMailboxDatabase(location_);
  // Asks FILES, not COMPUTER_FILES, so a file whose last reference a commit replaced still counts
  // as referenced until Delete sweeps its row.
  const AutoStmt stmt = Prepare(db, "select FileID from FILES where SHA1 = ?");
  BindHex(stmt.get(), 1, hash);
  return Stepper(stmt.get()).step() == SQLITE_ROW;
}

void RelayMailboxDatabase::Commit(const MailboxResponse& response) {
  SQLite::AutoDatabase db = OpenMailboxDatabase(location_);
  SQLite::Transaction transaction(db);
  if (response.ActionSiteEpoch) {
    // Deleting first keeps the table at one row, which ReadEpoch relies on when it takes any row.
    Run(db, "delete from ACTIONSITE_EPOCH");
    const AutoStmt epoch = Prepare(db, "insert into ACTIONSITE_EPOCH ( ActionSiteEpoch ) values ( ? )");
    SQLite::bind(epoch.get(), 1, *response.ActionSiteEpoch);
    Stepper(epoch.get()).step();
  }
  const AutoStmt file =
      Prepare(db, "insert or replace into FILES ( FileID, SHA1, Attributes ) values ( ?, ?, ? )");
  for (const auto& [id, record] : response.Files) {
    SQLite::bind(file.get(), 1, id);
    BindHex(file.get(), 2, record.SHA1);
    // Never empty: the count comes first.
    SQLite::bind(file.get(), 3, AttributesBlob(record.Attributes));
    Stepper(file.get()).step();
  }
  const AutoStmt computer = Prepare(
      db, "insert or replace into COMPUTERS ( ComputerID, Version, Timestamp, Signature, Certificate, "
          "SignatureAlgorithm ) values ( ?, ?, ?, ?, ?, ? )");
  const AutoStmt clear = Prepare(db, "delete from COMPUTER_FILES where ComputerID = ?");
  const AutoStmt reference =
      Prepare(db, "insert into COMPUTER_FILES ( ComputerID, FileID, EncryptedData ) values ( ?, ?, ? )");
  for (const MailboxComputer& record : response.Computers) {
    SQLite::bind(computer.get(), 1, record.ComputerID);
    SQLite::bind(computer.get(), 2, VersionBlob(record.Version));
    SQLite::bind(computer.get(), 3, record.Timestamp);
    BindBytesOrNull(computer.get(), 4, record.Signature);
    SQLite::bind(computer.get(), 5, record.CertificateID);
    SQLite::bind(computer.get(), 6, record.SignatureAlgorithm);
    Stepper(computer.get()).step();
    // The old references go before the new ones are inserted. If 10 and 11 were stored and the
    // response names 11 and 12, then 11 and 12 remain, and 11 does not collide with its old row.
    SQLite::bind(clear.get(), 1, record.ComputerID);
    Stepper(clear.get()).step();
    for (const MailboxFileReference& ref : record.References) {
      SQLite::bind(reference.get(), 1, record.ComputerID);
      SQLite::bind(reference.get(), 2, ref.FileID);
      BindBytesOrNull(reference.get(), 3, ref.EncryptedData);
      Stepper(reference.get()).step();
    }
  }
  transaction.Commit();
}

void RelayMailboxDatabase::Reset() {
  SQLite::AutoDatabase db = OpenMailboxDatabase(location_);
  SQLite::Transaction transaction(db);
  // One transaction covers all the tables, so no other connection sees mailboxes without their
  // files or beside a missing epoch.
  for (const char* sql : {"delete from COMPUTERS", "delete from COMPUTER_FILES", "delete from FILES",
                          "delete from ACTIONSITE_EPOCH", "delete from DBINFO"})
    Run(db, sql);
  transaction.Commit();
}

NullOr<TimeObject> RelayMailboxDatabase::ActionSiteEpoch() const {
  SQLite::AutoDatabase db = OpenMailboxDatabase(location_);
  // A single select is already one consistent read, so no transaction is opened here, unlike in
  // MakeRequest.
  const NullOr<Instant> epoch = ReadEpoch(db);
  if (!epoch)
    return {};
  return TimeObject(*epoch, TimeZone(0));
}

void RelayMailboxDatabase::GetDsaInfo(uint8_t& info, bool& flag) {
  info = 0;
  flag = false;
}
