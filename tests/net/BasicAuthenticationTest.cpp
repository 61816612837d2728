#include "net/BasicAuthentication.h"

#include <gtest/gtest.h>

#include <string>

#include "core/Base64.h"
#include "support/ServerTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

std::string B64(const std::string& bytes) {
  return Str(Base64EncodeU(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size()))));
}

AuthenticationHandler ServerOnly(const std::string& user, const std::string& password) {
  return AuthenticationHandler(U8(""), U8(""), U8(""), Ref(user), Ref(password), U8(""), 0, false, false,
                               ResolveNoPreference);
}

TEST(BasicAuthentication, EncodeMatchesRfcExampleAndPython) {
  AuthenticationHandler handler;
  EXPECT_EQ(Str(handler.EncodeBasicAuthorization(U8("Aladdin"), U8("open sesame"))),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // Non-ASCII and every padding length, checked against python3's encoder.
  for (const std::string user : {"u", "us", "use", "\xc3\xa9t\xc3\xa9"}) {
    const std::string expected =
        TestSupport::RunCommand("python3 -c \"import base64,sys; sys.stdout.write('Basic ' + "
                                "base64.b64encode(bytes.fromhex(sys.argv[1])+b':pw').decode())\" " +
                                [&] {
                                  std::string hex;
                                  for (unsigned char c : user) {
                                    char b[3];
                                    std::snprintf(b, sizeof b, "%02x", c);
                                    hex += b;
                                  }
                                  return hex;
                                }())
            .output;
    EXPECT_EQ(Str(handler.EncodeBasicAuthorization(Ref(user), U8("pw"))), expected) << user;
  }
  EXPECT_EQ(Str(Base64EncodeU(ConstData("abc", 3))), "YWJj");
  EXPECT_EQ(Str(Base64EncodeU(ConstData())), "");
}

TEST(BasicAuthentication, FindWithEmptySoughtTextGivesTheEnd) {
  const UStringRef<UTF8> text = U8("abcabc");
  EXPECT_EQ(Find<UTF8>(text, U8("")), text.end());
  EXPECT_EQ(Find<UTF8>(text, U8("ca")), text.begin() + 2);
  EXPECT_EQ(Find<UTF8>(text, U8("x")), text.end());
  EXPECT_EQ(Find<UTF8>(U8(""), U8("a")), U8("").end());
}

TEST(BasicAuthentication, AnswersBasicAfterNegotiate) {
  AuthenticationHandler handler = ServerOnly("user", "secret");
  CopiedUString<UTF8> authorization, realm;
  EXPECT_EQ(Str(handler.SchemeName()), "None");
  ASSERT_TRUE(handler.GetAuthorization(U8(""), U8("Negotiate\r\nBasic realm=x\r\n"), U8(""), authorization,
                                       realm, true, 401));
  EXPECT_EQ(Str(authorization.Ref()), "Basic " + B64("user:secret"));
  EXPECT_EQ(Str(realm.Ref()), "x");
  EXPECT_EQ(Str(handler.SchemeName()), "basic");
  EXPECT_TRUE(handler.BasicOffered());
}

TEST(BasicAuthentication, RefusalsLeaveOutputsUntouched) {
  struct Case {
    const char* what;
    std::string challenges;
    bool permitted;
    int status;
    std::string user, password;
    bool refused;
    const char* scheme;
    bool offered;
  } cases[] = {
      {"proxy challenge with only server credentials", "Negotiate\r\nBasic realm=x", true, 407, "user", "pw",
       false, "basic", true},
      {"basic not permitted", "Basic realm=x", false, 401, "user", "pw", false, "Not supported", true},
      {"basic refused by setting", "Basic realm=x", true, 401, "user", "pw", true, "Not supported", true},
      {"empty password", "Basic realm=x", true, 401, "user", "", false, "basic", true},
      {"empty user", "Basic realm=x", true, 401, "", "pw", false, "basic", true},
      {"only other schemes", "NTLM\r\nDigest realm=y\r\nNegotiate abc", true, 401, "user", "pw", false,
       "Not supported", false},
      {"empty challenge", "", true, 401, "user", "pw", false, "Not supported", false},
      // A Basic offer that follows "digest" on the same line is skipped with the line.
      {"basic inside a digest line", "Digest a=1, Basic realm=x", true, 401, "user", "pw", false,
       "Not supported", false},
  };
  for (const Case& c : cases) {
    AuthenticationHandler handler(U8(""), U8(""), U8(""), Ref(c.user), Ref(c.password), U8(""), 0, c.refused,
                                  false, ResolveNoPreference);
    CopiedUString<UTF8> authorization(U8("old-a")), realm(U8("old-r"));
    EXPECT_FALSE(handler.GetAuthorization(U8(""), Ref(c.challenges), U8(""), authorization, realm,
                                          c.permitted, c.status))
        << c.what;
    EXPECT_EQ(Str(authorization.Ref()), "old-a") << c.what;
    EXPECT_EQ(Str(realm.Ref()), "old-r") << c.what;
    EXPECT_EQ(Str(handler.SchemeName()), c.scheme) << c.what;
    EXPECT_EQ(handler.BasicOffered(), c.offered) << c.what;
  }
}

TEST(BasicAuthentication, RealmAndCredentialChoice) {
  struct Case {
    std::string challenges;
    int status;
    std::string realm;
    std::string credentials;
  } cases[] = {
      {"Basic realm=\"my realm\", charset=\"UTF-8\"", 401, "\"my realm\"", "su:sp"},
      {"basic charset=x, realm=y", 401, "", "su:sp"},
      {"  \t BASIC   Realm=abc\r\nNegotiate", 401, "abc", "su:sp"},
      {"Basic", 401, "", "su:sp"},
      {"Basic realm=p", 407, "p", "pu:pp"},
      // The scheme name may be found inside another word: the scan drops one byte at a time.
      {"XBasic realm=q", 401, "q", "su:sp"},
  };
  for (const Case& c : cases) {
    AuthenticationHandler handler(U8("pu"), U8("pp"), U8(""), U8("su"), U8("sp"), U8(""), 0, false, false,
                                  ResolveNoPreference);
    CopiedUString<UTF8> authorization, realm;
    ASSERT_TRUE(
        handler.GetAuthorization(U8(""), Ref(c.challenges), U8(""), authorization, realm, true, c.status))
        << c.challenges;
    EXPECT_EQ(Str(realm.Ref()), c.realm) << c.challenges;
    EXPECT_EQ(Str(authorization.Ref()), "Basic " + B64(c.credentials)) << c.challenges;
  }
}

TEST(BasicAuthentication, SetReplacesOnlyOnChange) {
  AuthenticationHandler handler = ServerOnly("a", "b");
  CopiedUString<UTF8> authorization, realm;
  handler.Set(U8(""), U8(""), U8(""), U8("a"), U8("b"), U8(""), 0, false, false, ResolveNoPreference);
  ASSERT_TRUE(handler.GetAuthorization(U8(""), U8("Basic"), U8(""), authorization, realm, true, 401));
  EXPECT_EQ(Str(authorization.Ref()), "Basic " + B64("a:b"));
  handler.Set(U8(""), U8(""), U8(""), U8("a"), U8("c"), U8(""), 0, true, false, ResolveNoPreference);
  EXPECT_FALSE(handler.GetAuthorization(U8(""), U8("Basic"), U8(""), authorization, realm, true, 401));
  handler.Set(U8(""), U8(""), U8(""), U8("a"), U8("c"), U8(""), 0, false, false, ResolveNoPreference);
  ASSERT_TRUE(handler.GetAuthorization(U8(""), U8("Basic"), U8(""), authorization, realm, true, 401));
  EXPECT_EQ(Str(authorization.Ref()), "Basic " + B64("a:c"));
}

TEST(ParseBasicAuth, Cases) {
  struct Case {
    std::string encoded;
    bool found;
    std::string user, password;
  } cases[] = {
      {B64("nocolon"), false, "", ""},
      {B64("user:"), true, "user", ""},
      {B64("a:b:c"), true, "a", "b:c"},
      {B64(":pw"), true, "", "pw"},
      {B64("\xc3\xa9l\xc3\xa8ve:m\xc3\xb6t"), true, "\xc3\xa9l\xc3\xa8ve", "m\xc3\xb6t"},
      // Not UTF-8, in the user or in the password.
      {B64("\xc3\x28:pw"), false, "", ""},
      {B64("u:\xc3\x28"), false, "", ""},
      {B64("u:\xed\xa0\x80"), false, "", ""},
      // Bytes outside the alphabet are skipped.
      {" dXNl\r\ncjpw dw== ", true, "user", "pw"},
      {"", false, "", ""},
      {"====", false, "", ""},
  };
  for (const Case& c : cases) {
    const NullOr<BasicAuthCredentials> credentials = ParseBasicAuth(Ref(c.encoded));
    ASSERT_EQ(!credentials.IsNull(), c.found) << c.encoded;
    if (c.found) {
      EXPECT_EQ(Str(credentials->user.Ref()), c.user) << c.encoded;
      EXPECT_EQ(Str(credentials->password.Ref()), c.password) << c.encoded;
    }
  }
}

TEST(ParseBasicAuth, DecodedBytesC328AreRefused) {
  const unsigned char bytes[] = {0xC3, 0x28};
  EXPECT_TRUE(ParseBasicAuth(Base64EncodeU(ConstData(bytes, 2))).IsNull());
  const unsigned char withColon[] = {0xC3, 0x28, ':', 'p'};
  EXPECT_TRUE(ParseBasicAuth(Base64EncodeU(ConstData(withColon, 4))).IsNull());
}

TEST(ParseBasicAuth, RoundTripsEncode) {
  AuthenticationHandler handler;
  const AutoUString<UTF8> header = handler.EncodeBasicAuthorization(U8("admin"), U8("p:a s\xe2\x82\xac"));
  const UStringRef<UTF8> text = header.Ref();
  const NullOr<BasicAuthCredentials> back = ParseBasicAuth(UStringRef<UTF8>(text.begin() + 6, text.end()));
  ASSERT_FALSE(back.IsNull());
  EXPECT_EQ(Str(back->user.Ref()), "admin");
  EXPECT_EQ(Str(back->password.Ref()), "p:a s\xe2\x82\xac");
}

} // namespace
