#include "startup/RelayRun.h"

#include <curl/curlver.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <memory>
#include <optional>
#include <string>

#include "config/ConfigurationString.h"
#include "config/InstallDirectories.h"
#include "config/PasswordFile.h"
#include "core/TextView.h"
#include "crypto/OpenSSLInitialization.h"
#include "crypto/RevocationFile.h"
#include "crypto/X509RevocationStore.h"
#include "diagnostics/RelayDiagnosticsPage.h"
#include "diagnostics/RelayStatusReport.h"
#include "downloads/DownloadCache.h"
#include "downloads/DownloadPluginManager.h"
#include "downloads/DownloadSettingsProvider.h"
#include "downloads/DownloadState.h"
#include "downloads/DownloadStateUpgrader.h"
#include "downloads/RelayDownloader.h"
#include "downloads/RelayUpstreamDownloadRequester.h"
#include "downloads/ServiceDownloadManager.h"
#include "gather/GatherMain.h"
#include "gather/GatherOptionsManager.h"
#include "gather/GatherState.h"
#include "gather/RelaySiteClean.h"
#include "gather/URLToGatherIDMap.h"
#include "httpserver/BufferDirCounter.h"
#include "log/NamedLog.h"
#include "mailbox/MailboxState.h"
#include "mailbox/RelayMailboxDatabase.h"
#include "net/TLSCipherList.h"
#include "notify/IncomingNotificationPlugIn.h"
#include "notify/IncomingNotificationQueue.h"
#include "notify/OutgoingNotificationQueue.h"
#include "notify/PersistentConnectionTable.h"
#include "platform/FileErrors.h"
#include "platform/FileOperations.h"
#include "platform/StoragePath.h"
#include "registration/CommandPollVersions.h"
#include "registration/LegacyRegistrationList.h"
#include "registration/ParentURLs.h"
#include "registration/RelayRegistrationList.h"
#include "relay/ClientRegisterConfiguration.h"
#include "relay/DeploymentMasthead.h"
#include "relay/DeploymentMastheadFips.h"
#include "relay/DeploymentMastheadLocation.h"
#include "relay/LocalClientSettings.h"
#include "relay/ParentRequestSettings.h"
#include "relay/PersistentRelayMessage.h"
#include "relay/ProxyConfiguration.h"
#include "relay/QRNRelayEpoch.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/RelayPersistentConnection.h"
#include "relayserver/ConnectivityTestFile.h"
#include "reports/PostFileCleanup.h"
#include "reports/PostFileOptionsManager.h"
#include "reports/UploadManager.h"
#include "reports/fastquery/FastQuestionRemovalTask.h"
#include "startup/IncomingNotifications.h"
#include "startup/InstanceLock.h"
#include "startup/LowFrequencyTasks.h"
#include "startup/ParentSettingsCheck.h"
#include "startup/RelayHealthCheck.h"
#include "startup/RelayServe.h"
#include "startup/RelayServerPlugins.h"
#include "startup/ReportHooks.h"
#include "startup/SystemService.h"
#include "startup/TemporaryLeftovers.h"
#include "tasks/TaskScheduler.h"
#include "text/Exceptions.h"
#include "trust/FipsModeConfiguration.h"
#include "trust/IVHistory.h"
#include "trust/PasswordSettingMigration.h"
#include "trust/TextObfuscator.h"

namespace {

// The download manager's passes on the gather main loop, from here to Stop (or the end of the scope, however
// it is left): then the hook is cleared and the manager suspended, which joins its workers, before the
// requester and the upgrader they use go. Running and waiting downloads are left SUSPENDED for the next
// start.
class DownloadWork {
public:
  explicit DownloadWork(ServiceDownloadManager& manager) : manager_(manager) {
    SetDownloadWorkHooks({[&manager] { manager.DoWork(); }, [&manager] { return manager.NumInProgress(); }});
  }
  DownloadWork(const DownloadWork&) = delete;
  DownloadWork& operator=(const DownloadWork&) = delete;
  ~DownloadWork() { Stop(); }

  void Stop() const noexcept {
    if (stopped_)
      return;
    stopped_ = true;
    SetDownloadWorkHooks({});
    try {
      manager_.Suspend();
    } catch (...) {
      try {
        std::string line = "Error suspending the download manager: ";
        line += TextView::StdView(MakeDiagnosticMessage().Ref());
        LogLine(U8("critical"), line);
      } catch (...) {
      }
    }
  }

private:
  ServiceDownloadManager& manager_;
  mutable bool stopped_ = false;
};

// The plug-in manager's three steps of every gather pass (mark, the inbox's "plugin_*" files, sweep), from
// here to the end of the scope; the hooks are cleared before the manager goes.
class DownloadPluginWork {
public:
  explicit DownloadPluginWork(DownloadPluginManager& plugins) {
    SetDownloadPluginHooks({[&plugins] { plugins.MarkDeadPlugins(); },
                            [&plugins](const FileLocation& message) { plugins.ReceiveMessage(message); },
                            [&plugins] { plugins.SweepDeadPlugins(); }});
  }
  DownloadPluginWork(const DownloadPluginWork&) = delete;
  DownloadPluginWork& operator=(const DownloadPluginWork&) = delete;
  ~DownloadPluginWork() { SetDownloadPluginHooks({}); }
};

// False: the start ends, its lines written.
bool SetUpCrypto() {
  try {
    const bool mastheadFips = DeploymentMastheadRequiresFIPSCryptography();
    const FipsModeConfiguration mode = ClientFipsModeConfiguration(mastheadFips);
    InitializeOpenSSL(FipsModeWanted(mode), StoragePath::GetExecutableLocation());
    LogLine(U8("critical"),
            std::string("OpenSSL Initialized (") + (CurrentFIPSMode() ? "FIPS Mode)" : "Non-FIPS Mode)"));
    LogLine(U8("critical"), std::string("Using OpenSSL crypto library ") + CurrentCryptoLibName() + " - " +
                                CurrentOpenSSLVersion());
    return true;
  } catch (const QRN_FIPS_mode_set_Failed& e) {
    LogLine(U8("critical"), e.what());
    LogLine(U8("critical"), "Failed FIPS setup! Exiting.");
  } catch (const FileNotFoundError& e) {
    LogLine(U8("critical"), std::string("Unable to initialize OpenSSL. ") + e.what() + ". Exiting.");
  } catch (const UnknownMastheadLocation&) {
    LogLine(U8("critical"), "Unable to determine location of action masthead. Exiting.");
  } catch (const Crypto_wrapper_load_library_Failed&) {
    LogLine(U8("critical"), "Missing libQRNcrypto library.");
  } catch (const Crypto_wrapper_load_function_Failed& e) {
    LogLine(U8("critical"), std::string("Missing function '") + e.function + "' in libQRNcrypto library.");
  }
  return false;
}

configobfuscator::TextTransform Transform(AutoUString<UTF8> (*function)(const UStringRef<UTF8>&)) {
  return [function](const UStringRef<UTF8>& text) { return CopiedUString<UTF8>(function(text)); };
}

// The settings store keeps secrets in the password files but cannot make their stored forms itself: the
// obfuscator lies above it. The stored values are brought to the current form and key before the plain ones
// move in, so that the history of earlier host names is purged only once nothing needs it.
void UpgradeStoredPasswords() {
  configobfuscator::SetTextObfuscator(Transform(textobfuscator::Obfuscate),
                                      Transform(textobfuscator::Unobfuscate));
  configobfuscator::SetKeySourceHistoryPurger(&PurgeIVHistory);
  configobfuscator::CheckAndRewritePasswordFile(ConfigObfuscatorRelay,
                                                Transform(textobfuscator::CheckAndUpgradeObfuscation));
  configobfuscator::CheckAndRewritePasswordFile(ConfigObfuscatorRelay,
                                                Transform(textobfuscator::CheckAndReencryptPassword));
  configobfuscator::PurgeKeySourceHistory();
  textobfuscator::CheckAndObfuscatePasswords();
}

// The deployment masthead must verify before anything trusts or serves under it: a failure here ends the
// start. The lists it pushes are logged once each, whether they came from the masthead or are the defaults.
void SetUpMastheadAndTLS(DeploymentMasthead& masthead, HTTPServerConfiguration& settings) {
  masthead.Update();
  masthead.SetAllowableHashAlgorithms();
  masthead.LogAllowableHashAlgorithms();
  masthead.SetTLSCipherList();
  if (TLSCipherList::gTLSCipherList.GetCipherList() == TLSCipherList::cDefaultCipherList)
    masthead.LogTLSCipherList();
  settings.CipherList = TLSCipherList::gTLSCipherList.GetLocalCipherList();
  if (masthead.RequireTLS12())
    settings.RequireTLS12 = true;
}

// Uploads go on to the parent unless this relay is the root. The manager is made paused so that its host and
// requester are in place before its first step; a new parent reaches it through the registration's hook.
std::unique_ptr<UploadManager> StartUploadManager(UploadManagerLog& log,
                                                  const HTTPRequester& parentRequester) {
  if (UploadManager::IsRootServer(U8("QRNRelay")))
    return nullptr;
  auto uploads = std::make_unique<UploadManager>(log, true, FileLocation());
  const ConfigurationString host(ConfigurationTypeClient, U8("QRNRelay"), U8("UploadManager"),
                                 U8("ParentRelayHost"), U8(""));
  uploads->SetParentRelayHost(host.Value());
  uploads->SetRequester(&parentRequester);
  uploads->Resume(30);
  SetUploadManagerParentHook(
      [](const URL& parent) { UploadManager::ChangeParentRelayHost(parent.UTextWithFragment()); });
  return uploads;
}

// A worker that did not stop in time is left in place for the rest of the process, without the requester,
// which goes with the main routine.
void StopUploadManager(std::unique_ptr<UploadManager>& uploads) {
  SetUploadManagerParentHook(nullptr);
  if (!uploads)
    return;
  if (uploads->Shutdown(30)) {
    uploads.reset();
    return;
  }
  uploads->SetRequester(nullptr);
  LogLine(U8("critical"), "UploadManager: the upload worker did not stop; it is left in place");
  static_cast<void>(uploads.release());
}

} // namespace

bool RaiseOpenFileLimit(uint64_t& softLimit) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return false;
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An unlimited hard limit is refused for open files; the soft limit then stays.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
  }
  softLimit = static_cast<uint64_t>(limit.rlim_cur);
  return true;
}

RelayRunResult RelayRun(HTTPServerConfiguration& settings) {
  uint64_t softLimit = 0;
  if (RaiseOpenFileLimit(softLimit))
    LogLine(U8("critical"), "Soft Limit for Max Open Files: " + std::to_string(softLimit) + ".");
  LogLine(U8("critical"), "Using cURL library - " LIBCURL_VERSION);
  if (!SetUpCrypto())
    return RelayRunResult::StartFailed;
  if (sqlite3_threadsafe() == 0) {
    LogLine(U8("critical"), "SQLite threadsafe is disabled. Exiting.");
    return RelayRunResult::StartFailed;
  }

  // The storage directory and the lock come before anything opens stored state: a second relay must not
  // touch the databases and files of the running one.
  const FileLocation storage = StorageDirectory();
  if (!PlatformInitialize(storage)) {
    LogLine(U8("critical"), "Failed Platform-specific initialization!  Exiting.");
    return RelayRunResult::StartFailed;
  }
  // Taken on the first call only and held to the end of the process, not of this call: the stored state
  // stays this process's while the components below are torn down and until it exits.
  static std::optional<OnlyInstanceLock> instanceLock;
  if (!instanceLock) {
    try {
      instanceLock.emplace(GetInstanceLock());
    } catch (const ServiceAlreadyRunning&) {
      LogLine(U8("critical"), "Another instance of QRNRelay is already running! Exiting.");
      return RelayRunResult::AnotherInstance;
    }
  }
  // Every component below finds its files in the locked directory, whatever the setting says later.
  PinStorageDirectory(storage);

  UpgradeStoredPasswords();

  // Older proxy settings move to the current ones; a failure is logged and the relay starts without them.
  MigrateRelayProxyKeys();
  // A child relay set up by hand often names its parent in some places only.
  LogParentSettingsDisagreement();

  // The older stored state is brought up to date before any component opens it: the registration database
  // made current and the older registration list imported, with the settings as configured.
  const ClientRegisterConfiguration registrationSettings;
  MigrateRelayRegistrationList(registrationSettings);

  // Outlives the scheduler: its destructor writes what the last run of the write task left.
  RelayRegistrationList registrations(registrationSettings.RegListDatabase(),
                                      registrationSettings.ExpirationPeriod());
  GatherOptionsManager gatherOptions;
  // What a run stopped mid-write left in the inbox and the mailbox tree, before anything writes there anew.
  RemoveTemporaryLeftovers(gatherOptions.GetInboxLocation());
  RemoveTemporaryLeftovers(gatherOptions.GetWWWRootLocation().Child(FileName(U8("mailbox"))));
  // The sites the relay mirrors: their IDs, kept in the inbox.
  URLToGatherIDMap siteIDs(gatherOptions.GetInboxLocation(), gatherOptions.GetContentLocation());

  // A damaged file ends the start: serving without the revocations it held would trust what they revoke.
  const FileLocation revocations = gatherOptions.GetRevocationLocation();
  LoadRevocations(revocations, X509RevocationStore::The());

  // The process's one view of the masthead file; everything below is given it.
  DeploymentMasthead& masthead = TheDeploymentMasthead();
  // Read here, on the main thread: the gather threads' masthead search takes it from there.
  DeploymentMastheadLocationAsRead();
  SetUpMastheadAndTLS(masthead, settings);
  // Before the report endpoint asks the masthead for the certificate reports are encrypted to.
  InstallReportHooks();

  // The kept-open connections of clients and child relays; this program is never the root server. It
  // outlives the scheduler, whose tasks write on its connections, and the server that fills it.
  PersistentConnectionTable persistentConnections(registrations, false);
  // Incoming batches wait here, merged, until the notification task takes them. It outlives the parent
  // requester, whose persistent connection hands it the parent's notifications.
  IncomingNotificationQueue incoming;
  SetPersistentNotificationSink([&incoming](const PersistentRelayNotification& notification) {
    QueuePersistentNotification(incoming, notification);
  });
  // The parent requester asks the masthead as it is at the time of each connection.
  RelayHTTPRequester parentRequester(gatherOptions, masthead, stopEvent);
  RelayPersistentConnection parentConnection(parentRequester, LocalComputerID(), stopEvent);
  OutgoingNotificationQueue outgoing(registrations, registrationSettings, parentRequester,
                                     persistentConnections, [&masthead] { return masthead.GatherURL(); });
  // What the child relays reported, waiting for the next report upward; given to the "relay-status"
  // endpoint and to the report task.
  RelayStatusMap relayStatus;

  // The downloads' record and the cache of downloaded files, for the download manager and its endpoints.
  // The cache outlives the scheduler, whose tasks keep it true to its directory, and commits once more when
  // it goes.
  const RelayDownloadSettings downloadSettings(gatherOptions);
  InitializeDownloadState(downloadSettings, false);
  DownloadCache downloadCache(downloadSettings.DownloadCacheLocation(),
                              downloadSettings.DownloadCacheDatabaseLocation(),
                              downloadSettings.CacheLimitBytes(), downloadSettings.CacheMinAge());
  // The one coordinator of downloads, its workers and the upgrade of the older download layout; its passes
  // run on the gather main loop's thread. This relay always has a parent to ask: never the root.
  ServiceDownloadManager downloads(downloadSettings, downloadCache, outgoing, stopEvent, false);

  // The gather state, kept in the inbox. It outlives the server and the scheduler, whose endpoints and
  // tasks ask it.
  GatherState gatherState(gatherOptions.GetInboxLocation(), gatherOptions, siteIDs, outgoing,
                          parentRequester);
  // The command poll lists the relay's sites with the versions the parent is believed to hold.
  SetSiteVersionsQuery([&gatherState] { return gatherState.GetExpectedCompositeVersionsOfSites(); });

  // The mailboxes of the computers below, in the document root's "mailbox", whose files children fetch as
  // plain files. Built before the scheduler starts; every descendant is queued once.
  const FileLocation mailboxBase = gatherOptions.GetWWWRootLocation().Child(FileName(U8("mailbox")));
  CreateReadableDirectoryTree(mailboxBase);
  RelayMailboxDatabase mailboxStore(mailboxBase);
  MailboxState mailboxes(mailboxBase, mailboxStore, false, registrations, outgoing, parentRequester,
                         settings.PortNumber);
  SetMailboxVersionQuery([&mailboxes](uint64_t computerID) { return mailboxes.LocalVersion(computerID); });
  SetEpochCleanUp(EpochCleanUpHalf::Mailboxes, [&mailboxes] { mailboxes.Reset(); });

  RelayUpstreamDownloadRequester upstreamDownloads(downloads, parentRequester);
  downloads.SetUpstreamRequester(&upstreamDownloads);
  // Fetches what the manager starts: from the hash index, the parent's mirror or the file's own URL.
  RelayDownloader downloader(downloadSettings, downloads, gatherOptions, stopEvent, parentRequester);
  downloads.SetDownloader(&downloader);
  // The download plug-ins: their registry, one run per batch of a registered scheme, and the inbox messages
  // the gather passes hand over.
  DownloadPluginManager downloadPlugins(downloadSettings, gatherOptions.GetInboxLocation(), downloads);
  downloads.SetPlugins(&downloadPlugins);
  const DownloadPluginWork downloadPluginWork(downloadPlugins);
  DownloadStateUpgrader downloadUpgrader(downloadSettings, downloadCache, gatherOptions.GetInboxLocation(),
                                         stopEvent);
  downloads.SetStateUpgrade([&downloadUpgrader] { downloadUpgrader.DoWork(); });

  // The optional self-check of the mirrors, mailbox files and certificates, at the start and on a schedule.
  RelayHealthCheck healthCheck(gatherOptions, stopEvent, gatherState, mailboxes);
  // Forgets, once a day by default, the sites whose polling fails and that nobody asked for.
  RelaySiteClean siteClean(gatherState);

  // What the last run left suspended starts again at once.
  downloads.Resume();
  const DownloadWork downloadWork(downloads);

  // Goes before the requester it posts through.
  RelayUploadManagerLog uploadLog;
  std::unique_ptr<UploadManager> uploads = StartUploadManager(uploadLog, parentRequester);

  CreateConnectivityTestFile(gatherOptions.DownloadContentLocation());

  // The upload settings, read by the upload endpoint and the failed-upload clean-up; outlives both.
  PostFileOptionsManager postFileOptions;
  // The fill levels of the report buffer directories, shared by the report endpoint and the diagnostics.
  BufferDirCounter reportCounter;
  BufferDirCounter fastReportCounter;

  // Each component registers its own tasks, as its settings say, in this order; no task runs before Start
  // but the health check's start-up run, which its registration makes on this thread.
  TaskScheduler tasks;
  registrations.ScheduleTasks(tasks);
  ScheduleNotificationTask(tasks, incoming, registrations, outgoing, gatherState, downloadCache, downloads,
                           downloadSettings, mailboxes);
  ScheduleRelayStatusTask(
      tasks, relayStatus,
      {parentRequester, registrations, [&gatherState] { return gatherState.GetExpectedVersionsOfSites(); },
       [] { return ClientRegisterConfiguration().ParentRelayURL(); }, settings.PortNumber});
  outgoing.ScheduleTasks(tasks);
  mailboxes.ScheduleTasks(tasks);
  parentRequester.ScheduleTasks(tasks);
  parentConnection.ScheduleTasks(tasks);
  downloadCache.ScheduleTasks(tasks);
  healthCheck.ScheduleTasks(tasks);
  ScheduleFastQuestionMemoryCleanupTask(tasks);
  persistentConnections.ScheduleTasks(tasks);
  siteClean.ScheduleTasks(tasks);
  ScheduleLowFrequencyTasks(tasks, downloads);
  SchedulePostFileCleanupTask(tasks, postFileOptions);
  tasks.Start();

  const RelayServeResult served =
      RelayServe(settings, masthead, registrations, parentRequester, parentConnection, incoming, outgoing,
                 persistentConnections, reportCounter, fastReportCounter, postFileOptions, gatherOptions,
                 siteIDs, gatherState, relayStatus,
                 RelayDiagnosticsComponents{nullptr, &gatherOptions, &postFileOptions, &siteIDs},
                 RelayDownloadComponents{downloadSettings, downloadCache, downloads}, mailboxes);

  tasks.Stop();
  // Running and waiting downloads are marked suspended for the next start.
  downloadWork.Stop();
  // No endpoint asks any more; the gather state goes with this routine.
  SetSiteVersionsQuery(nullptr);
  // Nor does the server's epoch check; the mailbox state goes with this routine too.
  SetEpochCleanUp(EpochCleanUpHalf::Mailboxes, nullptr);
  SetMailboxVersionQuery(nullptr);
  // The persistent connection's reader ends with the scheduler's tasks, before the shut-down lines.
  parentConnection.StopPersistentConnection();
  SetPersistentNotificationSink(nullptr);
  StopUploadManager(uploads);
  StoreRevocations(revocations, X509RevocationStore::The());
  LogLine(U8("critical"), "QRN Relay shutting down");
  return served == RelayServeResult::Served ? RelayRunResult::Served : RelayRunResult::CannotServe;
}
