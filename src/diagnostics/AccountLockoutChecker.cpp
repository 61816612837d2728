/*
 * Limits failed diagnostics logins at two levels: per client address and for all clients together.
 * Each login result is reported to both counters, and a client is refused when either is locked.
 * Threshold and duration come from the configuration.
 */
#include "diagnostics/AccountLockoutChecker.h"

#include <cstring>

#include "config/ConfigurationString.h"

RelayDiagnosticsLockoutChecker::ClientId
RelayDiagnosticsLockoutChecker::ClientIdOf(const IPAddressUnified& address) {
  IPAddressUnified a = address.WithoutZone();
  a.unmapToIPV4();
  ClientId id;
  const ConstData bytes = a.FamilyBytes();
  if (a.isIPV6()) {
    id.key[0] = 6;
    // Only the first 64 bits count, so 2001:db8:1:2::5 and 2001:db8:1:2::9 share a counter. The
    // leading 6 or 4 keeps the families apart.
    std::memcpy(id.key.data() + 1, bytes.Start(), 8);
  } else {
    id.key[0] = 4;
    std::memcpy(id.key.data() + 1, bytes.Start(), 4);
  }
  return id;
}

RelayDiagnosticsLockoutChecker::RelayDiagnosticsLockoutChecker(const DiagnosticsClock& clock)
    : clients_(*this, clock.wall), whole_(wholePolicy_, clock.wall) {}

uint32_t RelayDiagnosticsLockoutChecker::FailedLoginThreshold() const {
  return ConfigurationNumber(ConfigurationTypeClient, U8("QRNRelay"), U8("Diagnostics"),
                             U8("MaxLoginAttempts"), 5)
      .Value();
}

TimeInterval RelayDiagnosticsLockoutChecker::LockoutDuration() const {
  const uint32_t minutes = ConfigurationNumber(ConfigurationTypeClient, U8("QRNRelay"), U8("Diagnostics"),
                                               U8("LockoutDurationMinutes"), 1)
                               .Value();
  // Widened before multiplying, as 72 minutes would already exceed 32 bits.
  return static_cast<long long>(minutes) * TimeInterval(60000000);
}

uint32_t RelayDiagnosticsLockoutChecker::WholePolicy::FailedLoginThreshold() const {
  // A configured 0 is raised to 1, giving 10; the default 5 gives 50. The 64-bit product is capped
  // rather than wrapping to a small threshold.
  const uint64_t threshold = std::max<uint32_t>(base_.FailedLoginThreshold(), 1);
  return static_cast<uint32_t>(std::min<uint64_t>(threshold * 10, UINT32_MAX));
}

bool RelayDiagnosticsLockoutChecker::IsAccountLockedOut(const IPAddressUnified& client) const {
  return whole_.IsAccountLockedOut(RelayDiagnosticsId{}) || clients_.IsAccountLockedOut(ClientIdOf(client));
}

void RelayDiagnosticsLockoutChecker::UpdateValidLogin(const IPAddressUnified& client) {
  clients_.UpdateValidLogin(ClientIdOf(client));
  whole_.UpdateValidLogin(RelayDiagnosticsId{});
}

void RelayDiagnosticsLockoutChecker::UpdateInvalidLogin(const IPAddressUnified& client) {
  clients_.UpdateInvalidLogin(ClientIdOf(client));
  whole_.UpdateInvalidLogin(RelayDiagnosticsId{});
}
