/*
 * Holds the interface's defaults: two queries that answer with nothing unless overridden, and
 * single-ID calls that pass a one-element list to the virtual batch operations, so an
 * implementation writes the batch form alone.
 */
#include "mailbox/MailboxDatabase.h"

MailboxDatabase::~MailboxDatabase() = default;

std::set<OpenSSLHashValue> MailboxDatabase::GetAllReferencedFiles(const OpenSSLHashValue&) {
  return {};
}

std::vector<MailboxVersion> MailboxDatabase::ReCreateMailboxActions(const EventMaster&) const {
  return {};
}

ManyVersionOfSize<128u> MailboxDatabase::GetVersion(uint64_t computerID) const {
  const std::vector<MailboxVersion> versions = GetVersions({computerID});
  return versions.empty() ? ManyVersionOfSize<128u>() : versions.front().Version;
}

MailboxResponse MailboxDatabase::GetMailbox(uint64_t computerID) const {
  return GetMailboxes({computerID});
}

void MailboxDatabase::CreateMailboxIfNotExists(uint64_t computerID) {
  CreateMailboxesIfNotExist({computerID});
}
