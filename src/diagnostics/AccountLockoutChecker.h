#pragma once

// Failed logins counted per identity, and the lockout they cause. The numbers come from a policy asked at
// every check, so a changed setting applies at once to the records already there. A failure count below
// the threshold never ages: failures spread over days still add up. A lockout lasts from the last counted
// failure for the policy's duration; the first failure after it restarts the count at 1.
//
// The diagnostics login counts twice (RelayDiagnosticsLockoutChecker): per client address, so that one
// guessing client does not lock the operator out, and for the endpoint as a whole at ten times the
// threshold, so that guesses spread over many addresses are still stopped.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "core/Time.h"
#include "diagnostics/DiagnosticsClock.h"
#include "net/IPAddress.h"

class AccountLockoutPolicy {
public:
  virtual ~AccountLockoutPolicy() = default;
  // Failures at which an identity is locked out; 0 acts as 1.
  virtual uint32_t FailedLoginThreshold() const = 0;
  // How long a lockout lasts after the last failure.
  virtual TimeInterval LockoutDuration() const = 0;
};

// Each operation holds the record map's mutex for its whole run and calls only the policy and the clock,
// so a caller may hold a lock of its own around the calls.
template <class Identity>
class AccountLockoutChecker {
public:
  struct InvalidLogins {
    uint32_t count = 0;
    Instant lastFailure;
  };

  // Guessers from ever new addresses would otherwise add records without end: past this many, a new
  // identity's record replaces the one whose last failure is oldest.
  static constexpr std::size_t kDefaultMaximumRecords = 10000;

  AccountLockoutChecker(const AccountLockoutPolicy& policy, std::function<Instant()> wallClock = {},
                        std::size_t maximumRecords = kDefaultMaximumRecords)
      : policy_(policy), clock_(std::move(wallClock)),
        maximumRecords_(std::max<std::size_t>(maximumRecords, 1)) {}
  AccountLockoutChecker(const AccountLockoutChecker&) = delete;
  AccountLockoutChecker& operator=(const AccountLockoutChecker&) = delete;

  bool IsAccountLockedOut(const Identity& identity) const {
    std::scoped_lock lock(mutex_);
    const auto it = records_.find(identity);
    if (it == records_.end())
      return false;
    const uint32_t threshold = policy_.FailedLoginThreshold();
    const TimeInterval duration = policy_.LockoutDuration();
    if (it->second.count < threshold)
      return false;
    return Now() < it->second.lastFailure + duration;
  }
  void UpdateValidLogin(const Identity& identity) {
    std::scoped_lock lock(mutex_);
    records_.erase(identity);
  }
  void UpdateInvalidLogin(const Identity& identity) {
    std::scoped_lock lock(mutex_);
    if (records_.size() >= maximumRecords_ && records_.find(identity) == records_.end())
      records_.erase(std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
        return a.second.lastFailure < b.second.lastFailure;
      }));
    InvalidLogins& record = records_.try_emplace(identity, InvalidLogins{0, Now()}).first->second;
    const uint32_t threshold = policy_.FailedLoginThreshold();
    record.count = record.count < threshold ? record.count + 1 : 1;
    record.lastFailure = Now();
  }
  std::size_t RecordCount() const {
    std::scoped_lock lock(mutex_);
    return records_.size();
  }
  // The record of the identity, or a zero count without one.
  InvalidLogins Record(const Identity& identity) const {
    std::scoped_lock lock(mutex_);
    const auto it = records_.find(identity);
    return it == records_.end() ? InvalidLogins{} : it->second;
  }

private:
  Instant Now() const { return clock_ ? clock_() : Instant::Now(); }

  const AccountLockoutPolicy& policy_;
  std::function<Instant()> clock_;
  const std::size_t maximumRecords_;
  mutable std::mutex mutex_;
  std::map<Identity, InvalidLogins> records_;
};

// The settings "Diagnostics" "MaxLoginAttempts" (default 5) and "LockoutDurationMinutes" (default 1), read
// at every check, for the client addresses; the endpoint as a whole locks at ten times the attempts.
class RelayDiagnosticsLockoutChecker : public AccountLockoutPolicy {
public:
  // The endpoint as a whole: the value is always 0.
  struct RelayDiagnosticsId {
    int32_t id = 0;
    friend auto operator<=>(const RelayDiagnosticsId&, const RelayDiagnosticsId&) = default;
  };
  // A client: an IPv4 address whole (also when mapped into IPv6), an IPv6 address by its /64, since one
  // host commonly holds a whole /64 and could otherwise step through its addresses.
  struct ClientId {
    std::array<unsigned char, 17> key{};
    friend auto operator<=>(const ClientId&, const ClientId&) = default;
  };
  static ClientId ClientIdOf(const IPAddressUnified& address);

  explicit RelayDiagnosticsLockoutChecker(const DiagnosticsClock& clock = {});

  uint32_t FailedLoginThreshold() const override;
  TimeInterval LockoutDuration() const override;

  bool IsAccountLockedOut(const IPAddressUnified& client) const;
  // Clears the client's record and that of the endpoint as a whole.
  void UpdateValidLogin(const IPAddressUnified& client);
  void UpdateInvalidLogin(const IPAddressUnified& client);

  const AccountLockoutChecker<ClientId>& Clients() const noexcept { return clients_; }
  const AccountLockoutChecker<RelayDiagnosticsId>& Whole() const noexcept { return whole_; }

private:
  class WholePolicy : public AccountLockoutPolicy {
  public:
    explicit WholePolicy(const AccountLockoutPolicy& base) : base_(base) {}
    uint32_t FailedLoginThreshold() const override;
    TimeInterval LockoutDuration() const override { return base_.LockoutDuration(); }

  private:
    const AccountLockoutPolicy& base_;
  };

  WholePolicy wholePolicy_{*this};
  AccountLockoutChecker<ClientId> clients_;
  AccountLockoutChecker<RelayDiagnosticsId> whole_;
};
