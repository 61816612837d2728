// The mailbox service's background work: the consumer of the gather queue, the polling and clean-up
// tasks, and the recovery after the health check found corrupted items.

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "core/TextView.h"
#include "mailbox/MailboxLocations.h"
#include "mailbox/MailboxState.h"
#include "platform/FileOperationsWithRetry.h"
#include "platform/FileRetry.h"
#include "platform/NamedLogLine.h"
#include "tasks/TaskScheduler.h"
#include "text/Exceptions.h"

namespace {

constexpr int64_t kMicrosecondsPerMinute = 60000000;
// The same default as the gather's own polling of site versions.
constexpr int64_t cDefaultSiteVersionPollingPeriod = 30;
constexpr int64_t kDefaultCleanupIntervalMinutes = 60;
// Computers per request to the parent.
constexpr std::size_t kGatherBatchSize = 1000;

bool Debugging() {
  return IsNamedLogLineWanted(U8("debug"));
}

void Debug(const std::string& line) {
  WriteNamedLogLine(U8("debug"), TextView::Ref(line));
}

std::string Diagnostic() {
  return std::string(TextView::StdView(MakeDiagnosticMessage().Ref()));
}

std::string PathOf(const FileLocation& location) {
  return std::string(TextView::StdView(location.PathText().Ref()));
}

// Deletes an item no mailbox names; a failure is logged and the walk goes on.
void RemoveUnreferenced(const char* kind, const FileLocation& location) {
  try {
    if (Debugging())
      Debug(std::string(kind) + " not referenced: " + PathOf(location) + ", removing it");
    DeleteFileWithRetry(location, FileRetryLog());
  } catch (...) {
    if (Debugging())
      Debug(std::string("Unable to delete ") + (kind[0] == 'F' ? "file " : "certificate ") + Diagnostic());
  }
}

} // namespace

void MailboxState::ScheduleTasks(TaskScheduler& scheduler) {
  scheduler.Whenever(queueEvent_).Name("ProcessMailboxQueue").Run([this](const UnixPlatform::Event& stop) {
    ProcessQueue(stop);
  });
  scheduler.Every("QRNGather", "Mirror", "SiteVersionPollingPeriod")
      .Units(TimeInterval(kMicrosecondsPerMinute))
      .Default(TimeInterval(cDefaultSiteVersionPollingPeriod * kMicrosecondsPerMinute))
      .Name("PollAllMailboxes")
      .Run([this](const UnixPlatform::Event&) { PollMailboxes(); });
  scheduler.Every("QRNRelay", "Mailbox", "CleanupIntervalMinutes")
      .Units(TimeInterval(kMicrosecondsPerMinute))
      .Default(TimeInterval(kDefaultCleanupIntervalMinutes * kMicrosecondsPerMinute))
      .Name("GarbageCollectMailboxes")
      .Run([this](const UnixPlatform::Event& stop) { GarbageCollect(stop); });
}

void MailboxState::ProcessQueue(const UnixPlatform::Event& stop) {
  for (;;) {
    // Stop comes first in the test: with both set, the stop wins.
    if (UnixPlatform::WaitForTwoEvents(stop, queueEvent_, TimeInterval::Zero()) != &queueEvent_)
      return;
    Taken taken = TakeQueue();
    if (taken.computerIDs.empty())
      return;
    if (Debugging())
      Debug("Mailbox gather: beginning mailbox gather");
    auto next = taken.computerIDs.begin();
    while (next != taken.computerIDs.end()) {
      if (UnixPlatform::WaitForSingleEvent(stop, TimeInterval::Zero()))
        break;
      std::set<uint64_t> batch;
      for (; next != taken.computerIDs.end() && batch.size() < kGatherBatchSize; ++next)
        batch.insert(batch.end(), *next);
      // The versions go with the first request only: the store takes them out of the vector.
      if (!GatherBatch(batch, taken.pendingVersions, stop, taken.verifyExisting))
        break;
    }
    if (Debugging())
      Debug("Mailbox gather: gather complete");
  }
}

void MailboxState::PollCorruptedMailboxes(std::vector<OpenSSLHashValue> files,
                                          std::vector<uint32_t> certificates) {
  try {
    std::set<uint64_t> affected;
    for (const OpenSSLHashValue& file : files) {
      const NullOr<uint64_t> owner(database_.GetComputerIDByFileReferenced(file));
      if (owner)
        affected.insert(owner.Value());
      else
        RemoveUnreferenced("File", MailboxFileLocation(base_, file));
    }
    for (const uint32_t certificate : certificates) {
      const NullOr<uint64_t> owner(database_.GetComputerIDByCertificate(certificate));
      if (owner)
        affected.insert(owner.Value());
      else
        RemoveUnreferenced("Certificate", MailboxCertificateLocation(base_, certificate));
    }
    if (affected.empty())
      return;
    database_.Delete(std::vector<uint64_t>(affected.begin(), affected.end()));
    const std::scoped_lock lock(mutex_);
    queue_.insert(affected.begin(), affected.end());
    verifyExisting_ = true;
    queueEvent_.SetEvent();
  } catch (...) {
    if (Debugging())
      Debug("Mailbox recover from corruption: recover error: " + Diagnostic());
  }
}
