/*
 * Checks how throttle settings turn into request header fields, and the field protocol underneath.
 * A recording receiver writes each call down as text; the table of cases compares just the names
 * and values folded out of that record, while the framing test compares the raw events. Further
 * tests cover the base receiver, which takes calls without doing anything, and the settings
 * object, which must keep its own copy of the group name.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "net/HTTPRequestReceiver.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Text;

// Records the calls of the field protocol as text, so order and framing are checked, not only the values.
class RecordingRequest : public HTTPRequestReceiver, private DataReceiver {
public:
  // The recorder is its own data receiver, so the value's calls land in the same list as the
  // field's and their order is kept.
  DataReceiver& StartField(const UStringRef<UTF8>& name) override {
    events.push_back("field " + Text(name));
    return *this;
  }
  void EndField() override { events.push_back("end field"); }

  // Folds the events back into pairs. Both prefixes are six characters long, and pieces of one
  // value are joined. A value needs a field before it, since it is added to the last pair. The
  // "start value" and "end value" entries match neither prefix and are skipped.
  std::vector<std::pair<std::string, std::string>> Fields() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& e : events) {
      if (e.rfind("field ", 0) == 0)
        out.emplace_back(e.substr(6), "");
      else if (e.rfind("value ", 0) == 0)
        out.back().second += e.substr(6);
    }
    return out;
  }

  std::vector<std::string> events;

private:
  void Start() override { events.push_back("start value"); }
  void Receive(ConstData bytes) override { events.push_back("value " + MakeString(bytes)); }
  void ReceiveEnd() override { events.push_back("end value"); }
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// The name becomes part of the test's name, so it must be unique and consist of letters, digits or
// underscores. An empty expected list means that no field may be sent.
struct ThrottleCase {
  const char* name;
  HTTPThrottleSettings settings;
  Fields expected;
};

class PutThrottleHeadersCases : public ::testing::TestWithParam<ThrottleCase> {};

TEST_P(PutThrottleHeadersCases, PutsTheseFieldsInOrder) {
  // Comparing whole vectors checks order and number as well, so an additional field fails the
  // case.
  RecordingRequest r;
  PutThrottleHeaders(r, GetParam().settings);
  EXPECT_EQ(r.Fields(), GetParam().expected);
}

// The rules behind the rows: a rate of 0 sends neither rate nor group, and an empty group is left
// out even with a rate. An enabled dynamic throttle sends all four of its fields, zeros included,
// whatever the rate is.
INSTANTIATE_TEST_SUITE_P(
    Settings, PutThrottleHeadersCases,
    ::testing::Values(
        ThrottleCase{"Defaults", HTTPThrottleSettings(), {}},
        ThrottleCase{"GroupWithoutRate", HTTPThrottleSettings(0, U8("g"), DynamicThrottleSettings()), {}},
        ThrottleCase{
            "Full",
            HTTPThrottleSettings(1048576, U8("g1"), DynamicThrottleSettings(true, 2000000, 1000, 50)),
            {{"x-qrn-download-bytespersecond", "1048576"},
             {"x-qrn-download-throttlegroup", "g1"},
             {"x-qrn-dynamic-enabled", "1"},
             {"x-qrn-dynamic-maxbytespersecond", "2000000"},
             {"x-qrn-dynamic-minbytespersecond", "1000"},
             {"x-qrn-dynamic-percentage", "50"}}},
        ThrottleCase{"DynamicZeros",
                     HTTPThrottleSettings(0, U8(""), DynamicThrottleSettings(true, 0, 0, 0)),
                     {{"x-qrn-dynamic-enabled", "1"},
                      {"x-qrn-dynamic-maxbytespersecond", "0"},
                      {"x-qrn-dynamic-minbytespersecond", "0"},
                      {"x-qrn-dynamic-percentage", "0"}}},
        // A disabled dynamic throttle sends nothing of its numbers.
        ThrottleCase{"RateOnlyDynamicOff",
                     HTTPThrottleSettings(7, U8(""), DynamicThrottleSettings(false, 9, 8, 255)),
                     {{"x-qrn-download-bytespersecond", "7"}}},
        // The largest rate travels as its unsigned digits, never as a negative number.
        ThrottleCase{"LargestValues",
                     HTTPThrottleSettings(18446744073709551615ULL, U8("ipaddress"),
                                          DynamicThrottleSettings(true, 18446744073709551615ULL, 1, 255)),
                     {{"x-qrn-download-bytespersecond", "18446744073709551615"},
                      {"x-qrn-download-throttlegroup", "ipaddress"},
                      {"x-qrn-dynamic-enabled", "1"},
                      {"x-qrn-dynamic-maxbytespersecond", "18446744073709551615"},
                      {"x-qrn-dynamic-minbytespersecond", "1"},
                      {"x-qrn-dynamic-percentage", "255"}}}),
    [](const ::testing::TestParamInfo<ThrottleCase>& info) { return std::string(info.param.name); });

// An empty value keeps the full framing, including one Receive with no bytes, which is recorded as
// "value " with nothing after it.
TEST(PutEntireField, StartsOneValueInOneReceiveAndEndsTheField) {
  RecordingRequest r;
  PutEntireField(r, U8("x-a"), U8("b c"));
  PutEntireField(r, U8("x-empty"), U8(""));
  const std::vector<std::string> expected = {"field x-a", "start value",   "value b c",   "end value",
                                             "end field", "field x-empty", "start value", "value ",
                                             "end value", "end field"};
  EXPECT_EQ(r.events, expected);
}

TEST(HTTPRequestReceiver, TheBaseTakesEveryCallAndDropsTheData) {
  // Adds nothing of its own, so it can be created only while the base leaves no function pure
  // virtual.
  struct Bare : HTTPRequestReceiver {};
  Bare bare;
  bare.Start(HTTPMethod::GET, URL());
  // Addresses are compared: the base hands out the shared ignoring receiver itself, so callers can
  // write data without checking for null.
  EXPECT_EQ(&bare.StartField(U8("x")), &DataReceiver::Ignore());
  bare.EndField();
  EXPECT_EQ(&bare.StartBody(10), &DataReceiver::Ignore());
  EXPECT_EQ(&bare.StartBodyWithContentType(10, U8("text/plain")), &DataReceiver::Ignore());
  // Every throttle field is due with these settings, so the helper goes through all its calls on a
  // receiver that keeps nothing.
  PutThrottleHeaders(bare, HTTPThrottleSettings(1, U8("g"), DynamicThrottleSettings(true, 1, 1, 1)));
  bare.ReceiveEnd();
}

TEST(HTTPThrottleSettings, CopiesTheGroupText) {
  std::string group = "shared";
  // The numbers all differ, so two swapped members would show up below.
  const HTTPThrottleSettings s(
      5,
      UStringRef<UTF8>(reinterpret_cast<const uint8_t*>(group.data()),
                       reinterpret_cast<const uint8_t*>(group.data() + group.size())),
      DynamicThrottleSettings(true, 3, 2, 1));
  // Same length as before, so the characters are overwritten in place. Settings that merely
  // pointed at the string would now read "xxxxxx".
  group.assign("xxxxxx");
  EXPECT_EQ(Text(s.throttleGroup.Ref()), "shared");
  const HTTPThrottleSettings copy = s;
  EXPECT_EQ(Text(copy.throttleGroup.Ref()), "shared");
  EXPECT_EQ(copy.bytesPerSecond, 5u);
  EXPECT_TRUE(copy.dynamic.enabled);
  EXPECT_EQ(copy.dynamic.maximumBytesPerSecond, 3u);
  EXPECT_EQ(copy.dynamic.minimumBytesPerSecond, 2u);
  EXPECT_EQ(copy.dynamic.percentage, 1u);
}

} // namespace
