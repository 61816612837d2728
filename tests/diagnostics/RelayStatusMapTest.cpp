// The relay status document both ways: what the readers (over a value tree, and from the parser's events as
// the endpoint reads) accept and refuse, each case through both, with the entries read before a refusal left
// in the caller's map; combining; and the compact text the writer makes.

#include "diagnostics/RelayStatusMap.h"

#include <gtest/gtest.h>

#include <string>

#include "core/StreamReaders.h"
#include "diagnostics/IncomingRelayStatusPlugIn.h"
#include "formats/JSONParser.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

// Parses the text into a value tree first and converts the tree into entries second. The map
// belongs to the caller, so entries converted before an exception remain there to be counted.
void TreeRead(const std::string& text, RelayStatusEntries& entries) {
  JSONSerialize(ParseJSONToTree(Ref(text)), entries);
}

// Feeds the bytes straight to the endpoint's reader. A refusal has to come out as an exception; a
// plain false result is a test failure here. ASSERT_TRUE returns from the enclosing function,
// which is why this one must return void.
void EventRead(const std::string& text, RelayStatusEntries& entries) {
  ConstDataReader reader(ConstData(text.data(), static_cast<uint32_t>(text.size())));
  ASSERT_TRUE(ReadRelayStatusBody(reader, U8(""), RelayStatusBodyLimits(1u << 24), entries));
}

using Reader = void (*)(const std::string&, RelayStatusEntries&);
// Both functions share one signature, so the loops below can run a case through either. A reader
// added here joins those loops.
const Reader kReaders[] = {&TreeRead, &EventRead};

// Starts from an empty map and returns it, so a throwing reader leaves the caller without the
// entries read so far. Tests that look at those entries call the reader on a map of their own
// instead.
RelayStatusEntries Read(const std::string& text, Reader reader = &TreeRead) {
  RelayStatusEntries entries;
  reader(text, entries);
  return entries;
}

// Assigns by key, so a URL listed twice keeps its last version, the same rule the readers are held
// to.
SiteVersionMap Sites(std::initializer_list<std::pair<const char*, uint32_t>> sites) {
  SiteVersionMap map;
  for (const auto& [url, version] : sites)
    map[CopiedUString<UTF8>(Ref(url))] = version;
  return map;
}

// Two cases sit on upper bounds: 4294967295 is the largest uint32_t a version can hold, and
// 9223372036854775807 (2^63 - 1) is the largest computer ID accepted. The refusal test below goes
// one past each of them.
TEST(RelayStatusMap, ValidDocumentsReadWithCombiningAndReplacing) {
  const struct {
    const char* text;
    RelayStatusEntries expected;
  } cases[] = {
      {"[]", {}},
      {R"([{"ComputerID":7,"Status":[{"SiteURL":"s1","SiteVersion":3}]}])", {{7, Sites({{"s1", 3}})}}},
      // Members in any order, others ignored.
      {R"([{"Status":[{"SiteVersion":4294967295,"x":1,"SiteURL":"s"}],"y":null,"ComputerID":0}])",
       {{0, Sites({{"s", 4294967295u}})}}},
      {R"([{"ComputerID":9223372036854775807,"Status":[]}])", {{9223372036854775807ull, {}}}},
      // A repeated member counts by its last value; members of ignored values are no members.
      {R"([{"ComputerID":"x","ComputerID":7,"Status":[{"SiteURL":1}],"Status":[]}])", {{7, {}}}},
      {R"([{"x":{"ComputerID":"bad","Status":{}},"ComputerID":1,"Status":[{"y":[{"SiteURL":3}],)"
       R"("SiteURL":"b","SiteURL":"a","SiteVersion":-1,"SiteVersion":1}],"z":[[null]]}])",
       {{1, Sites({{"a", 1}})}}},
      // Two entries for one computer combine; a repeated site keeps its last version.
      {R"([{"ComputerID":7,"Status":[{"SiteURL":"a","SiteVersion":1},{"SiteURL":"a","SiteVersion":2}]},)"
       R"({"ComputerID":8,"Status":[]},{"ComputerID":7,"Status":[{"SiteURL":"b","SiteVersion":5}]}])",
       {{7, Sites({{"a", 2}, {"b", 5}})}, {8, {}}}},
  };
  for (const Reader reader : kReaders)
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(Read(c.text, reader), c.expected);
    }
}

// The count is of computers in the map, not of entries read to their end. A computer whose ID was
// read stays in the map when its Status is refused afterwards, so a good entry followed by a bad
// Status gives 2, while a bad ID after a good entry gives 1.
template <class E>
void ExpectRefusal(const std::string& text, std::size_t readBefore) {
  // Shortened because the documents of the site limit test run to thousands of sites.
  SCOPED_TRACE(text.substr(0, 200));
  for (const Reader reader : kReaders) {
    RelayStatusEntries entries;
    EXPECT_THROW(reader(text, entries), E);
    EXPECT_EQ(entries.size(), readBefore);
  }
}

TEST(RelayStatusMap, InvalidDocumentsAreRefusedWithTheirException) {
  // Ends in a comma, so it has to be followed by another element. It puts computer 1 in the map
  // ahead of the refused part.
  const std::string good = R"({"ComputerID":1,"Status":[{"SiteURL":"a","SiteVersion":1}]},)";
  ExpectRefusal<JSONTypeMismatch>("{}", 0);
  ExpectRefusal<JSONTypeMismatch>("[1]", 0);
  ExpectRefusal<JSONTypeMismatch>("[" + good + R"({"ComputerID":"7","Status":[]}])", 1);
  ExpectRefusal<NoSuchJSONValue>("[" + good + R"({"computerid":7,"Status":[]}])", 1);
  ExpectRefusal<NoSuchJSONValue>("[" + good + R"({"ComputerID":7}])", 2);
  ExpectRefusal<JSONTypeMismatch>("[" + good + R"({"ComputerID":7,"Status":{}}])", 2);
  // A negative ID and one past 2^63 - 1 are refused with different exceptions, so the two cases
  // stay apart.
  ExpectRefusal<NumeralTooLarge>(R"([{"ComputerID":-1,"Status":[]}])", 0);
  ExpectRefusal<JSONTypeMismatch>(R"([{"ComputerID":9223372036854775808,"Status":[]}])", 0);
  ExpectRefusal<JSONTypeMismatch>(R"([{"ComputerID":null,"Status":[]}])", 0);
  ExpectRefusal<JSONTypeMismatch>("[null]", 0);
  ExpectRefusal<JSONTypeMismatch>("[" + good + "[]]", 1);
  // The last value of a repeated member counts, so the valid empty list does not rescue the 5 that
  // follows it.
  ExpectRefusal<JSONTypeMismatch>("[" + good + R"({"ComputerID":7,"Status":[],"Status":5}])", 2);
  ExpectRefusal<JSONTypeMismatch>("[" + good + R"({"ComputerID":7,"Status":[null]}])", 2);
  ExpectRefusal<JSONTypeMismatch>("[" + good + R"({"ComputerID":7,"Status":[[]]}])", 2);
  // A string whose content reads like a document is still a string, not an array.
  ExpectRefusal<JSONTypeMismatch>(R"("[]")", 0);
  ExpectRefusal<JSONTypeMismatch>("7", 0);
  const char* badSites[] = {
      R"({"SiteURL":"a","SiteVersion":4294967296})",
      R"({"SiteURL":"a","SiteVersion":-1})",
      R"({"SiteURL":"a","SiteVersion":1.5})",
      R"({"SiteURL":"a","SiteVersion":1e3})",
      R"({"SiteURL":1,"SiteVersion":1})",
      R"({"SiteURL":"a"})",
      R"({"SiteVersion":1})",
      R"("a")",
  };
  // These sites fail with differing exceptions, so the loop asks for any exception and checks that
  // computer 1, read earlier, is still there.
  for (const char* site : badSites) {
    const std::string text = "[" + good + R"({"ComputerID":7,"Status":[)" + site + "]}]";
    SCOPED_TRACE(text);
    for (const Reader reader : kReaders) {
      RelayStatusEntries entries;
      EXPECT_ANY_THROW(reader(text, entries));
      EXPECT_EQ(entries.count(1), 1u);
    }
  }
  // Pins the exception for one bad site: 4294967296 is 2^32, one more than a version holds.
  // Computer 7 is already in the map, hence the 1.
  ExpectRefusal<NumeralTooLarge>(R"([{"ComputerID":7,"Status":[{"SiteURL":"a","SiteVersion":4294967296}]}])",
                                 1);
}

TEST(RelayStatusMap, AnEntryHoldsAtMostTenThousandSites) {
  // One entry of computer 7 with the sites s{first} ... s{first + sites - 1}.
  auto entry = [](std::size_t sites, std::size_t first = 0) {
    std::string text = R"({"ComputerID":7,"Status":[)";
    for (std::size_t i = first; i < first + sites; ++i)
      text += (i > first ? "," : "") + std::string(R"({"SiteURL":"s)") + std::to_string(i) +
              R"(","SiteVersion":1})";
    return text + "]}";
  };
  auto document = [&entry](std::size_t sites) { return "[" + entry(sites) + "]"; };
  for (const Reader reader : kReaders)
    EXPECT_EQ(Read(document(kRelayStatusSiteLimit), reader).at(7).size(), kRelayStatusSiteLimit);
  ExpectRefusal<RelayStatusTooManySites>(document(kRelayStatusSiteLimit + 1), 1);
  // Repeats are one site.
  std::string repeated = R"([{"ComputerID":7,"Status":[)";
  for (std::size_t i = 0; i < kRelayStatusSiteLimit + 5; ++i)
    repeated += (i ? "," : "") + std::string(R"({"SiteURL":"s","SiteVersion":1})");
  for (const Reader reader : kReaders)
    EXPECT_EQ(Read(repeated + "]}]", reader).at(7).size(), 1u);
  // Two entries of one computer count together.
  ExpectRefusal<RelayStatusTooManySites>("[" + entry(6000) + "," + entry(4001, 6000) + "]", 1);
  // Sites s0 to s5999 and s6000 to s9999 make 6000 + 4000 distinct ones, exactly the limit. The
  // refused document above has 4001 in its second entry and so is one over.
  for (const Reader reader : kReaders)
    EXPECT_EQ(Read("[" + entry(6000) + "," + entry(4000, 6000) + "]", reader).at(7).size(),
              kRelayStatusSiteLimit);
}

TEST(RelayStatusMap, TheWriterIsCompactAscendingAndEscapesSlashes) {
  // Filled out of order on purpose. The output is ascending by number, 7, 8, 4711, where an order
  // by text would put 4711 ahead of 7.
  RelayStatusEntries entries;
  entries[4711] = Sites({{"b", 1}, {"a", 2}});
  entries[7] = Sites({{"http://h/s", 3}});
  entries[8] = {};
  EXPECT_EQ(
      Str(JSONSerialize(entries).Ref()),
      R"([{"ComputerID":7,"Status":[{"SiteURL":"http:\u002f\u002fh\u002fs","SiteVersion":3}]},)"
      R"({"ComputerID":8,"Status":[]},)"
      R"({"ComputerID":4711,"Status":[{"SiteURL":"a","SiteVersion":2},{"SiteURL":"b","SiteVersion":1}]}])");
  EXPECT_EQ(Str(JSONSerialize(RelayStatusEntries()).Ref()), "[]");
  EXPECT_EQ(Read(Str(JSONSerialize(entries).Ref())), entries);
  // 2^63 fits the map's unsigned key but is one more than the readers accept, and the writer
  // refuses it too.
  entries[9223372036854775808ull] = {};
  EXPECT_THROW(JSONSerialize(entries), NumeralTooLarge);
}

} // namespace
