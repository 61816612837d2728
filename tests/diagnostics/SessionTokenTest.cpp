// The nonces and session tokens of the diagnostics login, the queue of pending nonces and the login form.

#include "diagnostics/SessionToken.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/TextTestSupport.h"
#include "text/FormatOverrides.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

TEST(SessionToken, TextsUpTo128BytesAreKept) {
  EXPECT_EQ(Str(SessionToken(Ref(std::string(128, 'x'))).Text()), std::string(128, 'x'));
  EXPECT_EQ(Str(SessionToken(U8("")).Text()), "");
  // Caught by hand and not with EXPECT_THROW, because the message is checked as well. FAIL covers
  // the case where 129 bytes, one over the bound, are accepted.
  try {
    const SessionToken token(Ref(std::string(129, 'x')));
    FAIL() << "129 bytes accepted: " << token.Text().SizeInUnits();
  } catch (const InvalidSessionToken& e) {
    EXPECT_STREQ(e.what(), "Invalid session token");
  }
}

TEST(SessionToken, EqualByTextAloneAndExpiredOnlyWhenStrictlyOlder) {
  // Any fixed time would do; the checks below use differences from it.
  const TimeMark t(5000000000);
  const SessionToken token(U8("abc"), t);
  EXPECT_TRUE(token == SessionToken(U8("abc"), t + TimeInterval(1)));
  EXPECT_FALSE(token == SessionToken(U8("abd"), t));
  // A token aged exactly the lifetime is still valid, and one unit more makes it expired.
  EXPECT_FALSE(token.IsExpired(kSessionLifetime, t + kSessionLifetime));
  EXPECT_TRUE(token.IsExpired(kSessionLifetime, t + kSessionLifetime + TimeInterval(1)));
  // The deleter has the same strict bound: it keeps a token aged exactly 600000000 units and drops
  // it at 600000001.
  EXPECT_FALSE((ExpiredTokenDeleter{t + TimeInterval(600000000)})(token));
  EXPECT_TRUE((ExpiredTokenDeleter{t + TimeInterval(600000001)})(token));
}

TEST(CircularQueue, KeepsItsBoundDroppingTheOldest) {
  CircularQueue<SessionToken> queue(64);
  // 65 pushes into a queue of 64 push out the first, "0", and leave "1" to "64".
  for (int i = 0; i < 65; ++i)
    queue.push_back(SessionToken(Ref(std::to_string(i))));
  ASSERT_EQ(queue.size(), 64u);
  EXPECT_EQ(Str(queue.begin()->Text()), "1");
  EXPECT_EQ(Str((queue.end() - 1)->Text()), "64");
  // Runs on a queue that has already dropped an element. Removing the even numbers leaves the 32
  // odd ones, still in order from "1" to "63".
  queue.remove_if([](const SessionToken& t) { return std::stoi(Str(t.Text())) % 2 == 0; });
  ASSERT_EQ(queue.size(), 32u);
  EXPECT_EQ(Str(queue.begin()->Text()), "1");
  EXPECT_EQ(Str((queue.begin() + 1)->Text()), "3");
  queue.erase(queue.begin());
  EXPECT_EQ(Str(queue.begin()->Text()), "3");

  // With a bound of 0 a push is no error; the queue just stays empty.
  CircularQueue<SessionToken> none(0);
  none.push_back(SessionToken(U8("a")));
  EXPECT_EQ(none.size(), 0u);
}

TEST(RelayDiagnosticsLoginRnd, TwentySevenBase64CharactersEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string text = Str(RelayDiagnosticsLoginRnd().Ref());
    EXPECT_EQ(text.size(), 27u);
    // The padding sign = is not among the characters allowed, so a padded text would fail here.
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos)
        << text;
    seen.insert(text);
  }
  // A set drops duplicates, so its size reaches 200 only if no two texts were equal.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RelayDiagnosticsLoginOut, TheOneLineFormCarriesTheNonceAsGiven) {
  // The nonce contains + and /, both of which base64 can produce, and they must reach the hidden
  // field unchanged to match when the form is posted.
  const std::string form = Str(RelayDiagnosticsLoginOut(U8("abc+/XYZ")).Ref());
  EXPECT_EQ(form, "<html><head>\t<title>Relay Diagnostics Login page</title></head><body>\t"
                  "<form action=\"/rd\" method=\"POST\">\t\tPlease, enter the password to access the Relay "
                  "Diagnostics page:\t\t<br />\t\t<input type=\"password\" placeholder=\"Password\" "
                  "name=\"password\" />\t\t<br />\t\t<input type=\"submit\" value=\"Login\" />\t\t<input "
                  "type=\"hidden\" name=\"rnd\" value=\"abc+/XYZ\" />\t</form></body></html>");
}

// An override text is the operator's wording, not markup for the page.
TEST(RelayDiagnosticsLoginOut, OverriddenMessagesAreEscaped) {
  // Each line is the original text, a tab and its replacement. The page title has no line of its
  // own here and so keeps its wording, although it contains the word Login.
  const std::string overrides = "Login\t<b>Enter</b> & go\nPassword\tMot \"de\" passe\n";
  FormatOverrideSet set(Ref(overrides), U8("test"));
  // The overrides apply while this object lives. The set is declared first and so outlives the
  // scope.
  FormatOverrideScope scope(set, GlobalFormatOverrideContext());
  const std::string form = Str(RelayDiagnosticsLoginOut(U8("n")).Ref());
  EXPECT_NE(form.find("value=\"&lt;b&gt;Enter&lt;/b&gt; &amp; go\""), std::string::npos) << form;
  // Quotes must be escaped too, since a bare one would end the attribute after "Mot ".
  EXPECT_NE(form.find("placeholder=\"Mot &quot;de&quot; passe\""), std::string::npos) << form;
  EXPECT_NE(form.find("<title>Relay Diagnostics Login page</title>"), std::string::npos);
}

} // namespace
