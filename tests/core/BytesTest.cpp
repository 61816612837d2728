/*
 * Tests the basic byte types: views, cursors over storage, growing buffers, an owning array,
 * ropes, values of fixed capacity, and byte sets. Views and cursors only point at bytes, so each
 * test keeps its storage alive alongside them. A recurring rule is that bulk copies cut what does
 * not fit and report it through the remaining span or cursor, whereas a single Put and the
 * fixed-capacity constructors throw. Most searching, splitting and comparing rules are set out as
 * tables with one row per edge case.
 */
#include "core/Bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/Ascii.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Bytes;
using TestSupport::Str;

// Copies the viewed pieces into strings, so whole lists can be compared and are readable when a
// test fails.
std::vector<std::string> Strings(const std::vector<ConstData>& pieces) {
  std::vector<std::string> out;
  for (ConstData p : pieces)
    out.push_back(Str(p));
  return out;
}

TEST(ConstDataTest, LengthRuleAndLiterals) {
  const char text[] = "abcdef";
  // The end lies before the start. Such a view counts as empty; a plain unsigned subtraction would
  // give 4294967293 instead of -3.
  const ConstData reversed(text + 4, text + 1);
  EXPECT_EQ(reversed.Length(), 0u);
  EXPECT_TRUE(reversed.IsEmpty());
  EXPECT_TRUE(reversed == ConstData());
  EXPECT_EQ(Str(reversed), "");
  EXPECT_FALSE(reversed < ConstData());
  EXPECT_TRUE(reversed < ConstData("a"));
  int iterated = 0;
  // Iteration has to respect the same rule: a loop from the raw start that waited to meet the raw
  // end would run off the array.
  for (unsigned char b : reversed)
    iterated += b;
  EXPECT_EQ(iterated, 0);

  EXPECT_EQ(ConstData().Start(), nullptr);
  EXPECT_EQ(ConstData("abc").Length(), 3u); // the terminating zero is left out
  EXPECT_EQ(ConstData("").Length(), 0u);
  EXPECT_EQ(ConstData(text, 3u).Length(), 3u);
  EXPECT_EQ(ConstData("abc").BoundedLength(2), 2u);
  EXPECT_EQ(ConstData("abc").BoundedLength(9), 3u);
  EXPECT_EQ(Str(ConstData("abc").BoundedHead(2)), "ab");
  EXPECT_EQ(Str(ConstData("abc").BoundedHead(10)), "abc");
}

// An empty pattern matches at both ends, even in an empty view. A pattern longer than the view
// matches at neither.
TEST(ConstDataTest, StartsWithEndsWith) {
  struct Case {
    ConstData view, pattern;
    bool starts, ends;
  } cases[] = {
      {"abc", "", true, true},    {"", "", true, true},       {"abc", "ab", true, false},
      {"abc", "bc", false, true}, {"abc", "abc", true, true}, {"ab", "abc", false, false},
      {"", "a", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.view.StartsWith(c.pattern), c.starts) << Str(c.view) << "/" << Str(c.pattern);
    EXPECT_EQ(c.view.EndsWith(c.pattern), c.ends) << Str(c.view) << "/" << Str(c.pattern);
  }
}

TEST(ConstDataTest, SearchTable) {
  // The value PositionOf returns when there is no match.
  constexpr uint32_t none = 0xFFFFFFFFu;
  struct Case {
    ConstData view, pattern;
    uint32_t position;
    // Kept apart from the position because they differ for an empty pattern: it is contained in
    // any view, yet it has no position. Callers cannot use one answer in place of the other.
    bool contains;
    // Matches do not overlap, as the search goes on after the end of the last one: "aa" in "aaaa"
    // is found at 0 and 2, not at 1.
    std::vector<uint32_t> positions;
  } cases[] = {
      {"abc", "", none, true, {}},       {"", "", none, true, {}},        {"abc", "abcd", none, false, {}},
      {"abcabc", "bc", 1, true, {1, 4}}, {"aaaa", "aa", 0, true, {0, 2}}, {"aaa", "aa", 0, true, {0}},
      {"abab", "c", none, false, {}},    {"xxab", "ab", 2, true, {2}}, // match at the very end
      {"aab", "ab", 1, true, {1}},      // first byte matches, first candidate does not
      {"ab\0cab", "cab", 3, true, {3}}, // zero bytes are ordinary bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.view.PositionOf(c.pattern), c.position) << Str(c.view) << "/" << Str(c.pattern);
    EXPECT_EQ(c.view.Contains(c.pattern), c.contains) << Str(c.view) << "/" << Str(c.pattern);
    EXPECT_EQ(c.view.PositionsOf(c.pattern), c.positions) << Str(c.view) << "/" << Str(c.pattern);
  }
  // The cast selects the search for a single byte.
  EXPECT_EQ(ConstData("abc").PositionOf(static_cast<unsigned char>('c')), 2u);
  EXPECT_EQ(ConstData("abc").PositionOf(static_cast<unsigned char>('z')), none);
  EXPECT_EQ(ConstData().PositionOf(static_cast<unsigned char>(0)), none);
  EXPECT_TRUE(ConstData("a\xff").Contains(static_cast<unsigned char>(0xFF)));
  EXPECT_FALSE(ConstData().Contains(static_cast<unsigned char>('a')));
}

TEST(ConstDataTest, SplitTable) {
  struct Case {
    ConstData view, separator;
    // Trimming comes first and the test for emptiness second. Two spaces split at "," are
    // therefore one piece that trims to nothing and is dropped, which leaves an empty list. With
    // keepEmpty, a separator at the very end adds a last empty piece.
    bool trim, keepEmpty;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,,b", ",", false, false, {"a", "b"}},
      {"a,,b", ",", false, true, {"a", "", "b"}},
      {"a,", ",", false, false, {"a"}},
      {"a,", ",", false, true, {"a", ""}},
      {" a , b ", ",", true, false, {"a", "b"}},
      {" a , b ", ",", false, false, {" a ", " b "}},
      {"", ",", false, false, {""}}, // separator longer than the view: one piece, even empty
      {"", ",", true, true, {""}},
      {"  ", ",", true, false, {}},
      {" x ", "", true, false, {"x"}}, // empty separator: the whole view, trimmed
      {"", "", false, false, {""}},
      {"name: value", ":", true, false, {"name", "value"}},
      {"a::b::", "::", false, true, {"a", "b", ""}},
      {",a", ",", false, true, {"", "a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Strings(c.view.Split(c.separator, c.trim, c.keepEmpty)), c.pieces)
        << "'" << Str(c.view) << "' at '" << Str(c.separator) << "' trim " << c.trim << " keep "
        << c.keepEmpty;
  }
  // Pieces view the original bytes.
  const char text[] = "k:v";
  // No bytes are copied, so the pieces are valid only as long as the text they were split from.
  const auto pieces = ConstData(text).Split(":", false, false);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(static_cast<const void*>(pieces[1].Start()), static_cast<const void*>(text + 2));
}

TEST(ConstDataTest, ComparisonTable) {
  struct Case {
    ConstData a, b;
    // CompareReversed works from the last byte towards the first. For "xa" and "ya" the final
    // letters match and 'x' - 'y' gives -1; for "ba" and "a" the shorter view runs out first, so
    // the longer one orders after it with 1.
    int compare, reversed;
  } cases[] = {
      {"b", "a", 1, 1},      {"a", "c", -2, -2},
      {"ab", "abc", -1, -1}, {"abc", "ab", 1, 1},
      {"xa", "ya", -1, -1},  {"a", "ba", -1, -1},
      {"", "", 0, 0},        {"", "a", -1, -1},
      {"abc", "abc", 0, 0},  {"\xff", "a", 0xFF - 'a', 0xFF - 'a'},
      {"ba", "a", 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.compare) << Str(c.a) << "/" << Str(c.b);
    EXPECT_EQ(CompareReversed(c.a, c.b), c.reversed) << Str(c.a) << "/" << Str(c.b);
    // The operators must agree with the sign of Compare, or sorted containers and explicit
    // comparisons would order views differently.
    EXPECT_EQ(c.a < c.b, c.compare < 0) << Str(c.a) << "/" << Str(c.b);
    EXPECT_EQ(c.a == c.b, c.compare == 0) << Str(c.a) << "/" << Str(c.b);
  }
  // Bytes compare unsigned: 0x80 orders after every ASCII byte.
  EXPECT_TRUE(ConstData("z") < ConstData("\x80"));
  // Equality does not care where empty views point.
  const char x[] = "x";
  // One view has a valid address and the other a null pointer, but both have length zero.
  EXPECT_TRUE(ConstData(x, x) == ConstData());
}

TEST(ConstDataTest, Trimming) {
  // Only space, tab, carriage return and line feed are removed. The rows with 0xA0 guard against
  // signed arithmetic: as a signed char that byte is -96 and would pass a test for "not above a
  // space".
  struct Case {
    ConstData in;
    std::string both, leading;
  } cases[] = {
      {" \t\r\nab c\n \t", "ab c", "ab c\n \t"},
      {"\vab\f", "\vab\f", "\vab\f"},             // vertical tab and form feed are not trimmed
      {" \xa0x\xa0 ", "\xa0x\xa0", "\xa0x\xa0 "}, // bytes above 0x7F stop the scan
      {"   ", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Str(TrimAsciiWhitespace(c.in)), c.both);
    EXPECT_EQ(Str(TrimLeadingAsciiWhitespace(c.in)), c.leading);
  }
}

// Each byte around a word goes exactly when the set holds it, on the side asked for; a member between two
// bytes of the word stays.
TEST(ConstDataTest, TrimmingBySet) {
  const ByteSet* sets[] = {&Ascii::WhiteSpace(), &Ascii::LinearWhiteSpace(), &Ascii::CWhiteSpace(),
                           &ByteSet::None(), &ByteSet::All()};
  for (const ByteSet* set : sets)
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      // Seven bytes: two copies of the byte, x, the byte, y, two copies. The inner word is the
      // three bytes from index 2, and trimming only the end keeps the first five.
      const std::string in = std::string(2, c) + "x" + c + "y" + std::string(2, c);
      const std::string inner = in.substr(2, 3);
      const bool member = set->Contains(static_cast<unsigned char>(b));
      // Compares addresses, which works because All() returns the same object each time. This set
      // also holds x and y, so nothing is left; it has to be handled before the plain membership
      // case.
      const bool all = set == &ByteSet::All();
      EXPECT_EQ(Str(Trim(Bytes(in), *set)), all ? "" : member ? inner : in) << b;
      EXPECT_EQ(Str(TrimLeading(Bytes(in), *set)), all ? "" : member ? in.substr(2) : in) << b;
      EXPECT_EQ(Str(TrimTrailing(Bytes(in), *set)), all ? "" : member ? in.substr(0, 5) : in) << b;
    }
  EXPECT_TRUE(Trim(ConstData(), Ascii::WhiteSpace()).IsEmpty());
}

TEST(DataTest, CopiesWhatFitsAndReturnsTheRest) {
  unsigned char target[4] = {0, 0, 0, 0};
  // The direction of the operator decides what is returned: >> gives the part of the source that
  // was not copied, << the part of the target that is still free.
  const ConstData rest = ConstData("abcdef") >> Data(target, 4u);
  EXPECT_EQ(Str(rest), "ef");
  EXPECT_EQ(std::memcmp(target, "abcd", 4), 0);

  unsigned char small[3] = {0, 0, 0};
  Data free = Data(small, 3u) << ConstData("xy");
  EXPECT_EQ(free.Start(), small + 2);
  EXPECT_EQ(free.Length(), 1u);
  free = Data(small, 3u) << ConstData("1234"); // too long: cut, never throws
  EXPECT_EQ(free.Length(), 0u);
  EXPECT_EQ(std::memcmp(small, "123", 3), 0);

  // Overlapping source and target: moved, not smeared.
  char overlap[] = "abcdef";
  // The target starts two bytes into the source. Copying forward byte by byte would read bytes
  // already overwritten and give "ababab".
  Data(overlap + 2, 4u) << ConstData(overlap, 4u);
  EXPECT_STREQ(overlap, "ababcd");
}

TEST(BufferTest, BulkCopyFillsAndPutThenThrows) {
  unsigned char storage[5];
  Buffer buffer(Data(storage, 5u));
  // Three bytes are dropped without an exception. Callers who care must compare lengths or look at
  // the cursor afterwards.
  buffer << ConstData("12345678");
  EXPECT_EQ(Str(buffer.Written()), "12345");
  EXPECT_TRUE(buffer.IsFull());
  EXPECT_THROW(buffer.Put('x'), DataOverflow);
  EXPECT_EQ(Str(buffer.Written()), "12345"); // nothing changed

  Buffer other(Data(storage, 5u));
  other.Put('a');
  other.Put('b');
  EXPECT_EQ(Str(other.Written()), "ab");
  EXPECT_EQ(other.FreeLength(), 3u);
}

TEST(BufferTest, MovesBetweenCursors) {
  const ConstData source("abcdefg");
  ConstBuffer in(source);
  unsigned char storage[4];
  Buffer out(Data(storage, 4u));
  out.Put('>');
  // One of the four bytes is already taken, so three move across. The input advances by exactly
  // that number, and nothing is lost between the cursors.
  out << in;
  EXPECT_EQ(Str(out.Written()), ">abc");
  EXPECT_EQ(Str(in.Read()), "abc");
  EXPECT_EQ(Str(in.Remaining()), "defg");
  out.Reset();
  in >> out;
  EXPECT_EQ(Str(out.Written()), "defg");
  EXPECT_TRUE(in.IsEmpty());
  // Reading moves only the position; the start of the underlying view stays, so the part already
  // read can still be seen.
  EXPECT_EQ(in.Start(), source.Start());

  ConstBuffer bytes(ConstData("xy"));
  EXPECT_EQ(bytes.Get(), 'x');
  EXPECT_EQ(bytes.Get(), 'y');
  EXPECT_TRUE(bytes.IsEmpty());
}

TEST(BufferTest, ShiftOut) {
  // Neighbouring letters differ, so a shift by a wrong distance shows up in the comparison.
  for (uint32_t total : {10u, 40u, 100u}) { // both the byte loop and the block move
    std::vector<unsigned char> storage(128);
    BufferMaster buffer(Data(storage.data(), 128u));
    std::string expected;
    for (uint32_t i = 0; i < total; ++i) {
      buffer.Put(static_cast<unsigned char>('a' + i % 26));
      expected.push_back(static_cast<char>('a' + i % 26));
    }
    buffer.ShiftOut(0);
    EXPECT_EQ(Str(buffer.Written()), expected);
    buffer.ShiftOut(3);
    EXPECT_EQ(Str(buffer.Written()), expected.substr(3)) << total;
    // Only the written bytes move to the front. The end stays, so the space gained is free for
    // more input.
    EXPECT_EQ(buffer.End(), storage.data() + 128);
    buffer.ShiftOut(buffer.WrittenLength());
    EXPECT_EQ(buffer.Next(), buffer.Start());
  }
}

TEST(ExpandableBufferTest, ExpandToKeepsWrittenBytesAndAllocatesExactly) {
  unsigned char storage[8];
  ExpandableBufferBase buffer(Data(storage, 8u));
  buffer << ConstData("abcdef");
  // The argument is the total size wanted, not the free space.
  buffer.ExpandTo(8); // not above the storage: nothing, although only 2 bytes are free
  EXPECT_EQ(buffer.Start(), storage);
  EXPECT_EQ(buffer.FreeLength(), 2u);
  EXPECT_FALSE(buffer.IsOnHeap());

  // The written bytes move to a new block of exactly 13, which leaves 13 - 6 = 7 free. Pointers
  // and views taken before the call no longer refer to the buffer's content.
  buffer.ExpandTo(13);
  EXPECT_TRUE(buffer.IsOnHeap());
  EXPECT_EQ(buffer.Storage().Length(), 13u);
  EXPECT_EQ(Str(buffer.Written()), "abcdef");
  EXPECT_EQ(buffer.FreeLength(), 7u);
  // Inserting does not grow the buffer. Seven of the ten bytes fit and XYZ is cut, so callers must
  // expand first.
  buffer << ConstData("ghijklmXYZ");
  EXPECT_EQ(Str(buffer.Written()), "abcdefghijklm");

  buffer.ExpandTo(20); // heap to heap
  EXPECT_EQ(buffer.Storage().Length(), 20u);
  EXPECT_EQ(Str(buffer.Written()), "abcdefghijklm");
}

TEST(ExpandableBufferTest, MinimumSizeAndInlineStorage) {
  unsigned char storage[4];
  // The second argument is the least size needed. Four fits the given storage, so that is used;
  // nine does not, so the other buffer starts on the heap.
  ExpandableBufferBase fits(Data(storage, 4u), 4);
  EXPECT_EQ(fits.Start(), storage);
  ExpandableBufferBase heap(Data(storage, 4u), 9);
  EXPECT_NE(heap.Start(), storage);
  EXPECT_EQ(heap.FreeLength(), 9u);

  ExpandableBuffer<4> inlineBuffer;
  inlineBuffer << ConstData("wxyz");
  EXPECT_FALSE(inlineBuffer.IsOnHeap());
  inlineBuffer.ExpandTo(6);
  inlineBuffer << ConstData("12");
  EXPECT_EQ(Str(inlineBuffer.Written()), "wxyz12");
}

// Counts destructor calls, which shows when an array is freed and that it is freed only once.
struct Counted {
  static int destroyed;
  ~Counted() { ++destroyed; }
};
int Counted::destroyed = 0;

TEST(SizedAutoArrayTest, AssignmentTakesAndFrees) {
  // The counter is static and would otherwise keep its value when the test is repeated in one
  // process.
  Counted::destroyed = 0;
  {
    SizedAutoArray<Counted> a = CreateArray<Counted>(3);
    SizedAutoArray<Counted> b = CreateArray<Counted>(2);
    EXPECT_EQ(a.Count(), 3u);
    // Assignment moves ownership even from a named array, so b must not be used as if it still
    // held its elements.
    a = b; // frees a's three, takes b's two
    EXPECT_EQ(Counted::destroyed, 3);
    EXPECT_EQ(a.Count(), 2u);
    EXPECT_EQ(b.Start(), nullptr);
    EXPECT_EQ(b.End(), nullptr);
    // Assigning an array to itself must not free it; the count stays at 3.
    a = a;
    EXPECT_EQ(Counted::destroyed, 3);
  }
  // Leaving the block frees the two elements a had taken over. b owns nothing by then and adds
  // none, so 3 + 2 = 5.
  EXPECT_EQ(Counted::destroyed, 5);
  // Elements of a built-in type start at zero rather than uninitialised.
  SizedAutoArray<int> zeros = CreateArray<int>(4);
  for (int v : zeros)
    EXPECT_EQ(v, 0);
}

TEST(RopeTest, PiecesInOrder) {
  const auto rope = MakeRope("ab", ConstData(), "cde") + ConstData("f");
  ConstDataRopeReference r = rope;
  // The empty piece still counts as a piece, although it adds nothing to the length.
  EXPECT_EQ(r.PieceCount(), 4u);
  EXPECT_EQ(TotalLength(r), 6u);
  EXPECT_EQ(MakeString(r), "abcdef");
  EXPECT_EQ(TotalLength(ConstDataRopeReference()), 0u);
  EXPECT_EQ(MakeString(ConstDataRopeReference()), "");

  unsigned char small[4];
  // Copying stops inside a piece if need be: "ab" and "cd" fill the four bytes.
  Data rest = Data(small, 4u) << r; // "cde" is cut, "f" dropped
  EXPECT_EQ(rest.Length(), 0u);
  EXPECT_EQ(std::memcmp(small, "abcd", 4), 0);

  unsigned char storage[5];
  Buffer buffer(Data(storage, 5u));
  buffer << rope;
  EXPECT_EQ(Str(buffer.Written()), "abcde");

  const ConstDataRope<2> two(ConstDataRope<1>(ConstData("x")), ConstData("y"));
  EXPECT_EQ(MakeString(two), "xy");
}

TEST(ConstDataOfCapacityTest, CapacityAndTerminatingZeros) {
  // Up to five bytes fit, and two zero bytes follow the content. The zeros are not part of the
  // length, but they let CString hand out the storage directly.
  const ConstDataOfCapacity<5u> five(ConstData("abcde"));
  EXPECT_EQ(five.Length(), 5u);
  EXPECT_EQ(Str(five), "abcde");
  EXPECT_EQ(five.Start()[5], 0);
  EXPECT_EQ(five.Start()[6], 0);
  EXPECT_STREQ(five.CString(), "abcde");
  EXPECT_THROW(ConstDataOfCapacity<5u>(ConstData("abcdef")), ConstDataCapacityExceeded);

  // The temporary rope lives until the end of this statement, which is long enough because its
  // bytes are copied into the value.
  const ConstDataOfCapacity<5u> fromRope(ConstDataRopeReference(MakeRope("ab", "c")));
  EXPECT_EQ(Str(fromRope), "abc");
  EXPECT_EQ(fromRope.Start()[3], 0);
  // The total is what counts: each piece would fit alone, but 3 + 3 = 6 exceeds the capacity. Here
  // too much input throws and is not cut.
  EXPECT_THROW(ConstDataOfCapacity<5u>(ConstDataRopeReference(MakeRope("abc", "def"))),
               ConstDataCapacityExceeded);

  ConstDataOfCapacity<5u> copy = five; // a value: the copy holds its own bytes
  EXPECT_NE(copy.Start(), five.Start());
  EXPECT_EQ(Str(copy), "abcde");
  EXPECT_EQ(ConstDataOfCapacity<3u>().Length(), 0u);
}

TEST(BufferOfSizeTest, ContentIsWhatWasWritten) {
  BufferOfSize<4> buffer;
  // The buffer itself can be passed as a view, and it then shows the written bytes.
  buffer << ConstData("abcdef");
  EXPECT_EQ(Str(buffer), "abcd");
  BufferOfSize<4> copy = buffer;
  // A copy has storage of its own, so its cursor must point there and not into the original.
  EXPECT_NE(copy.Start(), buffer.Start());
  EXPECT_EQ(Str(copy), "abcd");
}

TEST(ByteSetTest, MembershipLayout) {
  // The set is eight words of 32 bits with the lowest bytes first. Byte b is bit b % 32 of word b
  // / 32, so 127 is the top bit of word 3 and 255 the top bit of word 7.
  const ByteSet set(0x1u, 0, 0, 0x80000000u, 0, 0, 0, 0x80000000u); // bytes 0, 127, 255
  for (int b = 0; b < 256; ++b)
    EXPECT_EQ(set.Contains(static_cast<unsigned char>(b)), b == 0 || b == 127 || b == 255) << b;
  ByteSet built;
  built.Add(0).Add(127).Add(255);
  EXPECT_TRUE(built == set);
  built.Remove(127);
  EXPECT_FALSE(built.Contains(127));
}

TEST(ByteSetTest, Algebra) {
  ByteSet digits;
  digits.AddRange('0', '9');
  ByteSet low;
  low.AddRange('0', '4');
  EXPECT_TRUE(low <= digits);
  EXPECT_TRUE(digits <= digits);
  EXPECT_TRUE(ByteSet::None() <= low);
  EXPECT_FALSE(digits <= low);

  EXPECT_TRUE((digits & low) == low);
  EXPECT_TRUE((digits | low) == digits);
  EXPECT_TRUE((digits - low).ContainsAll("56789"));
  EXPECT_FALSE((digits - low).ContainsAny("01234"));
  // These two agree only because low is a subset of digits; otherwise the exclusive or would also
  // hold the members found in low alone.
  EXPECT_TRUE((digits ^ low) == (digits - low));
  EXPECT_TRUE((~digits).Contains('a'));
  EXPECT_FALSE((~digits).Contains('5'));
  EXPECT_TRUE((~ByteSet::None()) == ByteSet::All());

  ByteSet c = digits;
  // Replaces the set by the members of the argument that it did not hold. With All() that is the
  // ordinary complement.
  c.Complement(ByteSet::All());
  EXPECT_TRUE(c == ~digits);
  c = digits;
  c.Complement(low); // members of low not in digits: none
  EXPECT_TRUE(c == ByteSet::None());

  ByteSet s = digits;
  // Flips all 256 memberships in place. The calls that follow work on the same object, so their
  // order matters.
  s.ChangeAll();
  EXPECT_TRUE(s == ~digits);
  s.AddAll();
  EXPECT_TRUE(s == ByteSet::All());
  s.RemoveAll();
  EXPECT_TRUE(s == ByteSet::None());

  // For an empty view "all" is true and "any" is false, as no byte is there to contradict or
  // confirm.
  EXPECT_TRUE(digits.ContainsAll(ConstData()));
  EXPECT_FALSE(digits.ContainsAny(ConstData()));
  EXPECT_TRUE(digits.ContainsAny("ab3"));
  EXPECT_FALSE(digits.ContainsAll("ab3"));
  for (int b = 0; b < 256; ++b) {
    EXPECT_TRUE(ByteSet::All().Contains(static_cast<unsigned char>(b)));
    EXPECT_FALSE(ByteSet::None().Contains(static_cast<unsigned char>(b)));
  }
}

} // namespace
