/*
 * Signs mastheads with certificates issued for the test run, loads them through MastheadItem and
 * checks either the loaded contents or the text of the exception. The temporary directory and the
 * certificates are made once and shared by all tests of the fixture. Most tests build a text with
 * Action or Sign and pass it to Outcome, which writes it to m.afxm and loads it; some then read
 * that same file again. The hook and the allowed hash algorithms outlast a single test, so
 * TearDown puts them back each time.
 */
#include "trust/MastheadItem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/DebuggableException.h"
#include "crypto/X509Certificate.h"
#include "crypto/X509Files.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "trust/AllowableHashAlgorithms.h"
#include "trust/MastheadHeaders.h"
#include "trust/MastheadParameters.h"
#include "trust/MastheadSignaturePolicy.h"
#include "trust/MastheadTestSupport.h"

namespace {

using TestSupport::MastheadPartText;

constexpr MastheadTypeSet kAction = MastheadTypes::ActionSite | MastheadTypes::EvaluationActionSite;
constexpr MastheadTypeSet kGathered = MastheadTypes::Enterprise | kAction;

const std::string kActionSubject = "/CN=Action Owner/O=Org/name=Server:host.example";
// The host is in capitals here but in lower case in kActionSubject, so every action masthead that
// loads with this URL also shows that the two are compared without regard to case.
const std::string kGather = "http://HOST.example:52311/cgi-bin/bfgather.exe/actionsite";
const std::string kEnterpriseGather = "http://ent.example:52311/cgi-bin/bfgather.exe/ent";

std::string Text(const UStringRef<UTF8>& text) {
  return std::string(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
}

// Changes the first occurrence only; without a match the text comes back as it was.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

class MastheadItemTest : public ::testing::Test {
protected:
  // Issuing certificates is done once for the whole suite. The serial numbers differ because they
  // are read back later as unique site IDs, and the "-1" gives an owner whose certificate has
  // already expired.
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    make = new TestSupport::MastheadFixtures(dir->Path());
    make->Issue("registrar", "action", kActionSubject, "0x1234");
    make->Issue("registrarEval", "eval", kActionSubject, "0x99");
    make->Issue("registrar4096", "action4096", kActionSubject, "0x55");
    make->Issue("registrar", "actionZero", kActionSubject, "0");
    make->Issue("registrar", "expired", kActionSubject, "0x77", "-1");
    make->Leaf("action", "actionLeaf", "/CN=below the owner");
    // "/" inside a value is escaped for the subject option.
    std::string escaped;
    for (char c : kEnterpriseGather)
      escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    // These are the gather URL and site name that EnterpriseHeaders sends, so the owner's subject
    // and the signed fields agree. The owners with NoOrg in their name lack only the organization,
    // for the cases where that field is empty.
    const std::string site = "/name=GatherURL:" + escaped + "/name=Sitename:Ent";
    make->Issue("enterprise", "ent", "/CN=e/O=Org" + site, "0x42");
    make->Issue("enterprise", "entNoOrg", "/CN=e" + site, "0x43");
    make->Issue("consumer", "con", "/CN=c/O=Org" + site, "0x44");
    make->Issue("consumer", "conNoOrg", "/CN=c" + site, "0x45");
    make->Leaf("con", "conLeaf", "/CN=below the consumer owner");
    // A self-signed certificate that none of the registrars issued, used for signatures that
    // verify against no accepted root.
    const std::string key = TestSupport::PooledRSAKey(TestSupport::NextPoolName("foreign"));
    // A failed assertion returns from this function, so the commands below do not run with an
    // empty key path.
    ASSERT_FALSE(key.empty());
    TestSupport::MastheadFixtures::Run("cp " + key + " " + *dir / "foreign.key" +
                                       " && openssl req -x509 -key " + *dir / "foreign.key" +
                                       " -subj /CN=Foreign -days 2 -out " + *dir / "foreign.pem");
  }
  static void TearDownTestSuite() {
    delete make;
    delete dir;
  }
  // Runs even when a test has stopped at a failed assertion. Without it, a hook left set would be
  // called in later loads, and a list without sha1 would make the mastheads of the older root fail
  // in the tests that follow.
  void TearDown() override {
    MastheadItemTesting::SetAfterVerifyingRead(nullptr);
    HashAlgorithms both;
    both.push_back(U8("sha256"));
    both.push_back(U8("sha1"));
    AllowableHashAlgorithms::The().SetAlgorithms(both, both);
  }

  static std::string ActionHeaders(const std::string& gather = kGather) {
    // Each line ends with CR LF, so a test can append further fields directly to the result.
    return "x-vendik-site-gather-url: " + gather + "\r\nx-vendik-site-name: ActionSite\r\n";
  }
  static std::string EnterpriseHeaders(const std::string& organization = "Org") {
    // An empty organization still sends the field, with an empty value, which is not the same as
    // leaving it out.
    return "x-vendik-site-gather-url: " + kEnterpriseGather +
           "\r\nx-vendik-site-name: Ent\r\nOrganization: " + organization + "\r\n";
  }
  static std::vector<MastheadPartText> SomeParts() {
    return {{"Content-Type: text/plain\r\nContent-ID: Operator-List\r\n",
             "version=2\r\n:seq=7:cn=Op:type=Administrator:dbname=op7:actions=Enable:"},
            {"Content-Type: text/plain\r\n", "A site.\r\nSecond line."}};
  }
  // The action masthead signed by the owner of that base (its registrar in the message).
  static std::string Action(const std::string& headers, const std::vector<MastheadPartText>& parts,
                            const std::string& owner = "action", const std::string& registrar = "registrar") {
    return make->Sign(TestSupport::MastheadFixtures::Content(headers, parts), owner, {registrar});
  }

  // "loaded", or the text of what Load threw.
  static std::string Outcome(const std::string& text, MastheadTypeSet types, MastheadItem* out = nullptr) {
    MastheadItem item;
    try {
      // Every call overwrites m.afxm. A test that reads the file again afterwards must do so
      // before its next call of Outcome.
      item.Load(TestSupport::Loc(make->Write("m.afxm", text)), types);
    } catch (const std::exception& e) {
      // The tables compare this text exactly, so changing the message of an exception changes the
      // expected outcomes below.
      return e.what();
    }
    // Copied only after a successful load, so the caller's item keeps its earlier contents when
    // the text is refused.
    if (out != nullptr)
      *out = item;
    return "loaded";
  }

  static TestSupport::TempDir* dir;
  static TestSupport::MastheadFixtures* make;
};

TestSupport::TempDir* MastheadItemTest::dir = nullptr;
TestSupport::MastheadFixtures* MastheadItemTest::make = nullptr;

TEST_F(MastheadItemTest, ParametersComeFromTheLoadedHeaders) {
  MastheadItem item;
  ASSERT_EQ(Outcome(Action(ActionHeaders(Replace(kGather, ":52311", ":8080")) +
                               "x-qrn-require-tls12: 2\r\nx-qrn-action-lock-initial: 3599\r\n",
                           SomeParts()),
                    kAction, &item),
            "loaded");
  const MastheadParams params = GetMastheadParameters(item);
  // The port is read from the gather URL, where 8080 has replaced the default 52311.
  EXPECT_EQ(params.port, 8080u);
  // The field holds 2: a value other than 0 turns the requirement on, not just 1.
  EXPECT_TRUE(params.requireTLS12);
  EXPECT_EQ(params.actionLockInitialState, 1u);
  // The field is in seconds and partial minutes are dropped: 3599 / 60 gives 59.
  EXPECT_EQ(params.actionLockInitialMinutes, 59u);
  // An empty item has no fields: defaults, but an absent initial lock state reads as 0 minutes.
  const MastheadParams none = GetMastheadParameters(MastheadItem());
  EXPECT_EQ(none.port, 52311u);
  EXPECT_FALSE(none.requireTLS12);
  EXPECT_EQ(none.actionLockInitialState, 1u);
  EXPECT_EQ(none.actionLockInitialMinutes, 0u);
}

TEST_F(MastheadItemTest, ActionMastheadLoadsWithItsPartsAndIdentity) {
  const std::string text = Action(ActionHeaders(), SomeParts());
  MastheadItem item;
  ASSERT_EQ(Outcome(text, kAction, &item), "loaded");
  EXPECT_EQ(GetMastheadType(item.Signatures()), MastheadTypes::ActionSite);
  EXPECT_EQ(item.GetUniqueSiteID(), 2147488308u); // 0x1234 with bit 31
  EXPECT_EQ(Text(item.HeaderSet().gatherURL.Ref()), kGather);
  ASSERT_TRUE(item.HasOperatorSet());
  ASSERT_EQ(item.OperatorSet().Count(), 1u);
  EXPECT_EQ(Text(item.OperatorSet().Operator(0).databaseName.Ref()), "op7");
  EXPECT_EQ(Text(item.Description().Ref()), "A site.\r\nSecond line.");
  EXPECT_FALSE(item.HasIcon());
  // The ranges are those of the file itself.
  const MastheadPartSet& parts = item.PartSet();
  EXPECT_EQ(text.substr(parts.description.first, parts.description.Length()), "A site.\r\nSecond line.");
  EXPECT_EQ(text.substr(parts.operatorList.first, 9), "version=2");

  // The text form reads the same.
  MastheadItem fromText;
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  fromText.Load(UStringRef<UTF8>(b, b + text.size()), kAction);
  EXPECT_TRUE(fromText.PartSet() == parts);
  EXPECT_TRUE(fromText.OperatorSet() == item.OperatorSet());

  // A copy keeps its verified and authorised signer; clearing the signatures of one leaves the other.
  MastheadItem copy(item);
  // The original is cleared and not the copy, so the checks below show that the copy owns its
  // signers and can still derive the site ID from the owner's certificate.
  item.ClearSignatures();
  EXPECT_EQ(item.Signatures().AuthorizedSignerCount(), 0u);
  EXPECT_EQ(copy.Signatures().AuthorizedSignerCount(), 1u);
  EXPECT_EQ(copy.GetUniqueSiteID(), 2147488308u);
  SignatureSet signatures = copy.Signatures();
  EXPECT_NO_THROW(signatures.ThrowAuthorizationError());

  // The header's unique site ID, then its serial number, come before the owner's serial.
  MastheadItem numbered;
  ASSERT_EQ(Outcome(Action(ActionHeaders() + "x-vendik-site-serial-number: 17\r\n", {}), kAction, &numbered),
            "loaded");
  // 17 is 0x11. Bit 31 is set on a number from the header just as on the owner's serial.
  EXPECT_EQ(numbered.GetUniqueSiteID(), 0x80000011u);
  ASSERT_EQ(Outcome(Action(ActionHeaders() +
                               "x-vendik-site-serial-number: 17\r\nx-vendik-site-unique-site-id: 5\r\n",
                           {}),
                    kAction, &numbered),
            "loaded");
  EXPECT_EQ(numbered.GetUniqueSiteID(), 0x80000005u);
  // Without an operator list the set may still be asked and is empty. Only HasOperatorSet tells a
  // missing list from one without operators.
  EXPECT_FALSE(numbered.HasOperatorSet());
  EXPECT_EQ(numbered.OperatorSet().Count(), 0u);
}

TEST_F(MastheadItemTest, EvaluationAndEnterpriseTypes) {
  MastheadItem item;
  // Headers and owner's subject are those of an ordinary action masthead. The type follows from
  // the chain, which here goes through registrarEval.
  ASSERT_EQ(Outcome(Action(ActionHeaders(), {}, "eval", "registrarEval"), kAction, &item), "loaded");
  EXPECT_EQ(GetMastheadType(item.Signatures()), MastheadTypes::EvaluationActionSite);
  EXPECT_EQ(item.GetUniqueSiteID(), 0x80000099u);
  const std::string enterprise =
      make->Sign(TestSupport::MastheadFixtures::Content(EnterpriseHeaders(), {}), "ent", {"enterprise"});
  ASSERT_EQ(Outcome(enterprise, kGathered, &item), "loaded");
  EXPECT_EQ(GetMastheadType(item.Signatures()), MastheadTypes::Enterprise);
  EXPECT_EQ(item.GetUniqueSiteID(), 0x42u); // no bit 31
}

// One signed masthead and the types it is loaded for. The certificates are the issuers enclosed
// along with the signer's own, and the outcome is the text that Outcome returns.
struct PolicyCase {
  const char* label;
  std::string headers;
  std::string signer;
  std::vector<std::string> certificates;
  MastheadTypeSet types;
  std::string outcome;
};

// An action owner needs a gather URL with the host of its subject, a serial other than 0 and a
// chain of no more than three; an expired certificate is still accepted. A consumer chain may be
// longer. The organization field must agree with the owner's subject, and when both lack one, a
// consumer masthead loads but an enterprise one does not.
TEST_F(MastheadItemTest, ChainRulesByMastheadType) {
  const std::string refused = "NoAuthorizedSignature (UnacceptableMastheadType)";
  // The type sets are given as numbers: 1 is enterprise, 6 the two action types, 7 these three
  // together and 8 consumer. Chain lengths in the labels include the root, which is not among the
  // enclosed certificates: con, consumer and the root make 3.
  const PolicyCase cases[] = {
      {"enterprise for the action types", EnterpriseHeaders(), "ent", {"enterprise"}, 6, refused},
      {"enterprise for the gathered types", EnterpriseHeaders(), "ent", {"enterprise"}, 7, "loaded"},
      {"enterprise for the consumer type only", EnterpriseHeaders(), "ent", {"enterprise"}, 8, refused},
      {"host in capitals", ActionHeaders(), "action", {"registrar"}, 6, "loaded"},
      {"action for the enterprise type", ActionHeaders(), "action", {"registrar"}, 1, refused},
      {"gather URL without host", ActionHeaders("actionsite"), "action", {"registrar"}, 6, refused},
      {"another host", ActionHeaders("http://other.example/x"), "action", {"registrar"}, 6, refused},
      {"owner serial 0", ActionHeaders(), "actionZero", {"registrar"}, 6, refused},
      {"expired owner", ActionHeaders(), "expired", {"registrar"}, 6, "loaded"},
      {"action chain of 4", ActionHeaders(), "actionLeaf", {"action", "registrar"}, 6, refused},
      {"consumer chain of 3", EnterpriseHeaders(), "con", {"consumer"}, 8, "loaded"},
      {"consumer chain of 4", EnterpriseHeaders(), "conLeaf", {"con", "consumer"}, 8, "loaded"},
      {"consumer for the gathered types", EnterpriseHeaders(), "con", {"consumer"}, 7, refused},
      {"consumer, other organization", EnterpriseHeaders("Else"), "con", {"consumer"}, 8, refused},
      {"empty organization, enterprise", EnterpriseHeaders(""), "entNoOrg", {"enterprise"}, 7, refused},
      {"empty organization, consumer", EnterpriseHeaders(""), "conNoOrg", {"consumer"}, 8, "loaded"},
      {"foreign signer", ActionHeaders(), "foreign", {}, 6, "NoAuthorizedSignature (X509VerifyError<18>)"},
  };
  for (const PolicyCase& c : cases) {
    const std::string text =
        make->Sign(TestSupport::MastheadFixtures::Content(c.headers, {}), c.signer, c.certificates);
    EXPECT_EQ(Outcome(text, c.types), c.outcome) << c.label;
  }
}

// The root of the older registrar counts only as long as sha1 is allowed for signatures. Both
// mastheads are signed before the list changes, so the algorithms in force while loading decide
// the outcome.
TEST_F(MastheadItemTest, OlderRootOnlyWhileSha1SignaturesAreAllowed) {
  const std::string older = Action(ActionHeaders(), {});
  const std::string newer = Action(ActionHeaders(), {}, "action4096", "registrar4096");
  HashAlgorithms sha256;
  sha256.push_back(U8("sha256"));
  AllowableHashAlgorithms::The().SetAlgorithms(sha256, sha256);
  // The error comes from building the chain and not from the rules on masthead types: with the
  // older root out of use, no accepted issuer is found.
  EXPECT_EQ(Outcome(older, kAction), "NoAuthorizedSignature (X509VerifyError<20>)");
  MastheadItem item;
  ASSERT_EQ(Outcome(newer, kAction, &item), "loaded");
  // The owner's serial 0x55 with bit 31 set shows that the newer chain was the one loaded.
  EXPECT_EQ(item.GetUniqueSiteID(), 0x80000055u);
}

struct ContentCase {
  const char* label;
  std::string contentType; // of the signed content; empty for none
  std::string outcome;
};

// A good signature is not enough: the content must also be multipart/related with the masthead
// type as its type parameter, which is compared without regard to case. Every case is signed by
// the accepted owner, so NotAMasthead can only come from the content.
TEST_F(MastheadItemTest, SignedContentType) {
  const ContentCase cases[] = {
      {"type parameter in lower case",
       "multipart/related; type=\"application/x-vendik-site-masthead\"; boundary=\"PARTS\"", "loaded"},
      {"other type parameter", "multipart/related; type=\"text/plain\"; boundary=\"PARTS\"", "NotAMasthead"},
      {"octet stream", "application/octet-stream", "NotAMasthead"},
      {"no Content-Type", "", "NotAMasthead"},
  };
  for (const ContentCase& c : cases) {
    const std::string text =
        make->Sign(TestSupport::MastheadFixtures::Content(ActionHeaders(), SomeParts(), c.contentType),
                   "action", {"registrar"});
    EXPECT_EQ(Outcome(text, kAction), c.outcome) << c.label;
  }
  // The outer layer must be a signed message.
  const std::string plain = "Content-Type: text/plain\r\n\r\n" +
                            TestSupport::MastheadFixtures::Content(ActionHeaders(), SomeParts());
  // Here the signed layer itself is missing, which is reported by a different exception than
  // signed content of the wrong type.
  EXPECT_EQ(Outcome(plain, kAction), "NotASignedMessage");
}

TEST_F(MastheadItemTest, NestedSignedLayers) {
  // Once more wrapped, the inner layer signed by a foreign key: only the inner fields remain.
  const std::string inner = TestSupport::MastheadFixtures::Content(
      ActionHeaders() + "x-vendik-site-serial-number: 9\r\n", SomeParts());
  const std::string innerSigned = make->Sign(inner, "foreign", {});
  // Placed directly before the inner message, these lines join its header and so belong to the
  // outer layer. One field is repeated inside and the other is not, which shows whether the outer
  // fields are replaced as a whole or merged.
  const std::string wrapper = "x-vendik-site-serial-number: 4\r\nx-qrn-vdf-charset: outer\r\n";
  MastheadItem item;
  ASSERT_EQ(Outcome(make->Sign(wrapper + innerSigned, "action", {"registrar"}), kAction, &item), "loaded");
  // The inner layer's 9 replaces the 4, and the charset given only outside is gone. The foreign
  // inner signature does no harm, as the outer one has authorized the content.
  EXPECT_EQ(item.HeaderSet().serialNumber, 9u);
  EXPECT_TRUE(item.HeaderSet().vdfCharset.IsEmpty());
  EXPECT_EQ(Text(item.Description().Ref()), "A site.\r\nSecond line.");
  EXPECT_EQ(item.OperatorSet().Count(), 1u);

  // Eight layers are read, nine are not.
  std::string content = inner;
  for (int layer = 1; layer <= 9; ++layer) {
    // Each round wraps the result of the one before, so the content has as many wrappers as the
    // layer number. The signature added by Sign comes on top and is not counted in the eight.
    content = TestSupport::MastheadFixtures::WrapUnverified(content, "W" + std::to_string(layer));
    const std::string outcome = Outcome(make->Sign(content, "action", {"registrar"}), kAction, &item);
    EXPECT_EQ(outcome, layer <= 8 ? "loaded" : "NotAMasthead") << layer;
  }

  // Inside a part as well.
  std::vector<MastheadPartText> parts = {{"Content-Type: text/plain\r\n", "deep"}};
  for (int layer = 1; layer <= 9; ++layer) {
    const std::string body = TestSupport::MastheadFixtures::WrapUnverified(
        parts[0].headers + "\r\n" + parts[0].body, "P" + std::to_string(layer));
    const size_t split = body.find("\r\n\r\n");
    // The wrapped part has to be split into headers and body again. With split at the first blank
    // line, adding 2 keeps the CR LF that ends the last header line, and adding 4 skips the blank
    // line too.
    parts[0] = {body.substr(0, split + 2), body.substr(split + 4)};
    const std::string outcome = Outcome(Action(ActionHeaders(), parts), kAction, &item);
    EXPECT_EQ(outcome, layer <= 8 ? "loaded" : "NotAMasthead") << layer;
    if (outcome == "loaded") {
      EXPECT_EQ(Text(item.Description().Ref()), "deep") << layer;
    }
  }
}

// The parts of one masthead, the description expected from them and whether an operator list is
// expected.
struct PartCase {
  const char* label;
  std::vector<MastheadPartText> parts;
  std::string description;
  bool operators;
};

// A plain text part is the operator list only if its whole Content-ID matches, in either case.
// Other plain parts are the description, and the last one wins. A part without a Content-Type
// counts as plain text, an encryption certificate is not taken for a description, and a list of
// another type is ignored.
TEST_F(MastheadItemTest, PartsByTypeAndContentID) {
  const std::string list = "version=2\r\n:seq=1:cn=A:type=Administrator:dbname=a:actions=Enable:\r\n";
  // In the case with the long id, "Operator-List" has 13 characters and 287 more make 300. Cut to
  // 256 bytes it is still longer than the name, so the part must not pass for the list.
  const PartCase cases[] = {
      {"lower-case operator-list",
       {{"Content-Type: text/plain\r\nContent-ID: operator-list\r\n", list}},
       "",
       true},
      {"longer id is the description",
       {{"Content-Type: text/plain\r\nContent-ID: Operator-List-2\r\n", "two"}},
       "two",
       false},
      {"second of two plain parts", {{"Content-Type: text/plain\r\n", "one"}, {"", "two"}}, "two", false},
      {"no header at all", {{"", "bare"}}, "bare", false},
      {"300-byte id cut to 256 bytes",
       {{"Content-Type: text/plain\r\nContent-ID: Operator-List" + std::string(287, 'x') + "\r\n",
         "long id"}},
       "long id",
       false},
      {"signed wrapper around the list",
       {{"Content-Type: multipart/signed; boundary=\"S\"\r\n",
         "--S\r\nContent-Type: text/plain\r\nContent-ID: Operator-List\r\n\r\n" + list +
             "\r\n--S\r\n\r\nsig\r\n--S--"}},
       "",
       true},
      {"other types ignored",
       {{"Content-Type: application/octet-stream\r\nContent-ID: Operator-List\r\n", list},
        {"Content-Type: text/plain\r\nContent-ID: Encryption-Certificate\r\n", "PEM"}},
       "",
       false},
  };
  for (const PartCase& c : cases) {
    MastheadItem item;
    ASSERT_EQ(Outcome(Action(ActionHeaders(), c.parts), kAction, &item), "loaded") << c.label;
    EXPECT_EQ(Text(item.Description().Ref()), c.description) << c.label;
    EXPECT_EQ(item.HasOperatorSet(), c.operators) << c.label;
    EXPECT_EQ(item.OperatorSet().Count(), c.operators ? 1u : 0u) << c.label;
  }
}

TEST_F(MastheadItemTest, EncryptionCertificateAndIcon) {
  // Bytes that are not text show that the icon is decoded and written byte for byte.
  const std::string icon = "BM\x01\x02 icon bytes\xff";
  TestSupport::WriteFileBytes(*dir / "icon.raw", icon);
  TestSupport::MastheadFixtures::Run("openssl base64 -in " + *dir / "icon.raw" + " -out " +
                                     *dir / "icon.b64");
  const std::string base64 = TestSupport::ReadFileBytes(*dir / "icon.b64");
  const std::string text =
      Action(ActionHeaders(), {{"Content-Type: image/x-BMP\r\n", base64},
                               {"Content-Type: text/plain\r\nContent-ID: Encryption-Certificate\r\n",
                                "-----BEGIN CERTIFICATE-----"}});
  MastheadItem item;
  ASSERT_EQ(Outcome(text, kAction, &item), "loaded");
  ASSERT_TRUE(item.HasIcon());
  const MastheadPart& certificate = item.PartSet().encryptionCertificate;
  EXPECT_EQ(text.substr(certificate.first, certificate.Length()), "-----BEGIN CERTIFICATE-----");
  EXPECT_FALSE(item.PartSet().description.Present());
  // The file to be written already exists and is longer, so the comparison fails if old bytes
  // remain after the end of the new icon.
  TestSupport::WriteFileBytes(*dir / "icon.bmp", "an older icon, longer than the new one");
  // The icon is read from the message file again and not from the item, so the path must be that
  // of the masthead just loaded.
  item.ReadIcon(TestSupport::Loc(*dir / "m.afxm"), TestSupport::Loc(*dir / "icon.bmp"));
  EXPECT_EQ(TestSupport::ReadFileBytes(*dir / "icon.bmp"), icon);
}

// Only line feeds are dropped, so "abc\r\n" keeps its carriage return, and a line feed within the
// text stays.
TEST_F(MastheadItemTest, CleanDescriptionDropsTrailingLineFeedsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc\n\n\n", "abc"}, {"abc\r\n", "abc\r"}, {"", ""}, {"\n", ""}, {"a\nb", "a\nb"}};
  for (const auto& [description, cleaned] : cases) {
    // Signed in canonical form (every break CR LF), then written with the bare line feeds: the digest is
    // taken over canonical breaks, so the file still verifies.
    std::string canonical;
    for (char c : description)
      canonical += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // A description that already has CR LF would get a second carriage return from the loop:
    // "abc\r\n" becomes "abc\r\r\n" and is brought back to "abc\r\n" here.
    canonical = Replace(canonical, "\r\r\n", "\r\n");
    const std::string part = "Content-Type: text/plain\r\n\r\n";
    std::string text = Action(ActionHeaders(), {{"Content-Type: text/plain\r\n", canonical}});
    // The search text includes the part's header and the next boundary, so only this body is
    // exchanged, even when the description is empty or a lone line feed.
    text = Replace(text, part + canonical + "\r\n--PARTS", part + description + "\r\n--PARTS");
    MastheadItem item;
    ASSERT_EQ(Outcome(text, kAction, &item), "loaded") << description;
    EXPECT_EQ(Text(item.Description().Ref()), description);
    EXPECT_EQ(Text(item.CleanDescription().Ref()), cleaned) << description;
  }
}

// Two kinds of failure are tried on a loaded item: a file that is read but does not verify, and
// one that cannot be opened. Fields, parts, operators and signer must all be those of the first
// load afterwards.
TEST_F(MastheadItemTest, FailedLoadLeavesTheItemAsItWas) {
  MastheadItem item;
  ASSERT_EQ(Outcome(Action(ActionHeaders(), SomeParts()), kAction, &item), "loaded");
  const MastheadPartSet parts = item.PartSet();
  // A signed byte changed: the signature no longer verifies.
  const std::string bad = Replace(Action(ActionHeaders("http://host.example/other"), {}), "other", "OTHER");
  EXPECT_THROW(item.Load(TestSupport::Loc(make->Write("bad.afxm", bad)), kAction), NoAuthorizedSignature);
  EXPECT_THROW(item.Load(TestSupport::Loc(*dir / "missing.afxm"), kAction), std::exception);
  EXPECT_EQ(Text(item.HeaderSet().gatherURL.Ref()), kGather);
  EXPECT_TRUE(item.PartSet() == parts);
  EXPECT_EQ(item.OperatorSet().Count(), 1u);
  EXPECT_EQ(item.Signatures().AuthorizedSignerCount(), 1u);
}

// The file is exchanged in the middle of Load. Both files are signed by the same owner, so a
// second reading by path would still verify, and only the description tells which file the parts
// came from.
TEST_F(MastheadItemTest, PartsComeFromTheFileThatWasVerified) {
  const std::string first = Action(ActionHeaders(), {{"Content-Type: text/plain\r\n", "first file"}});
  const std::string second =
      Action(ActionHeaders(), {{"Content-Type: text/plain\r\n", "the second, renamed over the first"}});
  const std::string path = make->Write("live.afxm", first);
  make->Write("next.afxm", second);
  int called = 0;
  MastheadItemTesting::SetAfterVerifyingRead([&] {
    ++called;
    // Renaming gives the path to the second file at once, while a file already open goes on with
    // its old contents. Load must therefore take the parts from what it has open and not open the
    // path again.
    ASSERT_EQ(std::rename((*dir / "next.afxm").c_str(), path.c_str()), 0);
  });
  MastheadItem item;
  item.Load(TestSupport::Loc(path), kAction);
  EXPECT_EQ(called, 1);
  EXPECT_EQ(Text(item.Description().Ref()), "first file");
  // Confirms that the exchange took place; otherwise "first file" would prove nothing.
  EXPECT_EQ(TestSupport::ReadFileBytes(path), second);
}

TEST_F(MastheadItemTest, OperatorListIsReadFromEitherForm) {
  std::string list = "version=2\r\n";
  for (int i = 1; i <= 3; ++i)
    list += ":seq=" + std::to_string(i) + ":cn=Op%20" + std::to_string(i) + ":type=Operator:dbname=op" +
            std::to_string(i) + ":actions=Enable:\r\n";
  const std::string text =
      Action(ActionHeaders(), {{"Content-Type: text/plain\r\nContent-ID: Operator-List\r\n", list}});
  MastheadItem item;
  ASSERT_EQ(Outcome(text, kAction, &item), "loaded");
  ASSERT_EQ(item.OperatorSet().Count(), 3u);
  EXPECT_EQ(Text(item.OperatorSet().Operator(2).commonName.Ref()), "Op 3"); // percent-decoded
  MastheadOperatorSet fromFile, fromText;
  // Reads the list again from the message, as a file here and as text in memory below. Both must
  // hold the message that the item was loaded from and give the same operators as the load.
  item.ReadOperatorSet(TestSupport::Loc(*dir / "m.afxm"), fromFile);
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  item.ReadOperatorSet(UStringRef<UTF8>(b, b + text.size()), fromText);
  EXPECT_TRUE(fromFile == item.OperatorSet());
  EXPECT_TRUE(fromText == item.OperatorSet());
}

} // namespace

namespace {

TEST_F(MastheadItemTest, HeaderFieldsForTheStartUp) {
  const std::string path = make->Write(
      "enc.afxm",
      Action(ActionHeaders() + "x-qrn-vdf-charset: windows-1252\r\nx-qrn-report-charset: utf-8\r\n", {}));
  EXPECT_EQ(
      Text(LoadVerifiedMastheadHeaderField(TestSupport::Loc(path), kAction, U8("x-qrn-vdf-charset")).Ref()),
      "windows-1252");
  EXPECT_EQ(
      Text(LoadVerifiedMastheadHeaderField(TestSupport::Loc(path), kAction, U8("x-vendik-site-gather-url"))
               .Ref()),
      kGather);
  // A field that the masthead does not have gives an empty text and no exception.
  EXPECT_EQ(Text(LoadVerifiedMastheadHeaderField(TestSupport::Loc(path), kAction, U8("x-qrn-fallback-server"))
                     .Ref()),
            "");
  // Verified for the accepted types only.
  EXPECT_THROW(LoadVerifiedMastheadHeaderField(TestSupport::Loc(path), MastheadTypes::Enterprise,
                                               U8("x-qrn-vdf-charset")),
               NoAuthorizedSignature);
  MastheadItem item;
  item.Load(TestSupport::Loc(path), kAction);
  EXPECT_FALSE(item.RequiresFIPSCryptography());
  ASSERT_EQ(Outcome(Action(ActionHeaders() + "x-qrn-require-fips-cryptography: 1\r\n", {}), kAction, &item),
            "loaded");
  EXPECT_TRUE(item.RequiresFIPSCryptography());
  std::string report, vdf;
  // Both results are strings, the report charset first. The masthead names two different charsets,
  // so a mix-up of the two would show.
  GetEncodingNamesFromMasthead(TestSupport::Loc(path), report, vdf);
  EXPECT_EQ(report, "utf-8");
  EXPECT_EQ(vdf, "windows-1252");
}

} // namespace

namespace {

TEST_F(MastheadItemTest, DescriptionIsReadWholeUpTo16MiB) {
  // Just past the limit: 16 MiB of lines and a few bytes more.
  std::string big;
  const std::string line = std::string(1022, 'd') + "\r\n";
  // Each line has 1024 bytes, so 16384 of them reach 16 MiB exactly. The condition lets one more
  // line in, which takes the text just past the limit.
  while (big.size() <= MastheadItem::kMaximumWholePart)
    big += line;
  const std::string text = Action(ActionHeaders(), {{"Content-Type: text/plain\r\n", big}});
  // A part that is too large makes the whole load fail; it is not shortened as long header values
  // are.
  EXPECT_EQ(Outcome(text, kAction), "RequiredValueWouldOverflow");
  // The operator list is held to the same limit. Its version line comes first, so the size is what
  // the load must stop at.
  const std::string list = "version=2\r\n" + big;
  EXPECT_EQ(
      Outcome(Action(ActionHeaders(), {{"Content-Type: text/plain\r\nContent-ID: Operator-List\r\n", list}}),
              kAction),
      "RequiredValueWouldOverflow");
}

} // namespace

namespace {

// The pair tells first whether an action site registrar issued the certificate and then whether
// that registrar is the 4096-bit one.
TEST_F(MastheadItemTest, BuiltInRegistrarOfACertificate) {
  struct RegistrarCase {
    const char* owner;
    std::pair<bool, bool> issued;
    const char* registrar; // the common name of what ActionSiteRegistrar returns
  };
  // The enterprise owner was issued by neither registrar and still gets the evaluation registrar
  // back. The name returned is therefore no proof of the issuer, and a caller has to look at the
  // first value of the pair.
  const RegistrarCase cases[] = {
      {"action", {true, false}, "ActionSite Registrar: Test"},
      {"eval", {true, false}, "ActionSite RegistrarEval: Test"},
      {"action4096", {true, true}, "ActionSite Registrar: Test 4096"},
      {"ent", {false, false}, "ActionSite RegistrarEval: Test"},
  };
  for (const RegistrarCase& c : cases) {
    AutoX509 owner = ReadX509File(TestSupport::Loc(*dir / (std::string(c.owner) + ".pem")));
    EXPECT_EQ(IsCertIssuedByActionSiteRegistrarAndIs4096(owner.Get()), c.issued) << c.owner;
    AutoX509 registrar = ActionSiteRegistrar(owner.Get());
    const ConstData name = FirstCommonName(registrar.Get());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.begin()), name.Length()), c.registrar)
        << c.owner;
  }
}

} // namespace
