#pragma once

// The binary answer to a mailbox request: the files the answer's mailboxes use, then one record per
// computer. The relay writes it for its children and reads it from its parent, so every field read is peer
// input: counts and lengths are checked against what can follow before anything is sized from them, and a
// response that ends early fails whole. Integers are little-endian, written byte by byte.
//
// There are two versions of the format. Version 1 lacks the computers' signature algorithm, which is then
// SHA-1 (64); a writer lowers the version to 1 when every computer uses SHA-1, so that older relays below it
// can read the answer. Bytes after a complete response are not read.

#include <cstdint>
#include <vector>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Holders.h"
#include "core/Streams.h"
#include "core/Time.h"
#include "crypto/Digest.h"
#include "mailbox/MailboxRecords.h"

// A format version byte other than 1 or 2.
class UnknownMailboxResponseVersion : public DebuggableException {};

// The version-1 wire form of a computer record: the fields of MailboxComputer without the signature
// algorithm, which is 64 when read.
struct LegacyMailboxComputer : MailboxComputer {
  LegacyMailboxComputer() = default;
  explicit LegacyMailboxComputer(const MailboxComputer& computer) : MailboxComputer(computer) {}
};

struct MailboxResponse {
  static constexpr unsigned char kLegacyVersion = 1;
  static constexpr unsigned char kCurrentVersion = 2;

  MailboxResponse() = default;
  explicit MailboxResponse(Instant actionSiteEpoch) : ActionSiteEpoch(actionSiteEpoch) {}

  // 1 selects the legacy computer records when written; anything else the current ones.
  unsigned char Version = kCurrentVersion;
  // The answering relay's action-site epoch, when it knows one.
  NullOr<Instant> ActionSiteEpoch;
  // Written in ascending file ID. A file read from a response has an empty Name.
  MailboxFileMap Files;
  std::vector<MailboxComputer> Computers;
};

bool operator==(const MailboxResponse& a, const MailboxResponse& b);

// Start, the response, ReceiveEnd. Failures of the receiver pass through. OpenSSLNoAlgorithm never: a
// digest without algorithm is written in the SHA-1 form.
void WriteMailboxResponse(DataReceiver& receiver, const MailboxResponse& response);

// One response from the reader's position. UnknownMailboxResponseVersion before anything else for a version
// byte other than 1 or 2; NoMoreData when the input ends inside a field or a count promises more records
// than can follow; FormatError for a digest longer than 64 bytes; OpenSSLBadHashValueAlgorithm for a marked
// digest of algorithm 0 or another unknown one; RequiredValueWouldOverflow for a version of more than 128
// parts or a text length of 0xFFFFFFFF. Nothing is returned on failure.
MailboxResponse ReadMailboxResponse(DataReader& reader);
// The same over bytes in memory, where every count is checked against the bytes that remain.
MailboxResponse ReadMailboxResponse(ConstData bytes);

// The records one by one, for stored state that keeps them in the same form (a file's attributes are a
// database value). A reader assigns its target only once the whole record has been read.
void DataSerialize(DataWriter& writer, const NullOr<Instant>& epoch);
void DataSerialize(DataWriter& writer, const MailboxFileMap& files);
void DataSerialize(DataWriter& writer, const std::vector<MailboxComputer>& computers);
void DataSerialize(DataWriter& writer, const std::vector<LegacyMailboxComputer>& computers);
void DataSerialize(DataWriter& writer, const std::vector<MailboxFileAttribute>& attributes);
void DataSerialize(DataWriter& writer, const std::vector<MailboxFileReference>& references);
void DataSerialize(DataWriter& writer, const std::vector<unsigned char>& bytes);
void DataSerialize(DataWriter& writer, const MailboxFile& file);
void DataSerialize(DataWriter& writer, const MailboxComputer& computer);
void DataSerialize(DataWriter& writer, const LegacyMailboxComputer& computer);
void DataSerialize(DataWriter& writer, const MailboxFileAttribute& attribute);
void DataSerialize(DataWriter& writer, const MailboxFileReference& reference);

void DataSerialize(DataReader& reader, NullOr<Instant>& epoch);
void DataSerialize(DataReader& reader, MailboxFileMap& files);
void DataSerialize(DataReader& reader, std::vector<MailboxComputer>& computers);
void DataSerialize(DataReader& reader, std::vector<LegacyMailboxComputer>& computers);
void DataSerialize(DataReader& reader, std::vector<MailboxFileAttribute>& attributes);
void DataSerialize(DataReader& reader, std::vector<MailboxFileReference>& references);
void DataSerialize(DataReader& reader, std::vector<unsigned char>& bytes);
void DataSerialize(DataReader& reader, MailboxFile& file);
void DataSerialize(DataReader& reader, MailboxComputer& computer);
void DataSerialize(DataReader& reader, LegacyMailboxComputer& computer);
void DataSerialize(DataReader& reader, MailboxFileAttribute& attribute);
void DataSerialize(DataReader& reader, MailboxFileReference& reference);
