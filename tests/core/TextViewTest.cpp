/*
 * Checks that the TextView helpers turn strings, string views, byte ranges and encoded views into
 * one another without copying. The inputs include an inner zero, bytes above 0x7F and empty text.
 * Since the results borrow their memory, the source string must live as long as the view made from
 * it.
 */
#include "core/TextView.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/UString.h"

namespace {

// Every view is the string's own bytes: same start, same length, nothing copied or cut at a zero byte.
TEST(TextViewTest, ViewsAreTheStringsOwnBytes) {
  // The explicit length 4 keeps the zero and what follows it; without it the string would end
  // after 'a'.
  const std::string s("a\0b\xff", 4);
  const std::string_view v(s);
  const auto* start = reinterpret_cast<const unsigned char*>(s.data());

  // Each row keeps the start and size one conversion reported, so all of them can be held against
  // the same address and length. The name tells which one failed.
  const struct {
    const char* name;
    const unsigned char* begin;
    std::size_t size;
  } views[] = {
      {"Ref(string)", TextView::Ref(s).begin(), TextView::Ref(s).SizeInUnits()},
      {"Ref(string_view)", TextView::Ref(v).begin(), TextView::Ref(v).SizeInUnits()},
      {"Ref(ConstData)", TextView::Ref(TextView::Bytes(s)).begin(),
       TextView::Ref(TextView::Bytes(s)).SizeInUnits()},
      {"Bytes(string)", TextView::Bytes(s).Start(), TextView::Bytes(s).Length()},
      {"Bytes(string_view)", TextView::Bytes(v).Start(), TextView::Bytes(v).Length()},
      {"Bytes(UStringRef)", TextView::Bytes(TextView::Ref(s)).Start(),
       TextView::Bytes(TextView::Ref(s)).Length()},
  };
  for (const auto& view : views) {
    EXPECT_EQ(view.begin, start) << view.name;
    EXPECT_EQ(view.size, 4u) << view.name;
  }
  // The way back must also return the original address; equal contents alone would hide a copy.
  const std::string_view back = TextView::StdView(TextView::Ref(s));
  EXPECT_EQ(back.data(), s.data());
  EXPECT_EQ(back, v);
}

TEST(TextViewTest, ZeroTerminatedTextEndsAtItsZero) {
  const char text[] = "ab\0cd";
  // The cast passes a bare pointer, so the array's size of 6 is lost and the length comes from the
  // first zero.
  EXPECT_EQ(TextView::Ref(static_cast<const char*>(text)).SizeInUnits(), 2u);
  EXPECT_EQ(TextView::Bytes(static_cast<const char*>(text)).Length(), 2u);
  EXPECT_EQ(static_cast<const void*>(TextView::Bytes(static_cast<const char*>(text)).Start()),
            static_cast<const void*>(text));
  EXPECT_TRUE(TextView::Ref(static_cast<const char*>(nullptr)).IsEmpty());
}

TEST(TextViewTest, BytesOfAnyOneByteEncoding) {
  const std::string s = "caf\xc3\xa9";
  const auto* b = reinterpret_cast<const char*>(s.data());
  // Local8Bit units are char while UTF8 units are unsigned. Bytes must accept both and leave the
  // five bytes as they are.
  const UStringRef<Local8Bit> local(b, b + s.size());
  const ConstData bytes = TextView::Bytes(local);
  EXPECT_EQ(static_cast<const void*>(bytes.Start()), static_cast<const void*>(s.data()));
  EXPECT_EQ(MakeString(bytes), s);
}

TEST(TextViewTest, EmptyStringsGiveEmptyViews) {
  const std::string empty;
  EXPECT_TRUE(TextView::Ref(empty).IsEmpty());
  EXPECT_TRUE(TextView::Bytes(empty).IsEmpty());
  // A view with null pointers must become an empty string_view, just as an empty string becomes an
  // empty view.
  EXPECT_TRUE(TextView::StdView(UStringRef<UTF8>()).empty());
}

} // namespace
