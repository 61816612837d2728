#pragma once

// The settings of client registration and of the notification of clients and child relays ("Razedaredu
// Riraro" / "ClientRegister"). Nothing is cached: every accessor reads the settings store when it is asked,
// so a changed configuration file takes effect at the next read without a restart. Each value may be
// overridden when the object is made; a present override replaces the stored setting. The object is
// immutable after construction, so any thread may use it.

#include <cstdint>
#include <utility>

#include "core/Holders.h"
#include "core/Text.h"
#include "core/Time.h"
#include "core/UString.h"
#include "net/URL.h"
#include "platform/FileLocation.h"

class ClientRegisterConfiguration {
public:
  // Absent unless a caller sets them; each names the setting it replaces.
  struct Overrides {
    NullOr<uint32_t> PingRequestPort;
    NullOr<uint32_t> RelayNotificationThreadCount;
    NullOr<uint32_t> MaxRelayPathLength;
    NullOr<uint32_t> UDPMessagePort;
    NullOr<bool> DisableChildUDPMessages;
    NullOr<uint32_t> BatchCount;
    NullOr<TimeInterval> BatchDelay;
    NullOr<uint32_t> PingRepetitionCount;
    NullOr<uint32_t> MaxChildCount;
    NullOr<uint32_t> MaxChildRelayCount;
    NullOr<uint32_t> MaxHopEstimateLimit;
    NullOr<uint32_t> MinHopEstimateLimit;
    NullOr<TimeInterval> ClientRegistrationExpirationPeriod;
    NullOr<FileLocation> RegistrationListLocation;
    // No setting: the registration list database.
    NullOr<FileLocation> RegistrationListDatabase;
    NullOr<URL> ParentRelayURL;
  };

  ClientRegisterConfiguration() = default;
  explicit ClientRegisterConfiguration(Overrides overrides) : overrides_(std::move(overrides)) {}

  const Overrides& GetOverrides() const noexcept { return overrides_; }

  // The override when present, else the client-style setting (type 2) of the name, else the default.
  uint32_t IntegerSetting(const UStringRef<UTF8>& name, uint32_t defaultValue,
                          const NullOr<uint32_t>& override) const;
  // The same for text, of the given configuration type.
  AutoUString<UTF8> StringSetting(const UStringRef<UTF8>& name, const UStringRef<UTF8>& defaultValue,
                                  const NullOr<CopiedUString<UTF8>>& override, uint32_t type) const;

  // "PingRequestPort" when not 0, else "UDPMessagePort" (52311).
  uint32_t RelayNotifyPort() const;
  // "BatchDelay" in milliseconds (1000); an override counts in whole milliseconds.
  TimeInterval UDPBatchDelay() const;
  // "ClientRegistrationExpirationPeriod" in minutes (1440); an override counts in whole minutes.
  TimeInterval ExpirationPeriod() const;
  // "RegistrationList Location" (type 1), by default ClientRegisterData/registrationlist.txt below the
  // relay's fixed directory. Its directory is made, with every missing one above it; the file error passes
  // out. An empty setting gives "RegistrationList.txt" beside the default file, not the working directory,
  // which is
  // "/" in the daemon.
  FileLocation RegListLocation() const;
  // The override as given (nothing made), else "registrationlist.db" beside RegListLocation().
  FileLocation RegListDatabase() const;
  // "ParentRelayURL", by default the relay's own registration URL on the loopback address.
  URL ParentRelayURL() const;
  // "DisableChildUDPMessages" not 0.
  bool UDPDisabled() const;

private:
  Overrides overrides_;
};
