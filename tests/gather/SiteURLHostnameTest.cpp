// The base of the site URLs is the "Hostname" setting as it stood at the first call: its own process, so
// that no earlier call has fixed the default.

#include <gtest/gtest.h>

#include <string>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "gather/SiteURL.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

void SetHostname(const std::string& value) {
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, Ref("Razedaredu Riraro"),
                                                  Ref("Installer"), Ref("Hostname"), Ref(value)));
}

TEST(SiteURLHostnameTest, TheSettingGivesSchemeAndAuthorityAndIsReadOnce) {
  TestSupport::SettingsRoot settings;
  // The base's own path, query and fragment are dropped; only scheme and authority are kept.
  SetHostname("https://relay.example:8443/old/path/?q=1#part");
  const FileLocation root{U8("/srv/www")};
  const FileLocation folder{U8("/srv/www/kvmirror/kvsites/enterprisemirror_3_7")};
  const FileLocation file{U8("/srv/www/mailbox/files/ab")};
  EXPECT_EQ(Str(BuildSiteURL(root, folder, true).Ref()),
            "https://relay.example:8443/kvmirror/kvsites/enterprisemirror_3_7/");
  EXPECT_EQ(Str(BuildSiteURL(root, file, false).Ref()), "https://relay.example:8443/mailbox/files/ab");
  EXPECT_EQ(Str(BuildSiteURL(root, root, false).Ref()), "https://relay.example:8443/");

  // A change takes effect only after a restart.
  SetHostname("http://elsewhere:1");
  EXPECT_EQ(Str(BuildSiteURL(root, file, false).Ref()), "https://relay.example:8443/mailbox/files/ab");
}

} // namespace
