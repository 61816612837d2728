#include "mailbox/MailboxLocations.h"

#include <gtest/gtest.h>

#include <string>

#include "core/TextView.h"
#include "net/URLInfo.h"

namespace {

const std::string kHex = "3f9a0c41d2e6b7a8091f2e3d4c5b6a7988776655";

std::string Str(const UStringRef<UTF8>& text) {
  return std::string(TextView::StdView(text));
}

OpenSSLHashValue SHA1Of(const std::string& hex) {
  return MakeOpenSSLHashValueFromHex(TextView::Bytes(hex), 64L);
}

const FileLocation kBase(U8("/srv/www/mailbox"));

TEST(MailboxLocationsTest, FilesLieTwoLevelsDownUnderTheirLowerCaseHex) {
  struct Case {
    std::string digest, path;
  } cases[] = {
      {kHex, "/srv/www/mailbox/files/3f/9a/" + kHex},
      {"3F9A0C41D2E6B7A8091F2E3D4C5B6A7988776655", "/srv/www/mailbox/files/3f/9a/" + kHex},
      {"0000000000000000000000000000000000000000",
       "/srv/www/mailbox/files/00/00/0000000000000000000000000000000000000000"},
      {"ffffffffffffffffffffffffffffffffffffffff",
       "/srv/www/mailbox/files/ff/ff/ffffffffffffffffffffffffffffffffffffffff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Str(MailboxFileLocation(kBase, SHA1Of(c.digest)).PathRef()), c.path) << c.digest;
  }
  EXPECT_EQ(Str(MailboxFileDirectory(kBase).PathRef()), "/srv/www/mailbox/files");
}

TEST(MailboxLocationsTest, DigestsSharingFourCharactersShareTheSecondLevel) {
  const std::string other = "3f9affffffffffffffffffffffffffffffffffff";
  const FileLocation a = MailboxFileLocation(kBase, SHA1Of(kHex));
  const FileLocation b = MailboxFileLocation(kBase, SHA1Of(other));
  EXPECT_EQ(a.Parent().Compare(b.Parent()), 0);
  EXPECT_NE(a.Compare(b), 0);
  EXPECT_EQ(Str(b.Name().NameURef()), other);
  const FileLocation c = MailboxFileLocation(kBase, SHA1Of("3f9bffffffffffffffffffffffffffffffffffff"));
  EXPECT_NE(a.Parent().Compare(c.Parent()), 0);
  EXPECT_EQ(a.Parent().Parent().Compare(c.Parent().Parent()), 0);
}

TEST(MailboxLocationsTest, DecryptedCopiesLieBesideTheFile) {
  const std::string dir = "/srv/www/mailbox/files/3f/9a/";
  EXPECT_EQ(Str(DecryptedFileLocation(kBase, SHA1Of(kHex)).PathRef()), dir + kHex + ".decrypted");
  EXPECT_EQ(Str(DecryptedVDFFileLocation(kBase, SHA1Of(kHex)).PathRef()), dir + kHex + ".decryptedVDF");
}

TEST(MailboxLocationsTest, CertificatesAreNamedByTheirDecimalID) {
  struct Case {
    uint32_t id;
    std::string name;
  } cases[] = {{0, "0.crt"}, {7, "7.crt"}, {10, "10.crt"}, {4294967295u, "4294967295.crt"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Str(MailboxCertificateLocation(kBase, c.id).PathRef()),
              "/srv/www/mailbox/certificates/" + c.name);
  }
  EXPECT_EQ(Str(MailboxCertificateDirectory(kBase).PathRef()), "/srv/www/mailbox/certificates");
  EXPECT_EQ(Str(MailboxDatabaseLocation(kBase).PathRef()), "/srv/www/mailbox/Mailboxes.db");
}

TEST(MailboxLocationsTest, ParentURLsKeepOnlyTheirOriginAndGetTheMailboxPath) {
  struct Case {
    std::string parent, file, certificate, request;
  } cases[] = {
      {"https://h:52320/p/q?x=1#f", "https://h:52320/mailbox/files/3f/9a/" + kHex,
       "https://h:52320/mailbox/certificates/4294967295.crt", "https://h:52320/mailbox-request"},
      {"http://h/cgi-bin/x", "http://h/mailbox/files/3f/9a/" + kHex,
       "http://h/mailbox/certificates/4294967295.crt", "http://h/mailbox-request"},
      {"http://h", "http://h/mailbox/files/3f/9a/" + kHex, "http://h/mailbox/certificates/4294967295.crt",
       "http://h/mailbox-request"},
      {"https://u:pw@[::1]:8443/x/", "https://u:pw@[::1]:8443/mailbox/files/3f/9a/" + kHex,
       "https://u:pw@[::1]:8443/mailbox/certificates/4294967295.crt",
       "https://u:pw@[::1]:8443/mailbox-request"},
  };
  for (const Case& c : cases) {
    const URL parent(TextView::Ref(c.parent));
    const URL file = MailboxFileURL(parent, SHA1Of(kHex));
    EXPECT_EQ(Str(file.UTextWithFragment()), c.file) << c.parent;
    EXPECT_EQ(Str(MailboxCertificateURL(parent, 4294967295u).UTextWithFragment()), c.certificate) << c.parent;
    EXPECT_EQ(Str(MailboxRequestURL(parent).UTextWithFragment()), c.request) << c.parent;
    const URLInfo info(file);
    EXPECT_FALSE(info.HasQuery()) << c.parent;
    EXPECT_FALSE(info.HasFragment()) << c.parent;
  }
}

TEST(MailboxLocationsTest, FileURLPathIsTheTailAfterTheMailboxFilesSegments) {
  const URL file = MailboxFileURL(URL(U8("https://h:52320/p/q?x=1#f")), SHA1Of(kHex));
  const URLInfo info(file);
  EXPECT_EQ(info.Port(), 52320u);
  EXPECT_EQ(Str(info.Path().Text()), "/mailbox/files/3f/9a/" + kHex);
  const std::string path = Str(MailboxFileURLPath(SHA1Of(kHex)).Text());
  EXPECT_EQ(path, "3f/9a/" + kHex);
  EXPECT_EQ(Str(info.Path().Text()), "/mailbox/files/" + path);
  EXPECT_EQ(Str(MailboxFileURLPath(SHA1Of("3F9A0C41D2E6B7A8091F2E3D4C5B6A7988776655")).Text()), path);
}

// The built URLs keep the user information (the request needs it); the text for logs never does.
TEST(MailboxLocationsTest, TheLogFormNeverCarriesUserInformation) {
  const URL request = MailboxRequestURL(URL(U8("https://u:secret@h:52320/x")));
  EXPECT_EQ(Str(request.UTextWithFragment()), "https://u:secret@h:52320/mailbox-request");
  EXPECT_EQ(Str(URLForLog(request)), "https://h:52320/mailbox-request");
}

// A parent URL that cannot be built from fails without its text in the error.
TEST(MailboxLocationsTest, AFailedBuildDoesNotRepeatTheParentURL) {
  const URL parent(U8("http://u:secret@h:port/"));
  const auto failureText = [](auto build) -> std::string {
    try {
      build();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no failure";
  };
  const std::string texts[] = {
      failureText([&] { MailboxFileURL(parent, SHA1Of(kHex)); }),
      failureText([&] { MailboxCertificateURL(parent, 1); }),
      failureText([&] { MailboxRequestURL(parent); }),
  };
  for (const std::string& text : texts) {
    EXPECT_NE(text, "no failure");
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

} // namespace
