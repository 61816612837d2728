/*
 * Checks the building of text from a format key with variables in braces and a chain of arguments
 * added with +. MakeUString splits the key into segments, binds the arguments to its variables in
 * order of appearance, and then renders either the key's default text or a replacement found in a
 * FormatOverrideContext. The chain holds only views, so it has to be built and rendered within one
 * expression. The last test calls the steps behind this one by one.
 */
#include "text/Format.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/TextTestSupport.h"
#include "text/FormatOverrides.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

// The view points into s: a temporary would be gone before the view is used.
UStringRef<UTF8> Ref(std::string&&) = delete;

// FormatPlusArguments holds views only: it can be neither copied nor moved, and only a temporary takes
// arguments or is rendered.
static_assert(!std::is_copy_constructible_v<FormatPlusArguments<1>>);
static_assert(!std::is_move_constructible_v<FormatPlusArguments<1>>);
static_assert(!std::is_copy_assignable_v<FormatPlusArguments<0>>);
// Inside the requires expression f is a named object, so this asks whether a stored format would
// still accept an argument.
template <class F>
concept TakesArgumentAsLvalue = requires(F& f) {
  f + U8("x");
};
template <class F>
concept RendersAsLvalue = requires(F& f) {
  MakeUString(f);
};
// A named parameter is an lvalue even when declared as F&&, so std::move is needed to ask about a
// temporary.
template <class F>
concept RendersAsTemporary = requires(F&& f) {
  MakeUString(std::move(f));
};
// These hold at compile time: if a stored format became usable, the build would stop here rather
// than leave views that dangle.
static_assert(!TakesArgumentAsLvalue<FormatPlusArguments<0>>);
static_assert(!RendersAsLvalue<FormatPlusArguments<2>>);
static_assert(!RendersAsLvalue<const FormatPlusArguments<2>>);
static_assert(RendersAsTemporary<FormatPlusArguments<2>>);

TEST(FormatTest, LiteralsAndReservedVariables) {
  EXPECT_EQ(Str(MakeUString(UFixedFormat(""))), "");
  // A closing brace outside a variable is ordinary text; only an opening one starts something.
  EXPECT_EQ(Str(MakeUString(UFixedFormat("no braces } here }"))), "no braces } here }");
  // Reserved names, which begin with an underscore, use up no argument: the one argument goes to
  // msg although _lf stands before it.
  EXPECT_EQ(Str(MakeUString(UFixedFormat("Error:{_lf}{msg}") + U8("disk full"))), "Error:\ndisk full");
  EXPECT_EQ(Str(MakeUString(UFixedFormat("{_obrace}x{_cbrace}"))), "{x}");
  EXPECT_EQ(Str(MakeUString(UFixedFormat("a{_cr}b{_crlf}c{_tab}d"))), "a\rb\r\nc\td");
  // Arguments are never parsed.
  EXPECT_EQ(Str(MakeUString(UFixedFormat("[{a}]") + U8("{b} and }"))), "[{b} and }]");
  // Empty arguments render as nothing.
  EXPECT_EQ(Str(MakeUString(UFixedFormat("<{a}>") + U8(""))), "<>");
}

TEST(FormatTest, ArgumentsBindInKeyOrder) {
  // Binding follows position in the key and not the alphabet: code takes the first argument
  // although error and more_error come later in both orders.
  EXPECT_EQ(Str(MakeUString(UFixedFormat("HTTP Error {code}: {error}: {more_error}") + U8("404") +
                            U8("Not Found") + U8("gone"))),
            "HTTP Error 404: Not Found: gone");
  // A name may begin with a digit (or anything but "_") and go on with letters.
  EXPECT_EQ(Str(MakeUString(UFixedFormat("{1st} {-x} { y}") + U8("a") + U8("b") + U8("c"))), "a b c");
  // Both occurrences of a repeated name render the value that sorts lowest.
  EXPECT_EQ(Str(MakeUString(UFixedFormat("{v}/{v}") + U8("zz") + U8("aa"))), "aa/aa");
}

TEST(FormatTest, FailuresOfTheKey) {
  // Supplies exactly two arguments, so the outcome depends on the key alone.
  const auto render2 = [](const char* key) { return MakeUString(UFixedFormat(key) + U8("1") + U8("2")); };
  // The name is seen from the key: it has three variables for two arguments. With more arguments
  // than variables the error is TooFewFormatArguments.
  EXPECT_THROW(render2("HTTP Error {code}: {error}: {more_error}"), TooManyFormatArguments);
  EXPECT_THROW(MakeUString(UFixedFormat("HTTP Error {code}: {error}: {more_error}") + U8("1") + U8("2") +
                           U8("3") + U8("4")),
               TooFewFormatArguments);
  EXPECT_THROW(MakeUString(UFixedFormat("no variables") + U8("1")), TooFewFormatArguments);
  EXPECT_THROW(MakeUString(UFixedFormat("{}")), ImproperFormatVariableName);
  EXPECT_THROW(MakeUString(UFixedFormat("{_x}")), UndefinedFormatVariable);
  // The undefined reserved name is found before the missing argument after it.
  EXPECT_THROW(MakeUString(UFixedFormat("{_x}{a}")), UndefinedFormatVariable);
  EXPECT_THROW(render2("{a b}{c}"), ImproperFormatVariableName);
  EXPECT_THROW(render2("{a-b}{c}"), ImproperFormatVariableName);
  // The arguments match the two complete variables here, so the unclosed brace is what has to be
  // reported.
  EXPECT_THROW(render2("{a}{b}{"), BadFormatStringError);
  EXPECT_THROW(render2("{a}{b}{name"), BadFormatStringError);
  EXPECT_THROW(MakeUString(UFixedFormat("{")), BadFormatStringError);
  EXPECT_STREQ(TooManyFormatArguments().what(), "TooManyFormatArguments");
}

TEST(FormatTest, SixtyFourVariablesWithSixtyFourArguments) {
  std::string key;
  std::vector<std::string> values;
  std::string expected;
  for (int i = 0; i < 64; ++i) {
    // Starting at 100 gives every name three digits, so the names sort in the same order as their
    // numbers.
    key += "{v" + std::to_string(100 + i) + "},";
    values.push_back(std::to_string(i));
    expected += values.back() + ",";
  }
  // Build the 64-argument chain with a fold over an index sequence.
  const auto render = [&]<std::size_t... I>(std::index_sequence<I...>) {
    // The fold nests to the left, ((format + v0) + v1) and so on, and the whole chain is one
    // expression, so its temporaries live until MakeUString returns.
    return MakeUString((UFixedFormat(Ref(key)) + ... + Ref(values[I])));
  };
  EXPECT_EQ(Str(render(std::make_index_sequence<64>())), expected);
  const auto renderTooFew = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return MakeUString((UFixedFormat(Ref(key)) + ... + Ref(values[I])));
  };
  // One argument short of the 64 variables must be noticed as well.
  EXPECT_THROW(renderTooFew(std::make_index_sequence<63>()), TooManyFormatArguments);
}

TEST(FormatTest, OverrideTextsReorderDropAndRepeat) {
  // Each line pairs a key with its replacement; the text before the tab must match the key given
  // to UFormat exactly.
  const std::string data = "{a} before {b}\t{b} after {a}\n"
                           "drop {a} {b}\tonly {b}\n"
                           "twice {a}\t{a}{a}{_lf}\n"
                           "stranger {a}\t{a} {c}\n";
  const FormatOverrideSet set(Ref(data), U8("test"));
  FormatOverrideContext context;
  FormatOverrideScope scope(set, context);
  // The key binds a to 1 and b to 2, and the replacement then uses these names in its own order.
  EXPECT_EQ(
      Str(MakeUString(UFormat(U8("{a} before {b}"), U8("{a} before {b}"), context) + U8("1") + U8("2"))),
      "2 after 1");
  EXPECT_EQ(Str(MakeUString(UFormat(U8("drop {a} {b}"), U8("drop {a} {b}"), context) + U8("1") + U8("2"))),
            "only 2");
  EXPECT_EQ(Str(MakeUString(UFormat(U8("twice {a}"), U8("twice {a}"), context) + U8("x"))), "xx\n");
  // A replacement can use only names bound by the key, and c is not among them.
  EXPECT_THROW(MakeUString(UFormat(U8("stranger {a}"), U8("stranger {a}"), context) + U8("x")),
               UndefinedFormatVariable);
  // The key still decides the binding: the key's errors come first.
  EXPECT_THROW(MakeUString(UFormat(U8("{a} before {b}"), U8("{a} before {b}"), context) + U8("1")),
               TooManyFormatArguments);
  // Without a replacement the default text renders.
  EXPECT_EQ(Str(MakeUString(UFormat(U8("k {a}"), U8("default {a}"), context) + U8("1"))), "default 1");
}

TEST(FormatTest, GlobalContextIsUsedByTwoArgumentUFormat) {
  const std::string data = "Hello {who}\tBonjour {who}";
  const FormatOverrideSet set(Ref(data), U8("fr"));
  EXPECT_EQ(Str(MakeUString(UFormat(U8("Hello {who}"), U8("Hello {who}")) + U8("Ann"))), "Hello Ann");
  {
    // The set is in the global context only while this scope lives, so the other tests are not
    // affected by it.
    FormatOverrideScope scope(set, GlobalFormatOverrideContext());
    EXPECT_EQ(Str(MakeUString(UFormat(U8("Hello {who}"), U8("Hello {who}")) + U8("Ann"))), "Bonjour Ann");
    // Fixed formats look nothing up.
    EXPECT_EQ(Str(MakeUString(UFixedFormat("Hello {who}") + U8("Ann"))), "Hello Ann");
  }
  EXPECT_EQ(Str(MakeUString(UFormat(U8("Hello {who}"), U8("Hello {who}")) + U8("Ann"))), "Hello Ann");
}

TEST(FormatTest, SegmentsAndLookups) {
  std::vector<std::pair<bool, std::string>> segments;
  // The iterator only splits and does not check names: after the opening brace everything up to
  // the next closing one is the name, so the last segment contains a brace itself. Neighbouring
  // variables have no empty literal between them.
  for (UFormatIterator it(U8("a}{x}{_lf}{ {y}")); !it.AtEnd(); ++it)
    segments.emplace_back(it.Segment().variable, Str(it.Segment().text));
  const std::vector<std::pair<bool, std::string>> expected = {
      {false, "a}"}, {true, "x"}, {true, "_lf"}, {true, " {y"}};
  EXPECT_EQ(segments, expected);

  const ConstArrayOf<FormatBinding> reserved = ReservedFormatVariables();
  ASSERT_EQ(reserved.Size(), 6u);
  // Strictly ascending means sorted and without a repeated name.
  for (const FormatBinding* p = reserved.begin(); p + 1 < reserved.end(); ++p)
    EXPECT_TRUE(p[0] < p[1]);
  EXPECT_EQ(Str(FindFormatVariable(U8("_crlf"), reserved)), "\r\n");
  EXPECT_THROW(FindFormatVariable(U8("_cx"), reserved), UndefinedFormatVariable);
  // An empty name has no first character to judge, so it is refused instead of being called
  // unreserved.
  EXPECT_THROW(IsFormatVariableNameReserved(UStringRef<UTF8>()), ImproperFormatVariableName);
  EXPECT_TRUE(IsFormatVariableNameReserved(U8("_anything")));
  EXPECT_NO_THROW(CheckFormatVariableName(U8("9lives_X")));

  // There is one slot per argument and none for _tab. The arguments c, b and a go to z, y and z in
  // turn; sorting by name and then by value gives y=b, z=a, z=c. The first z is the lowest value,
  // which is why a repeated variable renders that one.
  FormatBinding bindings[3];
  const UStringRef<UTF8> arguments[3] = {U8("c"), U8("b"), U8("a")};
  MakeFormatParameterBindings(U8("{z}{y}{_tab}{z}"), ConstArrayOf<UStringRef<UTF8>>(arguments, arguments + 3),
                              ArrayOf<FormatBinding>(bindings, bindings + 3));
  EXPECT_EQ(Str(bindings[0].first), "y");
  EXPECT_EQ(Str(bindings[0].second), "b");
  EXPECT_EQ(Str(bindings[1].first), "z");
  EXPECT_EQ(Str(bindings[1].second), "a");
  EXPECT_EQ(Str(bindings[2].second), "c");
}

} // namespace
