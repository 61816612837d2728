// Counts heap allocations with a replacement operator new, so it lives in an
// executable of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/Containers.h"

namespace {
std::atomic<bool> gCounting{false};
std::atomic<int> gAllocations{0};
std::atomic<std::size_t> gLastSize{0};
} // namespace

// GCC cannot tell that these replace the global operators, and warns that free() meets a pointer from new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (gCounting) {
    ++gAllocations;
    gLastSize = size;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

// Allocations made while it lives.
struct AllocationCount {
  AllocationCount() {
    gAllocations = 0;
    gCounting = true;
  }
  ~AllocationCount() { gCounting = false; }
  int Made() const { return gAllocations; }
};

TEST(StackBaseTest, PieceOfEightAfterFourAndSpareReused) {
  int first[4];
  StackBase stack(Data(first, sizeof(first)), sizeof(int));
  {
    AllocationCount count;
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(stack.Allocate(), &first[3 - i]);
    EXPECT_EQ(count.Made(), 0);
    void* fifth = stack.Allocate();
    EXPECT_EQ(count.Made(), 1);
    // A header followed by storage for 8 elements.
    EXPECT_GE(gLastSize.load(), 8 * sizeof(int));
    EXPECT_LT(gLastSize.load(), 8 * sizeof(int) + 64);
    EXPECT_NE(fifth, &first[0]);

    stack.Pop(); // back to 4: the heap piece becomes the spare
    EXPECT_EQ(stack.Count(), 4u);
    EXPECT_TRUE(stack.HasSpare());
    EXPECT_EQ(stack.AtDepth(0), reinterpret_cast<unsigned char*>(&first[0]));

    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(stack.Allocate(), fifth); // the spare again, at the same place
      stack.Pop();
    }
    EXPECT_EQ(count.Made(), 1);

    // Nine more fill the piece of 8 and open one of 16.
    for (int i = 0; i < 9; ++i)
      stack.Allocate();
    EXPECT_EQ(count.Made(), 2);
    EXPECT_EQ(stack.Count(), 13u);
    stack.Pop(9); // across both heap pieces: one is kept as the spare
    EXPECT_EQ(stack.Count(), 4u);
    EXPECT_TRUE(stack.HasSpare());
    stack.Allocate();
    EXPECT_EQ(count.Made(), 2);
    stack.PopAll();
    EXPECT_FALSE(stack.HasSpare());
    EXPECT_EQ(stack.Count(), 0u);
    EXPECT_EQ(stack.AtDepth(0), nullptr);
  }
}

TEST(StackBaseTest, EmptyingTheFirstPieceFreesTheSpare) {
  int first[2];
  StackBase stack(Data(first, sizeof(first)), sizeof(int));
  for (int i = 0; i < 3; ++i)
    stack.Allocate();
  stack.Pop();
  EXPECT_TRUE(stack.HasSpare());
  stack.Pop();
  stack.Pop();
  EXPECT_FALSE(stack.HasSpare());
  AllocationCount count;
  for (int i = 0; i < 3; ++i)
    stack.Allocate();
  EXPECT_EQ(count.Made(), 1);
}

} // namespace
