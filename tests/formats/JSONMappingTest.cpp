// Records through the JSON mapping, written, read back, and read from texts python3 and hands made.

#include "formats/JSONMapping.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;

// The whole-document forms, which the record overloads below would hide.
using ::JSONSerialize;

// Views the string's own bytes. For a temporary, as in V(WithMember(...)), those bytes last until
// the end of the full expression, so parsing has to finish within it.
UStringRef<UTF8> V(const std::string& s) {
  return UStringRef<UTF8>(reinterpret_cast<const uint8_t*>(s.data()),
                          reinterpret_cast<const uint8_t*>(s.data()) + s.size());
}

// Travels as its number. 200 needs all eight bits of the underlying type, and 256 is refused as
// too large instead of being cut to 0.
enum class Colour : uint8_t { Red = 1, Blue = 200 };

// Has a field for each sort of value the mapping is tested with. The plain numbers and the flag
// have initial values because a default Record is written and compared too.
struct Record {
  CopiedUString<UTF8> name;
  uint8_t small = 0;
  uint32_t count = 0;
  unsigned long long big = 0;
  long long offset = 0;
  int32_t delta = 0;
  bool flag = false;
  NullOr<CopiedUString<UTF8>> note;
  std::vector<uint32_t> list;
  std::set<CopiedUString<UTF8>> tags;
  FileLocation path;
  ComputerID computer;
  Colour colour = Colour::Red;
  AutoUString<UTF8> comment;
};

// One member list serves both directions: Archive is JSONWriter with a const Record, or JSONNode
// with a mutable one. The order of the calls is the order of the written members, while reading
// finds members by name. A field added here also belongs in operator==, Sample and kSampleText, or
// the tests will not notice it going wrong.
template <class Archive, class R>
void MapRecord(Archive& a, R& r) {
  BeginObject(a);
  JSONSerialize(a, "name", r.name);
  JSONSerialize(a, "small", r.small);
  JSONSerialize(a, "count", r.count);
  JSONSerialize(a, "big", r.big);
  JSONSerialize(a, "offset", r.offset);
  JSONSerialize(a, "delta", r.delta);
  JSONSerialize(a, "flag", r.flag);
  JSONSerialize(a, "note", r.note);
  JSONSerialize(a, "list", r.list);
  JSONSerialize(a, "tags", r.tags);
  JSONSerialize(a, "path", r.path);
  JSONSerialize(a, "computer", r.computer);
  JSONSerialize(a, U8("colour"), r.colour);
  JSONSerialize(a, U8("comment"), r.comment);
  EndObject(a);
}

// R is deduced as const Record here, so writing cannot change the record; the JSONNode overload
// passes a mutable one to be filled.
void JSONSerialize(JSONWriter& w, const Record& r) {
  MapRecord(w, r);
}
void JSONSerialize(JSONNode& n, Record& r) {
  MapRecord(n, r);
}

// The null states are compared first, so Value() is called only when both notes hold one. Paths
// are compared by their text.
bool operator==(const Record& a, const Record& b) {
  return a.name == b.name && a.small == b.small && a.count == b.count && a.big == b.big &&
         a.offset == b.offset && a.delta == b.delta && a.flag == b.flag &&
         a.note.IsNull() == b.note.IsNull() && (a.note.IsNull() || a.note.Value() == b.note.Value()) &&
         a.list == b.list && a.tags == b.tags && Str(a.path.PathRef()) == Str(b.path.PathRef()) &&
         a.computer == b.computer && a.colour == b.colour && a.comment == b.comment.Ref();
}

// Numbers sit at the ends of their ranges. The lowest signed values are written as a subtraction
// because 9223372036854775808 does not fit long long before the minus applies. The unsigned field
// big stops at the highest signed value, as anything above it is refused on writing.
Record Sample() {
  Record r;
  r.name = U8("n\"\xc3\xa9");
  r.small = 255;
  r.count = 4294967295u;
  r.big = 9223372036854775807ull;
  r.offset = -9223372036854775807LL - 1;
  r.delta = -2147483647 - 1;
  r.flag = true;
  r.note = CopiedUString<UTF8>(U8("a note"));
  r.list = {3, 1, 2};
  r.tags = {CopiedUString<UTF8>(U8("x")), CopiedUString<UTF8>(U8("a"))};
  r.path = FileLocation(U8("/var/tmp/d\xc3\xa9j\xc3\xa0"));
  r.computer = ComputerID(4000000000u);
  r.colour = Colour::Blue;
  r.comment = MakeUString<UTF8>(U8("c"));
  return r;
}

// The tags stand as a, x although Sample lists x first, because the set sorts them. WithMember
// edits this text with a plain scan, so it must have no blank after a colon, and no comma or
// bracket inside a string.
const char kSampleText[] =
    R"({"name":"n\"é","small":255,"count":4294967295,"big":9223372036854775807,)"
    R"("offset":-9223372036854775808,"delta":-2147483648,"flag":true,"note":"a note","list":[3,1,2],)"
    R"("tags":["a","x"],"path":"/var/tmp/déjà","computer":4000000000,"colour":200,"comment":"c"})";

TEST(JSONMapping, RecordWritesInMappingOrderAndReadsBack) {
  const Record r = Sample();
  const std::string text = Str(JSONSerialize(r).Ref());
  // JSONWriter escapes "/" as "\/"; python3 decides what the text means.
  TestSupport::TempDir dir;
  TestSupport::WriteFileBytes(dir / "ours.json", text);
  TestSupport::WriteFileBytes(dir / "expected.json", kSampleText);
  // Python's dict equality ignores order, so list(a) == list(b) compares the keys in sequence as
  // well.
  const std::string check = "python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); "
                            "b=json.load(open(sys.argv[2])); "
                            "sys.exit(0 if a == b and list(a) == list(b) else 1)' " +
                            (dir / "ours.json") + " " + (dir / "expected.json");
  EXPECT_EQ(std::system(check.c_str()), 0) << text;
  EXPECT_TRUE(JSONDeserialize<Record>(V(text)) == r);

  // Empty values are still written as members: reading throws NoSuchJSONValue for an absent note,
  // so leaving it out would break the round trip.
  Record empty;
  const std::string emptyText = Str(JSONSerialize(empty).Ref());
  EXPECT_NE(emptyText.find(R"("note":null,"list":[],"tags":[])"), std::string::npos) << emptyText;
  const Record back = JSONDeserialize<Record>(V(emptyText));
  EXPECT_TRUE(back.note.IsNull());
  EXPECT_TRUE(back.list.empty());
  EXPECT_TRUE(back == empty);
}

TEST(JSONMapping, OtherOrdersAndExtraMembersRead) {
  // Unknown members are skipped at the front, nested, and at the end. The repeated tag x collapses
  // in the set, whereas list has to keep its order 3, 1, 2.
  const std::string text =
      R"({"extra":{"deep":[1,2]},"comment":"c","colour":200,"computer":4000000000,"path":"/var/tmp/déjà",)"
      R"("tags":["x","a","x"],"list":[3,1,2],"note":"a note","flag":true,"delta":-2147483648,)"
      R"("offset":-9223372036854775808,"big":9223372036854775807,"count":4294967295,"small":255,)"
      R"("name":"n\"é","zzz":null})";
  EXPECT_TRUE(JSONDeserialize<Record>(V(text)) == Sample());
}

// The sample text with one member replaced (or removed, for an empty replacement).
std::string WithMember(const std::string& name, const std::string& value) {
  std::string text = kSampleText;
  const std::size_t key = text.find("\"" + name + "\":");
  // Skips the two quotes and the colon: for small, key + 5 + 3 is the first digit of 255. The scan
  // then stops at a comma at depth 0, so the commas inside [3,1,2] are passed over, or at the
  // document's closing brace, where depth falls to -1, as happens for the last member, comment.
  std::size_t end = key + name.size() + 3;
  int depth = 0;
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (c == '[' || c == '{')
      ++depth;
    else if (c == ']' || c == '}')
      --depth;
    if (depth < 0 || (depth == 0 && c == ','))
      break;
  }
  // A removed member takes the comma after it along. The last member has none, so the comma before
  // it goes instead; either way the text stays valid JSON.
  if (value.empty())
    return text[end] == ',' ? text.erase(key, end - key + 1) : text.erase(key - 1, end - key + 1);
  return text.replace(key, end - key, "\"" + name + "\":" + value);
}

TEST(JSONMapping, WrongMembersThrowTheirErrors) {
  // EXPECT_THROW needs its exception type at compile time, so each row carries a function that
  // checks for its own type.
  struct Case {
    std::string member, value;
    std::function<void(const std::string&)> expect;
  };
  const auto mismatch = [](const std::string& t) {
    EXPECT_THROW(JSONDeserialize<Record>(V(t)), JSONTypeMismatch) << t;
  };
  const auto tooLarge = [](const std::string& t) {
    EXPECT_THROW(JSONDeserialize<Record>(V(t)), NumeralTooLarge) << t;
  };
  const auto missing = [](const std::string& t) {
    EXPECT_THROW(JSONDeserialize<Record>(V(t)), NoSuchJSONValue) << t;
  };
  // What is thrown depends on the kind the parser chose. -1 for small is an integer outside the
  // field's range, hence too large. 9223372036854775808 no longer fits a signed integer and
  // becomes an unsigned node, a kind the mapping does not take even for the unsigned field big,
  // hence a mismatch. 1.0 is a float and so a mismatch for count, although its value is whole.
  const Case cases[] = {
      {"name", "", missing},
      {"note", "", missing},
      {"comment", "", missing},
      {"name", "5", mismatch},
      {"count", "\"5\"", mismatch},
      {"flag", "1", mismatch},
      {"list", "{}", mismatch},
      {"list", "[1,\"2\"]", mismatch},
      {"note", "7", mismatch},
      {"path", "null", mismatch},
      {"small", "256", tooLarge},
      {"small", "-1", tooLarge},
      {"colour", "256", tooLarge},
      {"count", "4294967296", tooLarge},
      {"count", "1.0", mismatch},
      {"delta", "2147483648", tooLarge},
      {"delta", "-2147483649", tooLarge},
      {"big", "-1", tooLarge},
      {"big", "18446744073709551615", mismatch},
      {"big", "9223372036854775808", mismatch},
      {"list", "[4294967296]", tooLarge},
      {"computer", "\"1\"", mismatch},
      {"computer", "18446744073709551615", mismatch},
  };
  for (const Case& c : cases)
    c.expect(WithMember(c.member, c.value));
  EXPECT_THROW(JSONDeserialize<Record>(U8("[]")), JSONTypeMismatch);
  // Text that breaks off fails in the parser, before any field is mapped.
  EXPECT_THROW(JSONDeserialize<Record>(U8("{\"name\":")), InvalidJSON);

  // Null reads as empty, over an earlier value too.
  Record r = JSONDeserialize<Record>(V(WithMember("note", "null")));
  EXPECT_TRUE(r.note.IsNull());
  // A failing field keeps its target; the container keeps what was read before the failure.
  Record partial;
  partial.count = 7;
  const SharingPtr<JSONValue> bad = ParseJSONToTree(V(WithMember("list", "[5,6,\"x\"]")));
  EXPECT_THROW(JSONSerialize(bad, "list", partial.list), JSONTypeMismatch);
  EXPECT_EQ(partial.list, (std::vector<uint32_t>{5, 6}));
  EXPECT_THROW(JSONSerialize(ParseJSONToTree(V(WithMember("count", "-5"))), "count", partial.count),
               NumeralTooLarge);
  EXPECT_EQ(partial.count, 7u);
}

TEST(JSONMapping, WideUnsignedValuesAreRefusedWhenWritten) {
  Record r = Sample();
  // One above the highest signed value. Reading refuses this number as a mismatch, so refusing it
  // on writing keeps unreadable documents from being made. The same limit holds for elements of a
  // vector, with 9223372036854775807 as the last value that passes.
  r.big = 9223372036854775808ull;
  EXPECT_THROW(JSONSerialize(r), NumeralTooLarge);
  r.big = 0;
  r.list = {1};
  std::vector<unsigned long long> wide = {1, 9223372036854775808ull};
  EXPECT_THROW(JSONSerialize(wide), NumeralTooLarge);
  wide = {9223372036854775807ull};
  EXPECT_EQ(Str(JSONSerialize(wide).Ref()), "[9223372036854775807]");
}

// Unlike the plain integer fields, an ID wraps instead of throwing: -1 becomes 4294967295 and
// 4294967297 becomes 1. The node must still be a signed integer, so 1.0 is a mismatch, and writing
// gives the unsigned value.
TEST(JSONMapping, ComputerIDTakesTheLowThirtyTwoBits) {
  struct Case {
    const char* text;
    uint32_t id;
  };
  for (const Case& c : {Case{"4294967295", 4294967295u}, Case{"-1", 4294967295u}, Case{"4294967296", 0},
                        Case{"0", 0}, Case{"4294967297", 1}})
    EXPECT_EQ(JSONDeserialize<ComputerID>(V(c.text)).Value(), c.id) << c.text;
  EXPECT_EQ(Str(JSONSerialize(ComputerID(4294967295u)).Ref()), "4294967295");
  EXPECT_THROW(JSONDeserialize<ComputerID>(U8("1.0")), JSONTypeMismatch);
}

TEST(JSONMapping, NullOrConstRefWritesNullOrTheValue) {
  const CopiedUString<UTF8> text(U8("v"));
  EXPECT_EQ(Str(JSONSerialize(NullOrConstRef<CopiedUString<UTF8>>()).Ref()), "null");
  EXPECT_EQ(Str(JSONSerialize(NullOrConstRef<CopiedUString<UTF8>>(text)).Ref()), "\"v\"");
  const NullOr<uint32_t> none;
  EXPECT_EQ(Str(JSONSerialize(none).Ref()), "null");
  EXPECT_EQ(Str(JSONSerialize(NullOr<uint32_t>(5u)).Ref()), "5");
}

} // namespace
