#pragma once

// The optional self-check of what the relay keeps on disk for its clients: the mirrored sites' lists and
// archives must read, every mailbox file must hash to the SHA-1 digest that names it, every mailbox
// certificate must be a certificate, and every gathered site must still have its mirror directory and
// full-site archive. It repairs by handing over: a damaged site goes to the gather state, which gathers it
// again, damaged mailbox items to the mailbox state. Only mailbox items that cannot be checked at all are
// deleted here.
//
// Nothing is cached between runs and no lock is taken here: the directories are read while gather threads
// may change them, and the two states lock themselves inside the calls made to them.

#include <cstdint>
#include <vector>

#include "crypto/Digest.h"
#include "platform/Event.h"
#include "platform/FileLocation.h"

class GatherOptionsManager;
class GatherState;
class MailboxState;
class TaskScheduler;

class RelayHealthCheck {
public:
  // The references must outlive the object, and the object the scheduler it registers with. The stop
  // event is not consulted: a run in progress completes.
  RelayHealthCheck(GatherOptionsManager& options, const UnixPlatform::Event& stop, GatherState& gatherState,
                   MailboxState& mailboxes);
  RelayHealthCheck(const RelayHealthCheck&) = delete;
  RelayHealthCheck& operator=(const RelayHealthCheck&) = delete;

  // Before the scheduler starts. "HealthCheck" "EnableAtStartup" not 0: one run now, on the calling
  // thread; its failure is logged at "critical" as the scheduler's guard logs a task's, and the start goes
  // on. "HealthCheck" "Enable" not 0: the task "HealthCheck" every "HealthCheckIntervalMinutes" seconds,
  // by default "IntervalMinutes" (60) minutes.
  void ScheduleTasks(TaskScheduler& scheduler);

  // One run: the three steps in this order. A failure that is not one file's ends the run and passes out.
  void Check();
  void CheckMirroredSites();
  void CheckMailbox();
  void CheckGatherStateDirectories();

  // The digests naming files whose content hashes otherwise, at any depth; a missing directory has none.
  // A file that cannot be checked is deleted; an entry that vanishes during the walk raises.
  std::vector<OpenSSLHashValue> CheckMailboxFiles(const FileLocation& directory);
  // The computer IDs of the certificate files directly in the directory that hold no certificate; a file
  // whose name is no computer ID is deleted.
  std::vector<uint32_t> CheckMailboxCertificates(const FileLocation& directory);

private:
  GatherOptionsManager& options_;
  const UnixPlatform::Event& stop_;
  GatherState& gatherState_;
  MailboxState& mailboxes_;
};
