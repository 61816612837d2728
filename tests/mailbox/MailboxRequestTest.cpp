#include "mailbox/MailboxRequest.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "core/Numerals.h"
#include "core/TextView.h"
#include "formats/JSONMapping.h"
#include "formats/JSONValue.h"
#include "httpserver/CGIParameterMgr.h"
#include "support/TestSupport.h"

namespace {

std::string Str(const AutoUString<UTF8>& text) {
  return std::string(TextView::StdView(text.Ref()));
}

MailboxRequest Read(const std::string& text) {
  return ReadMailboxRequest(ParseJSONToTree(TextView::Ref(text)));
}

MailboxVersion Version(uint64_t id, const char* text) {
  return MailboxVersion{id, TextToManyVersion(TextView::Bytes(text))};
}

// What python3's json module makes of the text: the keys in order, then the whole value.
std::string PythonView(const std::string& text) {
  TestSupport::TempDir dir;
  TestSupport::WriteFileBytes(dir / "request.json", text);
  return TestSupport::TrimmedCommandOutput(
      "python3 -c \"import json,sys; d = json.load(open(sys.argv[1])); print(list(d), d)\" " +
      (dir / "request.json"));
}

TEST(MailboxRequestTest, AnEmptyRequestIsTheFourMembersAndReadsBackEqual) {
  const MailboxRequest empty;
  EXPECT_EQ(empty.Version, 1u);
  const std::string text = Str(WriteMailboxRequest(empty, UINT64_MAX));
  EXPECT_EQ(text, R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[],"clientVersions":[]})");
  EXPECT_EQ(PythonView(text),
            "['version', 'actionSiteEpoch', 'mailboxVersions', 'clientVersions'] "
            "{'version': 1, 'actionSiteEpoch': None, 'mailboxVersions': [], 'clientVersions': []}");
  EXPECT_TRUE(Read(text) == empty);
}

TEST(MailboxRequestTest, AFullRequestReadsBackEqualAndPythonSeesItsValues) {
  MailboxRequest request;
  request.ActionSiteEpoch = Instant(-1234567);
  request.MailboxVersions = {Version(9223372036854775807ull, "1,2"), Version(0, ""), Version(7, "0,0,3")};
  request.ClientVersions = {Version(5, "4294967295")};
  const std::string text = Str(WriteMailboxRequest(request, UINT64_MAX));
  EXPECT_EQ(
      PythonView(text),
      "['version', 'actionSiteEpoch', 'mailboxVersions', 'clientVersions'] "
      "{'version': 1, 'actionSiteEpoch': -1234567, 'mailboxVersions': [{'computerID': 9223372036854775807, "
      "'version': '1,2'}, {'computerID': 0, 'version': ''}, {'computerID': 7, 'version': '0,0,3'}], "
      "'clientVersions': [{'computerID': 5, 'version': '4294967295'}]}");
  const MailboxRequest back = Read(text);
  EXPECT_TRUE(back == request);
  ASSERT_EQ(back.MailboxVersions.size(), 3u);
  EXPECT_EQ(back.MailboxVersions[2].Version[2], 3u);
}

TEST(MailboxRequestTest, AComputerIDBeyondTheJSONRangeIsNotWritten) {
  MailboxRequest request;
  request.MailboxVersions = {Version(9223372036854775808ull, "1")};
  EXPECT_THROW(WriteMailboxRequest(request, UINT64_MAX), NumeralTooLarge);
}

// n entries whose text is exactly `size` bytes: the IDs take the digits that are missing.
MailboxRequest RequestOfSize(uint64_t size) {
  MailboxRequest request;
  request.MailboxVersions.assign(30000, Version(0, ""));
  uint64_t missing = size - Str(WriteMailboxRequest(request, UINT64_MAX)).size();
  for (MailboxVersion& v : request.MailboxVersions) {
    const uint64_t digits = missing < 18 ? missing : 18; // 10^18 is within the signed range
    uint64_t id = 1;
    for (uint64_t i = 0; i < digits; ++i)
      id *= 10;
    v.ComputerID = digits == 0 ? 0 : id;
    missing -= digits;
  }
  return request;
}

void WriteLimit(const TestSupport::SettingsRoot& root, const std::string& mebibytes, int tick) {
  const std::string path = root.Path() + "/var/opt/QRNRelay/qrnrelay.config";
  TestSupport::WriteFileBytes(
      path,
      "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNRelay_HTTPServer_BodySizeLimit]\nvalue = " +
          mebibytes + "\n");
  // A later time than the last reading, so that the store sees the change.
  const time_t when = ::time(nullptr) + 1000 + tick;
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ::utimes(path.c_str(), times);
}

TEST(MailboxRequestTest, TheBodyLimitSettingBoundsTheTextAndIsReadAtEveryCall) {
  const TestSupport::SettingsRoot root;
  WriteLimit(root, "1", 1);
  const MailboxRequest exact = RequestOfSize(1048576);
  EXPECT_EQ(Str(WriteMailboxRequest(exact)).size(), 1048576u);
  const MailboxRequest over = RequestOfSize(1048577);
  ASSERT_EQ(Str(WriteMailboxRequest(over, UINT64_MAX)).size(), 1048577u);
  try {
    WriteMailboxRequest(over);
    ADD_FAILURE() << "a request past the limit was written";
  } catch (const HTTPBodySizeLimitReached& e) {
    EXPECT_EQ(std::string(e.what()),
              "The request cannot be fulfilled because the maximum size for the HTTP body has been reached.");
  }
  WriteLimit(root, "2", 2);
  EXPECT_EQ(Str(WriteMailboxRequest(over)).size(), 1048577u);
}

// The exception's class, or "read" when the text reads.
std::string Outcome(const std::string& text) {
  try {
    Read(text);
    return "read";
  } catch (const UnknownMailboxRequestVersion&) {
    return "UnknownMailboxRequestVersion";
  } catch (const NumeralTooLarge&) {
    return "NumeralTooLarge";
  } catch (const NoSuchJSONValue&) {
    return "NoSuchJSONValue";
  } catch (const JSONTypeMismatch&) {
    return "JSONTypeMismatch";
  } catch (...) {
    return "other";
  }
}

TEST(MailboxRequestTest, ReadingRefusesWhatIsNotARequest) {
  const std::string tail = R"(,"actionSiteEpoch":null,"mailboxVersions":[]})";
  const auto with = [](const std::string& version) {
    return R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[)" + version + "]}";
  };
  const struct {
    std::string text;
    const char* outcome;
  } cases[] = {
      {R"({"version":1)" + tail, "read"},
      {R"({"version":2)" + tail, "UnknownMailboxRequestVersion"},
      {R"({"version":0)" + tail, "UnknownMailboxRequestVersion"},
      // The version is looked at before anything else.
      {R"({"version":2})", "UnknownMailboxRequestVersion"},
      {R"({"version":-1)" + tail, "NumeralTooLarge"},
      {R"({"version":4294967297)" + tail, "NumeralTooLarge"},
      {R"({"version":"1")" + tail, "JSONTypeMismatch"},
      {R"({"version":1.0)" + tail, "JSONTypeMismatch"},
      {R"({"actionSiteEpoch":null,"mailboxVersions":[]})", "NoSuchJSONValue"},
      {R"({"version":1,"mailboxVersions":[]})", "NoSuchJSONValue"},
      {R"({"version":1,"actionSiteEpoch":null})", "NoSuchJSONValue"},
      {R"({"version":1,"actionSiteEpoch":"0","mailboxVersions":[]})", "JSONTypeMismatch"},
      {R"({"version":1,"actionSiteEpoch":1.5,"mailboxVersions":[]})", "JSONTypeMismatch"},
      {R"({"version":1,"actionSiteEpoch":9223372036854775808,"mailboxVersions":[]})", "NumeralTooLarge"},
      {R"({"version":1,"actionSiteEpoch":-9223372036854775808,"mailboxVersions":[]})", "read"},
      {R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":{}})", "JSONTypeMismatch"},
      {R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[],"clientVersions":null})",
       "JSONTypeMismatch"},
      {R"([{"version":1}])", "JSONTypeMismatch"},
      {with(R"({"computerID":-1,"version":"1"})"), "NumeralTooLarge"},
      {with(R"({"computerID":9223372036854775808,"version":"1"})"), "NumeralTooLarge"},
      {with(R"({"computerID":18446744073709551615,"version":"1"})"), "NumeralTooLarge"},
      {with(R"({"computerID":9223372036854775807,"version":"1"})"), "read"},
      {with(R"({"computerID":"5","version":"1"})"), "JSONTypeMismatch"},
      {with(R"({"computerID":5,"version":1})"), "JSONTypeMismatch"},
      {with(R"({"version":"1"})"), "NoSuchJSONValue"},
      {with(R"({"computerID":5})"), "NoSuchJSONValue"},
      {with(R"(5)"), "JSONTypeMismatch"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Outcome(c.text), c.outcome) << c.text;
}

TEST(MailboxRequestTest, ReadingFillsTheOptionalPartsAsTheSenderMeantThem) {
  const MailboxRequest noClients = Read(R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[]})");
  EXPECT_TRUE(noClients.ClientVersions.empty());
  EXPECT_TRUE(noClients.ActionSiteEpoch.IsNull());

  const MailboxRequest read = Read(
      R"({"clientVersions":[{"computerID":3,"version":"1,5"},{"computerID":4,"version":"2"},)"
      R"({"version":"9","computerID":3,"extra":true}],"mailboxVersions":[{"computerID":3,"version":""},)"
      R"({"computerID":3,"version":"7"}],"actionSiteEpoch":1797283408000000,"unknown":[1,2],"version":1})");
  ASSERT_FALSE(read.ActionSiteEpoch.IsNull());
  EXPECT_EQ(read.ActionSiteEpoch.Value().Microseconds(), 1797283408000000);
  // Mailbox versions stay as sent; a client reported twice keeps its first version.
  ASSERT_EQ(read.MailboxVersions.size(), 2u);
  EXPECT_TRUE(read.MailboxVersions[0].Version == ManyVersionOfSize<128u>());
  EXPECT_EQ(read.MailboxVersions[1].Version[0], 7u);
  ASSERT_EQ(read.ClientVersions.size(), 2u);
  EXPECT_EQ(read.ClientVersions[0].ComputerID, 3u);
  EXPECT_TRUE(read.ClientVersions[0].Version == Version(3, "1,5").Version);
  EXPECT_EQ(read.ClientVersions[1].ComputerID, 4u);
}

} // namespace
