#pragma once

// The report forwarder: on a thread of its own it packs the collection directory into compressed archives in
// the forwarding directory, then posts one size-limited batch of the forwarding directory to the parent as
// one report file, encrypted to the deployment's report certificate or plain. Passes follow a retry timer:
// a short interval while the parent accepts, a growing back-off while posts fail. After a long time without
// success it discards failed batches ("discard mode") and keeps copies of failed posts for diagnosis. A flag
// shared with the report endpoint tells whether the last pass failed.
//
// Batch files leave the forwarding directory only once the parent accepted them (200 with the client-status
// field "1") or, in discard mode, after a failed post was copied for diagnosis. Reports that this relay
// decrypted never leave in the clear: while it holds decryption keys and no encryption certificate, batches
// wait.

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/Time.h"
#include "core/UString.h"
#include "crypto/RetryTimer.h"
#include "net/Curl.h"
#include "net/HTTPRequester.h"
#include "net/HTTPResponseReceiver.h"
#include "platform/Callable.h"
#include "platform/Event.h"
#include "platform/FileLocation.h"
#include "platform/MutexGuarded.h"
#include "platform/ThreadGroup.h"
#include "reports/PostResultsFileLocations.h"
#include "reports/PostResultsForwardingSettings.h"
#include "reports/forward/ResultArchive.h"
#include "text/Exceptions.h"
#include "text/NonDumpableException.h"

// A pass found reports to forward that must leave encrypted, and no encryption certificate to do it.
class ReportsHeldWithoutCertificate : public NonDumpableExceptionPL {
public:
  ReportsHeldWithoutCertificate();
};

// The parent's answer to a post: any status other than 200 raises UnexpectedHTTPResponse at its start; the
// client-status field is kept, the body dropped (a parent's page of any size costs nothing).
class ParentPostAnswer : public HTTPResponseReceiver {
public:
  void Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) override;
  DataReceiver& StartField(const UStringRef<UTF8>& name) override;
  void EndField() override;
  DataReceiver& StartBody() override;
  void ReceiveEnd() override {}

  // The first "x-kelvar-itclient-status" field is exactly "1".
  bool Accepted() const;

private:
  CopiedUString<UTF8> status_;
  CopiedUString<UTF8> field_;
  bool haveStatus_ = false;
  bool collecting_ = false;
};

class PostResultsForwarder : public Callable<void()> {
public:
  // The referenced objects belong to the report endpoint, which outlives the thread. clock: the wall clock
  // of the timer and of discard mode (a test gives its own).
  PostResultsForwarder(PostResultsFileLocations& locations, const PostResultsForwardingSettings& settings,
                       const UnixPlatform::Event& stop, MutexGuarded<bool>& failureFlag,
                       const HTTPRequester& requester, std::function<Instant()> clock = &Instant::Now);
  PostResultsForwarder(const PostResultsForwarder&) = delete;
  PostResultsForwarder& operator=(const PostResultsForwarder&) = delete;

  // The thread body: passes until the stop event is set; nothing escapes it.
  void operator()() override;
  ~PostResultsForwarder() override;
  virtual void ForwardOneBatch();
  // Packs the collection directory into compressed archives in the forwarding directory.
  virtual void ArchiveSingleResults();
  // Posts one batch of the forwarding directory.
  virtual void ForwardArchivedResults();

  // One pass and its outcome on the timer and the flag; false when a stop request ends the thread.
  bool RunPass();
  // Waits on the stop event until the next pass is due; false when the event was set.
  bool WaitForNextPass();

  const RetryTimer& Timer() const noexcept { return timer_; }
  TimeInterval FirstFailureDelay() const noexcept { return firstFailureDelay_; }
  TimeInterval MaximumFailureAge() const noexcept { return maximumFailureAge_; }
  bool DiscardMode() const noexcept { return discardMode_; }
  uint32_t CountOf500Answers() const noexcept { return countOf500_; }

  // The parent's error answer of a pass: logged, counted, backed off (or the batch discarded).
  void HandleHTTPError(const UnexpectedHTTPResponse& error, const UStringRef<UTF8>& diagnostic);

  // The debug copies are numbered 01 to 10 over the process; a test starts them again at 01.
  static void ResetDebugFileCounterForTesting();

protected:
  std::vector<FileLocation> ArchiveDirectory(const FileLocation& directory, ResultArchiveReceiver& archive,
                                             bool* exhausted);
  // True when the parent accepted the file.
  bool PostFile(const FileLocation& file);
  // Posts bytes from the reader to url_ with the stop event's interruptor; the answer must be 200.
  void Post(DataReader& body, uint64_t length, const HTTPHeaders& headers, ParentPostAnswer& answer);
  void MaybeDeleteCache();
  void CacheFailedPostForDebug(const FileLocation& file, const std::string& kind);
  void MarkFailure();
  // The recipient of this pass (null: plain); ReportsHeldWithoutCertificate when reports must leave
  // encrypted and no certificate is there, once something waits (holding tells whether it does).
  AutoX509 Recipient(const std::function<bool()>& holding);
  // The URL of this pass, or empty while the relay has none yet (logged once).
  CopiedUString<UTF8> ParentURL();
  Instant Now() const { return clock_(); }

  PostResultsFileLocations& locations_;
  const PostResultsForwardingSettings& settings_;
  const UnixPlatform::Event& stop_;
  EventInterruptor interruptor_;
  MutexGuarded<bool>& failureFlag_;
  const HTTPRequester& requester_;
  std::function<Instant()> clock_;
  std::vector<FileLocation> batchFiles_;
  TimeInterval firstFailureDelay_;
  TimeInterval maximumFailureAge_;
  RetryTimer timer_;
  bool discardMode_ = false;
  Instant last500_;
  uint32_t countOf500_ = 0;
  // The parent's URL of the pass under way.
  CopiedUString<UTF8> url_;
  bool waitingLogged_ = false;
  bool heldLogged_ = false;
};

// The debug copies' counter: 1 to 10, then 1 again.
uint32_t NextDebugFileNumber();
