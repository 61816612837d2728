#include "notify/RelayNotification.h"

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "core/Numerals.h"
#include "crypto/SecureRandom.h"
#include "formats/JSONValue.h"
#include "notify/ClientNotificationMaker.h"
#include "support/StreamTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using namespace TestSupport;
using Maker = ClientNotificationMaker;
using Version = RelayNotification::Version;

Version V(std::initializer_list<uint32_t> parts) {
  Version v;
  uint32_t i = 0;
  for (uint32_t p : parts)
    v[i++] = p;
  return v;
}

std::string Json(const RelayNotification& r) {
  return Str(JSONSerialize(r).Ref());
}

// The class of the exception the call throws, "" when it returns.
std::string Fault(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(abi::__cxa_current_exception_type()->name(), nullptr, nullptr, &status),
        &std::free);
    return status == 0 ? name.get() : "?";
  }
  return "";
}

// Through the tree, and straight from the tokens of the whole text and of the text in pieces of three
// bytes: all three must leave the same record and fail alike. The tree's failure is thrown again.
void Read(const std::string& text, RelayNotification& r) {
  RelayNotification whole = r;
  RelayNotification pieces = r;
  const std::string direct = Fault([&] { ParseRelayNotification(Utf8(text), whole); });
  TrickleReader reader(text, 3);
  EXPECT_EQ(Fault([&] { ParseRelayNotification(reader, pieces); }), direct) << text;
  EXPECT_TRUE(pieces == whole) << text;
  try {
    JSONSerialize(ParseJSONToTree(Utf8(text)), r);
  } catch (...) {
    const std::string tree = Fault([] { throw; });
    EXPECT_EQ(direct, tree) << text;
    EXPECT_TRUE(whole == r) << text;
    throw;
  }
  EXPECT_EQ(direct, "") << text;
  EXPECT_TRUE(whole == r) << text;
}

RelayNotification FromJson(const std::string& text) {
  RelayNotification r;
  Read(text, r);
  return r;
}

std::vector<ClientCommandID> Commands(const std::set<ForwardedClientNotification>& set) {
  std::vector<ClientCommandID> out;
  for (const ForwardedClientNotification& f : set)
    out.push_back(f.notification.command);
  return out;
}

const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(RelayNotification, EmptyRecordIsAnEmptyObject) {
  EXPECT_EQ(Json(RelayNotification()), "{}");
  EXPECT_TRUE(FromJson("{}").IsEmpty());
  RelayNotification onlySite;
  onlySite.actionSite = V({4});
  EXPECT_EQ(Json(onlySite), "{\"actionSite\":\"4\"}");
}

TEST(RelayNotification, EveryMemberWrittenInTheBatchOrder) {
  RelayNotification r;
  r.actionSite = V({1, 2});
  r.localSites[URL(U8("http://a/l"))] = V({5});
  r.externalSites[URL(U8("http://a/e"))] = 7;
  r.indexedDownloads = {3, 1};
  r.dynamicDownloads.insert(HashData(Bytes("abc"), NID_sha256));
  r.queries.insert(SerializedFastQuestion(9, 2, U8("q"), SerializedFastQuestion::Targets{ComputerID(4)}));
  r.mailboxes[12] = V({3, 0, 1});
  ForwardedClientNotification f(Maker::Register());
  f.dest = 8;
  r.forwarded.insert(f);
  const std::string expected =
      "{\"actionSite\":\"1,2\","
      "\"localSites\":[{\"url\":\"http:\\u002f\\u002fa\\u002fl\",\"version\":\"5\"}],"
      "\"externalSites\":[{\"url\":\"http:\\u002f\\u002fa\\u002fe\",\"version\":7}],"
      "\"indexedDownloads\":[1,3],"
      "\"dynamicDownloads\":[{\"algorithm\":\"sha256\",\"value\":\"" +
      kAbc +
      "\"}],"
      "\"queries\":[{\"queryId\":9,\"operatorId\":2,\"targetIds\":[4],\"queryBody\":\"q\"}],"
      "\"mailboxes\":[{\"computer\":12,\"version\":\"3,0,1\"}],"
      "\"forwarded\":[{\"command\":7,\"dest\":8}]}";
  EXPECT_EQ(Json(r), expected);
  EXPECT_TRUE(FromJson(expected) == r);
}

TEST(RelayNotification, ReadingFillsWithoutReplacing) {
  RelayNotification r;
  r.actionSite = V({9});
  r.localSites[URL(U8("http://a/held"))] = V({1});
  Read("{\"localSites\":[{\"url\":\"http://a/held\",\"version\":\"2\"},"
       "{\"url\":\"http://a/new\",\"version\":\"3\"},{\"url\":\"http://a/new\",\"version\":\"4\"}],"
       "\"unknown\":{\"x\":1}}",
       r);
  EXPECT_EQ(r.actionSite, V({9}));
  EXPECT_EQ(r.localSites.size(), 2u);
  EXPECT_EQ(r.localSites[URL(U8("http://a/held"))], V({1}));
  EXPECT_EQ(r.localSites[URL(U8("http://a/new"))], V({3}));
  // Keys out of order, repeated and already held; a failing element leaves no entry behind.
  r.mailboxes[5] = V({1});
  Read("{\"mailboxes\":[{\"computer\":9,\"version\":\"9\"},{\"computer\":3,\"version\":\"3\"},"
       "{\"computer\":5,\"version\":\"2\"},{\"computer\":3,\"version\":\"7\"},{\"computer\":4,\"version\":"
       "\"4\"}]}",
       r);
  EXPECT_EQ(r.mailboxes,
            (std::map<unsigned long long, Version>{{3, V({3})}, {4, V({4})}, {5, V({1})}, {9, V({9})}}));
  EXPECT_THROW(
      Read("{\"mailboxes\":[{\"computer\":10,\"version\":\"1\"},{\"computer\":11,\"version\":1}]}", r),
      JSONTypeMismatch);
  EXPECT_EQ(r.mailboxes.count(10), 1u);
  EXPECT_EQ(r.mailboxes.count(11), 0u);
  Read("{\"actionSite\":null}", r);
  EXPECT_FALSE(r.actionSite);
  Read("{\"actionSite\":\"1.2.3\"}", r);
  EXPECT_EQ(r.actionSite, V({1}));
}

TEST(RelayNotification, ReadingFailures) {
  const struct {
    const char* text;
    int kind; // 0 NumeralTooLarge, 1 JSONTypeMismatch, 2 NoSuchJSONValue
  } cases[] = {
      {"{\"externalSites\":[{\"url\":\"http://x\",\"version\":4294967296}]}", 0},
      {"{\"externalSites\":[{\"url\":\"http://x\",\"version\":-1}]}", 0},
      {"{\"externalSites\":[{\"url\":\"http://x\",\"version\":\"7\"}]}", 1},
      {"{\"mailboxes\":[{\"version\":\"1\"}]}", 2},
      {"{\"mailboxes\":[{\"computer\":-1,\"version\":\"1\"}]}", 0},
      {"{\"mailboxes\":[{\"computer\":9223372036854775808,\"version\":\"1\"}]}", 0},
      {"{\"mailboxes\":[{\"computer\":1,\"version\":1}]}", 1},
      {"{\"localSites\":{\"url\":\"http://x\",\"version\":\"1\"}}", 1},
      {"{\"localSites\":[{\"url\":\"http://x\"}]}", 2},
      {"{\"actionSite\":5}", 1},
      {"{\"indexedDownloads\":[1,4294967296]}", 0},
      {"{\"queries\":[{\"operatorId\":1,\"queryBody\":\"q\"}]}", 2},
      {"{\"queries\":[{\"queryId\":-1,\"operatorId\":1,\"queryBody\":\"q\"}]}", 0},
      {"{\"queries\":[{\"queryId\":1,\"operatorId\":1,\"targetIds\":5,\"queryBody\":\"q\"}]}", 1},
      {"{\"forwarded\":[{\"arg1\":1}]}", 2},
      {"[]", 1},
  };
  for (const auto& c : cases) {
    RelayNotification r;
    switch (c.kind) {
    case 0:
      EXPECT_THROW(Read(c.text, r), NumeralTooLarge) << c.text;
      break;
    case 1:
      EXPECT_THROW(Read(c.text, r), JSONTypeMismatch) << c.text;
      break;
    default:
      EXPECT_THROW(Read(c.text, r), NoSuchJSONValue) << c.text;
    }
  }
  RelayNotification big;
  big.mailboxes[9223372036854775808ull] = V({1});
  EXPECT_THROW(Json(big), NumeralTooLarge);
}

// Read's oracle is the tree: these documents aim at the rules the token reader has to keep on its own, the
// mailboxes read as they pass and the members applied in the tree's order once the text has parsed.
TEST(RelayNotification, ReadingFromTheTokensEndsAsTheTree) {
  const struct {
    std::string text;
    const char* fault;
  } cases[] = {
      // Repeated keys: the last value counts, a fault in an earlier one too goes.
      {R"({"mailboxes":[{"computer":1,"version":"1"}],"mailboxes":[{"computer":2,"version":"2"}]})", ""},
      {R"({"mailboxes":[{"computer":1,"version":5}],"mailboxes":[{"computer":2,"version":"2"}]})", ""},
      {R"({"mailboxes":[{"computer":2,"version":"2"}],"mailboxes":5})", "JSONTypeMismatch"},
      {R"({"mailboxes":[{"computer":1,"computer":3,"version":5,"version":"x","version":"3"}]})", ""},
      {R"({"mailboxes":[{"computer":"1","computer":8,"version":"8"}]})", ""},
      {R"({"actionSite":"1","actionSite":null,"mailboxes":[]})", ""},
      // The first entry per key, entries already held kept.
      {R"({"mailboxes":[{"computer":5,"version":"9"},{"computer":6,"version":"6"},{"computer":6,"version":"7"}]})",
       ""},
      {R"({"mailboxes":[{"computer":9,"version":"9"},{"computer":3,"version":"3"},{"computer":5,"version":"2"}]})",
       ""},
      // The checks of one entry, in the tree's order.
      {R"({"mailboxes":[{"version":1}]})", "NoSuchJSONValue"},
      {R"({"mailboxes":[{"computer":-1}]})", "NumeralTooLarge"},
      {R"({"mailboxes":[{"computer":18446744073709551615,"version":1}]})", "NumeralTooLarge"},
      {R"({"mailboxes":[{"computer":1.5,"version":"1"}]})", "JSONTypeMismatch"},
      {R"({"mailboxes":[{"computer":true,"version":"1"}]})", "JSONTypeMismatch"},
      {R"({"mailboxes":[{"computer":null,"version":"1"}]})", "JSONTypeMismatch"},
      {R"({"mailboxes":[{"computer":{"computer":1},"version":"1"}]})", "JSONTypeMismatch"},
      {R"({"mailboxes":[{"computer":[1],"version":"1"}]})", "JSONTypeMismatch"},
      {R"({"mailboxes":[{"computer":1}]})", "NoSuchJSONValue"},
      {R"({"mailboxes":[{"computer":1,"version":null}]})", "JSONTypeMismatch"},
      {R"({"mailboxes":[{"computer":1,"version":["1"]}]})", "JSONTypeMismatch"},
      {R"({"mailboxes":[{"computer":1,"version":{"version":"1"}}]})", "JSONTypeMismatch"},
      // Version texts read leniently, escapes decoded first.
      {R"({"mailboxes":[{"computer":1,"version":"1,2"},{"computer":2,"version":"3,	4 5"},)"
       R"({"computer":3,"version":""},{"computer":4,"version":"7.8"}]})",
       ""},
      // Keys of the same names deeper down are not the entry's.
      {R"({"mailboxes":[{"x":{"computer":-1,"version":9},"computer":7,"y":[{"version":5}],"version":"7"}]})",
       ""},
      {R"({"x":{"mailboxes":5},"mailboxes":[{"computer":7,"version":"7"}],"y":[{"mailboxes":1}]})", ""},
      // A fault stops the array; what came before it stays.
      {R"({"mailboxes":[{"computer":1,"version":"1"},5,{"computer":2,"version":"2"}]})", "JSONTypeMismatch"},
      {R"({"mailboxes":[{"computer":1,"version":"1"},[{"computer":3,"version":"3"}],{"computer":2}]})",
       "JSONTypeMismatch"},
      {R"({"mailboxes":[{"computer":1,"version":"1"},{"computer":2},{"computer":-3,"version":"3"}]})",
       "NoSuchJSONValue"},
      {R"({"mailboxes":{"computer":1,"version":"1"}})", "JSONTypeMismatch"},
      {R"({"mailboxes":"1"})", "JSONTypeMismatch"},
      {R"({"mailboxes":null})", "JSONTypeMismatch"},
      // Members go in the tree's order whatever the document's: a fault before the mailboxes keeps them
      // out, one in them keeps out what follows.
      {R"({"mailboxes":[{"computer":1,"version":"1"}],"localSites":[{"url":"http://x"}]})",
       "NoSuchJSONValue"},
      {R"({"mailboxes":[{"computer":1,"version":"1"}],"queries":5})", "JSONTypeMismatch"},
      {R"({"forwarded":[{"command":7}],"mailboxes":[{"computer":1,"version":1}],"indexedDownloads":[4]})",
       "JSONTypeMismatch"},
      {R"({"forwarded":[{"command":7}],"mailboxes":[{"computer":1,"version":"1"}],"actionSite":null})", ""},
      // Malformed text or another root changes nothing, whatever came before the fault.
      {R"({"mailboxes":[{"computer":1,"version":"1"}])", "InvalidJSON"},
      {R"({"mailboxes":[{"computer":1,"version":"1"}]} x)", "InvalidJSON"},
      {R"({"mailboxes":[{"computer":1,"version":"1"}],"forwarded":[{"command":1)" + std::string(129, '0') +
           "}]}",
       "DataOverflow"},
      {R"({"mailboxes":[{"computer":1,"version":"1","x":)" + std::string(254, '[') + std::string(254, ']') +
           "}]}",
       "InvalidJSON"},
      {R"({"mailboxes":[{"computer":1,"version":"1","x":)" + std::string(253, '[') + std::string(253, ']') +
           "}]}",
       ""},
      {R"([{"mailboxes":[]}])", "JSONTypeMismatch"},
      {R"("mailboxes")", "JSONTypeMismatch"},
      {"5", "JSONTypeMismatch"},
  };
  RelayNotification held;
  held.actionSite = V({4});
  held.mailboxes[5] = V({1});
  held.mailboxes[8] = V({2});
  held.localSites[URL(U8("http://a/l"))] = V({3});
  held.forwarded.emplace(Maker::Register());
  for (const auto& c : cases) {
    for (const RelayNotification& start : {RelayNotification(), held}) {
      RelayNotification r = start;
      EXPECT_EQ(Fault([&] { Read(c.text, r); }), c.fault) << c.text;
    }
  }
}

TEST(RelayNotification, KeyOrderOfTheDocumentDoesNotMatter) {
  const std::string q = "\"queries\":[{\"queryId\":1,\"operatorId\":2,\"queryBody\":\"x\"}]";
  const std::string m = "\"mailboxes\":[{\"computer\":5,\"version\":\"2\"}]";
  const RelayNotification a = FromJson("{" + m + "," + q + "}");
  EXPECT_TRUE(a == FromJson("{" + q + "," + m + "}"));
  // Read without "targetIds", the question has an empty list, which is written.
  EXPECT_EQ(Json(a), "{\"queries\":[{\"queryId\":1,\"operatorId\":2,\"targetIds\":[],\"queryBody\":\"x\"}]," +
                         m + "}");
}

TEST(RelayNotification, FastQuestions) {
  const RelayNotification r =
      FromJson("{\"queries\":[{\"queryBody\":\"b\",\"queryId\":3,\"operatorId\":4},"
               "{\"queryId\":3,\"operatorId\":5,\"queryBody\":\"second\"},"
               "{\"queryId\":1,\"operatorId\":0,\"targetIds\":[7,7,4294967297],\"queryBody\":\"a\"}]}");
  ASSERT_EQ(r.queries.size(), 2u);
  const SerializedFastQuestion& first = *r.queries.begin();
  EXPECT_EQ(first.QueryId(), 1u);
  EXPECT_EQ(first.TargetedComputersList(),
            (SerializedFastQuestion::Targets{ComputerID(7), ComputerID(7), ComputerID(1)}));
  const SerializedFastQuestion& second = *r.queries.rbegin();
  EXPECT_EQ(second.OperatorId(), 4u);
  EXPECT_EQ(Str(second.QueryBody()), "b");
  // Read without "targetIds": a present, empty list.
  ASSERT_TRUE(second.TargetedComputersList());
  EXPECT_TRUE(second.TargetedComputersList()->empty());
  RelayNotification none;
  none.queries.insert(SerializedFastQuestion(6, 1, U8("t"), std::nullopt));
  EXPECT_EQ(Json(none), "{\"queries\":[{\"queryId\":6,\"operatorId\":1,\"queryBody\":\"t\"}]}");
}

TEST(RelayNotification, CombineWithLetsTheLaterRecordWin) {
  const URL a(U8("http://a/site"));
  RelayNotification into;
  into.actionSite = V({9});
  into.localSites[a] = V({9});
  into.externalSites[URL(U8("http://a/only"))] = 1;
  into.indexedDownloads = {1, 2};
  RelayNotification other;
  other.actionSite = V({5});
  other.localSites[a] = V({5});
  other.indexedDownloads = {2, 3};
  into.CombineWith(other);
  EXPECT_EQ(into.actionSite, V({5}));
  EXPECT_EQ(into.localSites[a], V({5}));
  EXPECT_EQ(into.externalSites.size(), 1u);
  EXPECT_EQ(into.indexedDownloads, (std::set<uint32_t>{1, 2, 3}));
  into.CombineWith(RelayNotification());
  EXPECT_EQ(into.actionSite, V({5}));
}

// Merging walks both records in order; it must give what one search per entry gives, wherever the keys
// of the two records fall among each other, also for URLs that are one key in two spellings.
TEST(RelayNotification, CombineWithGivesWhatOneSearchPerEntryGives) {
  const std::vector<URL> urls = {URL(U8("http://a/%41")), URL(U8("http://a/A")),   URL(U8("http://a/B")),
                                 URL(U8("http://a/b")),   URL(U8("http://a/b?x")), URL(U8("http://a/b/c")),
                                 URL(U8("http://b:80/")), URL(U8("https://a/"))};
  std::vector<ForwardedClientNotification> commands;
  for (uint32_t id = 0; id < 12; ++id)
    commands.emplace_back(Maker::IndexedDownload(id % 4));
  for (uint32_t i = 4; i < 12; ++i)
    commands[i].dest = i / 2;
  std::mt19937 random(77);
  auto make = [&] {
    RelayNotification r;
    for (const URL& url : urls)
      if (random() % 2)
        r.localSites[url] = V({static_cast<uint32_t>(random() % 100)});
    for (uint32_t id = 0; id < 40; ++id)
      if (random() % 3 == 0)
        r.mailboxes[id] = V({static_cast<uint32_t>(random() % 100)});
    for (uint32_t n = 0; n < 30; ++n)
      if (random() % 3 == 0)
        r.indexedDownloads.insert(n);
    for (const ForwardedClientNotification& f : commands)
      if (random() % 2)
        r.forwarded.insert(f);
    return r;
  };
  for (int round = 0; round < 300; ++round) {
    RelayNotification into = make();
    const RelayNotification other = make();
    RelayNotification expected = into;
    for (const auto& [url, version] : other.localSites)
      expected.localSites.insert_or_assign(url, version);
    for (const auto& [id, version] : other.mailboxes)
      expected.mailboxes.insert_or_assign(id, version);
    for (uint32_t n : other.indexedDownloads)
      expected.indexedDownloads.insert(n);
    for (const ForwardedClientNotification& f : other.forwarded)
      expected.forwarded.insert(f);
    into.CombineWith(other);
    ASSERT_TRUE(into == expected) << round;
    // The keys kept are the first record's spellings.
    auto e = expected.localSites.begin();
    for (const auto& [url, version] : into.localSites)
      ASSERT_EQ(Str(url.UTextWithFragment()), Str((e++)->first.UTextWithFragment())) << round;
  }
}

TEST(RelayNotification, CommandsForOlderChildRelays) {
  EXPECT_TRUE(RelayNotification().MakePreTorvinNotifications().empty());
  RelayNotification r;
  r.actionSite = V({2});
  r.localSites[URL(U8("http://a/one"))] = V({1});
  r.localSites[URL(U8("http://a/two"))] = V({1});
  r.indexedDownloads = {44};
  EXPECT_EQ(Commands(r.MakePreTorvinNotifications()), (std::vector<ClientCommandID>{8, 13, 16, 16}));

  RelayNotification news;
  news.mailboxes[3] = V({1});
  news.queries.insert(SerializedFastQuestion(1, 1, U8("q"), std::nullopt));
  EXPECT_TRUE(news.MakePreTorvinNotifications().empty());

  RelayNotification copy;
  copy.indexedDownloads = {44};
  copy.externalSites[URL(U8("http://a/e"))] = 3;
  copy.dynamicDownloads.insert(HashData(Bytes("abc"), NID_sha256));
  copy.forwarded.emplace(Maker::IndexedDownload(44));
  const std::set<ForwardedClientNotification> commands = copy.MakePreTorvinNotifications();
  EXPECT_EQ(Commands(commands), (std::vector<ClientCommandID>{8, 9, 21}));
  for (const ForwardedClientNotification& f : commands)
    EXPECT_TRUE(!f.dest && f.path.empty());
}

// Random records, varied in every member.
class RecordMaker {
public:
  explicit RecordMaker(uint32_t seed) : random_(seed) {}

  RelayNotification Make() {
    RelayNotification r;
    if (Below(2))
      r.actionSite = MakeVersion();
    for (uint32_t i = Below(4); i > 0; --i)
      r.localSites.emplace(MakeURL(), MakeVersion());
    for (uint32_t i = Below(4); i > 0; --i)
      r.externalSites.emplace(MakeURL(), Number());
    for (uint32_t i = Below(4); i > 0; --i)
      r.mailboxes.emplace(Id(), MakeVersion());
    for (uint32_t i = Below(4); i > 0; --i)
      r.indexedDownloads.insert(Number());
    for (uint32_t i = Below(3); i > 0; --i) {
      const std::string seed = Text();
      r.dynamicDownloads.insert(HashData(Bytes(seed), Below(2) ? NID_sha256 : NID_sha1));
    }
    for (uint32_t i = Below(3); i > 0; --i) {
      // Always a list: one read without "targetIds" comes back with an empty one.
      SerializedFastQuestion::Targets targets;
      for (uint32_t j = Below(4); j > 0; --j)
        targets.push_back(ComputerID(Number()));
      const std::string text = Text();
      r.queries.insert(SerializedFastQuestion(Number(), Number(), Utf8(text), targets));
    }
    for (uint32_t i = Below(5); i > 0; --i)
      r.forwarded.insert(MakeForwarded());
    return r;
  }

private:
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }
  uint32_t Number() { return Below(3) == 0 ? Below(10) : static_cast<uint32_t>(random_()); }
  unsigned long long Id() { return (static_cast<unsigned long long>(random_()) << 31) ^ random_(); }

  Version MakeVersion() {
    Version v;
    for (uint32_t i = 0, n = Below(6); i < n; ++i)
      v[i] = Number();
    return v;
  }
  URL MakeURL() { return URL(Utf8("http://host" + std::to_string(Below(1000)) + "/site/" + Text())); }
  // ASCII with quotes, controls and slashes, and characters of two, three and four bytes.
  std::string Text() {
    static const char* const pieces[] = {
        "a", "Z", "\"", "\\", "/", "\t", "\x01", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
        "7", "%", "&"};
    std::string s;
    for (uint32_t i = 0, n = Below(12); i < n; ++i)
      s += pieces[Below(sizeof pieces / sizeof pieces[0])];
    return s;
  }
  ForwardedClientNotification MakeForwarded() {
    ClientNotification n;
    switch (Below(4)) {
    case 0:
      n = Maker::LocalSite(MakeURL(), MakeVersion());
      break;
    case 1:
      n = Maker::WakeOnLAN(UTextToIPSubnet(Below(2) ? U8("10.2.0.0/16") : U8("fe80::1/64")),
                           std::vector<MACAddress>(Below(21), random_()));
      break;
    case 2:
      n = Maker::PushNotification(Utf8(Text()), Utf8(Text()));
      break;
    default:
      n.command = Below(256);
      if (Below(2))
        n.arg1 = Number();
      if (Below(2))
        n.arg2 = Number();
    }
    ForwardedClientNotification f(n);
    if (Below(2))
      f.dest = Id();
    for (uint32_t i = Below(4); i > 0; --i)
      f.path.push_back(Id());
    return f;
  }

  std::mt19937 random_;
};

TEST(RelayNotification, RandomRecordsReadBackEqualAlsoThroughPython) {
  RecordMaker maker(20261227);
  std::vector<RelayNotification> records;
  std::string lines;
  for (int i = 0; i < 500; ++i) {
    records.push_back(maker.Make());
    const std::string text = Json(records.back());
    ASSERT_TRUE(FromJson(text) == records.back()) << text;
    lines += text + "\n";
  }
  TempDir dir;
  WriteFileBytes(dir / "in.jsonl", lines);
  const std::string command = "python3 -c \"import json,sys\n"
                              "with open(sys.argv[1]) as i, open(sys.argv[2], 'w') as o:\n"
                              "  for line in i: o.write(json.dumps(json.loads(line)) + '\\\\n')\" " +
                              (dir / "in.jsonl") + " " + (dir / "out.jsonl");
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::istringstream back(ReadFileBytes(dir / "out.jsonl"));
  std::string line;
  size_t n = 0;
  while (std::getline(back, line)) {
    ASSERT_LT(n, records.size());
    EXPECT_TRUE(FromJson(line) == records[n]) << line;
    ++n;
  }
  EXPECT_EQ(n, records.size());
}

} // namespace
