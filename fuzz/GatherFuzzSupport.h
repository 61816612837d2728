#pragma once

// The gather state the gather targets run over, real and below a scratch directory of the process's own:
// for the endpoint targets one whose parent is a refusing port and that has one committed site; for the
// storage targets (archives, the health check) one with an unpacking folder and a gather clock that never
// sleeps.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "config/ClientSettings.h"
#include "config/ConfigurationRegistry.h"
#include "config/RegistryImplementation.h"
#include "core/ManyVersion.h"
#include "core/TextView.h"
#include "gather/GatherOptionsManager.h"
#include "gather/GatherState.h"
#include "gather/URLToGatherIDMap.h"
#include "notify/DisabledPersistentConnections.h"
#include "notify/OutgoingNotificationQueue.h"
#include "platform/Event.h"
#include "platform/FileOperations.h"
#include "platform/NamedLogLine.h"
#include "registration/RelayRegistrationList.h"
#include "relay/ClientRegisterConfiguration.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"

namespace FuzzSupport {

inline constexpr char kGatherSite[] = "http://sites.example:80/cgi-bin/kvgather/FuzzSite";

// The system root, the settings and the registration list below ScratchDirectory(prefix) (in memory), log
// lines checked, "Server1" the refusing port; kGatherSite committed by CommitSite.
struct GatherEndpointWorld {
  explicit GatherEndpointWorld(const char* prefix) {
    InitializeCrypto();
    SetNamedLogLineWriter(&CheckNamedLine);
    HTTPServerLogger::Install(&logger);
    root = ScratchDirectory(prefix, true);
    UnixPlatform::FileOperationsTesting::SetSystemRoot(PathLocation(root));
    ConfigurationRegistryTesting::Reset();
    for (const char* d : {"/var", "/var/opt", "/var/opt/QRNRelay", "/var/opt/QRNClient", "/files"})
      ::mkdir((root + d).c_str(), 0777);
    ::close(::open((root + "/var/opt/QRNRelay/qrnrelay.config").c_str(), O_CREAT | O_WRONLY, 0600));
    Check(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                              U8("GlobalOptions"), U8("StoragePath"),
                                              TextView::Ref(root + "/storage")));
    const std::string parent = "http://127.0.0.1:" + std::to_string(RefusingPort());
    Check(RegistryImplementation::WriteString(ConfigurationTypeClientExtended, U8("Relay"), U8("Control"),
                                              U8("Server1"), TextView::Ref(parent)));
    InitializeRelayRegistrationDatabase(PathLocation(root + "/files/registrationlist.db"));
    list = std::make_unique<RelayRegistrationList>(PathLocation(root + "/files/registrationlist.db"));
    requester = std::make_unique<RelayHTTPRequester>(options, tls12, stop);
    notifications = std::make_unique<OutgoingNotificationQueue>(*list, ClientRegisterConfiguration(),
                                                                *requester, persistent, [] { return URL(); });
    siteIDs = std::make_unique<URLToGatherIDMap>(options.GetInboxLocation(), options.GetContentLocation());
    state = std::make_unique<GatherState>(options.GetInboxLocation(), options, *siteIDs, *notifications,
                                          *requester);
  }

  // The folder a site committed at version 5 lies in.
  FileLocation SiteFolder() const {
    return FileLocation(options.GetContentLocation(), U8("enterprisemirror_1_5"));
  }

  // kGatherSite, gathered and committed at 5 with the many-part version given; returns its ID.
  uint32_t CommitSite(const ManyVersionOfSize<128u>& many = ManyVersionOfSize<128u>()) {
    const URL site(U8(kGatherSite));
    state->QueueSiteGatherRequest(site, VersionOrCRC(), 0, false);
    const uint32_t id = siteIDs->GetID(site);
    state->PopSiteGatherRequest();
    state->SuccessfulSiteGather(id, U8("done"), 5, many, VersionOrCRC(), SiteFolder());
    return id;
  }

  CleanLineLogger logger;
  GatherOptionsManager options;
  FixedTLS12Requirement tls12{false};
  UnixPlatform::Event stop;
  DisabledPersistentConnections persistent;
  std::unique_ptr<RelayRegistrationList> list;
  std::unique_ptr<RelayHTTPRequester> requester;
  std::unique_ptr<OutgoingNotificationQueue> notifications;
  std::unique_ptr<URLToGatherIDMap> siteIDs;
  std::unique_ptr<GatherState> state;
  std::string root;
};

// The system root, the settings, "/storage", "/unpack" (the unpacking folder) and the further folders
// given below ScratchDirectory(prefix) (in memory), the registration list beside them.
struct GatherStorageWorld {
  GatherStorageWorld(const char* prefix, std::initializer_list<const char*> folders) {
    InitializeCrypto();
    root = ScratchDirectory(prefix, true);
    UnixPlatform::FileOperationsTesting::SetSystemRoot(PathLocation(root));
    ConfigurationRegistryTesting::Reset();
    for (const char* d :
         {"/var", "/var/opt", "/var/opt/QRNRelay", "/var/opt/QRNClient", "/storage", "/unpack"})
      ::mkdir((root + d).c_str(), 0700);
    for (const char* d : folders)
      ::mkdir((root + d).c_str(), 0700);
    std::ofstream(root + "/var/opt/QRNRelay/qrnrelay.config").flush();
    Check(RegistryImplementation::WriteString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                              U8("GlobalOptions"), U8("StoragePath"),
                                              TextView::Ref(root + "/storage")));
    unpack = root + "/unpack";
    Check(SetSettingValueString(U8("_QRNRelay_GatherService_UnpackDirectoryPath"), TextView::Ref(unpack)));
    options = std::make_unique<GatherOptionsManager>();
    const FileLocation inbox = options->GetInboxLocation();
    const FileLocation contentLocation = options->GetContentLocation();
    content = std::string(TextView::StdView(contentLocation.PathRef()));
    const FileLocation database(TextView::Ref(root + "/registrationlist.db"));
    InitializeRelayRegistrationDatabase(database);
    list = std::make_unique<RelayRegistrationList>(database);
    requester = std::make_unique<RelayHTTPRequester>(*options, tls12, stop);
    notifications = std::make_unique<OutgoingNotificationQueue>(*list, configuration, *requester, persistent,
                                                                [] { return URL(); });
    map = std::make_unique<URLToGatherIDMap>(inbox, contentLocation);
    GatherStateClock clock = GatherStateClock::System();
    clock.sleep = [](uint32_t) {};
    state = std::make_unique<GatherState>(inbox, *options, *map, *notifications, *requester, clock);
  }

  std::string root;
  std::unique_ptr<GatherOptionsManager> options;
  std::unique_ptr<RelayRegistrationList> list;
  FixedTLS12Requirement tls12{true};
  UnixPlatform::Event stop;
  std::unique_ptr<RelayHTTPRequester> requester;
  DisabledPersistentConnections persistent;
  ClientRegisterConfiguration configuration;
  std::unique_ptr<OutgoingNotificationQueue> notifications;
  std::unique_ptr<URLToGatherIDMap> map;
  std::unique_ptr<GatherState> state;
  std::string unpack;
  std::string content;
};

} // namespace FuzzSupport
