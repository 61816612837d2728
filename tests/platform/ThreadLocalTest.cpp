/*
 * Tests values kept per thread, from raw keys to pointers that dispose of each thread's value when
 * it ends, and then thread names and the new handler. Much of the work runs on a fresh thread that
 * is joined before the checks, so plain locals can carry the results back. The tests that count
 * destructions share one global counter and reset it before use. Using up the keys and changing
 * the locale affect the whole process, so those tests run in a child.
 */
#include "platform/ThreadLocal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include "core/Holders.h"
#include "platform/Thread.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "support/ThreadTestSupport.h"

namespace {

using TestSupport::FunctionBody;
using TestSupport::Str;

// Returns only after the thread has been joined. That keeps the body on this stack valid for as
// long as the thread needs it, and lets callers capture locals by reference and read them
// afterwards without atomics.
void RunOnSystemThread(std::function<void()> f) {
  FunctionBody body(std::move(f));
  UnixPlatform::JoinThread(UnixPlatform::CreateThread(body));
}

std::atomic<int> g_destroyed{0};
struct Counted {
  ~Counted() { ++g_destroyed; }
};

TEST(ThreadLocalKey, ValuesAreSeparatePerThread) {
  UnixPlatform::ThreadLocalKey key;
  int mine = 1;
  EXPECT_EQ(UnixPlatform::GetThreadLocalValue(key), nullptr);
  UnixPlatform::SetThreadLocalValue(key, &mine);
  EXPECT_EQ(UnixPlatform::GetThreadLocalValue(key), &mine);
  // Starts as a non-null pointer, so the null expected below can only have been stored by the
  // other thread.
  std::atomic<void*> seen{&mine};
  std::thread([&] { seen = UnixPlatform::GetThreadLocalValue(key); }).join();
  EXPECT_EQ(seen.load(), nullptr);
  UnixPlatform::SetThreadLocalValue(key, nullptr);
}

// The exit code tells the outcomes apart: 0 for the expected exception, 2 for a different one, 1
// if the loop ended without any. The loop count is far above the 1024 keys that glibc allows a
// process.
int ExhaustKeysChild(void*) {
  try {
    for (int i = 0; i < 100000; ++i)
      new UnixPlatform::ThreadLocalKey; // kept: the child exits anyway
  } catch (const UnixPlatform::TooManyThreadLocalKeys&) {
    return 0;
  } catch (...) {
    return 2;
  }
  return 1;
}

TEST(ThreadLocalKey, RunningOutOfKeysThrowsTooManyThreadLocalKeys) {
  // The child leaks its keys on purpose, so the leak check is turned off; otherwise a sanitizer
  // build could report them and change the exit code.
  EXPECT_EQ(TestSupport::RunInChild({"ASAN_OPTIONS=detect_leaks=0"}, &ExhaustKeysChild, nullptr), 0);
}

TEST(ThreadLocalPtr, EachThreadsValueIsDisposedOfWhenItEnds) {
  ThreadLocalPtr<Counted, DisposeByDeleting> values;
  g_destroyed = 0;
  RunOnSystemThread([&] {
    // Exchange hands back the value held before, which the caller must delete. On a new thread
    // that is null, and deleting null does nothing.
    delete values.Exchange(new Counted);
    EXPECT_NE(values.Get(), nullptr);
  });
  EXPECT_EQ(g_destroyed.load(), 1);

  // LaunchThread takes a plain function, so its lambda cannot capture; statics give it access to
  // the values and to the flag.
  static ThreadLocalPtr<Counted, DisposeByDeleting>* detachedValues = &values;
  static std::atomic<bool> set{false};
  LaunchThread(
      [](void*) {
        detachedValues->Exchange(new Counted);
        set = true;
      },
      nullptr);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // This thread cannot be joined, so its end is seen by the counter going from 1 to 2. If the
  // limit passes first, the checks below fail.
  while (g_destroyed < 2 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(set);
  EXPECT_EQ(g_destroyed.load(), 2);
}

TEST(ThreadLocalPtr, CallingItDisposesOfTheCallersValueOnly) {
  ThreadLocalPtr<Counted, DisposeByDeleting> values;
  g_destroyed = 0;
  values.Exchange(new Counted);
  values();
  EXPECT_EQ(values.Get(), nullptr);
  EXPECT_EQ(g_destroyed.load(), 1);
  values(); // nothing left: nothing happens
  EXPECT_EQ(g_destroyed.load(), 1);
}

TEST(ThreadLocalPtr, DestroyingItDisposesOfTheCallersValueAndLeavesTheRegistry) {
  g_destroyed = 0;
  {
    ThreadLocalPtr<Counted, DisposeByDeleting> shortLived;
    shortLived.Exchange(new Counted);
  }
  EXPECT_EQ(g_destroyed.load(), 1);
  // Threads ending afterwards must not reach the object that went.
  RunOnSystemThread([] {});
  EXPECT_EQ(g_destroyed.load(), 1);
}

// The holders' disposer serves the per-thread values too: a per-thread counter
// cell as the logging depth keeps it, beside an owned heap object.
TEST(ThreadLocalPtr, TakesTheHoldersDisposeByDeleting) {
  ThreadLocalPtr<unsigned long, DisposeByDeleting> depth;
  // Creates the calling thread's cell on first use. The caller gets 1 and then 2, the new thread
  // starts with its own cell at 1, and the caller's cell still holds 2 afterwards.
  auto bump = [&depth] {
    if (depth.Get() == nullptr)
      depth.Exchange(new unsigned long(0));
    return ++*depth.Get();
  };
  EXPECT_EQ(bump(), 1u);
  EXPECT_EQ(bump(), 2u);
  unsigned long seen = 0;
  bool freshCell = false;
  RunOnSystemThread([&] {
    freshCell = depth.Get() == nullptr;
    seen = bump();
  });
  EXPECT_TRUE(freshCell);
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(*depth.Get(), 2u);

  g_destroyed = 0;
  { Owned<Counted*, DisposeByDeleting> owned(new Counted); }
  EXPECT_EQ(g_destroyed.load(), 1);
}

TEST(ThreadName, WithoutANameItIsTheBareId) {
  std::string name, id;
  // Name and id are both read on the new thread, since each call answers for the thread that makes
  // it.
  RunOnSystemThread([&] {
    name = Str(GetThreadName());
    id = std::to_string(UnixPlatform::CurrentThreadIdentifier());
  });
  EXPECT_EQ(name, id);
  ASSERT_FALSE(name.empty());
  // An empty string would pass this search too, which is why emptiness is ruled out first.
  EXPECT_EQ(name.find_first_not_of("0123456789"), std::string::npos);
}

TEST(ThreadName, WithANameItIsNameAndIdInParentheses) {
  std::string name, id;
  RunOnSystemThread([&] {
    SetThreadName("Logging");
    name = Str(GetThreadName());
    id = std::to_string(UnixPlatform::CurrentThreadIdentifier());
  });
  EXPECT_EQ(name, "Logging (" + id + ")");
}

TEST(ThreadName, ASecondNameReplacesTheFirst) {
  std::string name, bytes;
  RunOnSystemThread([&] {
    SetThreadName("first");
    SetThreadName("/cgi-bin/kventerprise/PostResults.exe");
    name = Str(GetThreadName());
    // The bytes are the bare name as it was set, while GetThreadName adds the id in parentheses.
    bytes = GetThreadNameBytes();
  });
  EXPECT_EQ(bytes, "/cgi-bin/kventerprise/PostResults.exe");
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(name.rfind("/cgi-bin/kventerprise/PostResults.exe (", 0), 0u);
}

TEST(ThreadName, TwoThreadsWithOneNameDifferInTheirIds) {
  // Both run at once, so their ids cannot be the same reused one.
  std::string first, second;
  std::atomic<int> named{0};
  auto body = [&](std::string& out) {
    SetThreadName("PeriodicTasks");
    ++named;
    // Neither thread goes on until both have counted themselves, which keeps both alive at the
    // same time.
    while (named < 2)
      std::this_thread::yield();
    out = Str(GetThreadName());
  };
  FunctionBody a([&] { body(first); }), b([&] { body(second); });
  UnixPlatform::Thread ta = UnixPlatform::CreateThread(a), tb = UnixPlatform::CreateThread(b);
  UnixPlatform::JoinThread(ta);
  UnixPlatform::JoinThread(tb);
  EXPECT_EQ(first.rfind("PeriodicTasks (", 0), 0u);
  EXPECT_EQ(second.rfind("PeriodicTasks (", 0), 0u);
  EXPECT_NE(first, second);
}

// The name's local bytes are converted to UTF-8: in a UTF-8 locale they pass
// as they are; in a forked child, so that this process keeps its locale.
int NonAsciiNameChild(void*) {
  // The codes keep the causes apart: 10 means the locale is not available here, 1 that the name
  // came out wrong.
  if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
    return 10;
  std::string name;
  RunOnSystemThread([&] {
    SetThreadName("R\xC3\xA9seau");
    try {
      name = Str(GetThreadName());
    } catch (...) {
      // Turns an exception into a name that fails the prefix check, so it does not leave the
      // thread's body.
      name = "threw";
    }
  });
  return name.rfind("R\xC3\xA9seau (", 0) == 0 ? 0 : 1;
}

TEST(ThreadName, NonAsciiNamesAreShownAsUtf8) {
  EXPECT_EQ(TestSupport::RunInChild({"LANG=C.UTF-8"}, &NonAsciiNameChild, nullptr), 0);
}

TEST(NewHandler, FailedAllocationsThrowMemoryFullError) {
  std::new_handler previous = std::get_new_handler();
  SetNewHandler();
  std::new_handler installed = std::get_new_handler();
  // Restored before the first assertion, so a failure that leaves the test early cannot leave the
  // handler installed for later tests.
  std::set_new_handler(previous);
  ASSERT_NE(installed, nullptr);
  try {
    installed();
    FAIL() << "the handler returned";
  } catch (const MemoryFullError& e) {
    // A new handler takes no arguments and so cannot know the size that was asked for; 0 is what
    // the error reports here.
    EXPECT_EQ(e.Size(), 0u);
    // Seen as std::bad_alloc, because existing handlers for failed allocations catch that type.
    const std::bad_alloc& asBadAlloc = e;
    EXPECT_STREQ(asBadAlloc.what(), "MemoryFullError");
  }
}

} // namespace
