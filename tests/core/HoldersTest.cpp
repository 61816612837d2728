/*
 * Checks the ownership rules of the holder templates: when a holder is null, when a copy has its
 * own value, and when a handle or object is released. Releases are seen from outside: a disposer
 * writes handles to one shared list, and counted objects raise a counter or append to a log when
 * destroyed. Inner scopes end the holders' lives before the final checks, so destructor effects
 * are included. The list lives as long as the process, so a test that reads it clears it first.
 */
#include "core/Holders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/Identifiers.h"

namespace {

// ---------------------------------------------------------------- NullOr

TEST(NullOrTest, CopiesAndAssignments) {
  // A default-constructed holder is null, and its arrow yields a null pointer instead of failing,
  // so it can be called without asking IsNull first.
  NullOr<std::string> empty;
  EXPECT_TRUE(empty.IsNull());
  EXPECT_EQ(empty.operator->(), nullptr);

  NullOr<std::string> emptyCopy(empty);
  EXPECT_TRUE(emptyCopy.IsNull());

  NullOr<std::string> value(std::string("abc"));
  NullOr<std::string> copy(value);
  ASSERT_FALSE(copy.IsNull());
  EXPECT_EQ(*copy, "abc");
  EXPECT_NE(copy.operator->(), value.operator->()); // its own heap copy

  // The alias turns the next line into a self-assignment. An assignment that dropped its old value
  // before copying the new one would lose "abc" here.
  NullOr<std::string>& alias = value;
  value = alias;
  ASSERT_FALSE(value.IsNull());
  EXPECT_EQ(value.Value(), "abc");

  // Assignment carries the null state too: a null source empties a filled target, and a filled
  // source fills a null one.
  copy = empty;
  EXPECT_TRUE(copy.IsNull());
  empty = value;
  EXPECT_EQ(*empty, "abc");
}

// Its constructor multiplies by ten, so a value that went through it can be told from a plain copy
// of the integer. The constructor is explicit, so a holder has to construct the Wide directly.
struct Wide {
  explicit Wide(int v) : value(v * 10) {}
  int value;
};

TEST(NullOrTest, AssignmentFromOtherType) {
  NullOr<Wide> target(Wide(1));
  // The int inside the source is passed to Wide's constructor, so 4 arrives as 40. A null source
  // makes the target null.
  target = NullOr<int>(4);
  ASSERT_FALSE(target.IsNull());
  EXPECT_EQ(target->value, 40);
  target = NullOr<int>();
  EXPECT_TRUE(target.IsNull());
}

TEST(NullOrTest, NullIsOneSharedEmptyHolder) {
  const NullOr<int>& a = NullOr<int>::Null();
  const NullOr<int>& b = NullOr<int>::Null();
  // Comparing addresses shows that Null() returns a reference to one object, not a fresh holder
  // per call.
  EXPECT_EQ(&a, &b);
  EXPECT_TRUE(a.IsNull());
}

TEST(NullOrTest, AHolderMovedFromIsEmpty) {
  NullOr<std::string> source(std::string("abc"));
  NullOr<std::string> target(std::move(source));
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is under test
  EXPECT_TRUE(source.IsNull());
  EXPECT_EQ(*target, "abc");
  // A moved-from holder stays usable: it takes a new value here and is then moved from again, this
  // time by assignment instead of construction.
  source = std::string("def");
  target = std::move(source);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is under test
  EXPECT_TRUE(source.IsNull());
  EXPECT_EQ(*target, "def");
  // The arrow of a const holder reaches a value it may change.
  const NullOr<std::string> held(std::string("x"));
  held->append("y");
  EXPECT_EQ(held.Value(), "xy");
}

// Numbers and identities live inside the holder; the holder's rules stay those of the heap copy.
template <class V>
class NullOrKeptInside : public ::testing::Test {};
using KeptInsideKinds = ::testing::Types<uint32_t, unsigned long long, bool, ActionID>;
TYPED_TEST_SUITE(NullOrKeptInside, KeptInsideKinds);

// Gives test values for each kind. Integers and identities get n itself, so 1, 2 and 3 are
// distinct. A bool has only two values, so it takes the parity of n: 1 and 3 give true, 2 gives
// false, and neighbouring numbers still differ.
template <class V>
V Sample(int n) {
  if constexpr (std::is_same_v<V, bool>)
    return n % 2 == 1;
  else
    return V(static_cast<uint32_t>(n));
}

// Runs once for each listed kind. It compares with == inside EXPECT_TRUE, so a kind needs equality
// but no printing.
TYPED_TEST(NullOrKeptInside, KeepsTheHoldersRules) {
  using V = TypeParam;
  NullOr<V> empty;
  EXPECT_TRUE(empty.IsNull());
  EXPECT_EQ(empty.operator->(), nullptr);

  NullOr<V> value(Sample<V>(1));
  ASSERT_FALSE(value.IsNull());
  EXPECT_TRUE(*value == Sample<V>(1));
  NullOr<V> copy(value);
  EXPECT_NE(copy.operator->(), value.operator->());
  // The arrow of a const holder reaches a value it may change, and a copy is a value of its own.
  const NullOr<V>& constant = copy;
  *constant.operator->() = Sample<V>(2);
  EXPECT_TRUE(copy.Value() == Sample<V>(2));
  EXPECT_TRUE(value.Value() == Sample<V>(1));

  NullOr<V> target(std::move(value));
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is under test
  EXPECT_TRUE(value.IsNull());
  EXPECT_TRUE(*target == Sample<V>(1));
  // Refills the holder that was just emptied, so that move assignment is tried on a target that
  // already has a value.
  value = Sample<V>(3);
  target = std::move(value);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is under test
  EXPECT_TRUE(value.IsNull());
  EXPECT_TRUE(*target == Sample<V>(3));
  // Moving normally empties the source. When source and target are the same holder, doing that
  // blindly would lose the value.
  NullOr<V>& alias = target;
  target = std::move(alias);
  EXPECT_TRUE(*target == Sample<V>(3)); // moved onto itself it keeps its value

  target = empty;
  EXPECT_TRUE(target.IsNull());
  copy.MakeNull();
  EXPECT_TRUE(copy.IsNull());
  EXPECT_TRUE(NullOr<V>::Null().IsNull());
}

TEST(NullOrTest, KeptInsideConvertsFromOtherHolders) {
  // Construction and assignment both convert from a holder of a narrower type. The null state is
  // carried over, not turned into a zero.
  NullOr<unsigned long long> wide = NullOr<uint32_t>(7);
  ASSERT_FALSE(wide.IsNull());
  EXPECT_EQ(*wide, 7u);
  wide = NullOr<uint32_t>();
  EXPECT_TRUE(wide.IsNull());
  // With a four-byte number the holder may take eight bytes, which leaves at most four for the
  // null state and padding.
  static_assert(sizeof(NullOr<uint32_t>) <= 2 * sizeof(uint32_t), "a number is kept inside");
}

// ---------------------------------------------------------------- Owned

std::vector<int>& Disposed() {
  // A function-local static is created on first use and keeps its contents between tests, which is
  // why they begin by clearing it.
  static std::vector<int> disposed;
  return disposed;
}

// Records each disposed handle in order. Zero is what an empty OwnedHandle contains, and it is
// left out, so a holder emptied by a transfer leaves no entry.
struct RecordingDisposer {
  void Dispose(int handle) const {
    if (handle != 0)
      Disposed().push_back(handle);
  }
};

using OwnedHandle = Owned<int, RecordingDisposer>;

TEST(OwnedTest, AssignmentTakesHandleAndDisposesOld) {
  Disposed().clear();
  {
    OwnedHandle target(7);
    OwnedHandle source(9);
    // Assigning from a non-const holder transfers the handle: the source drops to 0, the target
    // takes 9, and the target's old 7 is disposed at once, before the scope ends.
    target = source;
    EXPECT_EQ(source.Get(), 0);
    EXPECT_EQ(target.Get(), 9);
    EXPECT_EQ(Disposed(), std::vector<int>({7}));
  }
  // The source was empty and disposed nothing; the target disposed 9.
  EXPECT_EQ(Disposed(), std::vector<int>({7, 9}));
}

TEST(OwnedTest, SelfAssignmentKeepsHandle) {
  Disposed().clear();
  {
    OwnedHandle held(5);
    OwnedHandle& alias = held;
    // Disposing the old handle before noticing that both sides are the same holder would record 5
    // here and leave a dead handle behind.
    held = alias;
    EXPECT_EQ(held.Get(), 5);
    EXPECT_TRUE(Disposed().empty());
  }
  EXPECT_EQ(Disposed(), std::vector<int>({5}));
}

TEST(OwnedTest, ConstructionFromHolderMovesAndEmptyDisposesNothing) {
  Disposed().clear();
  {
    OwnedHandle empty;
    OwnedHandle first(3);
    // Construction from a plain holder transfers just as std::move does. Handle 3 passes through
    // three holders and is recorded once, by the last one.
    OwnedHandle second(first);
    EXPECT_EQ(first.Get(), 0);
    EXPECT_EQ(second.Get(), 3);
    OwnedHandle third(std::move(second));
    EXPECT_EQ(third.Get(), 3);
  }
  EXPECT_EQ(Disposed(), std::vector<int>({3}));
}

TEST(OwnedTest, FileDescriptorIsClosed) {
  int fds[2];
  // An ASSERT, since the rest of the test works on descriptors that exist only if pipe succeeded.
  ASSERT_EQ(pipe(fds), 0);
  { Owned<int, DisposeFDByClose> reader(fds[0]); }
  // With the reading end closed, writing fails with EPIPE (SIGPIPE ignored here).
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
  Owned<int, DisposeFDByClose> none(-1); // closes nothing
}

// ---------------------------------------------------------------- AutoPtr / AutoArray

struct Counted {
  explicit Counted(std::atomic<int>& deletions) : deletions_(deletions) {}
  virtual ~Counted() { ++deletions_; }
  std::atomic<int>& deletions_;
};

struct DerivedCounted : Counted {
  DerivedCounted(std::atomic<int>& deletions, std::string& log) : Counted(deletions), log_(log) {}
  // Runs before the base destructor raises the counter. A count without "derived" in the log would
  // mean that the object was destroyed as a plain Counted.
  ~DerivedCounted() override { log_ += "derived"; }
  std::string& log_;
};

TEST(AutoPtrTest, TransferAndDeletionThroughBase) {
  std::atomic<int> deletions{0};
  std::string log;
  {
    AutoPtr<DerivedCounted> derived(new DerivedCounted(deletions, log));
    // Converting to a holder of the base type moves ownership and leaves the derived holder null,
    // so the object still has a single owner.
    AutoPtr<Counted> base(derived);
    EXPECT_TRUE(derived.IsNull());
    AutoPtr<Counted> other(new Counted(deletions));
    // The one deletion is the plain Counted that other held. The empty log shows that the derived
    // object is still alive in its new holder.
    other = base; // the old object goes
    EXPECT_EQ(deletions, 1);
    EXPECT_TRUE(base.IsNull());
    EXPECT_EQ(log, "");
  }
  EXPECT_EQ(deletions, 2);
  EXPECT_EQ(log, "derived");
}

TEST(AutoArrayTest, ArrayIsDestroyedElementByElement) {
  std::atomic<int> deletions{0};
  struct Element {
    std::atomic<int>* deletions = nullptr;
    // The pointer stays null until the test sets it, so an element counts its destruction only
    // after it has been linked to the counter.
    ~Element() {
      if (deletions)
        ++*deletions;
    }
  };
  {
    AutoArray<Element> array(new Element[3]);
    for (int i = 0; i < 3; ++i)
      array[i].deletions = &deletions;
    // The transfer empties the first holder. Two owners would destroy the elements twice and not
    // give the expected 3.
    AutoArray<Element> moved(array);
    EXPECT_EQ(array.Get(), nullptr);
  }
  EXPECT_EQ(deletions, 3);
}

// ---------------------------------------------------------------- SharingPtr

TEST(SharingPtrTest, LastCopyDeletesOnce) {
  std::atomic<int> deletions{0};
  // The first two holders are allocated with new so that the test can destroy them in a chosen
  // order, while the third still shares the object.
  auto* first = new SharingPtr<Counted>(new Counted(deletions));
  EXPECT_TRUE(first->Alone());
  auto* second = new SharingPtr<Counted>(*first);
  EXPECT_FALSE(first->Alone());
  SharingPtr<Counted> third;
  third = *second;
  EXPECT_EQ(third.Get(), first->Get());
  delete first;
  delete second;
  EXPECT_EQ(deletions, 0);
  EXPECT_TRUE(third.Alone());
  // The third holder is the last owner by now, so overwriting it with an empty one deletes the
  // object at once.
  third = SharingPtr<Counted>();
  EXPECT_EQ(deletions, 1);
  EXPECT_TRUE(third.IsNull());
}

TEST(SharingPtrTest, EmptyHoldersAndMovesKeepTheirCount) {
  std::atomic<int> deletions{0};
  SharingPtr<Counted> empty;
  EXPECT_TRUE(empty.Alone());
  SharingPtr<Counted> emptyCopy(empty);
  EXPECT_FALSE(empty.Alone()) << "copies of an empty holder share its count";
  SharingPtr<Counted> held(new Counted(deletions));
  SharingPtr<Counted> moved(std::move(held));
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is under test
  EXPECT_FALSE(held.IsNull()) << "moving copies";
  EXPECT_EQ(held.Get(), moved.Get());
  EXPECT_FALSE(moved.Alone());
}

TEST(AutoPtrTest, ResetToTheObjectHeldKeepsIt) {
  std::atomic<int> deletions{0};
  Counted* object = new Counted(deletions);
  AutoPtr<Counted> holder(object);
  // Deleting the old object without comparing pointers would leave the holder pointing at a
  // destroyed object.
  holder.Reset(object);
  EXPECT_EQ(deletions, 0);
  EXPECT_EQ(holder.Get(), object);
  holder.Reset();
  EXPECT_EQ(deletions, 1);
}

TEST(SharingPtrTest, AssignmentReleasesPreviousObject) {
  std::atomic<int> deletions{0};
  SharingPtr<Counted> a(new Counted(deletions));
  SharingPtr<Counted> b(new Counted(deletions));
  // The object first held by a loses its only owner and is deleted, while b's object now has two.
  a = b;
  EXPECT_EQ(deletions, 1);
  a = a;
  EXPECT_EQ(deletions, 1);
  EXPECT_EQ(a.Get(), b.Get());
}

// Each round, eight threads copy and release one shared object at nearly the same time. A lost
// count update would show as a missing or doubled deletion. The generator's seed is fixed, so the
// shuffles repeat from run to run.
TEST(SharingPtrTest, CopiesReleasedOnManyThreadsDeleteOnce) {
  constexpr int kRounds = 200;
  constexpr int kThreads = 8;
  std::atomic<int> deletions{0};
  std::mt19937 random(12345);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<SharingPtr<Counted>> copies;
    {
      // The original dies with this scope, so from here on only the copies in the vector own the
      // object.
      SharingPtr<Counted> original(new Counted(deletions));
      for (int i = 0; i < kThreads; ++i)
        copies.push_back(original);
    }
    std::shuffle(copies.begin(), copies.end(), random);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The captured copy is made on the main thread, before the new thread starts. The lambda is
      // mutable because it later assigns to its own copy.
      threads.emplace_back([&go, mine = SharingPtr<Counted>(copies[i])]() mutable {
        while (!go)
          std::this_thread::yield();
        SharingPtr<Counted> another(mine); // copy and release on this thread too
        mine = SharingPtr<Counted>();
      });
    }
    // Must come before go is set: the main thread gives up its copies first, so the final release
    // happens on one of the workers.
    copies.clear();
    go = true;
    // Joining makes sure that the workers' releases are done before the counter is read, and that
    // go is not destroyed while a thread still reads it.
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(deletions, round + 1);
  }
}

TEST(SharingPtrTest, ConvertsToBase) {
  std::atomic<int> deletions{0};
  std::string log;
  {
    SharingPtr<DerivedCounted> derived(new DerivedCounted(deletions, log));
    // The base holder joins the same count, so neither is alone, and the object is deleted once
    // although the two holders have different types.
    SharingPtr<Counted> base(derived);
    EXPECT_EQ(base.Get(), derived.Get());
    EXPECT_FALSE(base.Alone());
  }
  EXPECT_EQ(deletions, 1);
  EXPECT_EQ(log, "derived");
}

} // namespace

TEST(NullOrConstRef, RefersWithoutOwning) {
  const NullOrConstRef<int> none;
  EXPECT_TRUE(none.IsNull());
  EXPECT_FALSE(static_cast<bool>(none));
  EXPECT_EQ(none.operator->(), nullptr);
  int value = 5;
  const NullOrConstRef<int> some(value);
  EXPECT_FALSE(some.IsNull());
  // Changing the variable after the reference was made shows through it, because only the address
  // is kept. The variable must therefore outlive the reference.
  value = 6;
  EXPECT_EQ(some.Value(), 6) << "a view of the value, not a copy";
  EXPECT_EQ(&*some, &value);

  NullOr<int> holder;
  // A null holder converts to a null reference. A filled one gives a reference to the value inside
  // the holder, with no copy made.
  EXPECT_TRUE(NullOrConstRef<int>(holder).IsNull());
  holder = 7;
  const NullOrConstRef<int> held(holder);
  EXPECT_EQ(&held.Value(), &holder.Value());
  static_assert(!std::is_constructible_v<NullOrConstRef<int>, int&&>, "a temporary cannot be referred to");
}

TEST(MakeSharing, SharesOneObject) {
  // The arguments go on to the string's constructor, where (3, 'x') means three times the letter
  // x.
  const SharingPtr<std::string> a = MakeSharing<std::string>(3, 'x');
  const SharingPtr<std::string> b = a;
  EXPECT_EQ(*b, "xxx");
  EXPECT_EQ(a.Get(), b.Get());
  EXPECT_FALSE(a.Alone());
}
