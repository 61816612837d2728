/*
 * Tests that an exception's what() gives the readable, namespace-qualified name of its own class.
 * The cases cover plain, nested and templated classes, access through a base reference, sharing of
 * the cached name, the uwhat() view and simultaneous first use from several threads.
 */
#include "core/DebuggableException.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/Bytes.h"
#include "core/Text.h"
#include "platform/Event.h"

namespace UnixPlatform {
class DemangleProbeError : public DebuggableException {};
} // namespace UnixPlatform

namespace Outer::Inner {
template <class T, int N>
class Holder : public DebuggableException {};
} // namespace Outer::Inner

namespace {

TEST(DebuggableExceptionTest, WhatIsTheDemangledNameOfTheDynamicType) {
  struct Case {
    // A reference keeps the dynamic type; a copy held as the base class would lose the name under
    // test.
    const DebuggableException& exception;
    const char* name;
  };
  const DataOverflow overflow;
  const ConstDataCapacityExceeded exceeded;
  const UnixPlatform::EventError event(0);
  const UnixPlatform::DemangleProbeError probe;
  // The expected text spells out std::string as libstdc++ does with its cxx11 ABI, so it is tied
  // to that library.
  const Outer::Inner::Holder<std::string, 3> holder;
  const Case cases[] = {
      {overflow, "DataOverflow"},
      {exceeded, "ConstDataCapacityExceeded"},
      {event, "UnixPlatform::EventError"},
      {probe, "UnixPlatform::DemangleProbeError"},
      {holder, "Outer::Inner::Holder<std::__cxx11::basic_string<char, std::char_traits<char>, "
               "std::allocator<char> >, 3>"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.exception.what(), c.name);
    // Through the std::exception interface too: the name is that of the object, not of the static type.
    const std::exception& base = c.exception;
    EXPECT_STREQ(base.what(), c.name);
  }
}

TEST(DebuggableExceptionTest, NameIsCachedOncePerTypeAndOutlivesTheObject) {
  const char* first = nullptr;
  {
    DataOverflow a;
    first = a.what();
  }
  DataOverflow b;
  // Compares addresses. Since a is already destroyed, the text cannot live inside the exception
  // object.
  EXPECT_EQ(b.what(), first); // same storage, not a fresh copy
  EXPECT_STREQ(first, "DataOverflow");
  EXPECT_NE(static_cast<const void*>(ConstDataCapacityExceeded().what()), static_cast<const void*>(first));
}

TEST(DebuggableExceptionTest, CaughtAsBaseStillNamesTheThrownClass) {
  try {
    throw UnixPlatform::DemangleProbeError();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "UnixPlatform::DemangleProbeError");
  }
}

TEST(DebuggableExceptionTest, UwhatViewsTheSameBytes) {
  DataOverflow e;
  UStringRef<UTF8> text = e.uwhat();
  ASSERT_EQ(text.SizeInUnits(), std::strlen(e.what()));
  EXPECT_EQ(static_cast<const void*>(text.begin()), static_cast<const void*>(e.what()));
  EXPECT_TRUE(text == U8("DataOverflow"));
}

TEST(DebuggableExceptionTest, ConcurrentFirstUseGivesOneName) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own slot with no lock, and the joins come
  // before the reads.
  std::vector<const char*> seen(8, nullptr);
  // Holder<int, 7> is used nowhere else here, so its name is first built inside these threads.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&seen, i] { seen[i] = Outer::Inner::Holder<int, 7>().what(); });
  for (auto& t : threads)
    t.join();
  for (const char* name : seen) {
    EXPECT_EQ(name, seen[0]);
  }
  EXPECT_STREQ(seen[0], "Outer::Inner::Holder<int, 7>");
}

} // namespace
