#pragma once

// The records of the mailboxes this relay keeps for the computers below it. A file is described once
// (MailboxFile: its digest and the header lines it gets in a directory list) and may belong to many
// mailboxes; each computer's record (MailboxComputer) lists its files as references that carry data
// encrypted for that computer alone, with the signature made upstream over the computer's directory list.
// The relay holds no key for that signature, so every field that the signed list is made from must be kept
// exactly as it came. All are plain values: copying copies everything.

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/MailboxVersion.h"
#include "core/ManyVersion.h"
#include "core/Time.h"
#include "core/UString.h"
#include "crypto/Digest.h"
#include "net/URL.h"

struct MailboxFileAttribute {
  MailboxFileAttribute() = default;
  MailboxFileAttribute(const UStringRef<UTF8>& name, const UStringRef<UTF8>& value)
      : Name(name), Value(value) {}

  friend bool operator==(const MailboxFileAttribute& a, const MailboxFileAttribute& b) {
    return a.Name.Ref() == b.Name.Ref() && a.Value.Ref() == b.Value.Ref();
  }

  CopiedUString<UTF8> Name;
  CopiedUString<UTF8> Value;
};

struct MailboxFile {
  MailboxFile() = default;
  // The stored form; Name stays empty.
  MailboxFile(uint64_t fileID, const OpenSSLHashValue& sha1, std::vector<MailboxFileAttribute> attributes)
      : FileID(fileID), SHA1(sha1), Attributes(std::move(attributes)) {}
  // A newly described file: "Name", "Type", "Size", "SHA1", "HashInfo", "URL", "HAURLNAME" and "Modified",
  // in this order. The URL is the file's place under baseURL.
  MailboxFile(uint64_t fileID, const UStringRef<UTF8>& name, const OpenSSLHashValue& sha1,
              const OpenSSLHashValue& hashInfo, uint64_t size, const TimeObject& modified,
              const URL& baseURL);

  void AddAttribute(const UStringRef<UTF8>& name, const UStringRef<UTF8>& value) {
    Attributes.emplace_back(name, value);
  }

  uint64_t FileID = 0;
  OpenSSLHashValue SHA1;
  // In the order added: the order of the file's lines in a directory list.
  std::vector<MailboxFileAttribute> Attributes;
  // Only the describing constructor sets it; never stored, sent or listed.
  CopiedUString<UTF8> Name;
};

using MailboxFileMap = std::map<uint64_t, MailboxFile>;

struct MailboxFileReference {
  MailboxFileReference() = default;
  MailboxFileReference(uint64_t fileID, ConstData encryptedData)
      : FileID(fileID), EncryptedData(encryptedData.begin(), encryptedData.end()) {}

  friend bool operator==(const MailboxFileReference&, const MailboxFileReference&) = default;

  uint64_t FileID = 0;
  // Opaque here: passed on unchanged, possibly empty.
  std::vector<unsigned char> EncryptedData;
};

struct MailboxComputer {
  // Certificate ID of a record with no signer.
  static constexpr uint32_t kNoCertificate = 0xFFFFFFFFu;
  // The digest a record is signed with when nothing says otherwise (the stored form's default too).
  static constexpr int32_t kDefaultSignatureAlgorithm = 64;

  MailboxComputer() = default;
  // Unsigned: no signature, no certificate, no references.
  MailboxComputer(uint64_t computerID, const ManyVersionOfSize<128u>& version, Instant timestamp)
      : ComputerID(computerID), Version(version), Timestamp(timestamp) {}
  MailboxComputer(uint64_t computerID, const ManyVersionOfSize<128u>& version, Instant timestamp,
                  std::vector<unsigned char> signature, int32_t signatureAlgorithm, uint32_t certificateID,
                  std::vector<MailboxFileReference> references)
      : ComputerID(computerID), Version(version), Timestamp(timestamp), Signature(std::move(signature)),
        SignatureAlgorithm(signatureAlgorithm), CertificateID(certificateID),
        References(std::move(references)) {}

  uint64_t ComputerID = 0;
  ManyVersionOfSize<128u> Version;
  // When the mailbox was signed: the list's "Date" and the signing time in its signature.
  Instant Timestamp;
  std::vector<unsigned char> Signature;
  // NID of the digest of the list and of the signature: 64 (SHA-1) or 672 (SHA-256); 0 in a placeholder
  // that was never gathered.
  int32_t SignatureAlgorithm = kDefaultSignatureAlgorithm;
  uint32_t CertificateID = kNoCertificate;
  // The order of the parts of the directory list.
  std::vector<MailboxFileReference> References;
};

// Each file ID that any of the computers references, once, ascending.
std::set<uint64_t> ReferencedFiles(const std::vector<MailboxComputer>& computers);
// (computer ID, version) per computer, in the given order.
std::vector<MailboxVersion> Versions(const std::vector<MailboxComputer>& computers);
