#include "notify/ForwardedClientNotification.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/Numerals.h"
#include "formats/JSONValue.h"
#include "notify/ClientNotificationMaker.h"
#include "support/TextTestSupport.h"
#include "text/Exceptions.h"
#include "text/Transcode.h"

namespace {

using namespace TestSupport;
using Maker = ClientNotificationMaker;

CGIParameterMgr Params(const std::string& query) {
  CGIParameterMgr p;
  p.AddParamsFromString(URLEncodedData(Utf8(query)));
  return p;
}

ForwardedClientNotification FromQuery(const std::string& query) {
  return ForwardedClientNotification(Params(query));
}

std::string Query(const ForwardedClientNotification& f) {
  return Str(f.MakeQuery().Text());
}

std::string Json(const ForwardedClientNotification& f) {
  return Str(JSONSerialize(f).Ref());
}

ForwardedClientNotification FromJson(const std::string& text) {
  ForwardedClientNotification f;
  JSONSerialize(ParseJSONToTree(Utf8(text)), f);
  return f;
}

std::string Decimal(uint32_t n) {
  return std::to_string(n);
}

TEST(ForwardedClientNotification, ManyPartCommandsTravelUnderTheirPlainNames) {
  ManyVersionOfSize<128u> version;
  version[0] = 7;
  version[1] = 3;
  const ClientNotification local = Maker::LocalSite(URL(U8("http://host/site")), version);
  const ForwardedClientNotification f(local);
  EXPECT_EQ(Query(f), "RequestType=NotifyAllClients&Body=GatherHash&Argument=0&Argument1MV=" +
                          Decimal(*local.arg1) + "&Argument2=" + Decimal(*local.arg2));
  const ForwardedClientNotification back = FromQuery(Query(f));
  EXPECT_TRUE(back == f);
  EXPECT_EQ(back.notification.command, 16u);

  // A reader that does not take Argument1MV sees a plain GatherHash with argument 0.
  CGIParameterMgr older = Params(Query(f));
  older.DeleteParam(U8("Argument1MV"));
  const ForwardedClientNotification plain(older);
  EXPECT_EQ(plain.notification.command, 9u);
  EXPECT_EQ(plain.notification.arg1, 0u);
  EXPECT_EQ(plain.notification.arg2, local.arg2);

  // Without arg1 there is nothing to carry: the plain command and no Argument.
  ClientNotification action;
  action.command = 13;
  EXPECT_EQ(Query(ForwardedClientNotification(action)), "RequestType=NotifyAllClients&Body=GatherAction");
  EXPECT_EQ(FromQuery("RequestType=NotifyAllClients&Body=GatherAction").notification.command, 2u);
}

TEST(ForwardedClientNotification, QueryReaderTakesNamesIgnoringCase) {
  const ForwardedClientNotification f =
      FromQuery("RequestType=NOTIFYCLIENT&ComputerID=42&Body=gatherhash&Argument=5&RelayPath=!1!2!");
  EXPECT_EQ(f.dest, 42u);
  EXPECT_EQ(f.notification.command, 9u);
  EXPECT_EQ(f.notification.arg1, 5u);
  EXPECT_FALSE(f.notification.arg2);
  EXPECT_EQ(f.path, (std::vector<unsigned long long>{1, 2}));
  // Any other request type is for every computer, and ComputerID is not read.
  EXPECT_FALSE(FromQuery("RequestType=Other&ComputerID=x&Body=Register").dest);
}

TEST(ForwardedClientNotification, WakeOnLANAndPushReadTheirOwnKeys) {
  const ForwardedClientNotification wol = FromQuery(
      "RequestType=NotifyAllClients&Body=WakeOnLanForward&WOLSubnet=10.1.0.0%2F16&WOLPayload=ABEiM0RV"
      "&Argument=1&Argument2=2");
  EXPECT_EQ(wol.notification.command, 20u);
  EXPECT_FALSE(wol.notification.arg1 || wol.notification.arg2);
  ASSERT_TRUE(wol.notification.subnet && wol.notification.payload);
  EXPECT_EQ(Str(IPSubnetToText(*wol.notification.subnet)), "10.1.0.0/16");
  EXPECT_EQ(Str(wol.notification.payload->Ref()), "ABEiM0RV");
  EXPECT_TRUE(FromQuery(Query(wol)) == wol);

  const ForwardedClientNotification push =
      FromQuery("RequestType=NotifyAllClients&Body=PushNotification&PushNotifyType=%C3%A9t%C3%A9"
                "&PushNotifyPayload=%7B%7D&Argument=99&Argument2=98");
  EXPECT_EQ(push.notification.arg1, 5u);
  EXPECT_EQ(push.notification.arg2, 2u);
  EXPECT_EQ(Str(push.notification.pushNotifyType->Ref()), "\xc3\xa9t\xc3\xa9");
  EXPECT_TRUE(FromQuery(Query(push)) == push);
}

TEST(ForwardedClientNotification, RelayPathText) {
  const struct {
    const char* text;
    std::vector<unsigned long long> path;
  } cases[] = {
      {"!5!!x! 17 !", {5, 17}},
      {"", {}},
      {"!", {}},
      {"3", {3}},
      {"!18446744073709551615!9223372036854775807!-1!", {9223372036854775807ull}},
  };
  for (const auto& c : cases) {
    std::vector<unsigned long long> path;
    TextToRelayPath(Utf8(c.text), path);
    EXPECT_EQ(path, c.path) << c.text;
  }
  EXPECT_EQ(Str(RelayPathToText({5, 17}).Ref()), "!5!17!");
}

TEST(ForwardedClientNotification, DestinationZeroIsWrittenAndAnEmptyPathIsNot) {
  ForwardedClientNotification f(Maker::Register());
  f.dest = 0;
  EXPECT_EQ(Query(f), "RequestType=NotifyClient&Body=Register&ComputerID=0");
  EXPECT_EQ(Json(f), "{\"command\":7,\"dest\":0}");
  EXPECT_FALSE(f.PathContains(0));
  f.path = {5, 17};
  EXPECT_EQ(Query(f), "RequestType=NotifyClient&Body=Register&ComputerID=0&RelayPath=!5!17!");
  EXPECT_TRUE(f.PathContains(17));
  EXPECT_FALSE(f.PathContains(6));
  EXPECT_TRUE(FromQuery(Query(f)) == f);
}

TEST(ForwardedClientNotification, QueryFailures) {
  for (ClientCommandID unnamed : {23u, 25u, 27u, 28u, 200u}) {
    ClientNotification n;
    n.command = unnamed;
    EXPECT_THROW(ForwardedClientNotification(n).MakeQuery(), UnknownClientCommand) << unnamed;
  }
  try {
    FromQuery("RequestType=NotifyAllClients");
    ADD_FAILURE();
  } catch (const URLParameterNotFound& e) {
    EXPECT_EQ(Str(e.uwhat()), "Parameter \"Body\" not found.");
  }
  EXPECT_THROW(FromQuery("Body=Register"), URLParameterNotFound);
  EXPECT_THROW(FromQuery("RequestType=NotifyClient&Body=Register"), URLParameterNotFound);
  EXPECT_THROW(FromQuery("RequestType=NotifyAllClients&Body=Register&Body=Register"), MoreThanOneURLValue);
  EXPECT_THROW(FromQuery("RequestType=NotifyAllClients&Body=NoSuchCommand"), UnknownClientCommand);
  EXPECT_THROW(FromQuery("RequestType=NotifyAllClients&Body=Register&Argument=4294967296"), NumeralTooLarge);
  EXPECT_THROW(FromQuery("RequestType=NotifyAllClients&Body=Register&Argument2=x"), NotANumeral);
  EXPECT_THROW(FromQuery("RequestType=NotifyAllClients&Body=WakeOnLanForward&WOLPayload=AA"),
               URLParameterNotFound);
  EXPECT_THROW(FromQuery("RequestType=NotifyAllClients&Body=WakeOnLanForward&WOLSubnet=10.0.0.0&WOLPayload="),
               NotAnIPSubnet);
  EXPECT_THROW(FromQuery("RequestType=NotifyAllClients&Body=PushNotification&PushNotifyType=a"),
               URLParameterNotFound);
  // A negative computer ID could not be passed on (mend).
  EXPECT_THROW(FromQuery("RequestType=NotifyClient&ComputerID=-1&Body=Register"), NumeralTooLarge);
  // Texts carried on must be UTF-8, or the JSON form would not parse (mend).
  EXPECT_THROW(FromQuery("RequestType=NotifyAllClients&Body=PushNotification&PushNotifyType=%FF"
                         "&PushNotifyPayload="),
               InvalidTextEncoding);
}

// Commands from a parent keep the makers' limits, in both forms (mend).
TEST(ForwardedClientNotification, ForwardedCommandsKeepTheMakersLimits) {
  const std::string wolQuery = "RequestType=NotifyAllClients&Body=WakeOnLanForward&WOLSubnet=10.0.0.0%2F8";
  const std::string wolJson = "{\"command\":20,\"subnet\":\"10.0.0.0/8\",\"payload\":\"";
  const std::string pushQuery = "RequestType=NotifyAllClients&Body=PushNotification";
  const struct {
    std::string query, json;
    const char* error;
  } cases[] = {
      {wolQuery + "&WOLPayload=" + std::string(160, 'A'), wolJson + std::string(160, 'A') + "\"}", nullptr},
      {wolQuery + "&WOLPayload=" + std::string(164, 'A'), wolJson + std::string(164, 'A') + "\"}",
       "WakeOnLAN payload contains too many MAC addresses"},
      {pushQuery + "&PushNotifyType=" + std::string(64, 't') + "&PushNotifyPayload=" + std::string(255, 'p'),
       "{\"command\":24,\"pushNotifyType\":\"" + std::string(64, 't') + "\",\"pushNotifyPayload\":\"" +
           std::string(255, 'p') + "\"}",
       nullptr},
      {pushQuery + "&PushNotifyType=" + std::string(65, 't') + "&PushNotifyPayload=" + std::string(256, 'p'),
       "{\"command\":24,\"pushNotifyType\":\"" + std::string(65, 't') + "\",\"pushNotifyPayload\":\"\"}",
       "Push Notification maximum type length exceeded"},
      {pushQuery + "&PushNotifyType=t&PushNotifyPayload=" + std::string(256, 'p'),
       "{\"command\":24,\"pushNotifyPayload\":\"" + std::string(256, 'p') + "\"}",
       "Push Notification maximum payload length exceeded"},
  };
  for (const auto& c : cases) {
    for (int form = 0; form < 2; ++form) {
      try {
        const ForwardedClientNotification f = form == 0 ? FromQuery(c.query) : FromJson(c.json);
        EXPECT_EQ(c.error, nullptr) << form << " " << c.query;
      } catch (const ExceptionPL& e) {
        ASSERT_NE(c.error, nullptr) << form << " " << c.query;
        EXPECT_EQ(Str(e.uwhat()), c.error);
      }
    }
  }
}

TEST(ForwardedClientNotification, JsonKeysInOrderEachOnlyWhenPresent) {
  ForwardedClientNotification f;
  f.notification.command = 24;
  f.notification.arg1 = 1;
  f.notification.arg2 = 2;
  f.notification.subnet = UTextToIPSubnet(U8("fe80::/64"));
  f.notification.payload = CopiedUString<UTF8>(U8("AA=="));
  f.path = {5, 9223372036854775807ull};
  f.dest = 3;
  f.notification.pushNotifyType = CopiedUString<UTF8>(U8("t\"y"));
  f.notification.pushNotifyPayload = CopiedUString<UTF8>(U8(""));
  const std::string text = Json(f);
  EXPECT_EQ(text, "{\"command\":24,\"arg1\":1,\"arg2\":2,\"subnet\":\"fe80::\\u002f64\",\"payload\":\"AA==\","
                  "\"path\":[5,9223372036854775807],\"dest\":3,\"pushNotifyType\":\"t\\\"y\","
                  "\"pushNotifyPayload\":\"\"}");
  // A push read from JSON keeps its arguments as sent.
  EXPECT_TRUE(FromJson(text) == f);
  EXPECT_EQ(FromJson(text).notification.arg1, 1u);

  const ForwardedClientNotification reg = FromJson("{\"command\":7}");
  EXPECT_TRUE(reg == ForwardedClientNotification(Maker::Register()));
  EXPECT_EQ(Json(reg), "{\"command\":7}");
  const ForwardedClientNotification nulls =
      FromJson("{\"command\":9,\"arg1\":null,\"payload\":null,\"dest\":null,\"other\":[1]}");
  EXPECT_TRUE(nulls == ForwardedClientNotification(ClientNotification{9, {}, {}, {}, {}, {}, {}}));
}

TEST(ForwardedClientNotification, JsonFailures) {
  EXPECT_THROW(FromJson("{\"command\":256}"), NumeralTooLarge);
  EXPECT_THROW(FromJson("{\"command\":-1}"), NumeralTooLarge);
  EXPECT_THROW(FromJson("{\"arg1\":1}"), NoSuchJSONValue);
  EXPECT_THROW(FromJson("[7]"), JSONTypeMismatch);
  EXPECT_THROW(FromJson("{\"command\":\"7\"}"), JSONTypeMismatch);
  EXPECT_THROW(FromJson("{\"command\":7,\"arg1\":4294967296}"), NumeralTooLarge);
  EXPECT_THROW(FromJson("{\"command\":7,\"arg2\":-1}"), NumeralTooLarge);
  EXPECT_THROW(FromJson("{\"command\":20,\"subnet\":null}"), JSONTypeMismatch);
  EXPECT_THROW(FromJson("{\"command\":20,\"subnet\":\"10.0.0.1\"}"), NotAnIPSubnet);
  EXPECT_THROW(FromJson("{\"command\":7,\"dest\":-1}"), NumeralTooLarge);
  EXPECT_THROW(FromJson("{\"command\":7,\"path\":[1,null]}"), JSONTypeMismatch);
  EXPECT_THROW(FromJson("{\"command\":7,\"path\":[-2]}"), NumeralTooLarge);
  EXPECT_THROW(FromJson("{\"command\":7,\"dest\":9223372036854775808}"), NumeralTooLarge);

  ForwardedClientNotification big(Maker::Register());
  big.dest = 9223372036854775808ull;
  EXPECT_THROW(Json(big), NumeralTooLarge);
  big.dest.reset();
  big.path = {1, 9223372036854775808ull};
  EXPECT_THROW(Json(big), NumeralTooLarge);
}

TEST(ForwardedClientNotification, OrderByDestinationThenPathThenCommand) {
  auto make = [](std::optional<unsigned long long> dest, std::vector<unsigned long long> path,
                 ClientNotification n) {
    ForwardedClientNotification f(n);
    f.dest = dest;
    f.path = std::move(path);
    return f;
  };
  const ClientNotification low = Maker::Register();
  const ClientNotification high = Maker::PersistentHeartbeat(1);
  const struct {
    const char* why;
    ForwardedClientNotification a, b;
  } cases[] = {
      {"a destination first, whatever the command", make(9, {}, high), make({}, {}, low)},
      {"smaller destination", make(1, {9}, high), make(2, {}, low)},
      {"path 5 before 5,17", make({}, {5}, high), make({}, {5, 17}, low)},
      {"path 5,17 before 6", make({}, {5, 17}, high), make({}, {6}, low)},
      {"then the command", make(4, {5}, low), make(4, {5}, high)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.a < c.b) << c.why;
    EXPECT_FALSE(c.b < c.a) << c.why;
    EXPECT_FALSE(c.a == c.b) << c.why;
  }
  // Two pushes of equal lengths with other texts are both kept (mend).
  std::set<ForwardedClientNotification> set;
  set.emplace(Maker::PushNotification(U8("ab"), U8("cd")));
  set.emplace(Maker::PushNotification(U8("xy"), U8("zw")));
  set.emplace(Maker::PushNotification(U8("ab"), U8("cd")));
  EXPECT_EQ(set.size(), 2u);
}

} // namespace
