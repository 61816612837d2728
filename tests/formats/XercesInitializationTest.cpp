/*
 * Checks that starting Xerces and ending it stay in balance, and that a failed start is logged and
 * passed on as an exception. Xerces counts its initialisations, so several tests hold one of their
 * own underneath: an extra Terminate would then show as a library that is no longer initialised.
 * The fixture captures the log lines and requires the library to be down before and after each
 * test.
 */
#include "formats/XercesInitialization.h"

#include <gtest/gtest.h>
#include <xercesc/util/PlatformUtils.hpp>

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "formats/internal/XercesStart.h"
#include "platform/NamedLogLine.h"

namespace {

using xercesc_3_2::XMLPlatformUtils;

// A global because the log writer is a plain function with no object to store into; SetUp empties
// it for each test.
std::vector<std::string> gLines;

void Capture(const UStringRef<UTF8>& logName, const UStringRef<UTF8>& line) noexcept {
  gLines.push_back(EncodingCast<std::string>(logName) + ": " + EncodingCast<std::string>(line));
}

// The library holds its memory manager exactly while it is initialised.
bool Initialized() {
  return XMLPlatformUtils::fgMemoryManager != nullptr;
}

class XercesStart : public ::testing::Test {
protected:
  void SetUp() override {
    gLines.clear();
    SetNamedLogLineWriter(&Capture);
    // An initialisation left over from an earlier test would make the later checks meaningless, so
    // the test stops here in that case.
    ASSERT_FALSE(Initialized());
  }
  void TearDown() override {
    SetNamedLogLineWriter(nullptr);
    EXPECT_FALSE(Initialized());
  }
};

TEST_F(XercesStart, OwnerTerminatesExactlyOnce) {
  {
    OwnedFunctionInvocation<DisposeByTerminate> owner = InitializeXerces();
    EXPECT_TRUE(Initialized());
    EXPECT_TRUE(owner.IsArmed());
  }
  EXPECT_FALSE(Initialized());

  // One initialisation of our own underneath: the owner must end only its own.
  XMLPlatformUtils::Initialize();
  {
    // The count goes from 1 to 2 here and back to 1 at the end of the block. If both the
    // moved-from and the new owner terminated, it would reach 0 and the check after the block
    // would fail.
    OwnedFunctionInvocation<DisposeByTerminate> owner = InitializeXerces();
    OwnedFunctionInvocation<DisposeByTerminate> moved(std::move(owner));
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is under test
    EXPECT_FALSE(owner.IsArmed());
  }
  EXPECT_TRUE(Initialized());
  XMLPlatformUtils::Terminate();
  EXPECT_TRUE(gLines.empty());
}

void PanicAtStart() {
  throw XercesPanicError("no transcoding service");
}
void FailAtStart() {
  throw std::runtime_error("out of sorts");
}
// Not derived from std::exception, so it takes the path where no message text can be had.
void ThrowIntAtStart() {
  throw 42;
}

TEST_F(XercesStart, FailuresAreLoggedPassedOnAndLeaveNothingToTerminate) {
  // This keeps the count at 1. A failed start that still called Terminate would take it to 0 and
  // fail the Initialized check at the end.
  XMLPlatformUtils::Initialize();
  try {
    XercesInternal::StartWith(&PanicAtStart);
    ADD_FAILURE();
  } catch (const XercesPanicError& e) {
    EXPECT_EQ(e.Reason(), "no transcoding service");
    EXPECT_STREQ(e.what(), "XercesPanicError");
  }
  try {
    XercesInternal::StartWith(&FailAtStart);
    ADD_FAILURE();
  } catch (const std::runtime_error&) {
    ADD_FAILURE() << "the original type must not pass";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "out of sorts");
  }
  try {
    XercesInternal::StartWith(&ThrowIntAtStart);
    ADD_FAILURE();
  } catch (int value) {
    EXPECT_EQ(value, 42);
  }
  EXPECT_TRUE(Initialized());
  XMLPlatformUtils::Terminate();
  // One line per failure in order. The thrown int has no message, so its line ends without a colon
  // and reason.
  EXPECT_EQ(gLines, (std::vector<std::string>{
                        "critical: Got Xerces panic at initialization: no transcoding service",
                        "critical: Got exception initializing Xerces: out of sorts",
                        "critical: Got exception initializing Xerces",
                    }));
}

TEST_F(XercesStart, PanicsBecomeExceptions) {
  EXPECT_EQ(XercesPanicError(nullptr).Reason(), "Unknown reason");
  try {
    // A number outside the enumeration must give the same fallback text as a null reason.
    XercesCPanicHandler::Instance().panic(static_cast<xercesc_3_2::PanicHandler::PanicReasons>(9999));
    ADD_FAILURE();
  } catch (const XercesPanicError& e) {
    EXPECT_EQ(e.Reason(), "Unknown reason");
  }
  try {
    XercesCPanicHandler::Instance().panic(xercesc_3_2::PanicHandler::Panic_NoTransService);
    ADD_FAILURE();
  } catch (const XercesPanicError& e) {
    EXPECT_EQ(e.Reason(), xercesc_3_2::PanicHandler::getPanicReasonString(
                              xercesc_3_2::PanicHandler::Panic_NoTransService));
    EXPECT_NE(e.Reason(), "Unknown reason");
  }
}

} // namespace
