#pragma once

// Relays of earlier versions kept their registrations in a text file, "registrationlist.txt", one per line;
// the relay keeps them in its database instead and never writes the text form. At every start the database
// is made current and, while an older list is still there, its registrations are imported in one
// transaction and the file is removed, so that later starts find only the database.
//
// A line is fields separated by TAB: computer ID, address (optionally after "Relay:"), a number and the
// registration time are required; fields 5 to 17 are optional (empty leaves the default) and later fields
// are ignored. Numbers are plain ASCII digits that must fit their width; a flag is any such number, set
// unless 0. A line that does not read is logged and skipped; of two lines for one computer the later wins.

#include <cstdint>
#include <map>

#include "core/Holders.h"
#include "net/IPAddress.h"
#include "net/IPSubnet.h"
#include "net/MACAddress.h"
#include "platform/FileLocation.h"

class ClientRegisterConfiguration;

// One line of the older list. Fields 3, 5, 6, 7, 10 to 13 are read (and must be valid) but not carried into
// the database.
struct LegacyClientRegistration {
  uint64_t ComputerID = 0;           // 1
  bool RelayMark = false;            // 2: "Relay:" before the address
  IPAddressUnified IPAddress;        // 2
  uint32_t Field3 = 0;               // 3
  uint32_t RegistrationTime = 0;     // 4: seconds since 1970-01-01 00:00:00 GMT
  uint32_t Field5 = 0;               // 5
  bool Field6 = false;               // 6
  uint32_t Field7 = 0;               // 7
  bool IsRelay = false;              // 8
  uint64_t ParentID = 0;             // 9
  uint32_t Field10 = 0;              // 10
  uint64_t Field11 = 0;              // 11
  bool Field12 = false;              // 12
  uint32_t Field13 = 0;              // 13
  NullOr<IPSubnetUnified> Subnet;    // 14
  NullOr<::MACAddress> MACAddress;   // 15
  bool IsWakeOnLANForwarder = false; // 16
  bool IsProxyDevice = false;        // 17
};

using LegacyClientRegistrations = std::map<uint64_t, LegacyClientRegistration>;

// The records of the file by computer ID. Invalid lines are logged at "critical" and skipped; file errors,
// and text that is not valid in the file's encoding (UTF-8 unless a byte-order mark names another), pass out.
LegacyClientRegistrations ReadRegistrationList(const FileLocation& list);

// One line without its ending; null when it does not read.
NullOr<LegacyClientRegistration> ParseRegistrationListLine(ConstData line);

// The start-up step: InitializeRelayRegistrationDatabase, then the import of the older list when something
// is at its location (a link is not followed). A record that cannot be stored is logged and lost. Every
// other failure passes out: before the commit nothing is imported and the file stays, so the next start
// imports it again ("insert or replace" makes a second import of the same lines harmless).
void MigrateRelayRegistrationList(const ClientRegisterConfiguration& configuration);
