#pragma once

// What a child relay posts to its parent to ask for mailboxes: the computers it wants, each with the
// version it already holds, and the newer versions its own children reported. The request is JSON because
// the parent reads it with the same tree parser as every other posted document; the answer (MailboxResponse)
// is binary because it carries signatures and encrypted data by the megabyte.

#include <cstdint>
#include <vector>

#include "core/DebuggableException.h"
#include "core/Holders.h"
#include "core/MailboxVersion.h"
#include "core/Time.h"
#include "core/UString.h"
#include "formats/JSONValue.h"

// A "version" other than the one format there is.
class UnknownMailboxRequestVersion : public DebuggableException {};

struct MailboxRequest {
  static constexpr uint32_t kVersion = 1;

  MailboxRequest() = default;

  uint32_t Version = kVersion;
  // The sender's action-site epoch, when it knows one.
  NullOr<Instant> ActionSiteEpoch;
  // The computers the sender wants, with the version it holds (the zero version when it holds none).
  std::vector<MailboxVersion> MailboxVersions;
  // Versions reported from below the sender as newer than its own.
  std::vector<MailboxVersion> ClientVersions;
};

bool operator==(const MailboxRequest& a, const MailboxRequest& b);

// The JSON text: "version", "actionSiteEpoch" (microseconds since 1970, or null), "mailboxVersions" and
// "clientVersions" (arrays of {"computerID", "version"}), in this order. The text is held to the server's
// body limit ("HTTPServer" "BodySizeLimit", MiB, read at every call): HTTPBodySizeLimitReached as soon as
// it would grow past it. NumeralTooLarge for a computer ID above the JSON integer range.
AutoUString<UTF8> WriteMailboxRequest(const MailboxRequest& request);
// The same with the limit in bytes given.
AutoUString<UTF8> WriteMailboxRequest(const MailboxRequest& request, uint64_t limit);

// A request from a parsed document. JSONTypeMismatch for a node of the wrong kind, NoSuchJSONValue for a
// missing "version", "actionSiteEpoch" or "mailboxVersions", UnknownMailboxRequestVersion for a version other
// than 1 (checked before anything else is read), NumeralTooLarge for a number outside its field's range. An
// absent "clientVersions" is an empty list; of client versions naming one computer more than once, the first
// is kept. Members not named here are ignored.
MailboxRequest ReadMailboxRequest(const SharingPtr<JSONValue>& value);
