#pragma once

// The deployment's action-site epoch against the one the relay last worked with. When the deployment moves to
// a new epoch, the actions and mailboxes the relay holds belong to the old one: the relay's server deletes
// them all and only then records the new epoch. Both epochs are settings of section "GlobalOptions", name
// "ActionSiteEpoch" (application "ZuzederidoZaziza" for the deployment's, only read here; "QRNRelay" for the
// relay's), compared as exact text. The settings store is asked on every call; the texts are looked up again
// only when its generation moved, so a check on unchanged files costs no lookup.
//
// The clean-up itself reaches the download manager and the mailbox state, which sit above this library, so
// its caller runs it: LogCleanUp(), queue the deletion of all actions with a fresh event, wait without limit
// for that event or the stop event, run both halves, then Update() only when the deletion's event is set and
// both halves succeeded. The halves that the relay's server cannot reach are installed here by the start-up
// (SetEpochCleanUp) while their owners live.

#include <functional>

// Brings the deployment masthead up to date with its file; raises what that raises (UnknownMastheadLocation,
// the file errors, a failed verification). In the relay: DeploymentMasthead::Update.
using DeploymentMastheadRefresh = std::function<void()>;

// The parts of the clean-up owned above this library.
enum class EpochCleanUpHalf { Actions, Mailboxes };

// Replaces that half; an empty function removes it, waiting for a run under way, so that its owner may go
// once it returns.
void SetEpochCleanUp(EpochCleanUpHalf half, std::function<void()> step);
// Runs the installed half (nothing without one). False when it raised: the failure is logged to "critical"
// with the half's name, and the caller must not record the new epoch, so that the clean-up runs again.
bool RunEpochCleanUp(EpochCleanUpHalf half);

class QRNRelayEpoch {
public:
  // Calls refresh first; its failures and those of the settings store pass to the caller and nothing is
  // compared. A relay epoch never recorded (empty) takes the deployment's and reports no change, so a new
  // relay never cleans up; otherwise whether the two texts differ. A deployment epoch that became empty
  // counts as a change.
  static bool IsChanged(const DeploymentMastheadRefresh& refresh);
  // Records the deployment epoch as the relay's (ConfigurationStringWriteError when the write fails).
  static void Update();

  // The clean-up's first step: "The action site epoch changed. Deleting all actions and mailboxes." to
  // "debug".
  static void LogCleanUp();
};
