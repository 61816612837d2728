#include "net/GatherURLInfo.h"

#include <gtest/gtest.h>

#include <string>

#include "core/Numerals.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

TEST(GatherURLInfo, KindsOfSiteByTheirTag) {
  struct Case {
    const char* url;
    const char* tag;
    bool action, operatorSite, mailbox, custom, external;
  };
  const Case cases[] = {
      {"http://h:52311/cgi-bin/kvgather/actionsite", "actionsite", true, false, false, false, false},
      {"http://h/cgi-bin/kvgather/ActionSite", "ActionSite", false, false, false, false, true},
      {"http://h/x/opsite", "opsite", false, true, false, false, false},
      {"http://h/x/opsite12?q=1", "opsite12", false, true, false, false, false},
      {"http://h/x/mailboxsite4294967296", "mailboxsite4294967296", false, false, true, false, false},
      {"http://h/x/CustomSite_Finance", "CustomSite_Finance", false, false, false, true, false},
      {"http://h/x/customsite_x", "customsite_x", false, false, false, false, true},
      // As written, not decoded.
      {"http://h/x/action%73ite", "action%73ite", false, false, false, false, true},
      {"http://h", "", false, false, false, false, false},
      {"http://h/", "", false, false, false, false, false},
      {"mailto:x/opsite1?q", "", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string text = c.url;
    const GatherURLInfo info(Ref(text));
    EXPECT_EQ(Str(info.SiteTag()), c.tag);
    EXPECT_EQ(info.IsActionSite(), c.action);
    EXPECT_EQ(info.IsOperatorSite(), c.operatorSite);
    EXPECT_EQ(info.IsMailboxSite(), c.mailbox);
    EXPECT_EQ(info.IsCustomSite(), c.custom);
    EXPECT_EQ(info.IsExternalSite(), c.external);
  }
}

TEST(GatherURLInfo, SiteNumbers) {
  EXPECT_EQ(GatherURLInfo(URL(U8("http://h/x/opsite5"))).OperatorSiteNumber(), 5u);
  EXPECT_EQ(GatherURLInfo(URL(U8("http://h/x/mailboxsite4294967295"))).MailboxSiteNumber(), 4294967295ull);
  EXPECT_THROW(GatherURLInfo(URL(U8("http://h/x/opsite"))).OperatorSiteNumber(), NotANumeral);
  EXPECT_THROW(GatherURLInfo(URL(U8("http://h/x/opsite5a"))).OperatorSiteNumber(), NotANumeral);
  EXPECT_THROW(GatherURLInfo(URL(U8("http://h/x/mailboxsite4294967296"))).MailboxSiteNumber(),
               NumeralTooLarge);
  EXPECT_THROW(MailboxSiteNumber(U8("mail")), NotANumeral);
}

TEST(GatherURLInfo, TagMakersAndValidTags) {
  EXPECT_EQ(Str(ActionSiteTag().Ref()), "actionsite");
  EXPECT_EQ(Str(OperatorSiteTag(0).Ref()), "opsite0");
  EXPECT_EQ(Str(MailboxSiteTag(18446744073709551615ull).Ref()), "mailboxsite18446744073709551615");
  struct Case {
    std::string tag;
    bool valid;
  };
  const Case cases[] = {{"", false},
                        {std::string(64, 'a'), true},
                        {std::string(65, 'a'), false},
                        {"opsite-1", true},
                        {"CustomSite_Finance", false},
                        {"a.b", false},
                        {"Z9", true},
                        {"sp ace", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(ValidSiteTag(ConstData(c.tag.data(), c.tag.data() + c.tag.size())), c.valid);
  }
}

TEST(GatherURLInfo, SisterURLsKeepSchemeAuthorityAndPathAndDropTheQuery) {
  struct Case {
    const char* url;
    const char* sister; // with the tag opsite5
  };
  const Case cases[] = {
      {"http://u:p@h:52311/cgi-bin/kvgather/actionsite?x=1#f", "http://u:p@h:52311/cgi-bin/kvgather/opsite5"},
      {"https://[::1]:8080/a/b%20c/actionsite", "https://[::1]:8080/a/b%20c/opsite5"},
      {"http://h/actionsite", "http://h/opsite5"},
      {"http://h", "http://h/opsite5"},
      {"x:y/actionsite?q", "x:/opsite5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Str(BuildOperatorGatherURL(URL(Ref(c.url)), 5).UTextWithFragment()), c.sister);
  }
  EXPECT_EQ(Str(BuildMailboxSiteGatherURL(URL(U8("http://h:1/g/actionsite")), 77).UTextWithFragment()),
            "http://h:1/g/mailboxsite77");
  EXPECT_EQ(Str(GatherURLInfo(URL(U8("http://h:1/g/opsite3"))).BuildActionSiteURL().UTextWithFragment()),
            "http://h:1/g/actionsite");
}

} // namespace
