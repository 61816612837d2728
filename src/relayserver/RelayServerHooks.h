#pragma once

// What the relay's server asks of services that the start-up wires in: whether a computer is a registered
// descendant of this relay (the registration list), and the two halves of the epoch clean-up (the download
// manager deletes every action, the mailbox state is reset). Each is installed once at start-up and removed
// at its end; thread-safe.

#include <cstdint>
#include <functional>

#include "core/DebuggableException.h"
#include "platform/Event.h"

// Asked before the start-up installed the query: an admission must not be guessed.
class DescendantQueryUnset : public DebuggableException {};

// Whether the computer is registered below this relay. An empty function removes it.
void SetDescendantQuery(std::function<bool(uint64_t)> query);
// The installed query's answer; DescendantQueryUnset without one.
bool IsRegisteredDescendant(uint64_t computerID);

// Queues the deletion of every action the relay holds; sets the event once they are gone.
using QueueDeleteAllActions = std::function<void(UnixPlatform::Event& done)>;
// Drops the mailbox state's actions and versions.
using ResetMailboxes = std::function<void()>;
// Empty functions remove them. Without a download manager there are no actions to delete and without a
// mailbox state no mailboxes, so a missing half counts as done.
void SetEpochCleanUp(QueueDeleteAllActions deleteActions, ResetMailboxes resetMailboxes);

// The clean-up after an epoch change: logs it, queues the deletion of every action and waits, without limit,
// for it to finish or for the stop event; resets the mailbox state; then records the new epoch, but only when
// the deletion finished.
void DeleteAllActionsAndMailboxes(const UnixPlatform::Event& stop);
