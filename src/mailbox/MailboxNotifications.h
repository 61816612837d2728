#pragma once

// Two decisions of the mailbox service that need no state of their own: which announced mailboxes the relay
// must fetch again (the parent's notification, merged against the relay's own versions), and which files of
// the mailbox files tree no mailbox uses any more.
//
// The clean-up walk reads names from disk, where anything may lie beside the files the service wrote (the
// decrypted copies of other components, an operator's note): a name that is not a SHA-1 digest in lower-case
// hex is skipped, never taken for a digest and never a reason to end the walk. Links are neither followed
// nor removed. The walk takes no lock: the service keeps gathers and clean-ups apart (MailboxState).

#include <cstdint>
#include <vector>

#include "core/MailboxVersion.h"
#include "mailbox/MailboxDatabase.h"
#include "platform/Event.h"
#include "platform/FileLocation.h"

// The computer of each version, in order, repeats kept.
std::vector<uint64_t> Computers(const std::vector<MailboxVersion>& versions);

// The notified computers whose announced version the relay's own does not dominate, in notified order.
// local holds the relay's versions of some of the notified computers in the same order (as GetVersions
// answers for Computers(notified)); a computer missing there is always gathered.
std::vector<uint64_t> ProcessMailboxNotification(const std::vector<MailboxVersion>& notified,
                                                 const std::vector<MailboxVersion>& local);

// Removes every regular file below the directory whose digest no mailbox references, and every directory
// below it left without kept files; the directory itself stays. Returns the number of files kept. The stop
// event is tested before each entry. A failed removal is logged and the walk goes on; a failure of the
// database or of reading a directory ends it.
unsigned long GarbageCollectFiles(const UnixPlatform::Event& stop, const FileLocation& directory,
                                  const MailboxDatabase& database);
