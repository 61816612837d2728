#include "gather/GatherMain.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/TextView.h"
#include "gather/GatherOptionsManager.h"
#include "gather/GatherState.h"
#include "gather/MirrorArchive.h"
#include "gather/SiteGather.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPRequestOptions.h"
#include "net/HTTPRequester.h"
#include "net/HTTPResponse.h"
#include "net/HTTPResponseMaker.h"
#include "net/URL.h"
#include "platform/FileItem.h"
#include "platform/FileLoop.h"
#include "platform/FileOperationsWithRetry.h"
#include "platform/NamedLogLine.h"
#include "platform/ThreadLocal.h"
#include "relay/RelayHTTPRequester.h"
#include "text/Exceptions.h"

namespace {

// The result word's bits.
constexpr uint32_t kParentEnabled = 1;
constexpr uint32_t kParentMirrorURL = 2;
constexpr uint32_t kParentAnswered = 4;
constexpr uint32_t kInternetEnabled = 8;
constexpr uint32_t kInternetAnswered = 16;

struct HookStore {
  // Calls hold it shared, setters exclusive: a setter returns only once no call of the old hooks runs.
  std::shared_mutex mutex;
  DownloadWorkHooks work;
  DownloadPluginHooks plugins;
};

HookStore& Hooks() {
  static HookStore store;
  return store;
}

std::string Diagnostic() {
  return std::string(TextView::StdView(MakeDiagnosticMessage().Ref()));
}

// Must run inside a handler.
void LogCritical(const char* text) {
  const std::string line = text + Diagnostic();
  WriteNamedLogLine(U8("critical"), EncodingCast<UStringRef<UTF8>>(line));
}

void DoDownloadWork() {
  HookStore& hooks = Hooks();
  const std::shared_lock lock(hooks.mutex);
  if (hooks.work.doWork)
    hooks.work.doWork();
}

// Without a download manager, or when it cannot say, nothing runs: a wrong count only changes the length of
// one delay.
uint32_t RunningDownloads() noexcept {
  try {
    HookStore& hooks = Hooks();
    const std::shared_lock lock(hooks.mutex);
    return hooks.work.runningDownloads ? hooks.work.runningDownloads() : 0;
  } catch (...) {
    return 0;
  }
}

void MarkDeadPlugins() {
  HookStore& hooks = Hooks();
  const std::shared_lock lock(hooks.mutex);
  if (hooks.plugins.markDeadPlugins)
    hooks.plugins.markDeadPlugins();
}

void SweepDeadPlugins() {
  HookStore& hooks = Hooks();
  const std::shared_lock lock(hooks.mutex);
  if (hooks.plugins.sweepDeadPlugins)
    hooks.plugins.sweepDeadPlugins();
}

void ReceivePluginMessage(const FileLocation& message) {
  HookStore& hooks = Hooks();
  const std::shared_lock lock(hooks.mutex);
  if (hooks.plugins.receiveMessage)
    hooks.plugins.receiveMessage(message);
}

// A failed deletion is not worth a line: the entry comes round again at the next pass.
void DeleteInboxEntry(const FileLocation& entry) noexcept {
  try {
    ForceNonexistence(entry);
  } catch (...) {
  }
}

void ProcessArchives(const FileLocation& inbox, GatherOptionsManager& options, GatherState& state,
                     URLToGatherIDMap& siteIDs, const UnixPlatform::Event& stop,
                     const GatherMainSteps& steps) {
  for (FileLoop loop(inbox, U8("archive_*"), false); loop.Unfinished(); ++loop) {
    if (!loop->IsFile())
      continue;
    const FileLocation archive = loop->Location();
    try {
      steps.mirrorArchive(archive, options, state, siteIDs, stop);
    } catch (...) {
      LogCritical("Failed to process archive_* file: ");
    }
    // A broken archive is not tried again.
    DeleteInboxEntry(archive);
  }
}

void ProcessPluginMessages(const FileLocation& inbox) {
  for (FileLoop loop(inbox, U8("plugin_*"), false); loop.Unfinished(); ++loop) {
    const FileLocation message = loop->Location();
    if (loop->IsFile()) {
      try {
        ReceivePluginMessage(message);
      } catch (...) {
        LogCritical("Failed to process plugin_* file: ");
      }
    }
    DeleteInboxEntry(message);
  }
}

bool SystemWait(const UnixPlatform::Event& stop, TimeInterval delay) {
  return UnixPlatform::WaitForSingleEvent(stop, delay);
}

// The thread body of StartGatherMain.
class GatherMainBody : public Callable<void()> {
public:
  GatherMainBody(GatherOptionsManager& options, URLToGatherIDMap& siteIDs, GatherState& state,
                 const RelayHTTPRequester& requester, const UnixPlatform::Event& stop, GatherMainSteps steps)
      : options_(options), siteIDs_(siteIDs), state_(state), requester_(requester), stop_(stop),
        steps_(std::move(steps)) {}

  void operator()() override {
    try {
      GatherMain(options_, stop_, siteIDs_, state_, requester_, steps_);
    } catch (...) {
      // Only the inbox location or a failing wait gets here; the gather threads are joined by then.
      LogCritical("Exception in GatherMain: ");
    }
  }

private:
  GatherOptionsManager& options_;
  URLToGatherIDMap& siteIDs_;
  GatherState& state_;
  const RelayHTTPRequester& requester_;
  const UnixPlatform::Event& stop_;
  GatherMainSteps steps_;
};

} // namespace

void SetDownloadWorkHooks(DownloadWorkHooks hooks) {
  HookStore& store = Hooks();
  const std::unique_lock lock(store.mutex);
  store.work = std::move(hooks);
}

void SetDownloadPluginHooks(DownloadPluginHooks hooks) {
  HookStore& store = Hooks();
  const std::unique_lock lock(store.mutex);
  store.plugins = std::move(hooks);
}

GatherMainSteps GatherMainSteps::Relay() {
  GatherMainSteps steps;
  steps.siteGather = ProcessSiteGatherRequest;
  steps.mirrorArchive = ProcessMirrorArchive;
  steps.startThread = [](ThreadGroup& group, const std::function<void()>& body) {
    CreateThread(group, body);
  };
  steps.connectivityRequest = RequestConnectivityTest;
  steps.wait = SystemWait;
  steps.now = TimeMark::Now;
  return steps;
}

bool RequestConnectivityTest(const UStringRef<UTF8>& url, const HTTPRequester& requester) {
  try {
    const URL target(url);
    HTTPResponse response;
    HTTPResponseMaker maker;
    const HTTPRequestOptions options;
    // The stop event ends a test in progress: at shut-down no one waits for the answer, and two tests
    // behind an unanswered connect would hold the stop up for their time-outs.
    requester.Get(target, maker(response), HTTPHeaders(), ParentRequest::kStopEventOnly,
                  ParentRequest::kApplyDeploymentTLS12, options);
    if (IsNamedLogLineWanted(U8("debug"))) {
      std::string line =
          "ConnectionRequest to " + std::string(TextView::StdView(url)) + ". Response Headers are \n";
      const HTTPHeaders& fields = response.Headers();
      for (auto field = fields.begin(); !(field == fields.end()); ++field) {
        if (field.Value().IsEmpty())
          continue;
        line += std::string(TextView::StdView(field.Name())) + " : " +
                std::string(TextView::StdView(field.Value())) + "\n";
      }
      WriteNamedLogLine(U8("debug"), EncodingCast<UStringRef<UTF8>>(line));
    }
    return response.GetStatus() == 200;
  } catch (...) {
    const std::string line = "Exception testing connectivity: " + Diagnostic();
    WriteNamedLogLine(U8("debug"), EncodingCast<UStringRef<UTF8>>(line));
    return false;
  }
}

bool CheckConnectivity(const GatherOptionsManager& options, const HTTPRequester& requester,
                       const GatherMainSteps& steps) {
  uint32_t word = 0;
  if (options.DownloadFromParent()) {
    word |= kParentEnabled;
    std::string url(TextView::StdView(options.GetDownloadMirrorUrl().Text()));
    if (!url.empty()) {
      word |= kParentMirrorURL;
      if (url.back() != '/' && url.back() != '\\')
        url += '/';
      url += "ConnectivityTest";
      if (steps.connectivityRequest(EncodingCast<UStringRef<UTF8>>(url), requester))
        word |= kParentAnswered;
    }
  }
  if (options.DownloadFromInternet()) {
    word |= kInternetEnabled;
    const CopiedUString<UTF8> url = options.GetConnectivityTestExternalUrl();
    // No URL configured: no request leaves the relay.
    if (!url.IsEmpty() && steps.connectivityRequest(url.Ref(), requester))
      word |= kInternetAnswered;
  }
  options.SetConnectivityTestResult(word);
  return (word & (kParentAnswered | kInternetAnswered)) != 0;
}

void ProcessOneSiteGatherRequest(ThreadGroup& group, const GatherOptionsManager& options,
                                 const UnixPlatform::Event& stop, GatherState& state,
                                 const RelayHTTPRequester& requester, const GatherMainSteps& steps) {
  std::unique_ptr<SiteGatherParams> popped = state.PopSiteGatherRequest();
  if (popped == nullptr)
    return;
  const std::shared_ptr<SiteGatherParams> request(std::move(popped));
  try {
    const SiteGatherBody body = steps.siteGather;
    steps.startThread(group, [request, body, &options, &stop, &state, &requester] {
      body(request, options, stop, state, requester);
    });
  } catch (...) {
    // The popped request left its version pending: without an outcome every later request for the same
    // version would be refused as already under way.
    const std::string message = "Exception launching ProcessSiteGatherRequest thread: " + Diagnostic();
    try {
      state.FailedSiteGather(request->siteID, request->requestedVersion,
                             EncodingCast<UStringRef<UTF8>>(message));
    } catch (...) {
    }
    throw;
  }
}

void GatherMain(GatherOptionsManager& options, const UnixPlatform::Event& stop, URLToGatherIDMap& siteIDs,
                GatherState& state, const RelayHTTPRequester& requester, const GatherMainSteps& steps) {
  SetThreadName("GatherMain");
  // Declared first: whatever ends this function, the group joins its threads before the references they
  // hold go.
  ThreadGroup group;
  const FileLocation inbox = options.GetInboxLocation();

  bool verdict = false;
  try {
    verdict = CheckConnectivity(options, requester, steps);
  } catch (...) {
    LogCritical("Exception in CheckConnectivity test: ");
  }
  TimeMark lastTest = steps.now();

  while (!stop.IsSet()) {
    try {
      ProcessOneSiteGatherRequest(group, options, stop, state, requester, steps);
    } catch (...) {
      LogCritical("Exception launching ProcessSiteGatherRequest thread: ");
    }
    try {
      ProcessArchives(inbox, options, state, siteIDs, stop, steps);
    } catch (...) {
      LogCritical("Exception in archive_* processing loop: ");
    }
    try {
      MarkDeadPlugins();
    } catch (...) {
      LogCritical("Exception in MarkDeadPlugins: ");
    }
    try {
      ProcessPluginMessages(inbox);
    } catch (...) {
      LogCritical("Exception in plugin_* processing loop: ");
    }
    try {
      SweepDeadPlugins();
    } catch (...) {
      LogCritical("Exception in SweepDeadPlugins: ");
    }
    try {
      DoDownloadWork();
    } catch (...) {
      LogCritical("Exception in ServiceDownloadManager::DoWork: ");
    }
    try {
      const TimeInterval interval = verdict ? options.GetConnectivityTestSuccessInterval()
                                            : options.GetConnectivityTestFailureInterval();
      if (interval != TimeInterval(0) && steps.now() - lastTest > interval) {
        verdict = CheckConnectivity(options, requester, steps);
        lastTest = steps.now();
      }
    } catch (...) {
      LogCritical("Exception in CheckConnectivity test: ");
    }
    const TimeInterval delay = RunningDownloads() != 0 ? options.GetGatherMainActiveLoopDelay()
                                                       : options.GetGatherMainInactiveLoopDelay();
    steps.wait(stop, delay);
  }
  group.JoinAll();
}

GatherMainThread::~GatherMainThread() {
  // Not joined yet: the owner leaves without having stopped the loop.
  if (body_ != nullptr)
    stop_->SetEvent();
  Join();
}

void GatherMainThread::Join() {
  // Joins the thread (AutoThread joins what it lets go of), then frees the body it ran.
  thread_ = AutoThread();
  body_.reset();
}

std::unique_ptr<GatherMainThread> StartGatherMain(GatherOptionsManager& options, URLToGatherIDMap& siteIDs,
                                                  GatherState& state, const RelayHTTPRequester& requester,
                                                  UnixPlatform::Event& stop, GatherMainSteps steps) {
  auto handle = std::make_unique<GatherMainThread>();
  auto body = std::make_unique<GatherMainBody>(options, siteIDs, state, requester, stop, std::move(steps));
  // Only a running thread gives the handle its body and the stop event: a thread that could not start
  // must not stop the service when the handle goes.
  handle->thread_ = AutoThread::CreateThread(*body);
  handle->body_ = std::move(body);
  handle->stop_ = &stop;
  return handle;
}
