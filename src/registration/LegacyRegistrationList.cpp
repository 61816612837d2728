/*
 * Moves registrations from a TAB-separated text list into the COMPUTER_REGISTRATIONS table.
 * MigrateRelayRegistrationList drives the work: it prepares the database, looks for the list and
 * opens one transaction. ReadRegistrationList joins buffer pieces into whole lines,
 * ParseRegistrationListLine turns a line into a record by way of Fields and the small converters,
 * and Store writes the record through one prepared statement used for the whole import. A bad line
 * or row costs just itself, while a failure of the file or the transaction leaves the list in
 * place, because its removal comes after the commit.
 */
#include "registration/LegacyRegistrationList.h"

#include <cerrno>
#include <string>

#include "core/DebuggableException.h"
#include "core/Numerals.h"
#include "log/NamedLog.h"
#include "platform/FileItem.h"
#include "platform/FileLineLoop.h"
#include "platform/FileOperationsWithRetry.h"
#include "platform/FileReader.h"
#include "registration/RelayRegistrationList.h"
#include "relay/ClientRegisterConfiguration.h"
#include "sqlite/SQLite.h"
#include "text/Exceptions.h"

namespace {

// Store fills the nine placeholders by position, so a column added or moved here needs the same
// change there.
const char kInsert[] =
    "insert or replace into COMPUTER_REGISTRATIONS ( ComputerID, ParentID, IsRelay, IsProxyDevice, "
    "IsWakeOnLANForwarder, IPAddress, Subnet, MACAddress, RegistrationTime ) values "
    "( ?, ?, ?, ?, ?, ?, ?, ?, ? )";

// The fields of a line from left to right; a CR or LF inside the text ends a field as a TAB does, and every
// field after the last is empty.
class Fields {
public:
  // more_ starts out true, so even an empty line yields a first, empty field.
  explicit Fields(ConstData line) : next_(line.Start()), end_(line.End()), more_(true) {}

  ConstData Next() {
    if (!more_)
      return ConstData();
    const unsigned char* at = next_;
    // "12", TAB, TAB, "7" gives "12", an empty field and "7"; two separators in a row are not
    // merged, which keeps later fields at their positions.
    while (at != end_ && *at != '\t' && *at != '\r' && *at != '\n')
      ++at;
    const ConstData field(next_, at);
    // Stopping on a separator means another field follows, even an empty one; stopping at the end
    // means this was the last.
    more_ = at != end_;
    next_ = more_ ? at + 1 : end_;
    return field;
  }

private:
  const unsigned char* next_;
  const unsigned char* end_;
  bool more_;
};

// Derives from nothing, so a handler for std::exception does not stop it;
// ParseRegistrationListLine has to name it.
class BadField {};

template <class T>
T Number(ConstData field) {
  T value = 0;
  // T sets the range: 4294967296 reads as a computer ID but is refused as a registration time.
  if (TryReadAsciiDecimalNumeral(field, value) != ReadNumeralResult::Read)
    throw BadField();
  return value;
}

// A flag reads as the line's other 32-bit numbers do; any value but 0 sets it.
bool Flag(ConstData field) {
  return Number<uint32_t>(field) != 0;
}

// The reader runs just for a field with text, so an empty one keeps the default set in the record.
// Text that does not read still throws and costs the whole line.
template <class T, class Read>
void Optional(ConstData field, T& value, Read read) {
  if (!field.IsEmpty())
    value = read(field);
}

void Store(sqlite3_stmt* insert, const LegacyClientRegistration& record) {
  SQLite::bind(insert, 1, static_cast<unsigned long long>(record.ComputerID));
  SQLite::bind(insert, 2, static_cast<unsigned long long>(record.ParentID));
  SQLite::bind(insert, 3, record.IsRelay);
  SQLite::bind(insert, 4, record.IsProxyDevice);
  SQLite::bind(insert, 5, record.IsWakeOnLANForwarder);
  SQLite::bind(insert, 6,
               ConstData(IPAddressToText(record.IPAddress, false, IPAddressTextCompressed, 0, false, 0)));
  // Null is bound explicitly because SQLite keeps a statement's bindings across a reset: with the
  // call left out, a record without a subnet could take over the one of the record before.
  if (record.Subnet.IsNull())
    SQLite::bind_null(insert, 7);
  else
    SQLite::bind(insert, 7,
                 ConstData(IPSubnetToText(*record.Subnet, false, IPAddressTextCompressed, 0, false, 0)));
  if (record.MACAddress.IsNull())
    SQLite::bind_null(insert, 8);
  else
    SQLite::bind(insert, 8, ConstData(MACAddressToText(*record.MACAddress)));
  // Bound as 64 bits, so a time of 2147483648 or more stays positive.
  SQLite::bind_int64(insert, 9, record.RegistrationTime);
  SQLite::Stepper run(insert);
  run.step();
}

} // namespace

// The sequence of Next calls is the file format: a call added, dropped or moved shifts the meaning
// of the fields after it. A throw anywhere discards the half-filled record.
NullOr<LegacyClientRegistration> ParseRegistrationListLine(ConstData line) {
  static const ConstData kRelayMark("Relay:");
  LegacyClientRegistration record;
  Fields fields(line);
  try {
    record.ComputerID = Number<unsigned long long>(fields.Next());
    ConstData address = fields.Next();
    if (address.StartsWith(kRelayMark)) {
      record.RelayMark = true;
      address = ConstData(address.Start() + kRelayMark.Length(), address.End());
    }
    record.IPAddress = TextToIPAddress(address);
    record.Field3 = Number<uint32_t>(fields.Next());
    record.RegistrationTime = Number<uint32_t>(fields.Next());
    Optional(fields.Next(), record.Field5, Number<uint32_t>);
    Optional(fields.Next(), record.Field6, Flag);
    Optional(fields.Next(), record.Field7, Number<uint32_t>);
    Optional(fields.Next(), record.IsRelay, Flag);
    Optional(fields.Next(), record.ParentID, Number<unsigned long long>);
    Optional(fields.Next(), record.Field10, Number<uint32_t>);
    Optional(fields.Next(), record.Field11, Number<unsigned long long>);
    Optional(fields.Next(), record.Field12, Flag);
    Optional(fields.Next(), record.Field13, Number<uint32_t>);
    Optional(fields.Next(), record.Subnet, TextToIPSubnet);
    Optional(fields.Next(), record.MACAddress, TextToMACAddress);
    Optional(fields.Next(), record.IsWakeOnLANForwarder, Flag);
    Optional(fields.Next(), record.IsProxyDevice, Flag);
  } catch (const BadField&) {
    return NullOr<LegacyClientRegistration>();
  } catch (const DebuggableException&) {
    // The address, subnet and MAC readers' refusals (and those of the numeral reader under them).
    return NullOr<LegacyClientRegistration>();
  }
  return record;
}

LegacyClientRegistrations ReadRegistrationList(const FileLocation& list) {
  LegacyClientRegistrations records;
  const std::string path = EncodingCast<std::string>(list.GetDisplayPath().Ref());
  const auto take = [&](const std::string& line) {
    NullOr<LegacyClientRegistration> record =
        ParseRegistrationListLine(ConstData(line.data(), static_cast<uint32_t>(line.size())));
    if (record.IsNull()) {
      LogLine(U8("critical"), "Invalid line in registration list file " + path + ": " + line);
      return;
    }
    records.insert_or_assign(record->ComputerID, *record);
  };

  unsigned char buffer[4096];
  FileReadingPath file(list, false);
  std::string line;
  // A line longer than the buffer comes in pieces; only its last piece has an ending.
  bool partial = false;
  for (FileLineLoop loop(Data(buffer, sizeof buffer), file, 0, IANANamedTextEncoding(ConstData("UTF-8")),
                         false);
       loop.HasPiece(); ++loop) {
    const AutoUString<UTF8> text = loop.TextWithoutEnding(UTF8());
    line.append(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
    // A piece without an ending is unfinished unless the file ends there, so a last line with no
    // newline is taken inside the loop.
    partial = loop.Ending().IsEmpty() && !loop.AtEnd();
    if (partial)
      continue;
    take(line);
    line.clear();
  }
  if (partial)
    take(line);
  return records;
}

void MigrateRelayRegistrationList(const ClientRegisterConfiguration& configuration) {
  const FileLocation database = configuration.RegListDatabase();
  InitializeRelayRegistrationDatabase(database);

  const FileLocation list = configuration.RegListLocation();
  UnixPlatform::UnixFileInfo info;
  // ENOENT and ENOTDIR both mean that no list can exist at this path. Another error, such as
  // EACCES, does not prove that, so the import goes on and the read fails visibly.
  const int error = info.Set(list);
  // Anything else that lstat cannot see past is left for the read to report.
  if (info.GetKind() == UnixPlatform::UnixFileInfo::kNothing && (error == ENOENT || error == ENOTDIR))
    return;

  LogLine(U8("critical"), "Migrating registration list");
  SQLite::AutoDatabase db = OpenSQLiteDatabase(database, TimeInterval::NoLimit(), ConnectionReadWrite);
  SQLite::AutoStmt insert = SQLite::prepare(db, kInsert);
  {
    SQLite::Transaction transaction(db);
    // The list is read in full before the first row is stored, and the loop keeps the returned map
    // alive. A read error leaves the block ahead of Commit.
    for (const auto& [id, record] : ReadRegistrationList(list)) {
      // Caught per row, so one refused record does not end the transaction for the others.
      try {
        Store(insert.get(), record);
      } catch (const std::exception&) {
        LogLine(U8("critical"), "Unable to migrate registration for computer: " + std::to_string(id) + ": " +
                                    EncodingCast<std::string>(MakeDiagnosticMessage().Ref()));
      }
    }
    transaction.Commit();
  }
  // Must follow the commit: if the list went first, a failed commit would lose the registrations
  // for good.
  ForceNonexistence(list);
  LogLine(U8("critical"), "Registration list migration complete");
  // The statement is finalized before the close, since SQLite does not fully close a connection
  // that still has prepared statements.
  insert.reset();
  db.Close();
}
