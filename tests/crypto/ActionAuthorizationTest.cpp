#include "crypto/ActionAuthorization.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include <functional>
#include <string>
#include <thread>

#include "crypto/PrivateObjects.h"
#include "crypto/SignerInfo.h"
#include "crypto/X509TestSupport.h"
#include "support/TestSupport.h"
#include "text/Exceptions.h"

namespace {

class ActionAuthorizationTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    TestSupport::MakeECKey(*dir / "key.pem");
    TestSupport::MakeCertificate(*dir / "key.pem", "/CN=Content Signer", *dir / "cert.pem");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  // A signer info signed over the attributes (none when the attribute is empty), written and read back as
  // a peer's would be.
  static AutoPKCS7SignerInfo Signed(AutoX509Attribute attribute, bool unsignedFalse = false) {
    AutoX509 certificate = TestSupport::LoadCertificate(*dir / "cert.pem");
    AutoEVP_PKEY key = TestSupport::LoadKey(*dir / "key.pem");
    AutoX509AttributeStack attributes = CreateX509AttributeStack();
    AddAttribute(attributes, ContentTypeAttribute(NID_pkcs7_data));
    if (attribute.Get() != nullptr)
      AddAttribute(attributes, std::move(attribute));
    AutoPKCS7SignerInfo signer =
        SignAttributeStack(std::move(attributes), certificate.Get(), key.Get(), EVP_sha256());
    if (unsignedFalse) {
      EXPECT_EQ(PKCS7_add_attribute(signer.Get(), QRNActionAuthorizationNID(), V_ASN1_BOOLEAN, nullptr), 1);
    }
    std::string der(PKCS7SignerInfoWrittenSizeBound(signer.Get()), '\0');
    Buffer out(Data(der.data(), static_cast<uint32_t>(der.size())));
    WritePKCS7SignerInfo(out, signer.Get());
    lastDER = der;
    ConstBuffer in(TestSupport::Bytes(lastDER));
    return ReadPKCS7SignerInfo(in);
  }

  static TestSupport::TempDir* dir;
  static std::string lastDER;
};

TestSupport::TempDir* ActionAuthorizationTest::dir = nullptr;
std::string ActionAuthorizationTest::lastDER;

AutoX509Attribute Boolean(bool value) {
  return MakeQRNActionAuthorizationAttribute(value);
}

TEST_F(ActionAuthorizationTest, StatementDecidesAndAbsenceFollowsTheRequirement) {
  struct Case {
    const char* name;
    std::function<AutoX509Attribute()> attribute;
    bool unsignedFalse;
    std::string encodedValue; // the attribute's SET OF value, when it is there
    bool passesOptional;
    bool passesRequired;
  };
  const Case cases[] = {
      {"none", [] { return AutoX509Attribute(); }, false, "", true, false},
      {"true", [] { return Boolean(true); }, false, std::string("\x31\x03\x01\x01\xFF", 5), true, true},
      {"false", [] { return Boolean(false); }, false, std::string("\x31\x03\x01\x01\x00", 5), false, false},
      {"integer",
       [] {
         ASN1_INTEGER* zero = ASN1_INTEGER_new();
         ASN1_INTEGER_set(zero, 0);
         return NewX509Attribute(QRNActionAuthorizationNID(), V_ASN1_INTEGER, zero);
       },
       false, std::string("\x31\x03\x02\x01\x00", 5), true, false},
      {"content byte 01",
       [] {
         AutoX509Attribute attribute = Boolean(true);
         X509_ATTRIBUTE_get0_type(attribute.Get(), 0)->value.boolean = 1;
         return attribute;
       },
       false, std::string("\x31\x03\x01\x01\x01", 5), true, true},
      {"false among the unsigned attributes", [] { return AutoX509Attribute(); }, true, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutoPKCS7SignerInfo signer = Signed(c.attribute(), c.unsignedFalse);
    if (!c.encodedValue.empty()) {
      EXPECT_NE(lastDER.find(c.encodedValue), std::string::npos);
    }
    EXPECT_EQ(GetQRNActionAuthorization(signer.Get(), false), c.passesRequired);
    EXPECT_EQ(GetQRNActionAuthorization(signer.Get(), true), c.passesOptional);
    for (const bool required : {false, true}) {
      if (required ? c.passesRequired : c.passesOptional) {
        EXPECT_NO_THROW(CheckQRNActionAuthorization(signer.Get(), required)) << required;
      } else {
        EXPECT_THROW(CheckQRNActionAuthorization(signer.Get(), required), ActionAuthorizationDenied)
            << required;
      }
    }
  }
}

TEST_F(ActionAuthorizationTest, NullSignerInfoFails) {
  EXPECT_THROW(GetQRNActionAuthorization(nullptr, true), GetQRNActionAuthorizationFailed);
  EXPECT_THROW(CheckQRNActionAuthorization(nullptr, false), GetQRNActionAuthorizationFailed);
}

TEST_F(ActionAuthorizationTest, RefusalKeepsItsClassWhenCopied) {
  AutoPKCS7SignerInfo signer = Signed(Boolean(false));
  AutoPtr<CaughtException> copy;
  std::thread([&] {
    try {
      CheckQRNActionAuthorization(signer.Get(), false);
    } catch (...) {
      copy = CopyCurrentException();
    }
  }).join();
  ASSERT_FALSE(copy.IsNull());
  EXPECT_THROW(ConsumeAndThrowACopy(std::move(copy)), ActionAuthorizationDenied);
}

} // namespace
