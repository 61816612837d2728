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

#include <cstdint>

#include "platform/FileLocation.h"

class RelayRegistrationList {
public:
  // The creating texts of the three versions, character for character; version 3 is current.
  static const char schemaVersion1[];
  static const char schemaVersion2[];
  static const char schemaVersion3[];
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
