/*
 * Turns merged notifications into calls on the targets and runs the task that takes them from the
 * queue. The scheduled handler loops in DrainIncomingNotifications, and each batch goes through
 * ProcessIncomingNotification, which makes three passes over the record with one PieceRunner
 * shared between them. Site URLs and download digests are reduced to checksums on the way, while
 * download ids and mailbox versions go through as they are. ThrowFirst has to come after the last
 * pass; what it throws also ends the drain loop, so batches not yet taken stay in the queue.
 */
#include "startup/IncomingNotifications.h"

#include <exception>
#include <memory>
#include <utility>

#include "core/Checksum.h"
#include "core/Identifiers.h"
#include "core/TextView.h"
#include "core/VersionChecksum.h"
#include "downloads/DownloadCache.h"
#include "downloads/DownloadPings.h"
#include "downloads/DownloadSettingsProvider.h"
#include "downloads/ServiceDownloadManager.h"
#include "gather/GatherState.h"
#include "mailbox/MailboxState.h"
#include "notify/OutgoingNotificationQueue.h"
#include "platform/NamedLogLine.h"
#include "reports/fastquery/FastQuestionCollection.h"
#include "text/Exceptions.h"

namespace {

const char* const kTaskName = "ProcessIncomingNotifications";

// Checksum is read only after ReceiveEnd has closed the run that Start opened.
uint32_t ChecksumOf(ConstData bytes) {
  ChecksumReceiver crc;
  crc.Start();
  crc.Receive(bytes);
  crc.ReceiveEnd();
  return crc.Checksum();
}

// Runs one piece of the batch; the first failure is kept to be thrown once the batch is done, later ones
// are logged here as the scheduler would log them, so that none goes unseen.
class PieceRunner {
public:
  template <class Piece>
  void operator()(Piece&& piece) {
    try {
      std::forward<Piece>(piece)();
    } catch (...) {
      // The stored pointer keeps the exception alive beyond this handler. If the second and the
      // fifth piece fail, the second's exception is kept here, the fifth's is logged below, and
      // ThrowFirst throws the second's.
      if (!first_) {
        first_ = std::current_exception();
        return;
      }
      // Building or writing the line can throw as well, for instance when memory runs out. That is
      // swallowed, because an exception leaving this operator would skip the remaining pieces.
      try {
        AutoUString<UTF8> line = MakeUString(U8("Error running task ProcessIncomingNotifications: "));
        line += MakeDiagnosticMessage().Ref();
        WriteNamedLogLine(U8("critical"), line.Ref());
      } catch (...) {
      }
    }
  }

  // Does nothing when no piece failed. The first failure is not logged by this class, so a caller
  // that leaves this call out loses it without a trace.
  void ThrowFirst() const {
    if (first_)
      std::rethrow_exception(first_);
  }

private:
  std::exception_ptr first_;
};

// The forwarded commands that act here, when their arguments are present.
void ApplyForwardedLocally(const ClientNotification& command, IncomingNotificationTargets& targets) {
  const auto& arg1 = command.arg1;
  const auto& arg2 = command.arg2;
  // A command with a missing argument is dropped without an error. The MV forms make the same
  // calls as the plain ones, with isCRC true instead of false.
  switch (command.command) {
  case ClientCommand::GatherAction:
    if (arg1)
      targets.NewActionSiteVersion(*arg1, false);
    break;
  case ClientCommand::GatherActionMV:
    if (arg1)
      targets.NewActionSiteVersion(*arg1, true);
    break;
  case ClientCommand::DownloadAvailable:
    if (arg1)
      targets.IndexedDownloadPing(*arg1);
    break;
  case ClientCommand::GatherHash:
    // The version comes first and the URL hash second. The hash arrives ready-made, so URLChecksum
    // is not applied here as it is for the sites of the record itself.
    if (arg1 && arg2)
      targets.NewSiteVersionByHash(*arg1, *arg2, false);
    break;
  case ClientCommand::GatherHashMV:
    if (arg1 && arg2)
      targets.NewSiteVersionByHash(*arg1, *arg2, true);
    break;
  case ClientCommand::DownloadCRC:
    if (arg1)
      targets.DynamicDownloadPing(*arg1);
    break;
  // Not a failure: whether a command goes on below is decided separately, by IsForwardedCommand.
  default:
    break;
  }
}

// Each item gets its own run call, so one that throws does not hold back its neighbours. The
// lambdas may capture by reference because run calls each of them at once and keeps none.
void ApplyNotificationLocally(const RelayNotification& n, IncomingNotificationTargets& targets,
                              PieceRunner& run) {
  if (n.actionSite)
    run([&] { targets.NewActionSiteVersion(CRC(*n.actionSite), true); });
  // A local site carries content whose CRC is taken here as the version, hence isCRC true. An
  // external site in the next loop already carries its version, which is passed unchanged with
  // false. Both are keyed by the checksum of the URL.
  for (const auto& site : n.localSites)
    run([&] { targets.NewSiteVersionByHash(CRC(site.second), URLChecksum(site.first), true); });
  for (const auto& site : n.externalSites)
    run([&] { targets.NewSiteVersionByHash(site.second, URLChecksum(site.first), false); });
  for (const uint32_t id : n.indexedDownloads)
    run([&] { targets.IndexedDownloadPing(id); });
  for (const OpenSSLHashValue& digest : n.dynamicDownloads)
    run([&] { targets.DynamicDownloadPing(DigestChecksum(digest)); });
  // The mailboxes form a single piece: three of them give one call with three versions, whereas
  // three download ids give three calls. Without the test a record with no mailboxes would still
  // cause a call, with an empty list.
  if (!n.mailboxes.empty())
    run([&] {
      std::vector<MailboxVersion> versions;
      versions.reserve(n.mailboxes.size());
      for (const auto& [computerID, version] : n.mailboxes)
        versions.push_back(MailboxVersion{computerID, version});
      targets.MailboxNotification(versions);
    });
  for (const ForwardedClientNotification& forwarded : n.forwarded)
    run([&] { ApplyForwardedLocally(forwarded.notification, targets); });
}

void OfferFastQuestions(const RelayNotification& n, IncomingNotificationTargets& targets, PieceRunner& run) {
  for (const SerializedFastQuestion& question : n.queries)
    run([&] {
      const SerializedFastQuestion copy = question;
      // Only a question that was newly stored is announced below; one that the target already had
      // stops here.
      if (targets.AddFastQuestion(copy))
        targets.NewFastQuestion(copy);
    });
}

// The relay's components; the results of their calls say nothing the task acts on.
class RelayNotificationTargets final : public IncomingNotificationTargets {
public:
  // Keeps references only, so the components must outlive this object.
  RelayNotificationTargets(OutgoingNotificationQueue& outgoing, GatherState& gatherState,
                           const DownloadCache& cache, ServiceDownloadManager& downloads,
                           const DownloadSettingsProvider& downloadSettings, MailboxState& mailboxes) noexcept
      : outgoing_(outgoing), gatherState_(gatherState), cache_(cache), downloads_(downloads),
        downloadSettings_(downloadSettings), mailboxes_(mailboxes) {}

  void NewActionSiteVersion(uint32_t version, bool isCRC) override {
    static_cast<void>(gatherState_.NewActionSiteVersion(version, isCRC));
  }
  void NewSiteVersionByHash(uint32_t version, uint32_t urlHash, bool isCRC) override {
    static_cast<void>(gatherState_.NewSiteVersionByHash(version, urlHash, isCRC));
  }
  void IndexedDownloadPing(uint32_t actionID) override {
    static_cast<void>(ProcessIndexedDownloadPing(ActionID(actionID), downloadSettings_, cache_, downloads_));
  }
  void DynamicDownloadPing(uint32_t digestChecksum) override {
    static_cast<void>(ProcessDynamicDownloadPing(digestChecksum, downloadSettings_, cache_, downloads_));
  }
  void MailboxNotification(const std::vector<MailboxVersion>& versions) override {
    mailboxes_.ProcessNotification(versions);
  }
  bool AddFastQuestion(const SerializedFastQuestion& question) override {
    // The one component that is not handed to the constructor: the collection is reached through
    // its own static accessor.
    return FastQuestionCollection::The().AddFastQuestion(question);
  }
  void NewFastQuestion(const SerializedFastQuestion& question) override {
    outgoing_.NewFastQuestion(question);
  }
  void Forward(const ForwardedClientNotification& command) override { outgoing_.Forward(command); }

private:
  OutgoingNotificationQueue& outgoing_;
  GatherState& gatherState_;
  const DownloadCache& cache_;
  ServiceDownloadManager& downloads_;
  const DownloadSettingsProvider& downloadSettings_;
  MailboxState& mailboxes_;
};

} // namespace

bool IsForwardedCommand(ClientCommandID command) noexcept {
  switch (command) {
  case ClientCommand::ForceRefresh:
  case ClientCommand::Register:
  case ClientCommand::ResendReport:
  case ClientCommand::ForceRefreshMV:
  case ClientCommand::WakeOnLanForward:
  case ClientCommand::WakeFromDeepSleep:
  case ClientCommand::PushNotification:
    return true;
  default:
    // Numbers from 30 on need no name here: 30 gives true, while 29 and any other unlisted lower
    // number give false.
    return command >= 30;
  }
}

// The fragment is part of the text, so URLs that differ only after the "#" are summed as different
// texts. The form used here has to match the one behind the stored keys, or the news would not
// find its site.
uint32_t URLChecksum(const URL& url) {
  return ChecksumOf(TextView::Bytes(url.UTextWithFragment()));
}

uint32_t DigestChecksum(const OpenSSLHashValue& digest) {
  return ChecksumOf(static_cast<ConstData>(digest));
}

void ProcessIncomingNotification(const RelayNotification& notification,
                                 IncomingNotificationTargets& targets) {
  // One runner spans all three passes, so a failure among the local actions keeps back neither the
  // fast questions nor the forwarding.
  PieceRunner run;
  ApplyNotificationLocally(notification, targets, run);
  OfferFastQuestions(notification, targets, run);
  // These are the entries ApplyForwardedLocally has already been offered; the two tests are
  // independent of each other. The test can stand outside run because IsForwardedCommand is
  // noexcept.
  for (const ForwardedClientNotification& forwarded : notification.forwarded)
    if (IsForwardedCommand(forwarded.notification.command))
      run([&] { targets.Forward(forwarded); });
  run.ThrowFirst();
}

void ProcessIncomingNotification(const RelayNotification& notification,
                                 const ClientRegistrationList& /*registrations*/,
                                 OutgoingNotificationQueue& outgoing, GatherState& gatherState,
                                 const DownloadCache& cache, ServiceDownloadManager& downloads,
                                 const DownloadSettingsProvider& downloadSettings, MailboxState& mailboxes,
                                 const UnixPlatform::Event& /*stop*/) {
  RelayNotificationTargets targets(outgoing, gatherState, cache, downloads, downloadSettings, mailboxes);
  ProcessIncomingNotification(notification, targets);
}

// The zero time limit makes the wait a poll. A set stop event or a timeout gives something other
// than the address of the Pending event, so the loop ends at once instead of holding the thread.
void DrainIncomingNotifications(IncomingNotificationQueue& queue, IncomingNotificationTargets& targets,
                                const UnixPlatform::Event& stop) {
  // The stop event first: with both set, the run ends and the news stays queued.
  while (UnixPlatform::WaitForTwoEvents(stop, queue.Pending(), TimeInterval::Zero()) == &queue.Pending()) {
    // From here on the batch is out of the queue, and the stop event is not looked at again until
    // the whole batch has been processed.
    const std::unique_ptr<RelayNotification> notification = queue.ConsumeBatch();
    // Returning, rather than polling again, avoids a busy loop should the event be set with
    // nothing to take.
    if (!notification)
      return;
    ProcessIncomingNotification(*notification, targets);
  }
}

void ScheduleNotificationTask(TaskScheduler& scheduler, IncomingNotificationQueue& queue,
                              IncomingNotificationTargets& targets) {
  scheduler.Whenever(queue.Pending())
      .Name(kTaskName)
      .Run([&queue, &targets](const UnixPlatform::Event& stop) {
        DrainIncomingNotifications(queue, targets, stop);
      });
}

void ScheduleNotificationTask(TaskScheduler& scheduler, IncomingNotificationQueue& queue,
                              const ClientRegistrationList& /*registrations*/,
                              OutgoingNotificationQueue& outgoing, GatherState& gatherState,
                              const DownloadCache& cache, ServiceDownloadManager& downloads,
                              const DownloadSettingsProvider& downloadSettings, MailboxState& mailboxes) {
  // The handler runs long after this function has returned, so it holds the adapter through its
  // own copy of the shared pointer; a reference to this local would dangle. The queue is captured
  // by reference and must outlive the handler.
  auto targets = std::make_shared<RelayNotificationTargets>(outgoing, gatherState, cache, downloads,
                                                            downloadSettings, mailboxes);
  scheduler.Whenever(queue.Pending()).Name(kTaskName).Run([&queue, targets](const UnixPlatform::Event& stop) {
    DrainIncomingNotifications(queue, *targets, stop);
  });
}
