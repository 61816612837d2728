#include "gather/MastheadFromURL.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/ClientSettings.h"
#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "trust/MastheadCollection.h"
#include "trust/MastheadTestSupport.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::Str;

const std::string kServer = "http://root.example:52311/cgi-bin/kvgather/";
const std::string kAction = kServer + "actionsite";
const std::string kSite = kServer + "site";
const std::string kOther = kServer + "other";
const std::string kEnterprise = "http://ent.example:52311/cgi-bin/bfgather.exe/ent";

class MastheadFromURLTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TestSupport::TempDir;
    make_ = new TestSupport::MastheadFixtures(dir_->Path());
    make_->Issue("registrar", "owner", "/CN=Action Owner/O=Org/name=Server:root.example", "0x5678");
    std::string escaped;
    for (char c : kEnterprise)
      escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    const std::string site = "/name=GatherURL:" + escaped + "/name=Sitename:Ent";
    make_->Issue("enterprise", "ent", "/CN=e/O=Org" + site, "0x46");
    make_->Issue("consumer", "con", "/CN=c/O=Org" + site, "0x47");
  }
  static void TearDownTestSuite() {
    delete make_;
    delete dir_;
  }
  void SetUp() override {
    MastheadCollection::The().MakeEmpty();
    ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeNative, Ref("Razedaredu Riraro"),
                                                    Ref("GlobalOptions"), Ref("StoragePath"),
                                                    Ref(settings_.Path() + "/storage")));
    ASSERT_TRUE(SetSettingValueString(Ref("_QRNRelay_GatherMirror_ClientActionSiteFolder"),
                                      Ref(settings_.Path() + "/client/actionsite")));
  }
  void TearDown() override { MastheadCollection::The().MakeEmpty(); }

  // A masthead of the test server's owner for the gather URL, told apart by its description.
  static const std::string& Signed(const std::string& gather, const std::string& name) {
    static std::map<std::string, std::string> made;
    std::string& text = made[gather + " " + name];
    if (text.empty())
      text =
          make_->Sign(TestSupport::MastheadFixtures::Content("x-vendik-site-gather-url: " + gather +
                                                                 "\r\nx-vendik-site-name: " + name + "\r\n",
                                                             {{"Content-Type: text/plain\r\n", name}}),
                      "owner", {"registrar"});
    return text;
  }
  // The enterprise masthead, signed under the enterprise or the consumer registrar.
  static std::string EnterpriseKind(const std::string& owner, const std::string& registrar) {
    return make_->Sign(
        TestSupport::MastheadFixtures::Content("x-vendik-site-gather-url: " + kEnterprise +
                                                   "\r\nx-vendik-site-name: Ent\r\nOrganization: Org\r\n",
                                               {{"Content-Type: text/plain\r\n", "Ent"}}),
        owner, {registrar});
  }

  std::string ActionFolder() const { return settings_.Path() + "/client/actionsite"; }
  std::string GlobalFolder() const { return settings_.Path() + "/client/__Global"; }
  std::string GatherFolder() const { return settings_.Path() + "/storage/GatherDBData/gather"; }
  static void Put(const std::string& folder, const std::string& name, const std::string& text) {
    fs::create_directories(folder);
    TestSupport::WriteFileBytes(folder + "/" + name, text);
  }

  // The description of what the lookup gives, or the exception's text.
  std::string Lookup(const std::string& url, const std::string& variable = "") const {
    try {
      return Str(
          GetMastheadFromURL(URL(Ref(url)), options_, variable.empty() ? FileLocation() : Loc(variable))
              .CleanDescription()
              .Ref());
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  static bool Holds(const std::string& url) {
    return MastheadCollection::The().ExistsMastheadWithGatherURL(URL(Ref(url)));
  }
  static std::string HeldName(const std::string& url) {
    return Str(MastheadCollection::The().GetMastheadWithGatherURL(URL(Ref(url))).CleanDescription().Ref());
  }

  static TestSupport::TempDir* dir_;
  static TestSupport::MastheadFixtures* make_;
  TestSupport::SettingsRoot settings_;
  GatherOptionsManager options_;
};

TestSupport::TempDir* MastheadFromURLTest::dir_ = nullptr;
TestSupport::MastheadFixtures* MastheadFromURLTest::make_ = nullptr;

TEST_F(MastheadFromURLTest, TheCollectionAnswersWithoutAnyFolder) {
  MastheadItem item;
  item.Load(Loc(make_->Write("held.avdm", Signed(kSite, "Held"))), MastheadTypes::ActionSite);
  MastheadCollection::The().Add(item);
  EXPECT_FALSE(fs::exists(ActionFolder()));
  EXPECT_EQ(Lookup(kSite), "Held");
  EXPECT_EQ(Lookup(kOther), "NoMastheadMatchesURL");
}

TEST_F(MastheadFromURLTest, CustomAndOperatorSitesTakeTheActionSiteMasthead) {
  Put(ActionFolder(), "action.avdm", Signed(kAction, "ActionSite"));
  for (const std::string& url : {kServer + "CustomSite_Finance", kServer + "opsite5", kAction})
    EXPECT_EQ(Lookup(url), "ActionSite") << url;
  // An external site of the same server is looked up under its own URL.
  EXPECT_EQ(Lookup(kSite), "NoMastheadMatchesURL");
}

TEST_F(MastheadFromURLTest, TheVariableIsTriedBeforeTheFolders) {
  const std::string named = make_->Write("named.avdm", Signed(kSite, "FromVariable"));
  Put(ActionFolder(), "a.avdm", Signed(kSite, "FromFolder"));
  Put(ActionFolder(), "b.avdm", Signed(kOther, "Other"));
  EXPECT_EQ(Lookup(kSite, named), "FromVariable");
  // The folder was not read: its other masthead is not held.
  EXPECT_FALSE(Holds(kOther));

  // A variable naming nothing, or a masthead of another site, leads on to the folders.
  MastheadCollection::The().MakeEmpty();
  EXPECT_EQ(Lookup(kSite, dir_->Path() + "/missing.avdm"), "FromFolder");
  MastheadCollection::The().MakeEmpty();
  EXPECT_EQ(Lookup(kSite, make_->Write("action.avdm", Signed(kAction, "ActionSite"))), "FromFolder");
  EXPECT_TRUE(Holds(kAction));
}

TEST_F(MastheadFromURLTest, ABadFileIsSkippedAndEveryLoadedMastheadIsKept) {
  Put(ActionFolder(), "a.avdm", "not a masthead");
  Put(ActionFolder(), "b.avdm", Signed(kOther, "Other"));
  Put(ActionFolder(), "c.avdm", Signed(kSite, "Site"));
  Put(ActionFolder(), "d.avdm", Signed(kAction, "ActionSite"));
  EXPECT_EQ(Lookup(kSite), "Site");
  // Kept although it did not match; the search stopped at the match, before d.
  EXPECT_EQ(HeldName(kOther), "Other");
  EXPECT_FALSE(Holds(kAction));
}

TEST_F(MastheadFromURLTest, TheFoldersAreSearchedInOrderWithTheirPatterns) {
  struct Case {
    const char* what;
    int folder; // 0 action site, 1 global, 2 gather
    const char* name;
    bool found;
  };
  const std::vector<Case> cases = {
      {"action site, one letter", 0, "m.avdm", true},
      {"action site, two letters", 0, "m.afvdm", false},
      {"action site, other extension", 0, "m.afxm", false},
      {"global, one letter", 1, "m.avdm", true},
      {"global, two letters", 1, "m.efvdm", true},
      {"global, nothing between", 1, "m.vdm", true},
      {"global, no dot", 1, "mavdm", false},
      {"gather, one letter", 2, "m.evdm", true},
      {"gather, two letters", 2, "m.efvdm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MastheadCollection::The().MakeEmpty();
    fs::remove_all(settings_.Path() + "/client");
    fs::remove_all(settings_.Path() + "/storage/GatherDBData");
    const std::string folders[] = {ActionFolder(), GlobalFolder(), GatherFolder()};
    Put(folders[c.folder], c.name, Signed(kSite, "Site"));
    EXPECT_EQ(Lookup(kSite), c.found ? "Site" : "NoMastheadMatchesURL");
  }

  // The same site in all three: the first folder's wins and the later ones are not read.
  MastheadCollection::The().MakeEmpty();
  Put(ActionFolder(), "m.avdm", Signed(kSite, "First"));
  Put(GlobalFolder(), "m.avdm", Signed(kSite, "Second"));
  Put(GlobalFolder(), "o.avdm", Signed(kOther, "Other"));
  Put(GatherFolder(), "m.avdm", Signed(kSite, "Third"));
  EXPECT_EQ(Lookup(kSite), "First");
  EXPECT_FALSE(Holds(kOther));
  fs::remove(ActionFolder() + "/m.avdm");
  MastheadCollection::The().MakeEmpty();
  EXPECT_EQ(Lookup(kSite), "Second");
  fs::remove(GlobalFolder() + "/m.avdm");
  MastheadCollection::The().MakeEmpty();
  EXPECT_EQ(Lookup(kSite), "Third");
  // Global's other masthead was loaded on the way.
  EXPECT_EQ(HeldName(kOther), "Other");
}

TEST_F(MastheadFromURLTest, AConsumerMastheadIsNotAccepted) {
  Put(ActionFolder(), "c.avdm", EnterpriseKind("con", "consumer"));
  EXPECT_EQ(Lookup(kEnterprise), "NoMastheadMatchesURL");
  EXPECT_FALSE(Holds(kEnterprise));
  Put(ActionFolder(), "e.avdm", EnterpriseKind("ent", "enterprise"));
  EXPECT_EQ(Lookup(kEnterprise), "Ent");
}

TEST_F(MastheadFromURLTest, NothingAnywhereIsNoMastheadMatchesURL) {
  EXPECT_EQ(Lookup(kSite), "NoMastheadMatchesURL");
  // Folders that are there but hold no masthead of the site.
  Put(ActionFolder(), "readme.txt", "x");
  fs::create_directories(GlobalFolder());
  fs::create_directories(GatherFolder() + "/sub.avdm");
  EXPECT_EQ(Lookup(kSite), "NoMastheadMatchesURL");
  EXPECT_THROW(GetMastheadFromURL(URL(Ref(kSite)), options_, FileLocation()), NoMastheadMatchesURL);
}

} // namespace
