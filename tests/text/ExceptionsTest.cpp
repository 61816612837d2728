/*
 * Checks how an exception in flight is captured as a CaughtException, carried elsewhere, even to
 * another thread, and thrown again, and which text it shows. Capturing works on the exception
 * being handled, so the helpers throw first and then copy or describe inside the catch block. The
 * copiers live in one registry shared by the whole process: the first test needs it empty, and
 * what a later test registers stays for those after it. The locale checks run in a child, because
 * setlocale changes the whole process.
 */
#include "text/Exceptions.h"

#include <gtest/gtest.h>

#include <clocale>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/Bytes.h"
#include "platform/ThreadGroup.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/NativeText.h"

// An empty message makes uwhat() and what() fall back to the class name, which must be that of the
// derived class, not ExceptionPL.
class NamedError : public ExceptionPL {
public:
  NamedError() : ExceptionPL(U8("")) {}
};

// Replaces uwhat() so that MakeDiagnosticMessage has a text that differs from the class name.
class OwnTextError : public DebuggableException {
public:
  UStringRef<UTF8> uwhat() const override { return U8("own text"); }
};

// A pair for slicing: a copier registered for Base also accepts a Derived, but copies only its
// Base part.
class Base : public DebuggableException {};
class Derived : public Base {};

namespace {

using TestSupport::Text;

// The thrown object is a new E made from the argument and dies when the handler ends; the returned
// AutoPtr keeps the copy beyond that.
template <class E>
AutoPtr<CaughtException> CopyOf(const E& exception) {
  try {
    throw exception;
  } catch (...) {
    return CopyCurrentException();
  }
}

// An int has no what(), so nothing of it can be carried over and ExceptionCannotBeCopied has to
// stand in for it.
AutoPtr<CaughtException> CopyOfInt() {
  try {
    throw 42;
  } catch (...) {
    return CopyCurrentException();
  }
}

// Runs first in this executable: nothing has registered a copier yet.
TEST(CopyCurrentException, WithNoCopierEverythingIsCannotBeCopied) {
  // A test that registers a copier must not run before this one, or the count is no longer zero.
  ASSERT_EQ(RegisteredExceptionCopierCount(), 0u);
  // The list holds pointers because its elements are const, while copying an AutoPtr empties its
  // source, as the CrossesThreads test shows.
  for (AutoPtr<CaughtException>* copy :
       {new AutoPtr<CaughtException>(CopyOf(StopRequest())),
        new AutoPtr<CaughtException>(CopyOf(DataOverflow())), new AutoPtr<CaughtException>(CopyOfInt())}) {
    ASSERT_FALSE(copy->IsNull());
    EXPECT_STREQ((*copy)->what(), "ExceptionCannotBeCopied");
    EXPECT_THROW((*copy)->ThrowACopy(), ExceptionCannotBeCopied);
    delete copy;
  }
}

TEST(CopyCurrentException, RegisteredTypesCopyAsThemselves) {
  RegisterExceptionCopier<StopRequest>();
  const std::size_t count = RegisteredExceptionCopierCount();
  EXPECT_EQ(count, 2u); // the generic copier comes first
  RegisterExceptionCopier<StopRequest>();
  // Passing the copy function by address counts as the same registration as the template call, so
  // the count must not move.
  RegisterExceptionCopierFunction(&CopyCurrentException<StopRequest>);
  EXPECT_EQ(RegisteredExceptionCopierCount(), count);

  AutoPtr<CaughtException> stop = CopyOf(StopRequest());
  EXPECT_STREQ(stop->what(), "StopRequest");
  EXPECT_EQ(Text(stop->uwhat()), "StopRequest");
  EXPECT_THROW(stop->ThrowACopy(), StopRequest);
  EXPECT_THROW(stop->ThrowACopy(), StopRequest); // a copy is thrown each time

  // Any other standard exception survives as its what() text.
  AutoPtr<CaughtException> overflow = CopyOf(DataOverflow());
  EXPECT_EQ(Text(overflow->uwhat()), "DataOverflow");
  try {
    // The text survives but the class does not, so a handler for DataOverflow can no longer match.
    overflow->ThrowACopy();
    FAIL();
  } catch (const DataOverflow&) {
    FAIL() << "re-thrown as its old class";
  } catch (const CopiedStdException& e) {
    EXPECT_STREQ(e.what(), "DataOverflow");
  }
  AutoPtr<CaughtException> runtime = CopyOf(std::runtime_error("disk full"));
  EXPECT_THROW(runtime->ThrowACopy(), CopiedStdException);
  EXPECT_STREQ(runtime->what(), "disk full");

  AutoPtr<CaughtException> number = CopyOfInt();
  EXPECT_THROW(number->ThrowACopy(), ExceptionCannotBeCopied);

  // An empty what() reports the copy's own class.
  AutoPtr<CaughtException> empty = CopyOf(std::runtime_error(""));
  try {
    empty->ThrowACopy();
  } catch (const CopiedStdException& e) {
    EXPECT_EQ(Text(e.uwhat()), "CopiedStdException");
  }
}

TEST(CopyCurrentException, CopiesAreSlicedToTheRegisteredType) {
  RegisterExceptionCopier<Base>();
  AutoPtr<CaughtException> copy = CopyOf(Derived());
  // The Derived handler has to stand before the Base one: a Base handler would also take an
  // unsliced Derived and hide the failure.
  try {
    copy->ThrowACopy();
  } catch (const Derived&) {
    FAIL() << "not sliced";
  } catch (const Base& e) {
    EXPECT_STREQ(e.what(), "Base");
  }
  // The most recently registered copier that accepts the exception wins.
  RegisterExceptionCopier<Derived>();
  EXPECT_THROW(CopyOf(Derived())->ThrowACopy(), Derived);
}

TEST(ConsumeAndThrowACopy, CrossesThreads) {
  RegisterExceptionCopier<StopRequest>();
  AutoPtr<CaughtException> carried;
  std::thread worker([&carried] {
    try {
      throw StopRequest();
    } catch (...) {
      carried = CopyCurrentException();
    }
  });
  // After the join the worker's write to carried is visible here, so no lock is needed.
  worker.join();
  // Copying the AutoPtr hands ownership to the argument, so carried is null afterwards even though
  // the call ends by throwing.
  EXPECT_THROW(ConsumeAndThrowACopy(AutoPtr<CaughtException>(carried)), StopRequest);
  EXPECT_TRUE(carried.IsNull());
  // A null pointer stands for nothing caught, and then nothing is thrown.
  EXPECT_NO_THROW(ConsumeAndThrowACopy(AutoPtr<CaughtException>()));
}

TEST(CopyCurrentException, ManyThreadsCopyAtOnce) {
  RegisterExceptionCopier<StopRequest>();
  std::vector<std::thread> threads;
  // Odd rounds copy a StopRequest, even ones a DataOverflow. The handlers add i % 2 and 1 - i % 2,
  // so a round counts only if its own kind comes back: round 3 adds 1 in the first handler but 0
  // in the second. With no mix-up the sum is 8 * 200 = 1600.
  std::atomic<int> right{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&right] {
      for (int i = 0; i < 200; ++i) {
        AutoPtr<CaughtException> copy = i % 2 ? CopyOf(StopRequest()) : CopyOf(DataOverflow());
        try {
          copy->ThrowACopy();
        } catch (const StopRequest&) {
          right += i % 2;
        } catch (const CopiedStdException&) {
          right += 1 - i % 2;
        }
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(right.load(), 8 * 200);
}

// Takes a plain function pointer, so the lambdas passed to it must not capture anything.
std::string Diagnostic(void (*thrower)()) {
  try {
    thrower();
  } catch (...) {
    return Text(MakeDiagnosticMessage());
  }
  return "nothing thrown";
}

TEST(MakeDiagnosticMessage, DescribesWhatIsBeingHandled) {
  EXPECT_EQ(Diagnostic([] { throw DataOverflow(); }), "DataOverflow");
  EXPECT_EQ(Diagnostic([] { throw OwnTextError(); }), "own text");
  EXPECT_EQ(Diagnostic([] { throw ExceptionPL(U8("bad thing")); }), "bad thing");
  EXPECT_EQ(Diagnostic([] { throw std::logic_error("logic"); }), "logic");
  EXPECT_EQ(Diagnostic([] { throw 7; }), "No diagnostic message available");
}

TEST(ExceptionPL, MessageAndClassName) {
  ExceptionPL plain(U8("abc"));
  EXPECT_EQ(Text(plain.uwhat()), "abc");
  EXPECT_STREQ(plain.what(), "abc");
  EXPECT_EQ(Text(ExceptionPL(U8("")).uwhat()), "ExceptionPL");
  EXPECT_STREQ(ExceptionPL(U8("")).what(), "ExceptionPL");
  NamedError named;
  EXPECT_EQ(Text(named.uwhat()), "NamedError");
  EXPECT_STREQ(named.what(), "NamedError");
  EXPECT_STREQ(ExceptionPL(std::string("from std")).what(), "from std");
}

TEST(ExceptionPL, CopiesCarryTheMessageOnly) {
  ExceptionPL original(U8("message"));
  // The address is kept to show that the copy does not share this buffer, which would dangle once
  // the original is gone.
  const char* first = original.what();
  ExceptionPL copy(original);
  EXPECT_STREQ(copy.what(), "message");
  EXPECT_NE(copy.what(), first); // its own narrow text
  ExceptionPL assigned(U8("other"));
  assigned = original;
  EXPECT_EQ(Text(assigned.uwhat()), "message");
  // Self-assignment must not drop the message before it has been read.
  assigned = assigned;
  EXPECT_EQ(Text(assigned.uwhat()), "message");
}

// what() converts to the locale's encoding, and falls back to the class name
// where that fails; constructing from local text converts the other way.
int LocaleChild(void*) {
  // Each failing check returns its own number and the parent expects 0; 99 means that the locale
  // named by the environment could not be set.
  if (std::setlocale(LC_ALL, "") == nullptr)
    return 99;
  // With a null second argument setlocale only reports the current name and changes nothing.
  const bool utf8 = std::string(std::setlocale(LC_CTYPE, nullptr)).find("UTF") != std::string::npos;
  ExceptionPL accented(U8("caf\xC3\xA9"));
  const std::string narrow = accented.what();
  if (utf8 && narrow != "caf\xC3\xA9")
    return 1;
  if (!utf8 && narrow != "ExceptionPL")
    return 2;
  if (Text(accented.uwhat()) != "caf\xC3\xA9")
    return 3;
  try {
    // The bytes C3 A9 are one character in UTF-8 but cannot be converted in the C locale, where
    // the constructor has to throw; getting past it there is failure 4.
    ExceptionPL fromLocal("caf\xC3\xA9");
    if (!utf8 || Text(fromLocal.uwhat()) != "caf\xC3\xA9")
      return 4;
  } catch (const UnixPlatform::MultiByteToWideConvertError&) {
    if (utf8)
      return 5;
  }
  try {
    throw ExceptionPL(U8("caf\xC3\xA9"));
  } catch (...) {
    // The diagnostic follows what(), not uwhat(): in the C locale it is the class name, although
    // uwhat() still holds the message.
    if (utf8 && Text(MakeDiagnosticMessage()) != "caf\xC3\xA9")
      return 6;
    if (!utf8 && Text(MakeDiagnosticMessage()) != "ExceptionPL")
      return 7;
  }
  return 0;
}

TEST(ExceptionPL, WhatFollowsTheLocale) {
  // An empty LC_ALL and LC_CTYPE count as unset, so LANG alone decides the locale.
  EXPECT_EQ(TestSupport::RunInChild({"LC_ALL=", "LC_CTYPE=", "LANG=C.UTF-8"}, LocaleChild, nullptr), 0);
  EXPECT_EQ(TestSupport::RunInChild({"LC_ALL=", "LC_CTYPE=", "LANG=C"}, LocaleChild, nullptr), 0);
}

} // namespace
