/*
 * Checks tables of replacement texts and the contexts that look texts up in them. A
 * FormatOverrideSet parses lines of key, tabs and replacement into sorted pairs of views, so the
 * data must outlive the set. A FormatOverrideScope adds a set to a context for its own lifetime,
 * and lookups go from the newest set to the oldest before falling back to a default. The last test
 * swaps the process-wide context and has to leave the default one in place.
 */
#include "text/FormatOverrides.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

// The view points into s, and a set keeps such views: a temporary would be gone before they are read.
UStringRef<UTF8> Ref(std::string&&) = delete;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Copies the views into strings of their own and keeps the set's order, so that comparisons check
// the sorting as well.
Entries EntriesOf(const FormatOverrideSet& set) {
  Entries out;
  for (const auto& e : set.Entries())
    out.emplace_back(Str(e.first), Str(e.second));
  return out;
}

TEST(FormatOverrideSetTest, LineFormsParseAsDocumented) {
  // The data is a string member of a named array, which keeps the bytes alive while the set made
  // from them is read.
  struct Case {
    std::string data;
    Entries expected;
  } cases[] = {
      {"k\tv", {{"k", "v"}}},
      {"k\t\tv\n", {{"k", "v"}}},                 // tabs align the replacement column
      {"k\tignored\tv\n", {{"k", "v"}}},          // only the part after the last tab counts
      {"\tv\nno tab at all\n", {}},               // empty key; no tab
      {"k\t\n", {{"k", ""}}},                     // empty replacement
      {"b\t2\na\t1", {{"a", "1"}, {"b", "2"}}},   // last line without a line end, sorted by key
      {"k\tz\nk\ta\n", {{"k", "a"}, {"k", "z"}}}, // a repeated key keeps both, sorted
      {" k \t v ", {{" k ", " v "}}},             // nothing is trimmed
      {"a\tx\rb\ty", {{"a", "x"}, {"b", "y"}}},   // CR alone ends a line
      {"", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EntriesOf(FormatOverrideSet(Ref(c.data), U8("n"))), c.expected) << c.data;
}

TEST(FormatOverrideSetTest, CrLfDataGivesTheSameEntriesAsLfData) {
  const std::string lf = "one\t1\ntwo\t\t2\nthree\tx\t3\n\tskip\nnone\n";
  std::string crlf;
  // A CR left on a line would show up in the replacement, as 1 followed by CR instead of 1, and
  // the two sets would differ.
  for (char c : lf)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const FormatOverrideSet a(Ref(lf), U8("lf"));
  const FormatOverrideSet b(Ref(crlf), U8("crlf"));
  EXPECT_EQ(EntriesOf(a), EntriesOf(b));
  // Two sets that were both empty would also be equal, so the count is checked: the line with an
  // empty key and the one without a tab are dropped, which leaves three.
  EXPECT_EQ(EntriesOf(a).size(), 3u);
}

TEST(FormatOverrideSetTest, LookupsAndCopies) {
  const std::string data = "k\tz\nk\ta\nother\tq";
  const FormatOverrideSet set(Ref(data), U8("name"));
  EXPECT_TRUE(set.HasOverride(U8("k")));
  EXPECT_EQ(Str(set.GetOverride(U8("k"))), "a") << "the replacement that sorts lowest";
  // Keys are compared exactly, so case matters.
  EXPECT_FALSE(set.HasOverride(U8("K")));
  EXPECT_FALSE(set.HasOverride(U8("")));
  // A missing key throws rather than giving an empty text, because an empty replacement is a valid
  // entry.
  EXPECT_THROW(set.GetOverride(U8("missing")), FormatOverrideNotFound);
  EXPECT_STREQ(FormatOverrideNotFound().what(), "FormatOverrideNotFound");
  const FormatOverrideSet copy(set);
  EXPECT_EQ(EntriesOf(copy), EntriesOf(set));
  // Comparing addresses shows that copying a set copies no text; the data must therefore outlive
  // every copy.
  EXPECT_EQ(copy.Entries()[0].second.begin(), set.Entries()[0].second.begin()) << "views the same data";
  EXPECT_EQ(Str(copy.Name().Ref()), "name");
}

TEST(FormatOverrideContextTest, ScopesStackAndUnstack) {
  // The texts, the sets and the context are declared in this order so that they are destroyed in
  // reverse, each after whatever still refers to it.
  const std::string first = "greeting\tfirst\nonly-first\t1";
  const std::string second = "greeting\tsecond";
  const FormatOverrideSet a(Ref(first), U8("a"));
  const FormatOverrideSet b(Ref(second), U8("b"));
  FormatOverrideContext context;
  EXPECT_FALSE(context.isCustom());
  EXPECT_EQ(Str(context.Override(U8("greeting"), U8("default"))), "default");
  EXPECT_EQ(Str(context.Override(U8("greeting"))), "greeting") << "the key is its own default";
  {
    FormatOverrideScope sa(a, context);
    EXPECT_EQ(Str(context.Override(U8("greeting"), U8("default"))), "first");
    {
      // The inner scope hides a key only if its set has it; leaving the block takes the set off
      // again and the outer text returns.
      FormatOverrideScope sb(b, context);
      EXPECT_EQ(Str(context.Override(U8("greeting"), U8("default"))), "second");
      EXPECT_EQ(Str(context.Override(U8("only-first"), U8("default"))), "1") << "falls through to older sets";
      EXPECT_TRUE(context.HasOverride(U8("only-first")));
    }
    EXPECT_EQ(Str(context.Override(U8("greeting"), U8("default"))), "first");
  }
  EXPECT_EQ(Str(context.Override(U8("greeting"), U8("default"))), "default");
  EXPECT_FALSE(context.HasOverride(U8("greeting")));
  // A new instance is a separate context and starts without any sets.
  const std::unique_ptr<FormatOverrideContext> fresh = context.CreateNewInstance();
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(fresh->HasOverride(U8("greeting")));
}

TEST(FormatOverrideContextTest, ScopesOutOfOrderDoNotCorruptTheList) {
  const std::string d1 = "k\t1", d2 = "k\t2", d3 = "k\t3";
  const FormatOverrideSet s1(Ref(d1), U8("1")), s2(Ref(d2), U8("2")), s3(Ref(d3), U8("3"));
  FormatOverrideContext context;
  // The scopes live on the heap so that the test can end them in an order that nested blocks do
  // not allow.
  auto a = std::make_unique<FormatOverrideScope>(s1, context);
  auto b = std::make_unique<FormatOverrideScope>(s2, context);
  auto c = std::make_unique<FormatOverrideScope>(s3, context);
  // Removing the middle scope has to join its neighbours: the newest must still be found, and once
  // that goes, the lookup must reach the oldest.
  b.reset();
  EXPECT_EQ(Str(context.Override(U8("k"))), "3");
  c.reset();
  EXPECT_EQ(Str(context.Override(U8("k"))), "1");
  a.reset();
  EXPECT_EQ(Str(context.Override(U8("k"))), "k");
}

// A custom context that counts its destructions.
class CountingContext : public FormatOverrideContext {
public:
  // Only a reference is kept, so the counter must outlive every context made from it, including
  // those from CreateNewInstance.
  explicit CountingContext(int& destroyed) : destroyed_(destroyed) {}
  ~CountingContext() override { ++destroyed_; }
  bool isCustom() const override { return true; }
  std::unique_ptr<FormatOverrideContext> CreateNewInstance() const override {
    return std::make_unique<CountingContext>(destroyed_);
  }

private:
  int& destroyed_;
};

TEST(FormatOverrideContextTest, CustomGlobalContextIsInstalledAndDestroyed) {
  // The custom context is shared by the whole process, so the test starts only if none is
  // installed, and it ends with none.
  ASSERT_EQ(GetCustomFormatOverrideContext(), nullptr);
  // Kept to show later that removal brings back this very object and not a fresh default.
  FormatOverrideContext& defaultContext = GlobalFormatOverrideContext();
  EXPECT_FALSE(defaultContext.isCustom());

  int destroyed = 0;
  std::unique_ptr<FormatOverrideContext> holder = std::make_unique<CountingContext>(destroyed);
  // The holder gives up its pointer on installation, so the address has to be saved before that.
  FormatOverrideContext* const custom = holder.get();
  SetCustomFormatOverrideContext(holder);
  EXPECT_EQ(holder, nullptr) << "the holder is emptied";
  EXPECT_EQ(&GlobalFormatOverrideContext(), custom);
  EXPECT_EQ(GetCustomFormatOverrideContext(), custom);
  EXPECT_TRUE(GlobalFormatOverrideContext().isCustom());

  // Installing the same context again keeps it alive.
  std::unique_ptr<FormatOverrideContext> same(custom);
  // For a moment two owners hold one object. The call must empty this holder without destroying
  // the context, or the object would be deleted a second time later.
  SetCustomFormatOverrideContext(same);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(&GlobalFormatOverrideContext(), custom);

  // An empty holder removes and destroys it.
  std::unique_ptr<FormatOverrideContext> empty;
  SetCustomFormatOverrideContext(empty);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(GetCustomFormatOverrideContext(), nullptr);
  EXPECT_EQ(&GlobalFormatOverrideContext(), &defaultContext);

  // Replacing one custom context by another destroys the first.
  std::unique_ptr<FormatOverrideContext> one = std::make_unique<CountingContext>(destroyed);
  std::unique_ptr<FormatOverrideContext> two = std::make_unique<CountingContext>(destroyed);
  SetCustomFormatOverrideContext(one);
  SetCustomFormatOverrideContext(two);
  // One destruction comes from the removal above and one from the replacement of the first context
  // by the second, which is still alive.
  EXPECT_EQ(destroyed, 2);
  // The second context must go before the test ends, because it refers to the local counter.
  SetCustomFormatOverrideContext(empty);
  EXPECT_EQ(destroyed, 3);
}

} // namespace
