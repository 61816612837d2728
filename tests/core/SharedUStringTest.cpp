// Watches frees of one heap block with a replacement operator delete[], so it lives in an executable of its
// own.
#include "core/SharedUString.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {
std::atomic<const void*> gWatched{nullptr};
std::atomic<int> gWatchedFrees{0};
} // namespace

void* operator new[](std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
void operator delete[](void* p) noexcept {
  if (p != nullptr && p == gWatched.load())
    ++gWatchedFrees;
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete[](p);
}

namespace {

AutoUString<UTF8> Text(std::size_t units, char fill = 'x') {
  const std::string s(units, fill);
  return MakeUString(EncodingCast<UStringRef<UTF8>>(s));
}
std::string Str(const SharedUString<UTF8>& s) {
  return EncodingCast<std::string>(s.Ref());
}

// Frees of a string's heap block from here on.
struct WatchFrees {
  explicit WatchFrees(const void* block) {
    gWatchedFrees = 0;
    gWatched = block;
  }
  ~WatchFrees() { gWatched = nullptr; }
  int Count() const { return gWatchedFrees.load(); }
};

TEST(SharedUString, LongCopiesShareOneBlockFreedByTheLastHolder) {
  const std::string expected(100, 'x');
  auto* a = new SharedUString<UTF8>(Text(100));
  WatchFrees frees(a->begin());
  auto* b = new SharedUString<UTF8>(*a);
  EXPECT_EQ(a->begin(), b->begin());
  delete a;
  EXPECT_EQ(frees.Count(), 0);
  EXPECT_EQ(Str(*b), expected);
  delete b;
  EXPECT_EQ(frees.Count(), 1);

  // The other order, and through assignment.
  SharedUString<UTF8> c(Text(100, 'y'));
  WatchFrees again(c.begin());
  {
    SharedUString<UTF8> d;
    d = c;
    EXPECT_EQ(d.begin(), c.begin());
  }
  EXPECT_EQ(again.Count(), 0);
  EXPECT_EQ(Str(c), std::string(100, 'y'));
}

TEST(SharedUString, AppendingChangesOneHolderOnly) {
  SharedUString<UTF8> a(Text(100));
  SharedUString<UTF8> b(a);
  const void* block = a.begin();
  b += EncodingCast<UStringRef<UTF8>>(std::string("tail"));
  EXPECT_EQ(Str(a), std::string(100, 'x'));
  EXPECT_EQ(Str(b), std::string(100, 'x') + "tail");
  EXPECT_EQ(a.begin(), block);
  EXPECT_NE(b.begin(), block);
  // a is alone with the block now: its release frees it.
  WatchFrees frees(block);
  a = Text(3);
  EXPECT_EQ(frees.Count(), 1);
  b += UStringRef<UTF8>();
  EXPECT_EQ(b.SizeInUnits(), 104u);
}

TEST(SharedUString, ShortTextsAreCopied) {
  SharedUString<UTF8> a(Text(10));
  SharedUString<UTF8> b(a);
  EXPECT_NE(a.begin(), b.begin());
  EXPECT_EQ(Str(b), std::string(10, 'x'));
  SharedUString<UTF8> c(Text(64));
  SharedUString<UTF8> d(c);
  EXPECT_NE(c.begin(), d.begin());
  SharedUString<UTF8> e(Text(65));
  SharedUString<UTF8> f(e);
  EXPECT_EQ(e.begin(), f.begin());
}

TEST(SharedUString, TakingAnAutoStringEmptiesIt) {
  AutoUString<UTF8> source = Text(100);
  const void* block = source.begin();
  SharedUString<UTF8> a(source);
  EXPECT_TRUE(source.IsEmpty());
  EXPECT_EQ(a.begin(), block);
  AutoUString<UTF8> other = Text(80, 'z');
  a = other;
  EXPECT_TRUE(other.IsEmpty());
  EXPECT_EQ(Str(a), std::string(80, 'z'));
}

TEST(SharedUString, SelfAssignmentKeepsTheText) {
  SharedUString<UTF8> a(Text(100));
  SharedUString<UTF8> b(a);
  SharedUString<UTF8>& alias = a;
  a = alias;
  EXPECT_EQ(Str(a), std::string(100, 'x'));
  EXPECT_EQ(a.begin(), b.begin());
}

TEST(SharedUString, RefToBodyAndResetGivePrivateStorage) {
  SharedUString<UTF8> a(Text(100));
  SharedUString<UTF8> b(a);
  b.RefToBody(EncodingCast<UStringRef<UTF8>>(std::string(70, 'q')));
  EXPECT_EQ(Str(b), std::string(70, 'q'));
  EXPECT_EQ(Str(a), std::string(100, 'x'));
  b.Reset(UTF8(), 5, 0);
  EXPECT_EQ(b.SizeInUnits(), 5u);
  EXPECT_EQ(Str(a), std::string(100, 'x'));
  EXPECT_EQ(EncodingCast<std::string>(MakeUString(a).Ref()), std::string(100, 'x'));
}

UStringRef<UTF8> View(const std::string& s) {
  return EncodingCast<UStringRef<UTF8>>(s);
}

TEST(SharedUString, AssignWritesInPlaceOnlyWhenAloneWithRoom) {
  // Alone with a heap block: a text that fits is written into it and nothing is freed.
  SharedUString<UTF8> a(Text(100));
  const void* block = a.begin();
  {
    WatchFrees frees(block);
    const std::string fits(90, 'f');
    a.Assign(View(fits));
    EXPECT_EQ(a.begin(), block);
    EXPECT_EQ(Str(a), fits);
    a.Assign(UStringRef<UTF8>());
    EXPECT_TRUE(a.IsEmpty());
    a.Assign(View(std::string(100, 'g')));
    EXPECT_EQ(a.begin(), block);
    EXPECT_EQ(frees.Count(), 0);
    // Too long: new storage, the old block freed.
    a.Assign(View(std::string(101, 'h')));
    EXPECT_NE(a.begin(), block);
    EXPECT_EQ(Str(a), std::string(101, 'h'));
    EXPECT_EQ(frees.Count(), 1);
  }

  // Shared: the other holder keeps its text and the block stays with it.
  SharedUString<UTF8> b(Text(100, 'b'));
  SharedUString<UTF8> c(b);
  block = b.begin();
  {
    WatchFrees frees(block);
    b.Assign(View("short"));
    EXPECT_EQ(Str(b), "short");
    EXPECT_EQ(Str(c), std::string(100, 'b'));
    EXPECT_EQ(c.begin(), block);
    EXPECT_EQ(frees.Count(), 0);
    // c is alone now, though its block was shared: it writes in place, and frees it once at the end.
    c.Assign(View(std::string(70, 'c')));
    EXPECT_EQ(c.begin(), block);
    EXPECT_EQ(Str(c), std::string(70, 'c'));
    c = Text(3);
    EXPECT_EQ(frees.Count(), 1);
  }

  // Inline texts, and a view of the holder itself.
  SharedUString<UTF8> d(Text(10, 'd'));
  SharedUString<UTF8> e(d);
  d.Assign(View("0123456789abc"));
  EXPECT_EQ(Str(e), std::string(10, 'd'));
  d.Assign(UStringRef<UTF8>(d.begin() + 3, d.end()));
  EXPECT_EQ(Str(d), "3456789abc");
  d.Assign(d.Ref());
  EXPECT_EQ(Str(d), "3456789abc");
}

TEST(SharedUString, OrdersAsItsView) {
  const char* sorted[] = {"", "A", "AB", "B", "a", "ab", "\x7f", "\x80", "\xff"};
  for (const char* x : sorted)
    for (const char* y : sorted) {
      SharedUString<UTF8> a(MakeUString(EncodingCast<UStringRef<UTF8>>(std::string(x))));
      SharedUString<UTF8> b(MakeUString(EncodingCast<UStringRef<UTF8>>(std::string(y))));
      EXPECT_EQ(a < b, std::string(x) < std::string(y)) << x << " " << y;
    }
  SharedUString<UTF8> mixed(MakeUString(EncodingCast<UStringRef<UTF8>>(std::string("Value"))));
  EXPECT_TRUE(EqualIgnoringCase(mixed, EncodingCast<UStringRef<UTF8>>(std::string("vALUE"))));
  EXPECT_FALSE(EqualIgnoringCase(mixed, EncodingCast<UStringRef<UTF8>>(std::string("Values"))));
}

// Eight threads copy one group and release their copies at once; the block is freed exactly once, after the
// last holder, and every copy saw the whole text.
TEST(SharedUString, ThreadsCopyingAndReleasingFreeTheBlockOnce) {
  for (int round = 0; round < 20; ++round) {
    auto* origin = new SharedUString<UTF8>(Text(200, 'm'));
    WatchFrees frees(origin->begin());
    std::atomic<int> ready{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        std::vector<SharedUString<UTF8>> copies;
        for (int i = 0; i < 50; ++i)
          copies.push_back(*origin);
        ++ready;
        while (ready.load() < 9) {
        }
        for (const auto& c : copies)
          if (c.SizeInUnits() != 200 || c.begin()[199] != 'm')
            ++bad;
        copies.clear();
      });
    while (ready.load() < 8) {
    }
    ++ready;
    delete origin; // released while the threads release theirs
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(frees.Count(), 1) << round;
  }
}

} // namespace
