// The failure counting of the diagnostics login, on a clock the test moves: the record's life from the
// first failure to its lockout, its expiry and its restart, and a policy read anew at every check.

#include "diagnostics/AccountLockoutChecker.h"

#include <gtest/gtest.h>

#include <string>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;

class FixedPolicy : public AccountLockoutPolicy {
public:
  uint32_t FailedLoginThreshold() const override { return threshold; }
  TimeInterval LockoutDuration() const override { return duration; }
  uint32_t threshold = 5;
  TimeInterval duration{60000000};
};

class AccountLockoutCheckerTest : public ::testing::Test {
protected:
  // n failures, each a second after the one before.
  void Fail(int n, int id = 0) {
    for (int i = 0; i < n; ++i) {
      checker_.UpdateInvalidLogin(id);
      now_ += TimeInterval::Second();
    }
  }

  FixedPolicy policy_;
  Instant now_ = Instant::FromSeconds(1700000000);
  AccountLockoutChecker<int> checker_{policy_, [this] { return now_; }};
};

TEST_F(AccountLockoutCheckerTest, TheThresholdLocksForTheDurationFromTheLastFailure) {
  Fail(4);
  EXPECT_FALSE(checker_.IsAccountLockedOut(0));
  EXPECT_EQ(checker_.Record(0).count, 4u);
  const Instant fifth = now_;
  Fail(1);
  EXPECT_TRUE(checker_.IsAccountLockedOut(0));
  EXPECT_EQ(checker_.Record(0).lastFailure, fifth);
  now_ = fifth + TimeInterval(60000000 - 1);
  EXPECT_TRUE(checker_.IsAccountLockedOut(0));
  now_ = fifth + TimeInterval(60000000);
  EXPECT_FALSE(checker_.IsAccountLockedOut(0)) << "exactly one duration later it is open";
  // After the lockout the count restarts: one failure is 1, and five more lock again.
  Fail(1);
  EXPECT_EQ(checker_.Record(0).count, 1u);
  EXPECT_FALSE(checker_.IsAccountLockedOut(0));
  Fail(4);
  EXPECT_TRUE(checker_.IsAccountLockedOut(0));
}

TEST_F(AccountLockoutCheckerTest, FailuresBelowTheThresholdNeverAge) {
  Fail(4);
  now_ += 1000 * TimeInterval(86400000000);
  Fail(1);
  EXPECT_TRUE(checker_.IsAccountLockedOut(0));
}

TEST_F(AccountLockoutCheckerTest, ASuccessForgetsOnlyItsOwnIdentity) {
  Fail(4, 1);
  Fail(5, 2);
  checker_.UpdateValidLogin(1);
  checker_.UpdateValidLogin(3); // no record: nothing happens
  EXPECT_EQ(checker_.Record(1).count, 0u);
  EXPECT_TRUE(checker_.IsAccountLockedOut(2));
  Fail(1, 1);
  EXPECT_EQ(checker_.Record(1).count, 1u);
}

TEST_F(AccountLockoutCheckerTest, NewIdentitiesPastTheBoundReplaceTheOldestFailure) {
  AccountLockoutChecker<int> bounded{policy_, [this] { return now_; }, 3};
  for (int id : {1, 2, 3}) {
    bounded.UpdateInvalidLogin(id);
    now_ += TimeInterval::Second();
  }
  bounded.UpdateInvalidLogin(1); // 1's failure is now the newest: 2 is the oldest
  now_ += TimeInterval::Second();
  bounded.UpdateInvalidLogin(4);
  EXPECT_EQ(bounded.RecordCount(), 3u);
  EXPECT_EQ(bounded.Record(2).count, 0u) << "the oldest last failure made room";
  EXPECT_EQ(bounded.Record(1).count, 2u);
  EXPECT_EQ(bounded.Record(3).count, 1u);
  EXPECT_EQ(bounded.Record(4).count, 1u);
  // A held identity counts on without taking anyone's place.
  bounded.UpdateInvalidLogin(3);
  EXPECT_EQ(bounded.RecordCount(), 3u);
  EXPECT_EQ(bounded.Record(3).count, 2u);
  EXPECT_EQ(bounded.Record(4).count, 1u);
}

TEST_F(AccountLockoutCheckerTest, TheDefaultBoundHoldsAgainstManyAddresses) {
  for (int id = 0; id < 10100; ++id)
    checker_.UpdateInvalidLogin(id);
  EXPECT_EQ(checker_.RecordCount(), AccountLockoutChecker<int>::kDefaultMaximumRecords);
}

TEST_F(AccountLockoutCheckerTest, ThePolicyIsAskedAtEveryCheck) {
  const struct {
    uint32_t threshold;
    int64_t durationSeconds;
    int failures;
    bool locked;
  } cases[] = {
      {0, 60, 1, true},                                      // 0 acts as 1: the first failure locks
      {0, 60, 0, false}, {1, 60, 1, true}, {1, 0, 3, false}, // no duration: never locked
      {3, 60, 2, false}, {3, 60, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threshold) + "/" + std::to_string(c.durationSeconds) + " x" +
                 std::to_string(c.failures));
    AccountLockoutChecker<int> checker(policy_, [this] { return now_; });
    policy_.threshold = c.threshold;
    policy_.duration = c.durationSeconds * TimeInterval::Second();
    for (int i = 0; i < c.failures; ++i)
      checker.UpdateInvalidLogin(0);
    EXPECT_EQ(checker.IsAccountLockedOut(0), c.locked);
  }
  // A raised threshold ends a running lockout; a duration of 0 ends every lockout.
  policy_.threshold = 2;
  policy_.duration = 60 * TimeInterval::Second();
  Fail(2);
  EXPECT_TRUE(checker_.IsAccountLockedOut(0));
  policy_.threshold = 3;
  EXPECT_FALSE(checker_.IsAccountLockedOut(0));
  policy_.threshold = 2;
  policy_.duration = TimeInterval::Zero();
  EXPECT_FALSE(checker_.IsAccountLockedOut(0));
}

class RelayDiagnosticsLockoutCheckerTest : public ::testing::Test {
protected:
  static void Setting(const char* name, const char* value) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"),
                                                    U8("Diagnostics"), Ref(name), Ref(value)));
  }
  TestSupport::SettingsRoot settings_;
  Instant now_ = Instant::FromSeconds(1700000000);
  RelayDiagnosticsLockoutChecker checker_{DiagnosticsClock{{}, [this] { return now_; }}};
};

TEST_F(RelayDiagnosticsLockoutCheckerTest, TheSettingsAndTheirDefaults) {
  EXPECT_EQ(checker_.FailedLoginThreshold(), 5u);
  EXPECT_EQ(checker_.LockoutDuration(), TimeInterval(60000000));
  Setting("MaxLoginAttempts", "7");
  Setting("LockoutDurationMinutes", "4294967295");
  EXPECT_EQ(checker_.FailedLoginThreshold(), 7u);
  EXPECT_EQ(checker_.LockoutDuration(), TimeInterval(4294967295LL * 60000000));
}

// IPv4 whole, also when mapped; IPv6 by its /64, the zone ignored.
TEST_F(RelayDiagnosticsLockoutCheckerTest, AClientIsItsAddressOrItsSlash64) {
  using Id = RelayDiagnosticsLockoutChecker;
  const auto same = [](const IPAddressUnified& a, const IPAddressUnified& b) {
    return Id::ClientIdOf(a) == Id::ClientIdOf(b);
  };
  IPAddressUnified mapped(0, 0, 0, 0, 0, 0xffff, 0x7f00, 0x0002);
  EXPECT_TRUE(same(IPAddressUnified(127, 0, 0, 2), mapped));
  EXPECT_FALSE(same(IPAddressUnified(127, 0, 0, 2), IPAddressUnified(127, 0, 0, 3)));
  EXPECT_TRUE(same(IPAddressUnified(0x2001, 0xdb8, 1, 2, 3, 4, 5, 6),
                   IPAddressUnified(0x2001, 0xdb8, 1, 2, 9, 9, 9, 9)));
  EXPECT_FALSE(same(IPAddressUnified(0x2001, 0xdb8, 1, 2, 3, 4, 5, 6),
                    IPAddressUnified(0x2001, 0xdb8, 1, 3, 3, 4, 5, 6)));
  // An IPv4 address is never the IPv6 address whose first bytes it equals.
  EXPECT_FALSE(same(IPAddressUnified(32, 1, 13, 184), IPAddressUnified(0x2001, 0xdb8, 0, 0, 0, 0, 0, 0)));
}

TEST_F(RelayDiagnosticsLockoutCheckerTest, OneAddressLocksAloneAndTheWholeAtTenTimes) {
  Setting("MaxLoginAttempts", "2");
  const IPAddressUnified a(192, 0, 2, 1);
  const IPAddressUnified b(192, 0, 2, 2);
  checker_.UpdateInvalidLogin(a);
  checker_.UpdateInvalidLogin(a);
  EXPECT_TRUE(checker_.IsAccountLockedOut(a));
  EXPECT_FALSE(checker_.IsAccountLockedOut(b));
  EXPECT_EQ(checker_.Whole().Record({}).count, 2u);
  for (int i = 0; i < 17; ++i)
    checker_.UpdateInvalidLogin(IPAddressUnified(198, 51, 100, static_cast<unsigned char>(i)));
  EXPECT_FALSE(checker_.IsAccountLockedOut(b)) << "19 of 20";
  checker_.UpdateInvalidLogin(IPAddressUnified(203, 0, 113, 1));
  EXPECT_TRUE(checker_.IsAccountLockedOut(b)) << "20: the whole login";
  // A success clears its address and the whole.
  checker_.UpdateValidLogin(a);
  EXPECT_FALSE(checker_.IsAccountLockedOut(a));
  EXPECT_FALSE(checker_.IsAccountLockedOut(b));
  // MaxLoginAttempts 0 acts as 1 for an address, and as 10 for the whole.
  Setting("MaxLoginAttempts", "0");
  checker_.UpdateInvalidLogin(b);
  EXPECT_TRUE(checker_.IsAccountLockedOut(b));
  EXPECT_FALSE(checker_.IsAccountLockedOut(a));
}

} // namespace
