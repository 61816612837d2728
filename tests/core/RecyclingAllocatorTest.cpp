#include "core/RecyclingAllocator.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycles = false;
#else
constexpr bool kRecycles = true;
#endif

struct Record {
  explicit Record(int v) : value(v), text(200, static_cast<char>('a' + v % 26)) {}
  int value;
  std::string text;
  unsigned char bytes[1024] = {};
};

// Blocks of its own type, so that no other test's blocks are on the list.
template <int N>
struct Tagged {
  long payload[8] = {};
};

TEST(RecyclingAllocator, AFreedBlockServesTheNextAllocation) {
  RecyclingAllocator<Tagged<1>, 4> allocator;
  Tagged<1>* first = allocator.allocate(1);
  allocator.deallocate(first, 1);
  Tagged<1>* second = allocator.allocate(1);
  // Under the address sanitizer nothing is kept, so a use of the freed block would still be reported.
  EXPECT_EQ(second == first, kRecycles);
  allocator.deallocate(second, 1);
}

TEST(RecyclingAllocator, KeepsNoMoreThanItsLimit) {
  RecyclingAllocator<Tagged<2>, 4> allocator;
  std::vector<Tagged<2>*> made;
  for (int i = 0; i < 10; ++i)
    made.push_back(allocator.allocate(1));
  const std::set<Tagged<2>*> freed(made.begin(), made.end());
  for (Tagged<2>* p : made)
    allocator.deallocate(p, 1);
  std::size_t reused = 0;
  std::vector<Tagged<2>*> again;
  for (int i = 0; i < 10; ++i) {
    again.push_back(allocator.allocate(1));
    reused += freed.count(again.back());
  }
  // The list took the first four freed and hands them out newest first; the heap may give back others too.
  if (kRecycles) {
    EXPECT_GE(reused, 4u);
    EXPECT_EQ(again[0], made[3]);
    EXPECT_EQ(again[3], made[0]);
  }
  for (Tagged<2>* p : again)
    allocator.deallocate(p, 1);
}

TEST(RecyclingAllocator, SharedRecordsAreMadeWholeEachTime) {
  const RecyclingAllocator<Record> allocator;
  const Record* last = nullptr;
  for (int i = 0; i < 50; ++i) {
    auto record = std::allocate_shared<Record>(allocator, i);
    EXPECT_EQ(record->value, i);
    EXPECT_EQ(record->text, std::string(200, static_cast<char>('a' + i % 26)));
    EXPECT_EQ(record->bytes[1023], 0);
    record->bytes[1023] = 7; // a block handed out again must not bring this back
    if (kRecycles && last != nullptr) {
      EXPECT_EQ(record.get(), last);
    }
    last = record.get();
  }
}

TEST(RecyclingAllocator, ABlockFreedOnAnotherThreadStaysUsable) {
  const RecyclingAllocator<Record> allocator;
  auto record = std::allocate_shared<Record>(allocator, 3);
  std::thread other([held = std::move(record)]() mutable {
    // The last holder is here: the block joins this thread's list and goes back to the heap when it ends.
    held.reset();
    auto mine = std::allocate_shared<Record>(RecyclingAllocator<Record>(), 4);
    EXPECT_EQ(mine->value, 4);
  });
  other.join();
  auto again = std::allocate_shared<Record>(allocator, 5);
  EXPECT_EQ(again->value, 5);
}

TEST(RecyclingAllocator, ArraysBypassTheList) {
  std::vector<Tagged<3>, RecyclingAllocator<Tagged<3>, 4>> values(100);
  values.resize(1000);
  EXPECT_EQ(values.size(), 1000u);
  values.clear();
  values.shrink_to_fit();
  EXPECT_EQ(values.capacity(), 0u);
}

// Held by unique_ptr and deleted through its base, as the server's per-answer objects are.
struct Answer : RecycledAllocation<Answer> {
  virtual ~Answer() = default;
  long payload[6] = {};
};
struct LargerAnswer : Answer {
  explicit LargerAnswer(int* destroyed) : destroyed(destroyed) {}
  ~LargerAnswer() override { ++*destroyed; }
  int* destroyed;
  long more[16] = {};
};

TEST(RecycledAllocation, TheClassReusesItsBlocksAndADerivedSizeTakesTheHeap) {
  const Answer* first = nullptr;
  {
    auto a = std::make_unique<Answer>();
    first = a.get();
  }
  auto again = std::make_unique<Answer>();
  EXPECT_EQ(again.get() == first, kRecycles);

  // Freed through the base with its own size: neither handed out as a smaller block nor kept.
  int destroyed = 0;
  const void* larger = nullptr;
  {
    std::unique_ptr<Answer> l = std::make_unique<LargerAnswer>(&destroyed);
    larger = l.get();
  }
  EXPECT_EQ(destroyed, 1);
  auto small = std::make_unique<Answer>();
  EXPECT_NE(static_cast<const void*>(small.get()), larger);
}

} // namespace
