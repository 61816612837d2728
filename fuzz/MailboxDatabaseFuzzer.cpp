// Random stored values in the rows of "Mailboxes.db" (a mailbox, one file reference and the file), read back
// through GetMailboxes. A read either fails with one of the errors of a bad stored value or returns exactly
// what the rows hold: a certificate and a signature algorithm within their ranges, the blobs unchanged, the
// digest the 40 hex digits of the text and the attributes that encode to the stored blob's first bytes.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/Hex.h"
#include "core/Numerals.h"
#include "core/StreamReaders.h"
#include "mailbox/MailboxResponse.h"
#include "mailbox/RelayMailboxDatabase.h"
#include "sqlite/SQLite.h"

namespace {

using FuzzSupport::Check;

// The store is made on the first call and kept for the life of the process, so each run has to
// clear it first. The path string is static and declared ahead of it, since the location is built
// from that string's bytes.
RelayMailboxDatabase& Store() {
  static const std::string base = FuzzSupport::ScratchDirectory("MailboxDatabaseFuzzer", true) + "/mailbox";
  static RelayMailboxDatabase store(
      FileLocation(UStringRef<UTF8>(reinterpret_cast<const uint8_t*>(base.data()),
                                    reinterpret_cast<const uint8_t*>(base.data()) + base.size())));
  return store;
}

// A null flag stores SQL NULL instead of a blob, whatever the bytes hold. SQLITE_TRANSIENT makes
// SQLite take its own copy, so the caller's string need not outlive the statement.
void BindBlob(sqlite3_stmt* stmt, int index, const std::string& bytes, bool null) {
  if (null)
    SQLite::bind_null(stmt, index);
  else
    SQLite::bind_blob(stmt, index, ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())),
                      SQLITE_TRANSIENT);
}

std::vector<unsigned char> Bytes(const std::string& s) {
  return std::vector<unsigned char>(s.begin(), s.end());
}

// True for an empty string as well, so callers test the length of 40 separately.
bool IsHex(const std::string& s) {
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16)
    return 0;
  FuzzedDataProvider in(data, size);
  const uint64_t computerID = in.ConsumeIntegral<uint64_t>();
  const uint64_t fileID = in.ConsumeIntegral<uint64_t>();
  // A full version takes 1 + 4 * 128 = 513 bytes, so a limit of 600 allows blobs that are cut
  // short, exact or followed by extra bytes.
  const std::string version = in.ConsumeRandomLengthString(600);
  const int64_t timestamp = in.ConsumeIntegral<int64_t>();
  const bool nullSignature = in.ConsumeBool();
  const std::string signature = in.ConsumeRandomLengthString(100);
  // Mostly values of the column's own width; now and then any 64-bit value.
  const int64_t certificate =
      in.ConsumeBool() ? in.ConsumeIntegral<int64_t>() : in.ConsumeIntegral<uint32_t>();
  const int64_t algorithm = in.ConsumeBool() ? in.ConsumeIntegral<int64_t>() : in.ConsumeIntegral<int32_t>();
  const bool nullData = in.ConsumeBool();
  const std::string encrypted = in.ConsumeRandomLengthString(100);
  const std::string sha1 = in.ConsumeRandomLengthString(60);
  // Takes whatever input is left, so it has to stay the last value drawn.
  const std::string attributes = in.ConsumeRemainingBytesAsString();

  RelayMailboxDatabase& store = Store();
  store.Reset();
  {
    // The inner scope ends the statements and then the connection, in reverse order of
    // declaration, before the store reads the rows back.
    SQLite::AutoDatabase db = OpenMailboxDatabase(store.Location());
    const SQLite::AutoStmt computer =
        SQLite::prepare(db, "insert into COMPUTERS values ( ?, ?, ?, ?, ?, ? )");
    SQLite::bind(computer.get(), 1, computerID);
    BindBlob(computer.get(), 2, version, false);
    SQLite::bind(computer.get(), 3, static_cast<long long>(timestamp));
    BindBlob(computer.get(), 4, signature, nullSignature);
    // Bound at 64 bits, so that a value such as -1 or 4294967296 reaches the column unnarrowed and
    // the range check on reading is exercised.
    SQLite::bind(computer.get(), 5, static_cast<long long>(certificate));
    SQLite::bind(computer.get(), 6, static_cast<long long>(algorithm));
    SQLite::Stepper(computer.get()).step();
    const SQLite::AutoStmt reference = SQLite::prepare(db, "insert into COMPUTER_FILES values ( ?, ?, ? )");
    SQLite::bind(reference.get(), 1, computerID);
    SQLite::bind(reference.get(), 2, fileID);
    BindBlob(reference.get(), 3, encrypted, nullData);
    SQLite::Stepper(reference.get()).step();
    const SQLite::AutoStmt file = SQLite::prepare(db, "insert into FILES values ( ?, ?, ? )");
    SQLite::bind(file.get(), 1, fileID);
    // The bytes as they are, whatever their encoding.
    SQLite::bind_text(file.get(), 2, sha1.data(), static_cast<int>(sha1.size()), SQLITE_TRANSIENT);
    BindBlob(file.get(), 3, attributes, false);
    SQLite::Stepper(file.get()).step();
  }

  MailboxResponse read;
  try {
    read = store.GetMailboxes({computerID});
  } catch (const std::out_of_range&) {
    // This failure is accepted only if one of the two numbers really is out of range; the check
    // after the try block asserts the converse for a read that succeeds.
    Check(certificate < 0 || certificate > 0xFFFFFFFFll || algorithm < INT32_MIN || algorithm > INT32_MAX);
    return 0;
  } catch (const RequiredValueWouldOverflow&) {
    // More than 128 parts, or a text length no reader can hold.
    return 0;
  } catch (const NoMoreData&) {
    return 0;
  } catch (const InvalidHexDigit&) {
    // A text of the wrong length may end here too, even if each character is a hex digit.
    Check(!IsHex(sha1) || sha1.size() != 40);
    return 0;
  }
  Check(certificate >= 0 && certificate <= 0xFFFFFFFFll && algorithm >= INT32_MIN && algorithm <= INT32_MAX);
  Check(read.Computers.size() == 1 && read.Files.size() == 1);
  Check(read.Version == (algorithm == 64 ? 1 : 2));
  const MailboxComputer& c = read.Computers[0];
  // The casts lose nothing, because the ranges were checked just above.
  Check(c.ComputerID == computerID && c.CertificateID == static_cast<uint32_t>(certificate) &&
        c.SignatureAlgorithm == static_cast<int32_t>(algorithm));
  // Seconds are compared after dividing the microseconds back, so -5 returns as -5. Beyond about
  // 9.2 trillion seconds either way the product would not fit 64 bits, and any result is accepted.
  Check(c.Timestamp.Microseconds() / 1000000 == timestamp || timestamp > INT64_MAX / 1000000 ||
        timestamp < INT64_MIN / 1000000);
  // NULL and an empty blob both read back as an empty vector.
  Check(c.Signature == (nullSignature ? std::vector<unsigned char>() : Bytes(signature)));
  Check(c.References.size() == 1 && c.References[0].FileID == fileID &&
        c.References[0].EncryptedData == (nullData ? std::vector<unsigned char>() : Bytes(encrypted)));
  // The count byte, then that many parts, little-endian; the parts beyond are zero.
  const auto* v = reinterpret_cast<const unsigned char*>(version.data());
  const uint32_t parts = version.empty() ? 0 : v[0];
  // A first byte of 2 needs at least 9 bytes; longer blobs pass and their tail is ignored. This
  // also bounds the indexing in the loop below.
  Check(!version.empty() && parts <= 128 && version.size() >= 1 + 4 * parts);
  for (uint32_t i = 0; i < 128; ++i) {
    // Bytes 78 56 34 12 give 0x12345678. The top byte is widened to unsigned before its shift,
    // since a value of 0x80 or more would not fit a signed int.
    const uint32_t expected = i < parts ? v[1 + 4 * i] | v[2 + 4 * i] << 8 | v[3 + 4 * i] << 16 |
                                              static_cast<uint32_t>(v[4 + 4 * i]) << 24
                                        : 0;
    Check(c.Version[i] == expected);
  }
  const MailboxFile& f = read.Files.begin()->second;
  Check(read.Files.begin()->first == fileID && f.FileID == fileID);
  Check(sha1.size() == 40 && IsHex(sha1) && f.SHA1.GetAlgorithm() == 64);
  std::string lower = sha1;
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'F')
      ch = static_cast<char>(ch - 'A' + 'a');
  // The digest prints in lower case, so a stored "AB" has to come back as "ab".
  Check(f.SHA1.AsHexString() == lower);
  std::vector<unsigned char> encoded;
  VectorAppender attributesOut(encoded);
  DataSerialize(attributesOut, f.Attributes);
  // The size test comes first because std::equal reads as many stored bytes as were encoded.
  // Stored bytes after the encoded attributes are allowed.
  Check(
      encoded.size() <= attributes.size() &&
      std::equal(encoded.begin(), encoded.end(), reinterpret_cast<const unsigned char*>(attributes.data())));
  return 0;
}
