/*
 * Runs the retry functions on lambdas that fail a chosen number of times, then checks how often
 * the operation ran, how long the pauses were, and what was logged. The fixture replaces the
 * policies' sleep with a function that records the requested milliseconds, so long back-off
 * sequences finish at once. Pauses go to a namespace-level vector and reports to a log object in
 * the fixture, and the tests compare both with the run count. Calls that take no policy argument
 * do not get the fake sleep, so their tests keep real waiting to one short pause or none.
 */
#include "platform/FileRetry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;

FileLocation At(const char* path) {
  return FileLocation(EncodingCast<UStringRef<UTF8>>(path));
}

// Locations are kept as pointers so that a test can check by address that the caller's own object
// was reported. They are valid only as long as that object: after a call given a temporary
// FileLocation(), first must not be dereferenced.
struct LogCall {
  bool success;
  std::string operation;
  const FileLocation* first;
  const FileLocation* second;
  uint32_t attempts;
};

class RecordingLog : public FileRetryLog {
public:
  void LogRetrySuccess(const UStringRef<UTF8>& operation, const FileLocation* first,
                       const FileLocation* second, uint32_t attempts) const override {
    calls.push_back({true, Str(operation), first, second, attempts});
  }
  void LogRetryFailure(const UStringRef<UTF8>& operation, const FileLocation* first,
                       const FileLocation* second, uint32_t attempts) const override {
    calls.push_back({false, Str(operation), first, second, attempts});
  }
  // Mutable because the report methods are const in the interface, yet have to record here.
  mutable std::vector<LogCall> calls;
};

// Outside the fixture because FakeSleep is handed over as a plain function pointer and cannot
// carry a reference to a test object.
std::vector<uint32_t> pauses;
void FakeSleep(uint32_t milliseconds) {
  pauses.push_back(milliseconds);
}

class FileRetryTest : public ::testing::Test {
protected:
  // The vector outlives each test, so without this the exact pause lists would include entries
  // from an earlier test.
  void SetUp() override { pauses.clear(); }

  const FileRetryPolicy standard_ = StandardFileRetryPolicy().WithSleep(&FakeSleep);
  const FileRetryPolicy short_ = ShortFileRetryPolicy().WithSleep(&FakeSleep);
  const FileLocation file_ = At("/var/x");
  RecordingLog log_;
};

// Nine attempts have eight pauses between them, doubling from 40: 40 * (2^8 - 1) = 10200 ms in
// total. No pause follows the ninth failure.
TEST_F(FileRetryTest, AlwaysFailingRunsNineTimesThenPassesOnTheLastError) {
  int runs = 0;
  try {
    // The run number serves as the error code, so code 9 in the handler proves that the last
    // exception came out and not the first.
    RetryFileOperation([&](const FileLocation& l) { throw FileIOError(l, ++runs); }, U8("DeleteFile"), file_,
                       log_, standard_);
    FAIL() << "no error";
  } catch (const FileIOError& e) {
    EXPECT_EQ(e.GetCode(), 9) << "the ninth attempt's error";
  }
  EXPECT_EQ(runs, 9);
  EXPECT_EQ(pauses, (std::vector<uint32_t>{40, 80, 160, 320, 640, 1280, 2560, 5120}));
  EXPECT_EQ(std::accumulate(pauses.begin(), pauses.end(), 0u), 10200u);
  // Fatal on purpose: the lines below index calls[0], which would be undefined on an empty vector.
  ASSERT_EQ(log_.calls.size(), 1u);
  EXPECT_FALSE(log_.calls[0].success);
  EXPECT_EQ(log_.calls[0].operation, "DeleteFile");
  EXPECT_EQ(log_.calls[0].first, &file_);
  EXPECT_EQ(log_.calls[0].second, nullptr);
  EXPECT_EQ(log_.calls[0].attempts, 9u);
}

// Runs 1 and 2 throw and run 3 returns 42, so there are two pauses. The reported count includes
// the successful attempt, hence 3 and not 2.
TEST_F(FileRetryTest, SuccessAfterTwoFailuresIsReportedWithItsAttempt) {
  int runs = 0;
  const int result = RetryFileOperation(
      [&](const FileLocation& l) {
        if (++runs < 3)
          throw FilePermissionError(l, EACCES);
        return 42;
      },
      U8("ForceNonexistence"), file_, log_, standard_);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(pauses, (std::vector<uint32_t>{40, 80}));
  ASSERT_EQ(log_.calls.size(), 1u);
  EXPECT_TRUE(log_.calls[0].success);
  EXPECT_EQ(log_.calls[0].operation, "ForceNonexistence");
  EXPECT_EQ(log_.calls[0].attempts, 3u);
}

// A success is reported only if a retry preceded it, which keeps ordinary operations out of the
// log.
TEST_F(FileRetryTest, ImmediateSuccessIsSilent) {
  int runs = 0;
  RetryFileOperation([&](const FileLocation&) { ++runs; }, U8("DeleteFile"), file_, log_, standard_);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(pauses.empty());
  EXPECT_TRUE(log_.calls.empty());
}

// Under this policy an empty location is not worth repeating: the error leaves after one run,
// without a pause. The log stays empty too, since a failure that was never retried is not
// reported.
TEST_F(FileRetryTest, EmptyLocationIsPassedOnAtOnceUnderTheStandardPolicy) {
  int runs = 0;
  EXPECT_THROW(RetryFileOperation(
                   [&](const FileLocation& l) {
                     ++runs;
                     l.RequireNonEmpty();
                   },
                   U8("DeleteFile"), FileLocation(), log_, standard_),
               EmptyFileLocationError);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(pauses.empty());
  EXPECT_TRUE(log_.calls.empty());
}

TEST_F(FileRetryTest, ShortPolicyRetriesEverythingEightTimes) {
  // The empty location included.
  int runs = 0;
  // The same operation on an empty location that ends after one run under the standard policy uses
  // up all eight attempts here, and so produces a failure report.
  EXPECT_THROW(RetryFileOperation(
                   [&](const FileLocation& l) {
                     ++runs;
                     l.RequireNonEmpty();
                   },
                   U8("SetModificationTime"), FileLocation(), log_, short_),
               EmptyFileLocationError);
  EXPECT_EQ(runs, 8);
  ASSERT_EQ(log_.calls.size(), 1u);
  EXPECT_FALSE(log_.calls[0].success);
  EXPECT_EQ(log_.calls[0].attempts, 8u);
}

TEST_F(FileRetryTest, ShortFormsRunUnderTheShortPolicy) {
  // Only the short policy retries an empty location; one real pause of 16 ms.
  int runs = 0;
  ShortRetryFileOperation(
      [&](const FileLocation& l) {
        // The error comes from a separate empty location, because l is the non-empty file_. The
        // throw leaves the lambda early, so the address check is reached on the second run only.
        if (++runs == 1)
          FileLocation().RequireNonEmpty();
        EXPECT_EQ(&l, &file_);
      },
      U8("SetModificationTime"), file_, log_);
  EXPECT_EQ(runs, 2);
  ASSERT_EQ(log_.calls.size(), 1u);
  EXPECT_TRUE(log_.calls[0].success);
  EXPECT_EQ(log_.calls[0].attempts, 2u);
}

TEST_F(FileRetryTest, ShortPolicyPausesFrom16Milliseconds) {
  int runs = 0;
  // Any exception type is retried and passed on unchanged.
  EXPECT_THROW(RetryFileOperation(
                   [&](const FileLocation&) {
                     ++runs;
                     throw std::runtime_error("busy");
                   },
                   U8("FlushOnBrokenFilesystems"), file_, log_, short_),
               std::runtime_error);
  EXPECT_EQ(runs, 8);
  // Eight attempts give seven pauses: 16 * (2^7 - 1) = 2032 ms.
  EXPECT_EQ(pauses, (std::vector<uint32_t>{16, 32, 64, 128, 256, 512, 1024}));
  EXPECT_EQ(std::accumulate(pauses.begin(), pauses.end(), 0u), 2032u);

  // SetUp runs once per test, so this second round has to reset the recorded state itself before
  // it can expect a single pause and a single report.
  pauses.clear();
  log_.calls.clear();
  runs = 0;
  RetryFileOperation(
      [&](const FileLocation& l) {
        if (++runs == 1)
          l.RequireNonEmpty();
      },
      U8("SetModificationTime"), FileLocation(), log_, short_);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(pauses, (std::vector<uint32_t>{16}));
  ASSERT_EQ(log_.calls.size(), 1u);
  EXPECT_TRUE(log_.calls[0].success);
  EXPECT_EQ(log_.calls[0].attempts, 2u);
}

// Both addresses are compared inside the operation and again in the log, which shows that the two
// locations are passed through by reference and in order.
TEST_F(FileRetryTest, TwoLocationOperationsReportBoth) {
  const FileLocation to = At("/var/y");
  int runs = 0;
  RetryFileOperation(
      [&](const FileLocation& a, const FileLocation& b) {
        EXPECT_EQ(&a, &file_);
        EXPECT_EQ(&b, &to);
        if (++runs == 1)
          throw FileMoveError(a, b, EXDEV);
      },
      U8("ForceMoveFile"), file_, to, log_, standard_);
  ASSERT_EQ(log_.calls.size(), 1u);
  EXPECT_EQ(log_.calls[0].first, &file_);
  EXPECT_EQ(log_.calls[0].second, &to);
  EXPECT_EQ(log_.calls[0].attempts, 2u);
}

TEST_F(FileRetryTest, CreationSettingsAreGivenToTheOperationNotTheLog) {
  // Local to this test, so the retry function has to accept an extra argument of a type it knows
  // nothing about.
  struct CreatingInfo {
    unsigned mode;
  };
  int runs = 0;
  RetryFileOperation(
      [&](const FileLocation& l, const CreatingInfo& info) {
        EXPECT_EQ(info.mode, 0600u);
        if (++runs == 1)
          throw FileFoundError(l, 0);
      },
      U8("CreateFile"), file_, CreatingInfo{0600}, log_, standard_);
  ASSERT_EQ(log_.calls.size(), 1u);
  EXPECT_EQ(log_.calls[0].operation, "CreateFile");
  EXPECT_EQ(log_.calls[0].first, &file_);
  // The extra argument takes the place a second location would have, yet must not show up as one
  // in the report.
  EXPECT_EQ(log_.calls[0].second, nullptr);
}

// Run 1 fails and run 2 succeeds, after which the success report throws. The count staying at 2
// shows that the log's exception goes straight to the caller instead of being taken for a failed
// run of the operation.
TEST_F(FileRetryTest, AFailingReportIsNotAFailedAttempt) {
  class ThrowingLog : public FileRetryLog {
  public:
    void LogRetrySuccess(const UStringRef<UTF8>&, const FileLocation*, const FileLocation*,
                         uint32_t) const override {
      throw std::logic_error("log");
    }
  };
  int runs = 0;
  EXPECT_THROW(RetryFileOperation(
                   [&](const FileLocation& l) {
                     if (++runs == 1)
                       throw FileIOError(l, EIO);
                   },
                   U8("DeleteFile"), file_, ThrowingLog(), standard_),
               std::logic_error);
  EXPECT_EQ(runs, 2);
}

TEST_F(FileRetryTest, DefaultIsTheStandardPolicy) {
  // The standard policy passes an empty location on at once: no real pause.
  int runs = 0;
  EXPECT_THROW(RetryFileOperation(
                   [&](const FileLocation& l) {
                     ++runs;
                     l.RequireNonEmpty();
                   },
                   U8("DeleteFile"), FileLocation(), FileRetryLog()),
               EmptyFileLocationError);
  EXPECT_EQ(runs, 1);

  // The operation succeeds on its first run, so no real pause occurs here either, and the location
  // it returns comes back as the call's result.
  const FileLocation child =
      RetryFileOperation([](const FileLocation& l) { return FileLocation(l, U8("child")); },
                         U8("CreateUniqueFileLocation"), file_, FileRetryLog());
  EXPECT_EQ(Str(child.PathRef()), "/var/x/child");
}

} // namespace
