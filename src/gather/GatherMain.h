#pragma once

// The relay's one long-lived thread of background gathering and download work, "GatherMain". Each pass
// starts at most one queued site gather on a thread of its own (a slow gather never holds up the rest),
// unpacks the mirror archives and hands on the download plug-in messages found in the inbox, lets the
// download manager work, and now and then tests whether the download sources answer; then it sleeps on the
// stop event, shorter while downloads run. Every step of a pass is guarded on its own: what escapes a step
// is logged to "critical" and the pass goes on, so one broken archive, plug-in or download never stops the
// loop, and nothing that escapes reaches std::terminate.
//
// The downloads lie above gather, so the download manager and the plug-in manager lend the loop their work
// through the hooks below, set by their owners at start-up. The site gather and the archive unpacking, the
// wait and the clock come through GatherMainSteps, so that a test can drive passes with fakes.

#include <cstdint>
#include <functional>
#include <memory>

#include "core/Text.h"
#include "core/Time.h"
#include "gather/SiteGatherParams.h"
#include "platform/Callable.h"
#include "platform/Event.h"
#include "platform/FileLocation.h"
#include "platform/Thread.h"
#include "platform/ThreadGroup.h"

class GatherOptionsManager;
class GatherState;
class HTTPRequester;
class RelayHTTPRequester;
class URLToGatherIDMap;

// What the download manager lends the loop: its work of one pass and its count of running downloads, which
// picks the pass's delay. Unset: no download work, and nothing counts as running.
struct DownloadWorkHooks {
  std::function<void()> doWork;
  std::function<uint32_t()> runningDownloads;
};

// What the download plug-in manager lends the loop. Unset: a "plugin_*" message is deleted unread.
struct DownloadPluginHooks {
  std::function<void()> markDeadPlugins;
  std::function<void(const FileLocation& message)> receiveMessage;
  std::function<void()> sweepDeadPlugins;
};

// Process-wide, safe from any thread. Setting waits for a call of the previous hooks in progress to return,
// so an owner that clears its hooks (an empty value) before it is destroyed is never called afterwards.
void SetDownloadWorkHooks(DownloadWorkHooks hooks);
void SetDownloadPluginHooks(DownloadPluginHooks hooks);

// The thread body of one site gather; it reports the gather's outcome itself. The request is shared so that
// it lives as long as the thread.
using SiteGatherBody = std::function<void(
    std::shared_ptr<SiteGatherParams> request, const GatherOptionsManager& options,
    const UnixPlatform::Event& stop, GatherState& state, const RelayHTTPRequester& requester)>;
// Installs one mirror archive; throws when it cannot.
using MirrorArchiveBody =
    std::function<void(const FileLocation& archive, GatherOptionsManager& options, GatherState& state,
                       URLToGatherIDMap& siteIDs, const UnixPlatform::Event& stop)>;

struct GatherMainSteps {
  SiteGatherBody siteGather;
  MirrorArchiveBody mirrorArchive;
  // Starts a site gather's thread in the group; ThreadError when none could start.
  std::function<void(ThreadGroup& group, const std::function<void()>& body)> startThread;
  // The connectivity test GET of one URL: true exactly when it answered 200.
  std::function<bool(const UStringRef<UTF8>& url, const HTTPRequester& requester)> connectivityRequest;
  // The delay between passes: true when the stop event ended it.
  std::function<bool(const UnixPlatform::Event& stop, TimeInterval delay)> wait;
  // The monotonic clock of the connectivity re-test.
  std::function<TimeMark()> now;

  // The relay's own: the site gather procedure, the archive installer, CreateThread,
  // RequestConnectivityTest, WaitForSingleEvent and TimeMark::Now.
  static GatherMainSteps Relay();
};

// The thread body: returns once the stop event is set and every site gather it started has ended. What
// escapes a pass step is logged and the pass goes on; the first connectivity test too is guarded, so that a
// failing test leaves the loop running with the verdict false.
void GatherMain(GatherOptionsManager& options, const UnixPlatform::Event& stop, URLToGatherIDMap& siteIDs,
                GatherState& state, const RelayHTTPRequester& requester,
                const GatherMainSteps& steps = GatherMainSteps::Relay());

// Runs both tests (the parent's through the download mirror URL, then the external one), stores the result
// word (bits 1, 2, 4 for the parent, 8, 16 for the external test) with SetConnectivityTestResult and is true
// when either test passed. The external test runs only when its URL setting is not empty.
bool CheckConnectivity(const GatherOptionsManager& options, const HTTPRequester& requester,
                       const GatherMainSteps& steps = GatherMainSteps::Relay());
// One GET with the default request options; true exactly for status 200. Never throws: a failed transfer
// or a bad URL gives false, with a "debug" line.
bool RequestConnectivityTest(const UStringRef<UTF8>& url, const HTTPRequester& requester);
// Pops the first queued request, if any, and starts one site gather thread for it in the group. A thread
// that cannot be started fails the request's gather with the launch error (else its version would stay
// pending and every later request for it be refused), then the launch error passes on.
void ProcessOneSiteGatherRequest(ThreadGroup& group, const GatherOptionsManager& options,
                                 const UnixPlatform::Event& stop, GatherState& state,
                                 const RelayHTTPRequester& requester,
                                 const GatherMainSteps& steps = GatherMainSteps::Relay());

// The running "GatherMain" thread. Join waits for the thread, which the stop event given at the start ends;
// the destructor sets that event first and then joins, so the handle never outlives the thread, also when
// the owner leaves by an exception before anything else stopped the service.
class GatherMainThread {
public:
  GatherMainThread() = default;
  ~GatherMainThread();
  GatherMainThread(const GatherMainThread&) = delete;
  GatherMainThread& operator=(const GatherMainThread&) = delete;

  // Returns at once once joined.
  void Join();

private:
  friend std::unique_ptr<GatherMainThread> StartGatherMain(GatherOptionsManager&, URLToGatherIDMap&,
                                                           GatherState&, const RelayHTTPRequester&,
                                                           UnixPlatform::Event&, GatherMainSteps);
  UnixPlatform::Event* stop_ = nullptr;
  // The body outlives the thread: the thread is joined before the handle lets it go.
  std::unique_ptr<Callable<void()>> body_;
  AutoThread thread_;
};

// Starts the thread running GatherMain over the components, which must outlive the thread (the returned
// handle joins it). The one way the relay starts the loop: the serving routine, or the gather endpoint at
// its registration. Throws ThreadError when no thread could start.
std::unique_ptr<GatherMainThread> StartGatherMain(GatherOptionsManager& options, URLToGatherIDMap& siteIDs,
                                                  GatherState& state, const RelayHTTPRequester& requester,
                                                  UnixPlatform::Event& stop,
                                                  GatherMainSteps steps = GatherMainSteps::Relay());
