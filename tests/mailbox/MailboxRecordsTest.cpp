#include "mailbox/MailboxRecords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/TextView.h"

namespace {

std::string Str(const CopiedUString<UTF8>& text) {
  return std::string(TextView::StdView(text.Ref()));
}

const std::string kSHA1 = "3F9A0C41D2E6B7A8091F2E3D4C5B6A7988776655";
const std::string kSHA256 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(MailboxRecordsTest, ADescribedFileGetsItsAttributesInOrder) {
  const OpenSSLHashValue sha1 = MakeOpenSSLHashValueFromHex(TextView::Bytes(kSHA1), 64L);
  const OpenSSLHashValue info = MakeOpenSSLHashValueFromHex(TextView::Bytes(kSHA256), 672L);
  // 2026-12-14 21:23:28 read at +0900.
  const TimeObject modified(Instant::FromSeconds(1797283408), TimeZone(9 * 3600));
  const MailboxFile file(42, U8("report.bin"), sha1, info, 18446744073709551615ull, modified,
                         URL(U8("https://u:pw@parent:52311/any/path?q#f")));
  const std::string lower = "3f9a0c41d2e6b7a8091f2e3d4c5b6a7988776655";
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Name", "report.bin"},
      {"Type", "FILE"},
      {"Size", "18446744073709551615"},
      {"SHA1", lower},
      {"HashInfo", "sha256," + kSHA256},
      {"URL", "https://u:pw@parent:52311/mailbox/files/3f/9a/" + lower},
      {"HAURLNAME", "3f/9a/" + lower},
      {"Modified", "Tue, 15 Dec 2026 06:23:28 +0900"},
  };
  ASSERT_EQ(file.Attributes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(Str(file.Attributes[i].Name), expected[i].first);
    EXPECT_EQ(Str(file.Attributes[i].Value), expected[i].second) << expected[i].first;
  }
  EXPECT_EQ(file.FileID, 42u);
  EXPECT_EQ(file.SHA1, sha1);
  EXPECT_EQ(Str(file.Name), "report.bin");

  const MailboxFile stored(42, sha1, file.Attributes);
  EXPECT_TRUE(stored.Name.Ref().IsEmpty());
  EXPECT_EQ(stored.Attributes, file.Attributes);
}

TEST(MailboxRecordsTest, AnUnsignedComputerHasNoSignerAndNoFiles) {
  ManyVersionOfSize<128u> version;
  version[0] = 5;
  const MailboxComputer computer(7, version, Instant::FromSeconds(100));
  EXPECT_TRUE(computer.Signature.empty());
  EXPECT_EQ(computer.CertificateID, 0xFFFFFFFFu);
  EXPECT_TRUE(computer.References.empty());
  EXPECT_EQ(computer.Version, version);
}

TEST(MailboxRecordsTest, ReferencedFilesListsSharedFilesOnceAndVersionsKeepTheOrder) {
  ManyVersionOfSize<128u> v1, v2;
  v1[0] = 1;
  v2[3] = 9;
  const std::vector<MailboxComputer> computers{
      MailboxComputer(30, v1, Instant(), {}, 64, 1,
                      {{5, ConstData()}, {2, ConstData("a")}, {5, ConstData()}}),
      MailboxComputer(10, v2, Instant(), {}, 672, 2, {{2, ConstData("b")}, {9, ConstData()}}),
      MailboxComputer(20, v1, Instant()),
  };
  EXPECT_EQ(ReferencedFiles(computers), (std::set<uint64_t>{2, 5, 9}));
  const std::vector<MailboxVersion> versions = Versions(computers);
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0].ComputerID, 30u);
  EXPECT_EQ(versions[1].ComputerID, 10u);
  EXPECT_EQ(versions[1].Version, v2);
  EXPECT_EQ(versions[2].ComputerID, 20u);
  EXPECT_TRUE(ReferencedFiles({}).empty());
}

} // namespace
