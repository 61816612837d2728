/*
 * Tests growing arrays, a fixed-capacity stack, a stack built of pieces, and linked lists with
 * loops that survive changes to the list. The array and stack tests lean on Tracked, whose
 * destructor logs its value, to check both which elements die and in what order. The list tests
 * link local Item objects in place and read the order back with Names and Backwards. A ListLoop is
 * told of removals, so that it can stand in the gap a removed node leaves and still step on from
 * there.
 */
#include "core/Containers.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- ExtensibleArray

struct Tracked {
  Tracked(int v, std::vector<int>& log) : value(v), log_(&log) {}
  // The log shows the order of destruction, and a stray copy or temporary would show up as an
  // extra entry. The log must outlive the object, so the tests declare it first.
  ~Tracked() { log_->push_back(value); }
  int value;
  std::vector<int>* log_;
};

TEST(ExtensibleArrayTest, ChunksDoubleAndElementsNeverMove) {
  std::vector<int> destroyed;
  ExtensibleArray<Tracked, 3> array;
  std::vector<const Tracked*> addresses;
  // Chunks hold 3, 6 and 12 elements, that is indexes 0-2, 3-8 and 9-20, so 21 elements fill three
  // chunks exactly and a fourth must not exist.
  for (int i = 0; i < 21; ++i) {
    addresses.push_back(&array.Append(i, destroyed));
    // Only the chunks that element i needs exist.
    EXPECT_EQ(array.Base().HasChunk(1), i >= 3) << i;
    EXPECT_EQ(array.Base().HasChunk(2), i >= 9) << i;
  }
  struct Case {
    uint32_t index;
    unsigned chunk;
  } cases[] = {{0, 0}, {2, 0}, {3, 1}, {8, 1}, {9, 2}, {20, 2}};
  for (const Case& c : cases)
    EXPECT_EQ(array.Base().ChunkOf(c.index), c.chunk) << c.index;
  EXPECT_FALSE(array.Base().HasChunk(3));
  ASSERT_EQ(array.Count(), 21u);
  for (uint32_t i = 0; i < 21; ++i) {
    // References returned by Append stay valid while the array grows, because new chunks are added
    // and old elements are not copied over.
    EXPECT_EQ(&array[i], addresses[i]) << i;
    EXPECT_EQ(array[i].value, int(i));
  }
  // Elements 0-2 are inside the object itself.
  auto* self = reinterpret_cast<const unsigned char*>(&array);
  auto* first = reinterpret_cast<const unsigned char*>(addresses[0]);
  EXPECT_TRUE(first >= self && first < self + sizeof(array));
}

TEST(ExtensibleArrayTest, ReleaseDestroysNewestFirstAndKeepsNearChunks) {
  std::vector<int> destroyed;
  {
    ExtensibleArray<Tracked, 3> array;
    for (int i = 0; i < 12; ++i)
      array.Append(i, destroyed);
    ASSERT_TRUE(array.Base().HasChunk(2));
    // Chunk 1 begins at index 3 and chunk 2 at index 9. Twice the remaining count is 4, which
    // reaches into chunk 1 but not chunk 2. Keeping the near chunk saves freeing and allocating
    // again when the count moves back and forth over a border.
    array.Release(10); // back to 2 elements
    EXPECT_EQ(destroyed, std::vector<int>({11, 10, 9, 8, 7, 6, 5, 4, 3, 2}));
    EXPECT_EQ(array.Count(), 2u);
    EXPECT_TRUE(array.Base().HasChunk(1)); // twice the count still reaches it
    EXPECT_FALSE(array.Base().HasChunk(2));
    // Growing again reuses chunk 1 at the same place.
    const Tracked* again = &array.Append(3, destroyed);
    EXPECT_EQ(again->value, 3);
    EXPECT_EQ(array.Base().ChunkOf(2), 0u);
    destroyed.clear();
  }
  // The element with value 3 was appended at index 2, so destroying the array logs 3 before 1 and
  // 0.
  EXPECT_EQ(destroyed, std::vector<int>({3, 1, 0}));
}

TEST(ExtensibleArrayTest, ReleaseOfElementOnlyForNewest) {
  int storage[2];
  // The base class deals in raw room, not objects: the caller supplies chunk 0 and its element
  // size, and no constructors or destructors run. storage is declared first so that it outlives
  // raw.
  ExtensibleArrayBase raw(sizeof(int), Data(storage, sizeof(storage)));
  void* a = raw.Allocate(sizeof(int));
  void* b = raw.Allocate(sizeof(int));
  EXPECT_EQ(a, &storage[0]);
  EXPECT_EQ(b, &storage[1]);
  // Giving back room works only in reverse order. That lets a failed construction undo its own
  // Allocate without disturbing older elements.
  raw.Release(a); // not the newest: nothing
  EXPECT_EQ(raw.Count(), 2u);
  raw.Release(b);
  EXPECT_EQ(raw.Count(), 1u);
  void* c = raw.Allocate(sizeof(int));
  EXPECT_EQ(c, b);
  // The two slots in storage are taken, so this third element needs chunk 1, twice the size of
  // chunk 0.
  void* d = raw.Allocate(sizeof(int)); // chunk 1, room for 4
  EXPECT_TRUE(raw.HasChunk(1));
  EXPECT_NE(d, nullptr);
  raw.ReleaseAll();
  EXPECT_EQ(raw.Count(), 0u);
  EXPECT_FALSE(raw.HasChunk(1));
}

struct ThrowsOnNegative {
  explicit ThrowsOnNegative(int v) : value(v) {
    if (v < 0)
      throw std::runtime_error("negative");
  }
  int value;
};

TEST(ExtensibleArrayTest, FailedConstructionLeavesCountUnchanged) {
  ExtensibleArray<ThrowsOnNegative, 2> array;
  array.Append(1);
  // The constructor throws after room was taken for the element. That room must be given back, or
  // index 1 would count as an element that was never built, and the array would later destroy it.
  EXPECT_THROW(array.Append(-1), std::runtime_error);
  EXPECT_EQ(array.Count(), 1u);
  EXPECT_EQ(array.Append(2).value, 2);
  EXPECT_EQ(array[1].value, 2);
}

// ---------------------------------------------------------------- FiniteStack

TEST(FiniteStackTest, FifthPushThrowsStackFull) {
  FiniteStack<double, 4> stack;
  for (int i = 0; i < 4; ++i)
    stack.Push(i + 0.5);
  // The refused push must leave the stack as it was: four elements, with 3.5 on top.
  EXPECT_THROW(stack.Push(9.0), StackFull);
  EXPECT_EQ(stack.Count(), 4u);
  EXPECT_EQ(stack.Top(), 3.5);
  // The index is a depth counted from the top, so 3 is the oldest of four elements.
  EXPECT_EQ(stack[3], 0.5);
  stack.Pop();
  EXPECT_EQ(stack.Top(), 2.5);
  stack.Push(7.0);
  EXPECT_EQ(stack.Top(), 7.0);
  EXPECT_STREQ(StackFull().what(), "StackFull");
}

TEST(FiniteStackTest, PopAllDestroysEveryElement) {
  std::vector<int> destroyed;
  {
    FiniteStack<Tracked, 3> stack;
    stack.Push(1, destroyed);
    stack.Push(2, destroyed);
    stack.Push(3, destroyed);
    stack.PopAll();
    EXPECT_EQ(destroyed, std::vector<int>({3, 2, 1}));
    EXPECT_EQ(stack.Count(), 0u);
    stack.Push(4, destroyed); // room again after PopAll
  }
  // The destructor adds only 4. Elements already destroyed by PopAll must not be destroyed a
  // second time.
  EXPECT_EQ(destroyed, std::vector<int>({3, 2, 1, 4}));
}

// ---------------------------------------------------------------- StackOf (allocation counts in
// StackBaseTest)

TEST(StackOfTest, DepthReachesAcrossPieces) {
  InlineStackOf<int, 2> stack;
  // Pieces of 2, 4 and 8 hold the first 14 elements, so the fifteenth opens the piece of 16.
  for (int i = 0; i < 15; ++i)
    stack.Push(i); // pieces of 2, 4, 8 and 16
  EXPECT_EQ(stack.Count(), 15u);
  for (uint32_t d = 0; d < 15; ++d)
    EXPECT_EQ(stack[d], 14 - int(d)) << d;
  EXPECT_EQ(stack.AtDepth(15), nullptr);
  // Leaves 6 elements, which exactly fill the pieces of 2 and 4; the pop has to cross out of the
  // two later pieces.
  stack.Pop(9);
  EXPECT_EQ(stack.Count(), 6u);
  EXPECT_EQ(stack.Top(), 5);
  for (uint32_t d = 0; d < 6; ++d)
    EXPECT_EQ(stack[d], 5 - int(d)) << d;
  EXPECT_EQ(stack.AtDepth(6), nullptr);
  // With the first two pieces full, this push starts in the next piece, so depth 1 must look back
  // over a border to find 5.
  stack.Push(100);
  EXPECT_EQ(stack[1], 5);
  EXPECT_EQ(stack.Top(), 100);
}

TEST(StackOfTest, PopsDestroyElements) {
  std::vector<int> destroyed;
  {
    InlineStackOf<std::string, 2> strings;
    // A string this long owns heap memory, so a pop that skipped the destructor would leak it.
    strings.Push("a long enough text that lives on the heap");
    strings.Push("b");
    strings.Push("c");
    strings.Pop();
    EXPECT_EQ(strings.Top(), "b");
    strings.Pop(2);
    EXPECT_EQ(strings.Count(), 0u);
    EXPECT_EQ(strings.AtDepth(0), nullptr);
    InlineStackOf<Tracked, 1> tracked;
    tracked.Push(1, destroyed);
    tracked.Push(2, destroyed);
    tracked.Push(3, destroyed);
    tracked.Pop(2);
    EXPECT_EQ(destroyed, std::vector<int>({3, 2}));
  }
  EXPECT_EQ(destroyed, std::vector<int>({3, 2, 1}));
}

// ---------------------------------------------------------------- List and SequenceLoop

struct Item : ListNode {
  explicit Item(char n) : name(n) {}
  char name;
};

std::string Names(const List& list) {
  std::string names;
  // The cast to Item holds because the tests that use this function add nothing but Items to their
  // lists.
  for (ListLoop loop(list); !loop.AtEnd(); ++loop)
    names += static_cast<Item*>(loop.Current())->name;
  return names;
}

std::string Backwards(const List& list) {
  std::string names;
  // Follows the backward links, so a wrong previous pointer shows even when the forward order
  // looks right.
  for (ListNode* n = list.Last(); n != nullptr; n = n->PreviousNode())
    names += static_cast<Item*>(n)->name;
  return names;
}

TEST(ListTest, AddAtEveryPlaceAndRemove) {
  List list;
  // The list does not own its nodes. Being declared after it, the items are destroyed first, while
  // the list they might have to leave still exists.
  Item a('a'), b('b'), c('c'), d('d'), e('e');
  // The order grows as b, ab, abd, abcd, abcde.
  list.Add(b, AfterEnd());
  list.Add(a, BeforeStart());
  list.Add(d, AfterEnd());
  list.Add(c, Before(), d);
  list.Add(e, After(), d);
  EXPECT_EQ(Names(list), "abcde");
  EXPECT_EQ(Backwards(list), "edcba");
  EXPECT_EQ(list.Count(), 5u);
  list.Remove(c);
  EXPECT_EQ(c.InList(), nullptr);
  EXPECT_EQ(c.NextNode(), nullptr);
  EXPECT_EQ(Names(list), "abde");
  EXPECT_EQ(Backwards(list), "edba");
  list.RemoveAll();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.Count(), 0u);
}

TEST(ListTest, NodeRemovesItselfWhenDestroyed) {
  List list;
  Item a('a'), c('c');
  list.Add(a, AfterEnd());
  {
    Item b('b');
    list.Add(b, AfterEnd());
    list.Add(c, AfterEnd());
    EXPECT_EQ(Names(list), "abc");
  }
  EXPECT_EQ(Names(list), "ac");
  EXPECT_EQ(Backwards(list), "ca");
  list.RemoveAll();
}

TEST(SequenceLoopTest, RemovingCurrentStepsToFollower) {
  List list;
  Item a('a'), b('b'), c('c');
  list.Add(a, AfterEnd());
  list.Add(b, AfterEnd());
  list.Add(c, AfterEnd());
  ListLoop loop(list);
  ++loop; // on b
  list.Remove(b);
  // A null Current does not mean the end: the loop is in the gap where b was. Code that removes
  // nodes while looping must test AtEnd.
  EXPECT_EQ(loop.Current(), nullptr);
  EXPECT_FALSE(loop.AtEnd());
  EXPECT_EQ(loop.Next(), &c);
  EXPECT_EQ(loop.Previous(), &a);
  // From a gap, one step lands on the follower itself, so no node is skipped.
  ++loop;
  EXPECT_EQ(loop.Current(), &c);
  ++loop;
  EXPECT_TRUE(loop.AtEnd());
  list.RemoveAll();
}

TEST(SequenceLoopTest, RemovingNeighboursOfTheGap) {
  List list;
  Item a('a'), b('b'), c('c'), d('d');
  for (Item* i : {&a, &b, &c, &d})
    list.Add(*i, AfterEnd());
  ListLoop loop(list);
  ++loop; // on b
  list.Remove(b);
  list.Remove(c); // the remembered next goes: the gap now leads to d
  list.Remove(a); // the remembered previous goes
  EXPECT_EQ(loop.Next(), &d);
  EXPECT_EQ(loop.Previous(), nullptr);
  ++loop;
  EXPECT_EQ(loop.Current(), &d);
  list.RemoveAll();
}

TEST(SequenceLoopTest, InsertionNextToTheGap) {
  List list;
  Item a('a'), b('b'), c('c'), x('x'), y('y');
  list.Add(a, AfterEnd());
  list.Add(b, AfterEnd());
  list.Add(c, AfterEnd());
  ListLoop loop(list);
  ++loop; // on b
  list.Remove(b);
  // The gap lies between a and c. x goes in behind it and y in front of it, giving a, y, gap, x,
  // c.
  list.Add(x, After(), loop);  // reached by the next step
  list.Add(y, Before(), loop); // behind the loop: skipped
  EXPECT_EQ(Names(list), "ayxc");
  std::string seen;
  // The loop starts with a step because the gap has no current node to read.
  for (++loop; !loop.AtEnd(); ++loop)
    seen += static_cast<Item*>(loop.Current())->name;
  EXPECT_EQ(seen, "xc");
  list.RemoveAll();
}

TEST(SequenceLoopTest, InsertionNextToCurrentNode) {
  List list;
  Item a('a'), b('b'), x('x'), y('y');
  list.Add(a, AfterEnd());
  list.Add(b, AfterEnd());
  ListLoop loop(list); // on a
  list.Add(x, After(), loop);
  list.Add(y, Before(), loop);
  EXPECT_EQ(Names(list), "yaxb");
  ++loop;
  EXPECT_EQ(loop.Current(), &x);
  list.RemoveAll();
}

TEST(SequenceLoopTest, GapAtEitherEnd) {
  List list;
  Item a('a'), b('b'), x('x'), y('y');
  list.Add(a, AfterEnd());
  list.Add(b, AfterEnd());
  {
    ListLoop loop(list); // on a, the first node
    // Removing the first node leaves a gap with nothing before it, so "before the loop" has to
    // mean the front of the list.
    list.Remove(a);
    list.Add(y, Before(), loop); // no previous: at the front, skipped
    EXPECT_EQ(Names(list), "yb");
    ++loop;
    EXPECT_EQ(loop.Current(), &b);
    list.Remove(b);             // the last node: the gap has no next
    list.Add(x, After(), loop); // at the back, reached by the next step
    ++loop;
    EXPECT_EQ(loop.Current(), &x);
  }
  list.RemoveAll();
}

TEST(SequenceLoopTest, PastTheEndStaysAtEnd) {
  List list;
  Item a('a'), b('b');
  list.Add(a, AfterEnd());
  ListLoop loop(list);
  ++loop;
  ASSERT_TRUE(loop.AtEnd());
  list.Add(b, AfterEnd());
  // Once at the end, a loop stays there: neither the node added later nor another step brings it
  // back.
  ++loop;
  EXPECT_TRUE(loop.AtEnd());
  EXPECT_EQ(loop.Current(), nullptr);
  List empty;
  ListLoop onEmpty(empty); // an empty list starts at the end
  EXPECT_TRUE(onEmpty.AtEnd());
  list.RemoveAll();
}

TEST(SequenceLoopTest, SeveralLoopsRegisterAndUnregister) {
  List list;
  Item a('a'), b('b');
  list.Add(a, AfterEnd());
  list.Add(b, AfterEnd());
  ListLoop outer(list);
  {
    ListLoop inner(list);
    ++inner;
    list.Remove(b); // both loops are told
    EXPECT_EQ(inner.Current(), nullptr);
    // Only the loop standing on the removed node falls into a gap; the other keeps its place.
    EXPECT_EQ(outer.Current(), &a);
  }
  // inner unregistered: removing a must only touch outer.
  list.Remove(a);
  EXPECT_EQ(outer.Current(), nullptr);
  ++outer;
  EXPECT_TRUE(outer.AtEnd());
}

TEST(ListOfTest, LinksPointAtTheirObjects) {
  const std::string first = "first", second = "second";
  ListOf<const std::string> list;
  // The strings are not nodes themselves. Each link carries a pointer to one, so even const
  // objects can be listed, and they must outlive their links.
  ListLink<const std::string> l1(&first), l2(&second);
  list.Add(l1, BeforeStart());
  list.Add(l2, BeforeStart()); // newest first
  std::string joined;
  for (ListLoop loop(list); !loop.AtEnd(); ++loop)
    joined += *ListOf<const std::string>::DownCast(loop.Current())->Object();
  EXPECT_EQ(joined, "secondfirst");
  list.RemoveAll();
}

} // namespace
