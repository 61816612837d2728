/*
 * Holds the process-wide callbacks behind one mutex. Callers copy a callback under the lock and
 * run the copy after releasing it, so a slow callback blocks nobody and one that calls back into
 * these functions does not deadlock.
 */
#include "relayserver/RelayServerHooks.h"

#include <mutex>
#include <utility>

#include "relay/QRNRelayEpoch.h"

namespace {

struct Hooks {
  std::mutex mutex;
  std::function<bool(uint64_t)> descendant;
  QueueDeleteAllActions deleteActions;
  ResetMailboxes resetMailboxes;
};

Hooks& TheHooks() {
  // Never destroyed: a thread may still ask while the process ends.
  static Hooks* hooks = new Hooks;
  return *hooks;
}

} // namespace

void SetDescendantQuery(std::function<bool(uint64_t)> query) {
  Hooks& hooks = TheHooks();
  std::scoped_lock lock(hooks.mutex);
  hooks.descendant = std::move(query);
}

bool IsRegisteredDescendant(uint64_t computerID) {
  std::function<bool(uint64_t)> query;
  {
    Hooks& hooks = TheHooks();
    std::scoped_lock lock(hooks.mutex);
    query = hooks.descendant;
  }
  if (!query)
    throw DescendantQueryUnset();
  // A query replaced or removed after the copy was taken can still run here, so whatever it
  // captures must outlive such a late call.
  return query(computerID);
}

void SetEpochCleanUp(QueueDeleteAllActions deleteActions, ResetMailboxes resetMailboxes) {
  Hooks& hooks = TheHooks();
  std::scoped_lock lock(hooks.mutex);
  hooks.deleteActions = std::move(deleteActions);
  hooks.resetMailboxes = std::move(resetMailboxes);
}

void DeleteAllActionsAndMailboxes(const UnixPlatform::Event& stop) {
  QueueDeleteAllActions deleteActions;
  ResetMailboxes resetMailboxes;
  {
    Hooks& hooks = TheHooks();
    std::scoped_lock lock(hooks.mutex);
    deleteActions = hooks.deleteActions;
    resetMailboxes = hooks.resetMailboxes;
  }
  QRNRelayEpoch::LogCleanUp();
  UnixPlatform::Event actionsDeleted;
  if (deleteActions) {
    deleteActions(actionsDeleted);
    UnixPlatform::WaitForTwoEvents(actionsDeleted, stop, TimeInterval::NoLimit());
  } else {
    // With nothing queued nobody else would set the event, and RecordCleanUp is given it to tell
    // whether the deletion finished.
    actionsDeleted.SetEvent();
  }
  if (resetMailboxes)
    resetMailboxes();
  QRNRelayEpoch::RecordCleanUp(actionsDeleted);
}
