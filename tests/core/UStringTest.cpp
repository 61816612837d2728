/*
 * Pins down the storage, editing, search and comparison rules of the string classes through
 * GoogleTest cases. UStringBody tests come first, since its rules on inline and heap blocks
 * reappear in AutoUString, which takes text from a non-const source, and CopiedUString, which
 * copies it. Most tests build text with Make or Pattern, run one operation, then read the result
 * back through Str; many also compare begin() with a saved pointer to tell a moved block from a
 * copied one. Table-driven tests print the case on failure. The last group covers
 * AutoNullTerminated, which takes over a string's storage or copies it to gain a terminating zero.
 */
#include "core/UString.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TextTestSupport.h"
#include "text/NamedEncoding.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

// The same value plays two roles in the tables below: the result of a failed search, and a count
// or position meaning "as far as possible".
constexpr uint32_t NotFound = 0xFFFFFFFFu;

// Ref only views s, but MakeUString copies the units, so the result may outlive a temporary
// argument.
AutoUString<UTF8> Make(const std::string& s) {
  return MakeUString(Ref(s));
}
// Repeats a to z, so text that was shifted, truncated or overwritten rarely compares equal.
// Pattern(28) ends in "zab".
std::string Pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i)
    s += static_cast<char>('a' + i % 26);
  return s;
}

// True when the text lies in the object's own inline buffer.
template <class S>
bool InObject(const S& s) {
  // Compares addresses as bytes, because sizeof counts bytes while begin() points to units that
  // may be wider. The end is exclusive: one past the object is already outside.
  const auto* p = reinterpret_cast<const char*>(s.begin());
  const auto* o = reinterpret_cast<const char*>(&s);
  return p >= o && p < o + sizeof(S);
}

// Expects fn to throw std::out_of_range with exactly the given text.
void ExpectOutOfRange(const std::function<void()>& fn, const std::string& text) {
  // Only std::out_of_range is caught. An exception of another type leaves this function and is
  // reported by GoogleTest as a failure of the running test.
  try {
    fn();
    ADD_FAILURE() << "no exception, expected " << text;
  } catch (const std::out_of_range& e) {
    // Wrapping what() in std::string compares the characters; two const char pointers would be
    // compared by address.
    EXPECT_EQ(std::string(e.what()), text);
  }
}

// The capacity is the largest of 64, the size and the requested capacity, and the block is inline
// exactly when that is 64. Size 200 with request 100 gives 200. Size 0 with request 65 goes to the
// heap, so capacity decides the storage, not the amount of text.
TEST(UStringBodyTest, CapacityRule) {
  struct Case {
    uint32_t size, capacity, expectedCapacity;
    bool inlineStorage;
  };
  const Case cases[] = {
      {0, 0, 64, true},   {10, 0, 64, true},  {64, 0, 64, true},     {64, 64, 64, true},
      {65, 0, 65, false}, {0, 65, 65, false}, {10, 100, 100, false}, {200, 100, 200, false},
  };
  for (const Case& c : cases) {
    UStringBody<UTF8> body(UTF8(), c.size, c.capacity);
    EXPECT_EQ(body.CapacityInUnits(), c.expectedCapacity) << c.size << "/" << c.capacity;
    EXPECT_EQ(body.SizeInUnits(), c.size);
    EXPECT_EQ(body.IsInline(), c.inlineStorage) << c.size << "/" << c.capacity;
    EXPECT_FALSE(body.IsShared());
  }
}

TEST(UStringBodyTest, SeizeMovesHeapBlockAndCopiesInlineText) {
  UStringBody<UTF8> heap(UTF8(), 100, 0);
  std::fill(heap.begin(), heap.end(), 'h');
  // Saved before Seize, because equality afterwards proves that the pointer changed hands and the
  // 100 units were not copied.
  const uint8_t* block = heap.begin();
  UStringBody<UTF8> taker;
  taker.Seize(heap);
  EXPECT_EQ(taker.begin(), block);
  EXPECT_EQ(taker.SizeInUnits(), 100u);
  EXPECT_EQ(taker.CapacityInUnits(), 100u);
  // The source must fall back to an empty inline buffer. If it kept the block, both objects would
  // free it.
  EXPECT_EQ(heap.SizeInUnits(), 0u);
  EXPECT_TRUE(heap.IsInline());
  EXPECT_EQ(heap.CapacityInUnits(), 64u);

  UStringBody<UTF8> small(UTF8(), 3, 0);
  std::copy_n("xyz", 3, small.begin());
  UStringBody<UTF8> other;
  other.Seize(small);
  EXPECT_TRUE(other.IsInline()); // rebased into its own buffer, not pointing into the source
  EXPECT_EQ(Str(other.Ref()), "xyz");
  EXPECT_EQ(small.SizeInUnits(), 0u);

  // Seizing from itself must change nothing; emptying the source as a last step would otherwise
  // wipe the text just taken.
  other.Seize(other);
  EXPECT_EQ(Str(other.Ref()), "xyz");
}

TEST(UStringBodyTest, DuplicateKeepsCapacity) {
  UStringBody<UTF8> heap(UTF8(), 70, 300);
  std::fill(heap.begin(), heap.end(), 'q');
  // Copy construction allocates a second block and reserves the full 300 units although only 70
  // are in use. CopiedUString behaves differently and allocates just what the text needs.
  const UStringBody<UTF8> copy(heap);
  EXPECT_NE(copy.begin(), heap.begin());
  EXPECT_EQ(copy.CapacityInUnits(), 300u);
  EXPECT_TRUE(copy.Ref() == heap.Ref());

  UStringBody<UTF8> small(UTF8(), 2, 0);
  small.begin()[0] = 'o';
  small.begin()[1] = 'k';
  const UStringBody<UTF8> smallCopy(small);
  EXPECT_TRUE(smallCopy.IsInline());
  EXPECT_EQ(Str(smallCopy.Ref()), "ok");
}

TEST(UStringBodyTest, ShareUsesOneBlockWhichOnlyTheLastHolderFrees) {
  // Created with new so that the owner can be destroyed while the sharer is still using the block.
  auto* owner = new UStringBody<UTF8>(UTF8(), 100, 0);
  std::fill(owner->begin(), owner->end(), 's');
  UStringBody<UTF8> sharer;
  sharer.Share(*owner);
  EXPECT_EQ(sharer.begin(), owner->begin());
  EXPECT_TRUE(sharer.IsShared());
  EXPECT_TRUE(owner->IsShared());
  delete owner; // flagged shared: must not free the block
  EXPECT_EQ(Str(sharer.Ref()), std::string(100, 's'));
  // A body still flagged as shared leaves its block alone on destruction, so the flag has to be
  // cleared on the survivor before it goes out of scope.
  sharer.SetShared(false); // the last holder frees it (a leak here fails under LeakSanitizer)

  UStringBody<UTF8> small(UTF8(), 5, 0);
  std::copy_n("short", 5, small.begin());
  UStringBody<UTF8> copy;
  // Inline text lives inside the object and would vanish with it, so Share copies it and leaves
  // both flags unset.
  copy.Share(small);
  EXPECT_TRUE(copy.IsInline());
  EXPECT_FALSE(copy.IsShared());
  EXPECT_FALSE(small.IsShared());
  EXPECT_EQ(Str(copy.Ref()), "short");
}

TEST(UStringBodyTest, SetEndWithinCapacityOnly) {
  UStringBody<UTF8> body(UTF8(), 3, 0);
  // The limit is the capacity, not the current size, and it is inclusive: a 3-unit body may be
  // stretched to all 64 units, but not to 65.
  body.SetEnd(body.begin() + 64);
  EXPECT_EQ(body.SizeInUnits(), 64u);
  body.SetEnd(body.begin());
  EXPECT_EQ(body.SizeInUnits(), 0u);
  // Sets a size of 2 first, so that the final check can show that the two refused calls left the
  // end where it was.
  body.SetEnd(body.begin() + 2);
  ExpectOutOfRange([&] { body.SetEnd(body.begin() + 65); }, "SetEnd out of range");
  ExpectOutOfRange([&] { body.SetEnd(body.begin() - 1); }, "SetEnd out of range");
  EXPECT_EQ(body.SizeInUnits(), 2u);
}

TEST(AutoUStringTest, InlineUpTo64UnitsThenExactHeapBlock) {
  struct Case {
    size_t size;
    uint32_t capacity;
    bool inObject;
  };
  // 64 and 65 sit on either side of the inline limit. From 65 on, a new string gets a block of
  // exactly its own size, with no spare room.
  const Case cases[] = {{0, 64, true}, {1, 64, true}, {64, 64, true}, {65, 65, false}, {1000, 1000, false}};
  for (const Case& c : cases) {
    const std::string text = Pattern(c.size);
    const AutoUString<UTF8> s = Make(text);
    EXPECT_EQ(s.CapacityInUnits(), c.capacity) << c.size;
    EXPECT_EQ(InObject(s), c.inObject) << c.size;
    EXPECT_EQ(Str(s), text);
  }
}

// Storage is replaced only when the new size exceeds the capacity, and then becomes max(new size,
// 2 x old size). The factor applies to the size, not the capacity: 0 + 100 gives 100, where
// doubling the old 64-unit capacity would have given 128.
TEST(AutoUStringTest, AppendGrowsToTwiceTheOldSize) {
  struct Case {
    size_t initial, added;
    uint32_t capacity;
  };
  const Case cases[] = {
      {64, 1, 128},  // twice the old size
      {0, 100, 100}, // the new size when larger
      {10, 54, 64},  // still fits inline
      {10, 60, 70},  // max(new, 2 x old) = 70
      {70, 1, 140},  // from a 70-unit block: twice the size
      {0, 1, 64},
  };
  for (const Case& c : cases) {
    AutoUString<UTF8> s = Make(Pattern(c.initial));
    const std::string added(c.added, '+');
    s += Ref(added);
    EXPECT_EQ(s.CapacityInUnits(), c.capacity) << c.initial << " + " << c.added;
    EXPECT_EQ(Str(s), Pattern(c.initial) + added);
  }
}

TEST(AutoUStringTest, AppendWithinCapacityKeepsStorage) {
  AutoUString<UTF8> s = Make(Pattern(10));
  s += Ref(std::string(100, 'x')); // capacity 110
  const uint8_t* block = s.begin();
  // Leaves 10 units in the 110-unit block. Adding 99 makes 109, which still fits, so the pointer
  // saved above must stay valid.
  s.erase(10u, 0xFFFFFFFFu);
  s += Ref(std::string(99, 'y'));
  EXPECT_EQ(s.begin(), block);
  EXPECT_EQ(s.CapacityInUnits(), 110u);
  EXPECT_EQ(Str(s), Pattern(10) + std::string(99, 'y'));
}

TEST(AutoUStringTest, AppendEmptyOrReversedViewChangesNothing) {
  // A full inline buffer makes the check strict: even one added unit would move the text to the
  // heap and change both begin() and the capacity.
  AutoUString<UTF8> s = Make(Pattern(64));
  const uint8_t* before = s.begin();
  const auto text = U8("abc");
  s += UStringRef<UTF8>();
  s += U8("");
  // With end before begin the length would be negative; such a view has to count as empty and not
  // as a huge unsigned size.
  s += UStringRef<UTF8>(text.end(), text.begin());
  EXPECT_EQ(s.begin(), before);
  EXPECT_EQ(s.SizeInUnits(), 64u);
  EXPECT_EQ(s.CapacityInUnits(), 64u);
}

TEST(AutoUStringTest, SelfAppendDoublesText) {
  // The sizes cover each route: 3 and 32 stay inline, 40 and 64 move from the inline buffer to the
  // heap, and 100 moves from one block to a larger one. In the last route the appended view points
  // into the old block, so it must be read before that block is freed.
  for (size_t n : {3u, 32u, 40u, 64u, 100u}) {
    AutoUString<UTF8> s = Make(Pattern(n));
    s += s.Ref();
    EXPECT_EQ(Str(s), Pattern(n) + Pattern(n)) << n;
  }
  // On the heap with room to spare: copies within one block.
  AutoUString<UTF8> roomy = Make(Pattern(10));
  roomy += Ref(std::string(190, 'z'));
  // 10 + 190 gives a 200-unit block. Cutting back to 50 lets the doubled text of 100 fit without a
  // new allocation.
  roomy.erase(50u, 0xFFFFFFFFu);
  const uint8_t* block = roomy.begin();
  roomy += roomy.Ref();
  EXPECT_EQ(roomy.begin(), block);
  const std::string half = Pattern(10) + std::string(40, 'z');
  EXPECT_EQ(Str(roomy), half + half);
  // A part of itself.
  AutoUString<UTF8> part = Make("abcdef");
  part += part.substr(2, 2);
  EXPECT_EQ(Str(part), "abcdefcd");
}

TEST(AutoUStringTest, AppendPastThirtyTwoBitSizeThrowsInsteadOfWrapping) {
  AutoUString<UTF8> s = Make("0123456789");
  // A view claiming 0xFFFFFFF6 units: with the 10 held the size would pass 32 bits. It is never read.
  const auto* first = reinterpret_cast<const uint8_t*>(uintptr_t{0x10000});
  const auto* last = reinterpret_cast<const uint8_t*>(uintptr_t{0x10000} + 0xFFFFFFF6u);
  // 10 + 0xFFFFFFF6 is 0x100000000, which wraps to 0 in 32 bits and would seem to fit. The sum
  // must be checked before storage is touched, which is why text and capacity are compared
  // afterwards.
  EXPECT_THROW(s += UStringRef<UTF8>(first, last), std::length_error);
  EXPECT_EQ(Str(s), "0123456789");
  EXPECT_EQ(s.CapacityInUnits(), 64u);
  CopiedUString<UTF8> copied(U8("kept")); // 4 + 0xFFFFFFFC units: one past the largest size
  const auto* tooLong = reinterpret_cast<const uint8_t*>(uintptr_t{0x10000} + 0xFFFFFFFCu);
  EXPECT_THROW(copied += UStringRef<UTF8>(first, tooLong), std::length_error);
  EXPECT_EQ(Str(copied), "kept");
  // Here the view alone spans 0x100000000 units, so a length cut to 32 bits would read as 0 and
  // yield an empty string. The address needs 64-bit pointers.
  const auto* beyond = reinterpret_cast<const uint8_t*>(uintptr_t{0x10000} + 0x100000000u);
  EXPECT_THROW(MakeUString(UStringRef<UTF8>(first, beyond)), std::length_error);
}

TEST(AutoUStringTest, AppendRange) {
  struct Case {
    uint32_t first, count;
    std::string expected;
  };
  // The range is clamped to the source: first 4 with count 100 appends just "ef". A first of 7,
  // beyond the 6 units, appends nothing and does not throw, unlike erase with such an offset.
  const Case cases[] = {
      {0, 0xFFFFFFFFu, "x-abcdef"},
      {2, 2, "x-cd"},
      {4, 100, "x-ef"},
      {6, 1, "x-"},
      {7, 1, "x-"},
      {0, 0, "x-"},
  };
  for (const Case& c : cases) {
    AutoUString<UTF8> s = Make("x-");
    s.append(U8("abcdef"), c.first, c.count);
    EXPECT_EQ(Str(s), c.expected) << c.first << "," << c.count;
  }
}

TEST(AutoUStringTest, CopyingMovesTheTextAndEmptiesTheSource) {
  // One size is held inline and the other on the heap, as the two are transferred in different
  // ways.
  for (size_t n : {10u, 100u}) {
    AutoUString<UTF8> source = Make(Pattern(n));
    // Copying from a non-const AutoUString takes its text, so after this line the source may be
    // used only as an empty string. Code that needs both must copy into a CopiedUString.
    AutoUString<UTF8> copy(source);
    EXPECT_EQ(Str(copy), Pattern(n));
    EXPECT_EQ(source.SizeInUnits(), 0u);
    EXPECT_EQ(source.CapacityInUnits(), 64u);
    EXPECT_TRUE(InObject(source));
    EXPECT_TRUE(InObject(copy) == (n <= 64));

    AutoUString<UTF8> assigned;
    assigned = copy;
    EXPECT_EQ(Str(assigned), Pattern(n));
    EXPECT_EQ(copy.SizeInUnits(), 0u);

    AutoUString<UTF8> moved(std::move(assigned));
    EXPECT_EQ(Str(moved), Pattern(n));
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is under test
    EXPECT_EQ(assigned.SizeInUnits(), 0u);
    // Moving a string onto itself must keep the text, though a move otherwise empties its source.
    moved = std::move(moved);
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is under test
    EXPECT_EQ(Str(moved), Pattern(n));
  }
}

TEST(AutoUStringTest, ReleaseHandsOverTextAndCapacity) {
  AutoUString<UTF8> s = Make(Pattern(64));
  // The 65th unit forces a heap block of 2 x 64 = 128 units, which makes the handed-over pointer
  // and capacity recognisable.
  s += U8("!");
  const uint8_t* block = s.begin();
  UStringBody<UTF8> body = s.Release();
  EXPECT_EQ(body.begin(), block);
  EXPECT_EQ(body.CapacityInUnits(), 128u);
  EXPECT_EQ(Str(body.Ref()), Pattern(64) + "!");
  EXPECT_EQ(s.SizeInUnits(), 0u);
  EXPECT_EQ(s.CapacityInUnits(), 64u);
  // Building a string from a body takes over the block, so the round trip through Release makes no
  // copy of the text.
  const AutoUString<UTF8> back(std::move(body));
  EXPECT_EQ(back.begin(), block);
}

TEST(AutoUStringTest, EraseByOffsets) {
  struct Case {
    std::string text;
    uint32_t first, count;
    std::string expected;
  };
  // The count is clamped to what follows first, and first equal to the size is allowed and removes
  // nothing. Offset 10 in an empty string passes too, while offset 7 in a 6-unit string throws, as
  // the misuse test shows.
  const Case cases[] = {
      {"abcdef", 0, 0xFFFFFFFFu, ""},
      {"abcdef", 6, 5, "abcdef"},
      {"abcdef", 1, 2, "adef"},
      {"abcdef", 2, 100, "ab"},
      {"abcdef", 0, 0, "abcdef"},
      {"abcdef", 5, 1, "abcde"},
      {"", 10, 1, ""},
      {"abcdef", 3, 0xFFFFFFF0u, "abc"},
  };
  for (const Case& c : cases) {
    AutoUString<UTF8> s = Make(c.text);
    s.erase(c.first, c.count);
    EXPECT_EQ(Str(s), c.expected) << c.text << " erase(" << c.first << "," << c.count << ")";
  }
  AutoUString<UTF8> heap = Make(Pattern(200));
  heap.erase(0u, 0xFFFFFFFFu);
  EXPECT_EQ(heap.SizeInUnits(), 0u);
  EXPECT_EQ(heap.CapacityInUnits(), 200u); // erasing never hands storage back
}

TEST(AutoUStringTest, EraseByPositions) {
  AutoUString<UTF8> s = Make("abcdef");
  // Returns the position where the text after the gap now starts: removing "bc" leaves 'd' at
  // index 1. An empty range returns its own position.
  uint8_t* after = s.erase(s.begin() + 1, s.begin() + 3);
  EXPECT_EQ(after, s.begin() + 1);
  EXPECT_EQ(Str(s), "adef");
  after = s.erase(s.begin() + 2, s.begin() + 2);
  EXPECT_EQ(after, s.begin() + 2);
  EXPECT_EQ(Str(s), "adef");
  s.erase(s.begin() + 2, s.end()); // tail cut
  EXPECT_EQ(Str(s), "ad");
  s.erase(s.end(), s.end());
  EXPECT_EQ(Str(s), "ad");

  AutoUString<UTF8> empty;
  AutoUString<UTF8> other = Make("zz");
  EXPECT_EQ(empty.erase(other.begin(), other.end()), empty.end()); // nothing, even with foreign positions
}

// Each call must be checked before the string is modified, as the text is compared after every
// throw.
TEST(AutoUStringTest, MisusedPositionsThrowAndLeaveStringUnchanged) {
  AutoUString<UTF8> s = Make("abcdef");
  AutoUString<UTF8> other = Make("xyz");
  struct Case {
    std::function<void()> call;
    const char* text;
  };
  // Positions are checked against the size, not the capacity: begin() + 7 is refused although the
  // inline buffer has 64 units. The start is checked first, then the end, then their order. The
  // lambdas capture by reference, so positions are computed only when a case runs.
  const Case cases[] = {
      {[&] { s.erase(7u, 1u); }, "erase first range error"},
      {[&] { s.erase(other.begin(), s.end()); }, "erase start pointer error"},
      {[&] { s.erase(s.begin() + 7, s.end()); }, "erase start pointer error"},
      {[&] { s.erase(s.begin(), other.begin()); }, "erase end pointer error"},
      {[&] { s.erase(s.begin() + 1, s.end() + 1); }, "erase end pointer error"},
      {[&] { s.erase(s.begin() + 3, s.begin() + 2); }, "erase pointer overlap error"},
      {[&] { (void)s[6]; }, "operator[] range error"},
      {[&] { (void)static_cast<const AutoUString<UTF8>&>(s)[100]; }, "operator[] range error"},
      {[&] { s.SetEnd(s.begin() + 65); }, "SetEnd out of range"},
  };
  for (const Case& c : cases) {
    ExpectOutOfRange(c.call, c.text);
    EXPECT_EQ(Str(s), "abcdef") << c.text;
  }
}

TEST(AutoUStringTest, IndexReadsAndWritesUnits) {
  AutoUString<UTF8> s = Make("abc");
  EXPECT_EQ(s[0], 'a');
  s[2] = 'Z';
  EXPECT_EQ(Str(s), "abZ");
}

TEST(StringHelpersTest, Find) {
  struct Case {
    std::string text, needle;
    uint32_t position, count, expected;
  };
  // An empty needle is found at 0 whatever the position, even past the end, where std::string
  // reports no match. The count limits the needle, not the text: "abd" with count 2 searches for
  // "ab" and finds it at 0. Results are offsets from the start of the string, so "bc" searched
  // from 2 gives 4.
  const Case cases[] = {
      {"", "", 5, NotFound, 0},
      {"abc", "", 10, NotFound, 0},
      {"", "a", 0, NotFound, NotFound},
      {"abcabc", "bc", 0, NotFound, 1},
      {"abcabc", "bc", 2, NotFound, 4},
      {"abcabc", "bc", 5, NotFound, NotFound},
      {"abc", "c", 3, NotFound, NotFound},
      {"abc", "a", 4, NotFound, NotFound},
      {"abc", "abd", 0, 2, 0},
      {"abc", "abcd", 0, NotFound, NotFound},
      {"abc", "abc", 0, NotFound, 0},
      {"aaab", "aab", 0, NotFound, 1},
  };
  for (const Case& c : cases) {
    const CopiedUString<UTF8> s(Ref(c.text));
    EXPECT_EQ(s.find(Ref(c.needle), c.position, c.count), c.expected)
        << c.text << ".find(" << c.needle << "," << c.position << "," << c.count << ")";
    EXPECT_EQ(Make(c.text).find(Ref(c.needle), c.position, c.count), c.expected);
  }
}

TEST(StringHelpersTest, Rfind) {
  struct Case {
    std::string text, needle;
    uint32_t position, count, expected;
  };
  // The position is the last index at which a match may start. In "abcabc", position 3 rules out
  // the "bc" at 4 and gives 1, while position 4 still allows it. An empty needle gives the size,
  // even for position 0. As in find, the count shortens the needle.
  const Case cases[] = {
      {"abc", "", 0, NotFound, 3},
      {"", "", 0, NotFound, 0},
      {"", "a", 0, NotFound, NotFound},
      {"ab", "abc", NotFound, NotFound, NotFound},
      {"abcabc", "bc", NotFound, NotFound, 4},
      {"abcabc", "bc", 3, NotFound, 1},
      {"abcabc", "bc", 4, NotFound, 4},
      {"abcabc", "abx", NotFound, 2, 3},
      {"abc", "a", 0, NotFound, 0},
      {"abc", "c", 1, NotFound, NotFound},
      {"aaa", "aa", NotFound, NotFound, 1},
  };
  for (const Case& c : cases) {
    const CopiedUString<UTF8> s(Ref(c.text));
    EXPECT_EQ(s.rfind(Ref(c.needle), c.position, c.count), c.expected)
        << c.text << ".rfind(" << c.needle << "," << c.position << "," << c.count << ")";
  }
}

TEST(StringHelpersTest, Substr) {
  const CopiedUString<UTF8> s(U8("abc"));
  EXPECT_EQ(Str(s.substr(1, 1)), "b");
  EXPECT_EQ(Str(s.substr(1)), "bc");
  EXPECT_EQ(Str(s.substr(0, 100)), "abc");
  // A position equal to the size yields an empty view at end(), but one beyond it yields null
  // pointers. An empty string gives null even for position 0, so callers should test the size and
  // not the pointer.
  const auto atEnd = s.substr(3, 5);
  EXPECT_EQ(atEnd.begin(), s.end());
  EXPECT_EQ(atEnd.SizeInUnits(), 0u);
  EXPECT_EQ(s.substr(4, 5).begin(), nullptr);
  EXPECT_EQ(s.substr(4, 5).end(), nullptr);
  EXPECT_EQ(CopiedUString<UTF8>().substr(0, 5).begin(), nullptr);
}

TEST(StringHelpersTest, FindFirstAndLastOf) {
  struct Case {
    std::string text, set;
    uint32_t position, count, first, last;
  };
  // Both searches start at the position, one going up and one going down. From index 2 of "a,b;c"
  // they meet ';' at 3 and ',' at 1. A downward search starting past the end begins at the last
  // unit. The count limits the set: with 1 only ',' is looked for.
  const Case cases[] = {
      {"a,b;c", ",;", 0, NotFound, 1, NotFound},         {"a,b;c", ",;", 2, NotFound, 3, 1},
      {"a,b;c", ",;", 4, NotFound, NotFound, 3},         {"a,b;c", ",;", 5, NotFound, NotFound, 3},
      {"a,b;c", ",;", 6, NotFound, NotFound, 3},         {"a,b;c", ",;", 0, 1, 1, NotFound},
      {"a,b;c", "xyz", 0, NotFound, NotFound, NotFound}, {"", ",", 0, NotFound, NotFound, NotFound},
      {"abc", "", 0, NotFound, NotFound, NotFound},      {"abc", "c", 0, NotFound, 2, NotFound},
  };
  for (const Case& c : cases) {
    const CopiedUString<UTF8> s(Ref(c.text));
    EXPECT_EQ(s.find_first_of(Ref(c.set), c.position, c.count), c.first)
        << c.text << ".find_first_of(" << c.set << "," << c.position << ")";
    EXPECT_EQ(s.find_last_of(Ref(c.set), c.position, c.count), c.last)
        << c.text << ".find_last_of(" << c.set << "," << c.position << ")";
  }
  // A position equal to the size starts at the last unit.
  EXPECT_EQ(CopiedUString<UTF8>(U8("ab;")).find_last_of(U8(";"), 3), 2u);
  EXPECT_EQ(CopiedUString<UTF8>(U8("ab;")).find_last_of(U8(";")), 2u);
}

TEST(CopiedUStringTest, CompareMember) {
  struct Case {
    std::string a, b;
    int expected;
  };
  // Differing units give their difference, so "a" against "c" is -2. When one text is a prefix of
  // the other the result is just -1 or 1, whatever the gap in length.
  const Case cases[] = {{"abc", "abd", -1}, {"", "abc", -1}, {"abc", "", 1}, {"b", "a", 1},
                        {"abc", "abc", 0},  {"", "", 0},     {"a", "c", -2}};
  for (const Case& c : cases)
    EXPECT_EQ(CopiedUString<UTF8>(Ref(c.a)).compare(Ref(c.b)), c.expected) << c.a << " vs " << c.b;
}

TEST(CopiedUStringTest, CopiesAreIndependentAndExactSize) {
  AutoUString<UTF8> grown = Make(Pattern(64));
  grown += U8("!"); // capacity 128
  const CopiedUString<UTF8> fromAuto(grown);
  // Only the 65 units in use are allocated; the spare room of the 128-unit source is not carried
  // over.
  EXPECT_EQ(fromAuto.CapacityInUnits(), 65u);
  EXPECT_EQ(grown.SizeInUnits(), 65u); // a const source is copied, not taken

  CopiedUString<UTF8> copy(fromAuto);
  EXPECT_NE(copy.begin(), fromAuto.begin());
  EXPECT_TRUE(copy == fromAuto);
  copy += U8("more");
  EXPECT_EQ(Str(fromAuto), Pattern(64) + "!");
  EXPECT_EQ(Str(copy), Pattern(64) + "!more");

  CopiedUString<UTF8> small(U8("tiny"));
  const CopiedUString<UTF8> smallCopy(small);
  // The argument is the string being changed, so its units must survive their own append.
  small += small;
  EXPECT_EQ(Str(small), "tinytiny");
  EXPECT_EQ(Str(smallCopy), "tiny");
}

TEST(CopiedUStringTest, AssigningItselfOrAPartOfItself) {
  for (size_t n : {10u, 100u}) {
    CopiedUString<UTF8> s(Ref(Pattern(n)));
    const CopiedUString<UTF8>& alias = s;
    s = alias;
    EXPECT_EQ(Str(s), Pattern(n));
    // The assigned view points into the string's own storage. Its units have to be secured before
    // that storage is overwritten or freed; 10 tests this inline and 100 on the heap.
    s = s.substr(2, 5);
    EXPECT_EQ(Str(s), Pattern(n).substr(2, 5));
    s = s.Ref();
    EXPECT_EQ(Str(s), Pattern(n).substr(2, 5));
  }
  CopiedUString<UTF8> s;
  s = Make("from auto");
  EXPECT_EQ(Str(s), "from auto");
  s = U8("view");
  EXPECT_EQ(Str(s), "view");
}

TEST(CopiedUStringTest, WorksInStandardContainers) {
  std::map<CopiedUString<UTF8>, int> byName;
  byName[U8("b")] = 2;
  byName[U8("B")] = 0;
  byName[U8("ab")] = 1;
  byName[U8("")] = -1;
  byName[Ref(Pattern(100))] = 100;
  std::vector<std::string> keys;
  for (const auto& [key, value] : byName)
    keys.push_back(Str(key));
  // Keys are ordered by unit value, so 'B' (66) precedes 'a' (97). "ab" is a prefix of
  // Pattern(100) and comes before it, and the empty key is first.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "ab", Pattern(100), "b"}));
  EXPECT_EQ(byName.count(U8("ab")), 1u);
  EXPECT_EQ(byName.at(Ref(Pattern(100))), 100);

  std::vector<CopiedUString<UTF8>> values;
  // Lengths 0 to 199 mix inline and heap strings, so each reallocation must relocate both kinds
  // correctly.
  for (int i = 0; i < 200; ++i) // many reallocations move or copy every element
    values.push_back(Ref(Pattern(static_cast<size_t>(i))));
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(Str(values[static_cast<size_t>(i)]), Pattern(static_cast<size_t>(i)));
  std::reverse(values.begin(), values.end());
  // Each pattern is a prefix of the longer ones, so sorting orders them by length and the empty
  // string ends up in front.
  std::sort(values.begin(), values.end());
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_EQ(values.front().SizeInUnits(), 0u);

  const auto one = MakeVector(CopiedUString<UTF8>(U8("x")));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0] == U8("x"));
}

TEST(StringComparisonTest, StringsCompareAsTheirViews) {
  const CopiedUString<UTF8> a(U8("abc"));
  const AutoUString<UTF8> b = Make("abc");
  EXPECT_TRUE(a == U8("abc"));
  EXPECT_TRUE(U8("abc") == a);
  EXPECT_TRUE(a != U8("abd"));
  EXPECT_TRUE(b == U8("abc"));
  EXPECT_TRUE(U8("abd") != b);
  EXPECT_TRUE(a == CopiedUString<UTF8>(U8("abc")));
  // The two string classes can be compared directly in either order, and neither operand is
  // emptied: both are used again below.
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(b == a);
  EXPECT_FALSE(Make("abd") == a);
  EXPECT_TRUE(b == Make("abc"));
  EXPECT_TRUE(a < CopiedUString<UTF8>(U8("abd")));
  EXPECT_EQ(Compare<UTF8>(a, b), 0);
  // Compare yields the length difference here, 3 - 0, whereas the compare member gives 1 for the
  // same pair. Callers should rely only on the sign.
  EXPECT_EQ(Compare<UTF8>(a, U8("")), 3);
  EXPECT_TRUE(EqualIgnoringCase<UTF8>(a, U8("ABC")));
}

TEST(MakeUStringTest, CopiesViews) {
  const auto text = U8("abc");
  EXPECT_EQ(MakeUString(UStringRef<UTF8>(text.end(), text.begin())).SizeInUnits(), 0u);
  const AutoUString<UTF8> copy = MakeUString(text);
  EXPECT_NE(copy.begin(), text.begin());
  EXPECT_TRUE(copy == text);

  const char* local = "h\xe9";
  const AutoUString<Local8Bit> l = MakeUString<Local8Bit>(local, local + 2, Local8Bit());
  EXPECT_EQ(EncodingCast<std::string>(l), "h\xe9");

  // This encoding carries a name chosen at run time, so the copy has to take over the encoding
  // object along with the units.
  const UStringRef<IANANamedTextEncoding> named(text.begin(), text.end(),
                                                IANANamedTextEncoding(ConstData("ISO-8859-1")));
  const AutoUString<IANANamedTextEncoding> n = MakeUString(named);
  EXPECT_EQ(MakeString(n.Encoding().Name()), "ISO-8859-1");
  EXPECT_EQ(MakeString(n.Ref().Encoding().Name()), "ISO-8859-1");
  EXPECT_EQ(n.SizeInUnits(), 3u);

  const char16_t wide[] = u"\u00e9t\u00e9";
  AutoUString<UTF16> w = MakeUString(EncodingCast<UStringRef<UTF16>>(wide));
  w += EncodingCast<UStringRef<UTF16>>(std::u16string(62, u'x').c_str());
  EXPECT_EQ(w.SizeInUnits(), 65u);
  // Capacity counts units, not bytes: 3 + 62 = 65 UTF-16 units, and max(65, 2 x 3) is 65.
  EXPECT_EQ(w.CapacityInUnits(), 65u);
  EXPECT_EQ(w[0], u'\u00e9');
}

TEST(EncodingCastTest, StringsAsBytesWithoutCopy) {
  const CopiedUString<UTF8> c(U8("copied"));
  const ConstData d = EncodingCast<ConstData>(c);
  // The cast only borrows the string's units, so the result must not be used once the string is
  // changed or destroyed.
  EXPECT_EQ(d.Start(), c.begin());
  EXPECT_EQ(d.Length(), 6u);
  const AutoUString<UTF8> a = Make("auto");
  EXPECT_EQ(EncodingCast<ConstData>(a).End(), a.end());
  const AutoUString<Local8Bit> l = MakeUString(EncodingCast<UStringRef<Local8Bit>>("local"));
  EXPECT_EQ(EncodingCast<ConstData>(l).Length(), 5u);
  EXPECT_EQ(EncodingCast<std::string>(l), "local");
}

TEST(AutoNullTerminatedTest, CopiesWhenThereIsNoRoomForTheZero) {
  AutoUString<UTF8> source = Make(Pattern(64));
  // False means that the text has no terminator yet and one must be added. The 64 units fill the
  // inline buffer, so z builds its own 65-unit block and leaves the source alone.
  const AutoNullTerminated<UTF8> z(source, false);
  EXPECT_EQ(z.CapacityInUnits(), 65u);
  EXPECT_EQ(z.SizeInUnits(), 64u);
  EXPECT_EQ(z.begin()[64], 0);
  EXPECT_EQ(std::string(z.CString()), Pattern(64));
  EXPECT_EQ(Str(source), Pattern(64)); // left unchanged
}

TEST(AutoNullTerminatedTest, TakesTheStorageWhenThereIsRoom) {
  AutoUString<UTF8> source = Make(Pattern(10));
  const AutoNullTerminated<UTF8> z(source, false);
  EXPECT_EQ(std::string(z.CString()), Pattern(10));
  EXPECT_EQ(z.SizeInUnits(), 10u);
  EXPECT_EQ(source.SizeInUnits(), 0u);

  AutoUString<UTF8> heap = Make(Pattern(64));
  heap += U8("!"); // 65 units in 128
  const uint8_t* block = heap.begin();
  // 65 units plus the zero fit into 128, so the block is taken over, the zero is written behind
  // the text and the source is left empty.
  const AutoNullTerminated<UTF8> hz(heap, false);
  EXPECT_EQ(hz.begin(), block);
  EXPECT_EQ(hz.begin()[65], 0);
  EXPECT_EQ(heap.SizeInUnits(), 0u);

  const AutoNullTerminated<UTF8> fromTemporary(Make("tmp"), false);
  EXPECT_EQ(std::string(fromTemporary.CString()), "tmp");
}

TEST(AutoNullTerminatedTest, LastUnitAsTerminator) {
  AutoUString<UTF8> source = Make(std::string("ab\0", 3));
  // True means that the last unit already is the terminator. It stays in memory but drops out of
  // the size, so 3 units become 2.
  const AutoNullTerminated<UTF8> z(source, true);
  EXPECT_EQ(z.SizeInUnits(), 2u);
  EXPECT_EQ(std::string(z.CString()), "ab");
  EXPECT_EQ(source.SizeInUnits(), 0u);

  // A full string whose last unit is the zero needs no extra room.
  AutoUString<UTF8> full = Make(Pattern(63) + std::string(1, '\0'));
  const AutoNullTerminated<UTF8> fz(full, true);
  EXPECT_EQ(fz.SizeInUnits(), 63u);
  EXPECT_EQ(fz.CapacityInUnits(), 64u);

  AutoUString<UTF8> empty;
  // An empty string has no last unit to give up. Moving the end back by one would put it before
  // the start, which SetEnd refuses.
  ExpectOutOfRange([&] { AutoNullTerminated<UTF8> bad(empty, true); }, "SetEnd out of range");
}

TEST(AutoNullTerminatedTest, CreateBody) {
  AutoUString<UTF32> source;
  AutoNullTerminated<UTF32> z(source, false);
  EXPECT_EQ(z.SizeInUnits(), 0u);
  // Even empty text must be followed by a readable zero.
  EXPECT_EQ(z.begin()[0], 0u);

  const uint32_t units[] = {0x1F600, 0x41, 0};
  z.CreateBody(UTF32(), UStringRef<UTF32>(units, units + 2), false);
  EXPECT_EQ(z.SizeInUnits(), 2u);
  EXPECT_EQ(z.begin()[1], 0x41u);
  EXPECT_EQ(z.begin()[2], 0u);
  // The view now includes its zero, so the flag is true and the result equals that of the call
  // above: two units and a zero at index 2.
  z.CreateBody(UTF32(), UStringRef<UTF32>(units, units + 3), true);
  EXPECT_EQ(z.SizeInUnits(), 2u);
  EXPECT_EQ(z.begin()[2], 0u);
  // An empty view is accepted here even with the flag set, while the constructor throws for an
  // empty string.
  z.CreateBody(UTF32(), UStringRef<UTF32>(), true);
  EXPECT_EQ(z.SizeInUnits(), 0u);
  EXPECT_EQ(z.begin()[0], 0u);
}

TEST(AutoNullTerminatedTest, CreateBodyFromItsOwnText) {
  // On the heap, so that freeing the old storage before copying would read freed memory.
  AutoUString<UTF8> source = Make(Pattern(100));
  AutoNullTerminated<UTF8> z(source, false);
  // The view starts 10 units into z's own storage, so 100 - 10 = 90 units must be copied out
  // before that storage is released.
  z.CreateBody(UTF8(), UStringRef<UTF8>(z.begin() + 10, z.end()), false);
  EXPECT_EQ(std::string(z.CString()), Pattern(100).substr(10));
  EXPECT_EQ(z.SizeInUnits(), 90u);
}

} // namespace
