#include "config/InstallDirectories.h"

#include <gtest/gtest.h>

#include <string>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

class InstallDirectoriesTest : public ::testing::Test {
protected:
  static void Set(const char* application, const char* section, const char* name, const std::string& value) {
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, Ref(application), Ref(section),
                                                    Ref(name), Ref(value)));
  }
  static std::string Path(const FileLocation& location) { return Str(location.PathRef()); }

  TestSupport::SettingsRoot settings_;
};

TEST_F(InstallDirectoriesTest, StorageDirectoryIsReadAfreshOnEveryCall) {
  Set("Razedaredu Riraro", "GlobalOptions", "StoragePath", "/var/opt/QRNRelay");
  EXPECT_EQ(Path(StorageDirectory()), "/var/opt/QRNRelay");
  Set("Razedaredu Riraro", "GlobalOptions", "StoragePath", "/srv/relay");
  EXPECT_EQ(Path(StorageDirectory()), "/srv/relay");
}

TEST_F(InstallDirectoriesTest, APinnedStorageDirectoryIgnoresTheSettingUntilUnpinned) {
  Set("Razedaredu Riraro", "GlobalOptions", "StoragePath", "/var/opt/QRNRelay");
  PinStorageDirectory(StorageDirectory());
  Set("Razedaredu Riraro", "GlobalOptions", "StoragePath", "/srv/other");
  EXPECT_EQ(Path(StorageDirectory()), "/var/opt/QRNRelay");
  Set("Razedaredu Riraro", "GlobalOptions", "StoragePath", "");
  EXPECT_EQ(Path(StorageDirectory()), "/var/opt/QRNRelay");
  PinStorageDirectory(FileLocation());
  EXPECT_THROW(StorageDirectory(), MissingRegistrySetting);
  Set("Razedaredu Riraro", "GlobalOptions", "StoragePath", "/srv/other");
  EXPECT_EQ(Path(StorageDirectory()), "/srv/other");
}

TEST_F(InstallDirectoriesTest, MissingSettingsThrowTheirKeyButKeyFilesAreEmpty) {
  struct Case {
    FileLocation (*directory)();
    const char* message;
  } cases[] = {
      {&ServerInstallDirectory, "Razedaredu Riraro/RazedareduRiraroFolder regkey missing"},
      {&StorageDirectory, "Razedaredu Riraro/StoragePath regkey missing"},
      {&ClientStorageDirectory, "ZuzederidoZaziza/StoragePath regkey missing"},
      {&ClientInstallDirectory, "ZuzederidoZaziza/InstallPath regkey missing"},
      {&ServerReferenceDirectory, "Razedaredu Riraro/RazedareduRiraroFolder regkey missing"},
      {&ClientKeyStorageDirectory, "ZuzederidoZaziza/StoragePath regkey missing"},
  };
  for (const Case& c : cases) {
    try {
      c.directory();
      ADD_FAILURE() << c.message;
    } catch (const MissingRegistrySetting& e) {
      EXPECT_EQ(Str(e.uwhat()), c.message);
    }
  }
  // An empty value counts as missing.
  Set("ZuzederidoZaziza", "GlobalOptions", "StoragePath", "");
  EXPECT_THROW(ClientStorageDirectory(), MissingRegistrySetting);
  for (FileLocation (*file)() :
       {&ClientCertificateLocation, &ClientCACertificateLocation, &ClientCertificateLegacyLocation,
        &ClientCACertificateLegacyLocation, &ClientKeyLocation})
    EXPECT_TRUE(file().IsEmpty());
}

TEST_F(InstallDirectoriesTest, DerivedLocations) {
  Set("Razedaredu Riraro", "", "RazedareduRiraroFolder", "/opt/x");
  Set("ZuzederidoZaziza", "GlobalOptions", "StoragePath", "/var/opt/QRNClient");
  EXPECT_EQ(Path(ServerReferenceDirectory()), "/opt/x/Reference");
  EXPECT_EQ(Path(ClientKeyStorageDirectory()), "/var/opt/QRNClient/KeyStorage");
  EXPECT_EQ(Path(ClientCertificateLocation()), "/var/opt/QRNClient/KeyStorage/__ClientCertificate.crt");
  EXPECT_EQ(Path(ClientCACertificateLocation()), "/var/opt/QRNClient/KeyStorage/__ClientCACertificate.crt");
  EXPECT_EQ(Path(ClientCertificateLegacyLocation()), "/var/opt/QRNClient/KeyStorage/__ClientCertLegacy.crt");
  EXPECT_EQ(Path(ClientCACertificateLegacyLocation()),
            "/var/opt/QRNClient/KeyStorage/__ClientCACertLegacy.crt");
  EXPECT_EQ(Path(ClientKeyLocation()), "/var/opt/QRNClient/KeyStorage/__ClientKey.pvk");
}

} // namespace
