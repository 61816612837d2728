// JSON trees: python3's json module writes the documents and, for the corpus, judges what the tree holds by
// loading the tree written back out.

#include "formats/JSONValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/Lines.h"
#include "core/StreamReaders.h"
#include "formats/JSONWriter.h"
#include "platform/FileErrors.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

// What python3 prints for a program (its standard output).
std::string Python(const std::string& program, const TestSupport::TempDir& dir) {
  // The program goes through a file, so its quotes need no escaping for the shell. Each call
  // overwrites p.py and p.out in dir, so a test must not use these names for its own files.
  TestSupport::WriteFileBytes(dir / "p.py", program);
  const std::string command = "python3 " + (dir / "p.py") + " > " + (dir / "p.out");
  // A failure comes back as text that no caller expects, so the comparison at the call fails
  // without a check of its own.
  if (std::system(command.c_str()) != 0)
    return "python3 failed";
  return TestSupport::ReadFileBytes(dir / "p.out");
}

// Takes the writer's pieces in order and joins them; Write reads the result after the document has
// ended.
class TextCollector : public UTextReceiver<UTF8> {
public:
  void Receive(ConstArrayOf<uint8_t> units) override {
    text.append(reinterpret_cast<const char*>(units.begin()), units.Size());
  }
  std::string text;
};

// The tree as JSON text again, members in the tree's order.
class TreeWriter : public JSONVisitor {
public:
  // Keeps a reference, so the writer must outlive this visitor. The caller opens and closes the
  // document; the visitor writes only values.
  explicit TreeWriter(JSONWriter& w) : w_(w) {}
  void Visit(const JSONString& v) override { w_.WriteString(v.value.Ref()); }
  void Visit(const JSONInteger& v) override { w_.WriteInteger(v.value); }
  void Visit(const JSONUnsignedInteger& v) override { w_.WriteUnsignedInteger(v.value); }
  void Visit(const JSONFloat& v) override { w_.WriteFloatingPoint(v.value); }
  void Visit(const JSONBool& v) override { w_.WriteBool(v.value); }
  void Visit(const JSONNull&) override { w_.WriteNull(); }
  // Accept on each element comes back to this same visitor, so the recursion is as deep as the
  // tree. For parsed trees the parser's limit of 256 levels bounds it.
  void Visit(const JSONArray& v) override {
    w_.BeginArray();
    for (const auto& e : v.elements)
      e->Accept(*this);
    w_.EndArray();
  }
  void Visit(const JSONObject& v) override {
    w_.BeginObject();
    // Each key is written directly before its value. A nested object writes its own keys in
    // between only after AddKey has gone out, so keys and values stay paired.
    for (const auto& [key, value] : v.members) {
      w_.AddKey(key.Ref());
      value->Accept(*this);
    }
    w_.EndObject();
  }

private:
  JSONWriter& w_;
};

// The visitor sends no document events, so they are put around it here. The text is returned after
// EndDocument, when the writer has been told that nothing more follows.
std::string Write(const SharingPtr<JSONValue>& tree) {
  TextCollector out;
  JSONWriter w(out);
  TreeWriter tw(w);
  w.BeginDocument();
  tree->Accept(tw);
  w.EndDocument();
  return out.text;
}

SharingPtr<JSONValue> Parse(const std::string& text) {
  return ParseJSONToTree(TestSupport::Ref(text));
}

TEST(JSONValue, PythonDocumentsBecomeTreesOfTheirKinds) {
  TestSupport::TempDir dir;
  // One document per line, written by python3.
  const std::string lines = Python(R"(
import json
for v in [{"b": 1, "a": 2}, -1, 1.5, 9223372036854775808, 18446744073709551615, "x\u00e9", None, True,
          {}, [], {"": 0}, [1, [2, 3], {"a": 1}], 9223372036854775807, -9223372036854775808]:
    print(json.dumps(v))
)",
                                   dir);
  std::vector<SharingPtr<JSONValue>> trees;
  // The trees keep the order of the python list, and the indexes below refer to it. The newline
  // after the last document must not yield a line of its own, because parsing an empty text
  // throws.
  for (const std::string& line : SplitLines(lines))
    trees.push_back(Parse(line));
  ASSERT_EQ(trees.size(), 14u) << lines;

  // Python wrote b first, but the members come out sorted by key, so the first one is a with the
  // value 2. TryGet gives null for another kind, so its result is dereferenced here only where the
  // document fixes the kind.
  const JSONObject& ba = *JSONValueGet::TryGet<JSONObject>(*trees[0]);
  ASSERT_EQ(ba.members.size(), 2u);
  EXPECT_EQ(TestSupport::Str(ba.members.begin()->first), "a");
  EXPECT_EQ(TestSupport::Str(std::next(ba.members.begin())->first), "b");
  EXPECT_EQ(JSONValueGet::TryGet<JSONInteger>(*ba.members.begin()->second)->value, 2);

  EXPECT_EQ(JSONValueGet::TryGet<JSONInteger>(*trees[1])->value, -1);
  EXPECT_EQ(JSONValueGet::TryGet<JSONFloat>(*trees[2])->value, 1.5L);
  EXPECT_EQ(JSONValueGet::TryGet<JSONUnsignedInteger>(*trees[3])->value, 9223372036854775808ull);
  // The kind follows from the size of the number: 9223372036854775807 is a JSONInteger, one more
  // is a JSONUnsignedInteger. Code that wants any whole number has to ask for both.
  EXPECT_TRUE(JSONValueGet::TryGet<JSONInteger>(*trees[3]).IsNull()) << "an unsigned integer is no integer";
  EXPECT_EQ(JSONValueGet::TryGet<JSONUnsignedInteger>(*trees[4])->value, 18446744073709551615ull);
  EXPECT_EQ(TestSupport::Str(JSONValueGet::TryGet<JSONString>(*trees[5])->value.Ref()), "x\xc3\xa9");
  EXPECT_TRUE(trees[6]->IsNull());
  EXPECT_TRUE(JSONValueGet::TryGet<JSONBool>(*trees[7])->value);
  EXPECT_TRUE(JSONValueGet::TryGet<JSONObject>(*trees[8])->members.empty());
  EXPECT_TRUE(JSONValueGet::TryGet<JSONArray>(*trees[9])->elements.empty());
  // An empty key is a member like any other and has to be found by lookup.
  EXPECT_EQ(JSONValueGet::TryGet<JSONObject>(*trees[10])->members.count(TestSupport::Ref("")), 1u);

  const JSONArray& mixed = *JSONValueGet::TryGet<JSONArray>(*trees[11]);
  ASSERT_EQ(mixed.elements.size(), 3u);
  EXPECT_EQ(JSONValueGet::TryGet<JSONInteger>(*mixed.elements[0])->value, 1);
  EXPECT_EQ(JSONValueGet::TryGet<JSONArray>(*mixed.elements[1])->elements.size(), 2u);
  EXPECT_TRUE(mixed.elements[2]->IsObject());
  EXPECT_EQ(JSONValueGet::TryGet<JSONInteger>(*trees[12])->value, std::numeric_limits<long long>::max());
  EXPECT_EQ(JSONValueGet::TryGet<JSONInteger>(*trees[13])->value, std::numeric_limits<long long>::min());

  // Every node is exactly one kind.
  for (const auto& tree : trees) {
    // Each lookup that finds its kind adds 1. A sum of 0 would mean a node that no kind claims, 2
    // a node that answers to two kinds.
    const int kinds =
        !JSONValueGet::TryGet<JSONString>(*tree).IsNull() +
        !JSONValueGet::TryGet<JSONInteger>(*tree).IsNull() +
        !JSONValueGet::TryGet<JSONUnsignedInteger>(*tree).IsNull() +
        !JSONValueGet::TryGet<JSONFloat>(*tree).IsNull() + !JSONValueGet::TryGet<JSONBool>(*tree).IsNull() +
        !JSONValueGet::TryGet<JSONNull>(*tree).IsNull() + !JSONValueGet::TryGet<JSONArray>(*tree).IsNull() +
        !JSONValueGet::TryGet<JSONObject>(*tree).IsNull();
    EXPECT_EQ(kinds, 1) << Write(tree);
  }
}

TEST(JSONValue, RepeatedKeyKeepsTheLastValueAsPythonDoes) {
  TestSupport::TempDir dir;
  // The second a replaces the first although its value is of another kind, and b turns from an
  // array into null, so two members remain.
  const std::string text = R"({"a": 1, "b": [1], "a": {"c": 2}, "b": null})";
  TestSupport::WriteFileBytes(dir / "in.json", text);
  const SharingPtr<JSONValue> tree = Parse(text);
  EXPECT_EQ(JSONValueGet::TryGet<JSONObject>(*tree)->members.size(), 2u);
  TestSupport::WriteFileBytes(dir / "out.json", Write(tree));
  // Python compares the dicts without regard to order, so the sorted members of the tree's output
  // do no harm. The expected text includes the newline that print adds.
  EXPECT_EQ(Python("import json\nprint(json.load(open('" + (dir / "in.json") + "')) == json.load(open('" +
                       (dir / "out.json") + "')))",
                   dir),
            "True\n");
}

TEST(JSONValue, RandomPythonDocumentsKeepTheirValues) {
  TestSupport::TempDir dir;
  // After the C++ and python escapes the letters are a, b, a double quote, a backslash, a newline,
  // é and an emoji. From depth 5 on only scalars are drawn, so the documents stay finite.
  // json.dumps escapes non-ASCII by default, so the files are plain ASCII and the locale's
  // encoding does not matter. The script prints nothing, so an empty result means success.
  ASSERT_EQ(Python("import json, random\nrandom.seed(29)\n"
                   "def v(d):\n"
                   "  k = random.randint(0, 6 if d < 5 else 3)\n"
                   "  if k == 0: return ''.join(random.choice('ab\"\\\\\\n\\u00e9\\U0001f600') for _ in "
                   "range(random.randint(0, 6)))\n"
                   "  if k == 1: return random.choice([0, -1, 2**63 - 1, -2**63, 2**63, 2**64 - 1, 7])\n"
                   "  if k == 2: return random.choice([True, False, None, 0.5, -1e300, 5e-324, 1e16])\n"
                   "  if k == 3: return random.uniform(-1e6, 1e6)\n"
                   "  if k == 4: return [v(d + 1) for _ in range(random.randint(0, 4))]\n"
                   "  return {random.choice(['', 'a', 'b', 'ab', 'B', '\\u00e9']): v(d + 1) for _ in "
                   "range(random.randint(0, 4))}\n"
                   "for i in range(200):\n"
                   "  open('" +
                       dir.Path() + "/%d.json' % i, 'w').write(json.dumps(v(0), indent=i % 3 or None))\n",
                   dir),
            "");
  for (int i = 0; i < 200; ++i) {
    const std::string name = dir / (std::to_string(i) + ".json");
    const SharingPtr<JSONValue> fromText = Parse(TestSupport::ReadFileBytes(name));
    const SharingPtr<JSONValue> fromFile = ParseJSONToTree(FileLocation(TestSupport::Ref(name)));
    // The operator compares the trees, not the pointers: the two parses share no node. It can hold
    // for all documents because the script makes no NaN, which would not equal itself.
    EXPECT_TRUE(fromText == fromFile) << i;
    TestSupport::WriteFileBytes(dir / (std::to_string(i) + ".out"), Write(fromFile));
  }
  // Only differing documents are printed, so the output is empty when all 200 agree, and otherwise
  // shows the number and both values.
  EXPECT_EQ(Python("import json\nfor i in range(200):\n"
                   "  a = json.load(open('" +
                       dir.Path() + "/%d.json' % i))\n  b = json.load(open('" + dir.Path() +
                       "/%d.out' % i))\n  if a != b: print(i, a, b)\n",
                   dir),
            "");
}

TEST(JSONValue, TextFileAndReaderFormsGiveEqualTrees) {
  TestSupport::TempDir dir;
  // Begins with a byte order mark and a blank and holds a value of every kind, so each of the
  // three ways in has to deal with both. Since members are sorted, the large number is compared
  // first although it is written last.
  const std::string text =
      "\xef\xbb\xbf {\"z\":[1,2.5,\"s\",null,true,{\"k\":-3}],\"a\":18446744073709551615}";
  TestSupport::WriteFileBytes(dir / "t.json", text);
  ConstDataReader reader(ConstData(text.data(), static_cast<uint32_t>(text.size())));
  const SharingPtr<JSONValue> a = Parse(text);
  const SharingPtr<JSONValue> b = ParseJSONToTree(FileLocation(TestSupport::Ref(dir / "t.json")));
  const SharingPtr<JSONValue> c = ParseJSONToTree(reader);
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a == c);
  // Differs only in the value of a, which shows that the equalities above are not true of just any
  // two trees.
  EXPECT_FALSE(a == Parse("{\"z\":[1,2.5,\"s\",null,true,{\"k\":-3}],\"a\":1}"));
  // A file that cannot be opened is reported as a file error and not as invalid JSON, so callers
  // can tell the two apart.
  EXPECT_THROW(ParseJSONToTree(FileLocation(TestSupport::Ref(dir / "missing.json"))), FileIOError);
}

TEST(JSONValue, EqualityByKindAndValue) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Members match by key whatever their order in the text, while array elements match by position.
  // Kind comes before value, so 5 and 5.0 differ, but 0.0 and -0.0 are both floats and equal.
  // Strings compare by their full length: "a" and "a" followed by a zero character differ.
  const Case cases[] = {
      {R"({"b":1,"a":[2,{"y":1,"x":2}]})", R"({"a":[2,{"x":2,"y":1}],"b":1})", true},
      {"[1,2]", "[2,1]", false},
      {"[1,2]", "[1,2,3]", false},
      {"5", "5.0", false},
      {"5", "9223372036854775808", false},
      {"0.0", "-0.0", true},
      {"1.5", "1.5", true},
      {"\"a\"", "\"a\"", true},
      {"\"a\"", "\"a\\u0000\"", false},
      {"null", "null", true},
      {"null", "false", false},
      {"true", "true", true},
      {"{}", "[]", false},
      {R"({"a":1})", R"({"b":1})", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":null})", R"({"a":false})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.a) == Parse(c.b), c.equal) << c.a << " vs " << c.b;
    // Both directions are checked, as a comparison that walks only the left side's members would
    // call {"a":1} equal to {"a":1,"b":2}.
    EXPECT_EQ(Parse(c.b) == Parse(c.a), c.equal) << c.b << " vs " << c.a;
  }
  // The numeric kinds never equal each other, whatever the value.
  const SharingPtr<JSONValue> five(new JSONInteger(5));
  // The parser makes unsigned nodes only for numbers above the signed range, so an unsigned 5 has
  // to be built by hand.
  const SharingPtr<JSONValue> fiveUnsigned(new JSONUnsignedInteger(5));
  const SharingPtr<JSONValue> fiveFloat(new JSONFloat(5));
  EXPECT_FALSE(five == fiveUnsigned);
  EXPECT_FALSE(fiveUnsigned == fiveFloat);
  EXPECT_FALSE(five == fiveFloat);
  const SharingPtr<JSONValue> nan(new JSONFloat(std::numeric_limits<long double>::quiet_NaN()));
  // Both sides are the same node, and it must still be unequal: a shortcut that returns true for
  // equal pointers would break this.
  EXPECT_FALSE(nan == nan);

  // one and otherOne are separate objects with the same value, so the fourth check passes only if
  // values are compared and not addresses. Two nulls are equal; a null and a value are not, in
  // either order.
  const JSONInteger one(1), otherOne(1), two(2);
  EXPECT_TRUE(NullOrEqual(NullOrConstRef<JSONInteger>(), NullOrConstRef<JSONInteger>()));
  EXPECT_FALSE(NullOrEqual(NullOrConstRef<JSONInteger>(one), NullOrConstRef<JSONInteger>()));
  EXPECT_FALSE(NullOrEqual(NullOrConstRef<JSONInteger>(), NullOrConstRef<JSONInteger>(one)));
  EXPECT_TRUE(NullOrEqual(NullOrConstRef<JSONInteger>(one), NullOrConstRef<JSONInteger>(otherOne)));
  EXPECT_FALSE(NullOrEqual(NullOrConstRef<JSONInteger>(one), NullOrConstRef<JSONInteger>(two)));
}

TEST(JSONValue, MakerRefusesEventsNoDocumentMakes) {
  {
    JSONValueMaker maker;
    // Nothing has been received, so there is no tree to hand out, and likewise no open array to
    // end.
    EXPECT_THROW(maker.Result(), NoJSONValue);
    EXPECT_THROW(maker.EndArray(), NoJSONValue);
  }
  {
    JSONValueMaker maker;
    maker.BeginObject();
    // Inside an object a value needs a finished key first, from BeginKey to EndKey.
    EXPECT_THROW(maker.ReceiveInteger(1), NoJSONValue) << "a member without a key";
  }
  {
    JSONValueMaker maker;
    maker.ReceiveInteger(1);
    // The first integer has become the whole tree, and a scalar takes no elements. The refused
    // event leaves that tree as it was, so Result still gives 1.
    EXPECT_THROW(maker.ReceiveInteger(2), CannotAddJSONValue) << "an element for a scalar";
    EXPECT_EQ(JSONValueGet::TryGet<JSONInteger>(*maker.Result())->value, 1);
  }
  JSONArray array;
  // Only objects take pairs, and a string takes no elements; the other kinds refuse by throwing,
  // each operation with its own exception.
  EXPECT_THROW(array.AddPair(CopiedUString<UTF8>(U8("k")), SharingPtr<JSONValue>(new JSONNull)),
               CannotAddJSONPair);
  JSONString string;
  EXPECT_THROW(string.AddValue(SharingPtr<JSONValue>(new JSONNull)), CannotAddJSONValue);
  // Keys and strings in pieces, with a pending key waiting while an inner object is built.
  JSONValueMaker maker;
  maker.BeginObject();
  maker.BeginKey();
  // The key arrives as o and uter and has to be joined before EndKey. It then waits until the
  // inner object is complete, while that object collects its own key b, so pending keys have to be
  // kept per open object.
  maker.Receive(U8("o"));
  maker.Receive(U8("uter"));
  maker.EndKey();
  maker.BeginObject();
  maker.BeginKey();
  maker.Receive(U8("b"));
  maker.EndKey();
  maker.BeginString();
  maker.Receive(U8("x"));
  maker.Receive(U8("y"));
  maker.EndString();
  maker.EndObject();
  maker.EndObject();
  // Compared with the tree of a parsed text, so events sent by hand and events from the parser
  // must lead to the same result.
  EXPECT_TRUE(maker.Result() == Parse(R"({"outer":{"b":"xy"}})"));
}

TEST(JSONValue, MalformedAndOutOfRangeTextIsInvalid) {
  // The errors of the parser come through tree building unchanged, including those for numbers one
  // step outside the 64-bit ranges and for the byte FF, which never occurs in UTF-8.
  for (const char* text : {"", "[1,]", "{\"a\"}", "18446744073709551616", "-9223372036854775809", "[1 2]",
                           "\"\xff\"", "{\"a\":1}x"})
    EXPECT_THROW(Parse(text), InvalidJSON) << text;
}

// An endless stream of "[": the parse must end at the nesting limit rather than read (and keep) it all.
class EndlessOpenBrackets : public DataReader {
public:
  void Reset() override {}
  // Never true, so a loop that reads until the reader is finished ends only by the parser's
  // exception.
  bool Finished() const override { return false; }
  DataReader& operator>>(Buffer& buffer) override {
    // Fills all the free room of the buffer. Advance then marks these bytes as used; without it
    // the buffer would still look empty to whoever reads it.
    const uint32_t n = buffer.FreeLength();
    std::memset(buffer.Free().Start(), '[', n);
    buffer.Advance(n);
    given += n;
    return *this;
  }
  // Counts the bytes handed out and so shows how far the parse read before it gave up.
  uint64_t given = 0;
};

TEST(JSONValue, DeepNestingEndsInInvalidJSON) {
  EXPECT_THROW(Parse(std::string(100000, '[')), InvalidJSON);
  EndlessOpenBrackets endless;
  EXPECT_THROW(ParseJSONToTree(endless), InvalidJSON);
  // The error is due at the 257th bracket, but the reader is asked for whole buffers, so the bound
  // leaves room for them and only rules out reading on.
  EXPECT_LT(endless.given, 100000u);
  // The deepest document the parser takes still builds, compares and goes.
  const std::string deepest = std::string(256, '[') + std::string(256, ']');
  // Two separate trees of 256 levels are built, compared and released, each of which has to get
  // down to the innermost array.
  EXPECT_TRUE(Parse(deepest) == Parse(deepest));
}

// Writes one letter for each node it visits. Arrays are entered and leave no closing mark; objects
// are noted without visiting their members.
class KindNames : public JSONVisitor {
public:
  void Visit(const JSONString&) override { seen += "s"; }
  void Visit(const JSONInteger&) override { seen += "i"; }
  void Visit(const JSONUnsignedInteger&) override { seen += "u"; }
  void Visit(const JSONFloat&) override { seen += "f"; }
  void Visit(const JSONBool&) override { seen += "b"; }
  void Visit(const JSONNull&) override { seen += "n"; }
  void Visit(const JSONArray& a) override {
    seen += "[";
    for (const auto& e : a.elements)
      e->Accept(*this);
  }
  void Visit(const JSONObject&) override { seen += "o"; }
  std::string seen;
};

TEST(JSONValue, AcceptCallsTheVisitorOfItsKind) {
  KindNames names;
  Parse(R"(["a",-1,18446744073709551615,0.5,false,null,[],{}])")->Accept(names);
  // The first [ is the outer array, then come its eight elements in order: s, i, u, f, b, n, a
  // second [ for the empty array, and o. A kind that called the wrong Visit overload would change
  // its letter.
  EXPECT_EQ(names.seen, "[siufbn[o");
}

} // namespace
