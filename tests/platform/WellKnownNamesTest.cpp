#include "platform/WellKnownNames.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;

// Read during this file's static initialisation, before main: the names must already be set.
const std::string markerAtStaticInit = Str(cRESERVED_MARKER);

TEST(WellKnownNamesTest, SetBeforeOtherStaticsOfTheIncludingFile) {
  EXPECT_EQ(markerAtStaticInit, "__");
}

TEST(WellKnownNamesTest, TextsAreTheLayoutsOwn) {
  const struct {
    const UStringRef<UTF8>& name;
    const char* text;
  } cases[] = {
      {cRESERVED_FILENAME_UIAPP, "XQRNClientUI"},
      {cRESERVED_CLIENT_KEYSTORAGE_DIR, "KeyStorage"},
      {cRESERVED_CLIENT_KEYSTORAGE_KEY, "__ClientKey.pvk"},
      {cRESERVED_CLIENT_KEYSTORAGE_CLIENTCA_CERTIFICATE_LEGACY, "__ClientCACertLegacy.crt"},
      {cRESERVED_DIRECTORY_DATA, "__QRNData"},
      {cRESERVED_DIRECTORY_GLOBAL, "__Global"},
      {cRESERVED_DIRECTORY_LOGGING, "Logs"},
      {cRESERVED_FILENAME_COMPUTERS_REVOCATIONSLIST, "ComputersRevoked.crl"},
      {cRESERVED_EXCEPTION_PREFIX, "__ok"},
      {cRESERVED_EXTENSION_LONG, ".html"},
      {cRESERVED_FILE_EXTENSION_DLL, ".so"},
      {cRESERVED_FILE_EXTENSION_NOTATION_TEMP, ".tmp"},
      {cRESERVED_SITE_ALTERNATE_MASTHEAD, "masthead"},
      {cRESERVED_DELETE_PREFIX, "__del"},
      {cRESERVED_COMPANY_NAME, "Kelvar"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Str(c.name), c.text);
}

TEST(WellKnownNamesTest, EmptyExtensionsAreTheEmptyText) {
  for (const UStringRef<UTF8>* name :
       {&cRESERVED_FILE_EXTENSION_SITE_DATA, &cRESERVED_FILE_EXTENSION_PREFERENCES,
        &cRESERVED_FILE_EXTENSION_PROFILE}) {
    EXPECT_TRUE(name->IsEmpty());
    EXPECT_TRUE(*name == U8(""));
  }
}

TEST(WellKnownNamesTest, NoNameCarriesASeparator) {
#define QRN_CHECK_NO_SLASH(name, text) EXPECT_EQ(Str(name).find('/'), std::string::npos) << #name;
  QRN_WELL_KNOWN_NAMES(QRN_CHECK_NO_SLASH)
  QRN_UNREAD_WELL_KNOWN_NAMES(QRN_CHECK_NO_SLASH)
#undef QRN_CHECK_NO_SLASH
}

} // namespace
