/*
 * Checks how a relay reads its parent's registration answer and rewrites it for the client below.
 * The computer ID and the adapter are taken from response headers. Success and refusal are relayed
 * differently: a success carries the relay's own UDP port in both header and body, while a refusal
 * keeps the parent's body as it came. Both pass on a chosen set of headers rather than everything
 * the parent sent.
 */
#include "registration/RegistrationAnswers.h"

#include <gtest/gtest.h>

#include <string>

#include "core/Numerals.h"
#include "net/WakeOnLANAdapter.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

TEST(RegistrationAnswers, TheUDPPortIsReplacedInTheThirdFieldAndTheFourthLine) {
  // Items are trimmed and empty ones dropped before counting. So 4711,,52311 has just two items,
  // its port is not third, and it stays unreplaced.
  const struct {
    const char* in;
    const char* out;
  } headers[] = {{"4711,1,52311,3600", "4711,1,52320,3600"},
                 {"4711, 1 ,52311", "4711,1,52320"},
                 {"4711", "4711"},
                 {"4711,,52311", "4711,52311"},
                 {"", ""},
                 {" ,\t, ", ""}};
  for (const auto& c : headers)
    EXPECT_EQ(Str(RegistrationAnswers::ReplaceUDPPortInHeader(Ref(c.in), 52320).Ref()), c.out) << c.in;

  // The same holds for lines: blank ones vanish, so the port is found fourth even when blank lines
  // come between, and the closing CR LF is not written back. A body with fewer than four lines
  // gets no port added.
  const struct {
    const char* in;
    const char* out;
  } bodies[] = {
      {"Success\r\n4711\r\n1\r\n52311\r\n", "Success\r\n4711\r\n1\r\n52320"},
      {"Success\r\n4711\r\n1\r\n", "Success\r\n4711\r\n1"},
      {"\r\nSuccess\r\n\r\n4711\r\n 1 \r\n52311\r\n10.0\r\n", "Success\r\n4711\r\n1\r\n52320\r\n10.0"},
      // A lone CR or LF is no line break.
      {"a\nb\r\nc\rd\r\ne\r\nf", "a\nb\r\nc\rd\r\ne\r\n52320"},
      {"", ""}};
  for (const auto& c : bodies)
    EXPECT_EQ(Str(RegistrationAnswers::ReplaceUDPPortInBody(Ref(c.in), 52320).Ref()), c.out) << c.in;
}

// The status is 200 in every case, refusals included, so the tests tell the answers apart by their
// headers and body alone.
HTTPResponse Parent(std::initializer_list<std::pair<const char*, const char*>> fields,
                    const char* body = "") {
  HTTPResponse response(200, Ref(body));
  for (const auto& [name, value] : fields)
    response.Header(Ref(name), Ref(value));
  return response;
}

TEST(RegistrationAnswers, TheChosenComputerIDIsTheStrictNumeralBeforeTheFirstComma) {
  EXPECT_EQ(RegistrationAnswers::ChosenComputerID(Parent({{"x-kelvar-itclient-computerid", "4711,x"}})),
            4711u);
  EXPECT_EQ(RegistrationAnswers::ChosenComputerID(
                Parent({{"x-kelvar-itclient-computerid", "18446744073709551615"}})),
            18446744073709551615ull);
  // A missing header fails as empty text does, with NotANumeral, and so does ",1", which has
  // nothing before its comma.
  EXPECT_THROW(RegistrationAnswers::ChosenComputerID(Parent({})), NotANumeral);
  EXPECT_THROW(RegistrationAnswers::ChosenComputerID(Parent({{"x-kelvar-itclient-computerid", "abc"}})),
               NotANumeral);
  EXPECT_THROW(RegistrationAnswers::ChosenComputerID(Parent({{"x-kelvar-itclient-computerid", ",1"}})),
               NotANumeral);
  // This is 2^64, one more than the largest ID accepted above; it has an exception type of its
  // own.
  EXPECT_THROW(RegistrationAnswers::ChosenComputerID(
                   Parent({{"x-kelvar-itclient-computerid", "18446744073709551616,1"}})),
               NumeralTooLarge);
}

// Absent and empty headers both mean that no adapter was chosen; text that does not parse is an
// error instead.
TEST(RegistrationAnswers, AnEmptyAdapterIsNoneAndABadOneThrows) {
  EXPECT_TRUE(RegistrationAnswers::ChosenAdapter(Parent({})).IsNull());
  EXPECT_TRUE(RegistrationAnswers::ChosenAdapter(Parent({{"x-qrn-wakeonlan-adapterinfo", ""}})).IsNull());
  EXPECT_THROW(RegistrationAnswers::ChosenAdapter(Parent({{"x-qrn-wakeonlan-adapterinfo", "x"}})),
               NotAWakeOnLANAdapterInfo);
}

TEST(RegistrationAnswers, RelayedAnswersCopyOnlyTheirHeadersAndExtendAChainTheParentStarted) {
  const HTTPResponse parent = Parent({{"x-kelvar-clientregister-status", "Success"},
                                      {"x-kelvar-itclient-computerid", "9,1,52311"},
                                      {"x-kelvar-clientregister-toomanychildren", "3"},
                                      {"x-qrn-command-forcerefresh", "true"},
                                      {"x-kelvar-server", ""},
                                      {"x-kelvar-itclient-relay-chain", "s:1(root)"},
                                      {"x-other", "y"}},
                                     "Success\r\n9\r\n1\r\n52311\r\n");
  // The 1 is the port to hand down: 9,1,52311 becomes 9,1,1, and the fourth line of the body
  // changes likewise.
  const RegistrationAnswers::RelayedAnswer success =
      RegistrationAnswers::RelayedSuccess(parent, 1, U8("r:2(h)"));
  EXPECT_EQ(Str(success.body.Ref()), "Success\r\n9\r\n1\r\n1");
  EXPECT_EQ(Str(success.headers.ValueOrEmpty(U8("x-kelvar-itclient-computerid"))), "9,1,1");
  EXPECT_EQ(Str(success.headers.ValueOrEmpty(U8("x-qrn-command-forcerefresh"))), "true");
  // The relay's own node goes after the parent's chain, joined by " - ".
  EXPECT_EQ(Str(success.headers.ValueOrEmpty(U8("x-kelvar-itclient-relay-chain"))), "s:1(root) - r:2(h)");
  // The child limit belongs to refusals and is held back here although the parent sent it.
  EXPECT_FALSE(success.headers.Contains(U8("x-kelvar-clientregister-toomanychildren")));
  // Sent by the parent but empty, so it is not passed on.
  EXPECT_FALSE(success.headers.Contains(U8("x-kelvar-server")));
  EXPECT_FALSE(success.headers.Contains(U8("x-other")));

  const RegistrationAnswers::RelayedAnswer refusal =
      RegistrationAnswers::RelayedRefusal(parent, U8("r:2(h)"));
  // Unchanged down to the closing CR LF and the parent's port, since a refusal does not rewrite
  // the body.
  EXPECT_EQ(Str(refusal.body.Ref()), "Success\r\n9\r\n1\r\n52311\r\n");
  EXPECT_EQ(Str(refusal.headers.ValueOrEmpty(U8("x-kelvar-clientregister-toomanychildren"))), "3");
  // A refused client gets no computer ID and no refresh command, though this parent's answer holds
  // both.
  EXPECT_FALSE(refusal.headers.Contains(U8("x-kelvar-itclient-computerid")));
  EXPECT_FALSE(refusal.headers.Contains(U8("x-qrn-command-forcerefresh")));

  // An absent chain is not started, an absent computer ID still goes down empty.
  const RegistrationAnswers::RelayedAnswer bare =
      RegistrationAnswers::RelayedSuccess(Parent({}), 1, U8("r:2(h)"));
  EXPECT_FALSE(bare.headers.Contains(U8("x-kelvar-itclient-relay-chain")));
  EXPECT_TRUE(bare.headers.Contains(U8("x-kelvar-itclient-computerid")));
}

} // namespace
