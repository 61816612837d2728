/*
 * Turns a file's facts into the ordered attribute lines of a directory list, and extracts file IDs
 * and versions from computer records. The describing constructor takes its URL and relative path
 * from the MailboxLocations functions, so they match the place on disk.
 */
#include "mailbox/MailboxRecords.h"

#include <string>

#include "core/Numerals.h"
#include "core/TextView.h"
#include "mailbox/MailboxLocations.h"
#include "text/TimeText.h"

namespace {

// Gives a view, not a copy. The callers pass temporaries that live until the end of the
// AddAttribute statement.
UStringRef<UTF8> AsciiText(const ConstData& text) {
  return TextView::Ref(text);
}

} // namespace

MailboxFile::MailboxFile(uint64_t fileID, const UStringRef<UTF8>& name, const OpenSSLHashValue& sha1,
                         const OpenSSLHashValue& hashInfo, uint64_t size, const TimeObject& modified,
                         const URL& baseURL)
    : FileID(fileID), SHA1(sha1), Name(name) {
  AddAttribute(U8("Name"), name);
  AddAttribute(U8("Type"), U8("FILE"));
  AddAttribute(U8("Size"), AsciiText(MakeAsciiDecimalNumeral64(size, 1)));
  const std::string sha1Hex = sha1.AsHexString();
  AddAttribute(U8("SHA1"), TextView::Ref(sha1Hex));
  // The value is the algorithm name, a comma and the hex text. This digest may differ from sha1,
  // which alone determines the URL and path below.
  AutoUString<UTF8> info = hashInfo.GetAlgorithmName();
  info += U8(",");
  info += hashInfo.AsHexUString();
  AddAttribute(U8("HashInfo"), info);
  const URL url = MailboxFileURL(baseURL, sha1);
  AddAttribute(U8("URL"), url.UTextWithFragment());
  const CopiedURLPath path = MailboxFileURLPath(sha1);
  AddAttribute(U8("HAURLNAME"), path.Text());
  AddAttribute(U8("Modified"), AsciiText(TimeToText(modified)));
}

// Computers referencing files 7, 3 and 3, 9 give {3, 7, 9}.
std::set<uint64_t> ReferencedFiles(const std::vector<MailboxComputer>& computers) {
  std::set<uint64_t> ids;
  for (const MailboxComputer& computer : computers)
    for (const MailboxFileReference& reference : computer.References)
      ids.insert(reference.FileID);
  return ids;
}

std::vector<MailboxVersion> Versions(const std::vector<MailboxComputer>& computers) {
  std::vector<MailboxVersion> versions;
  versions.reserve(computers.size());
  for (const MailboxComputer& computer : computers)
    versions.push_back(MailboxVersion{computer.ComputerID, computer.Version});
  return versions;
}
