/*
 * Checks that the SHA-1 of a many-version is the digest of its comma-separated decimal text, in
 * lowercase hex. The sha1sum command serves as the independent reference. Trailing zero parts do
 * not count, so an all-zero version hashes as empty input.
 */
#include "sitefiles/ManyVersionSHA1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

ManyVersionOfSize<128u> Version(const std::vector<uint32_t>& parts) {
  ManyVersionOfSize<128u> v;
  for (std::size_t i = 0; i < parts.size(); ++i)
    v[static_cast<uint32_t>(i)] = parts[i];
  return v;
}

std::string Sha1sumOf(const std::string& text) {
  TestSupport::TempDir dir;
  TestSupport::WriteFileBytes(dir / "text", text);
  return TestSupport::TrimmedCommandOutput("sha1sum < '" + (dir / "text") + "' | cut -d' ' -f1");
}

std::string Sha1(ConstManyVersionRef v) {
  const AutoUString<UTF8> text = ManyVersionToSHA1(v);
  return std::string(text.begin(), text.end());
}

TEST(ManyVersionSHA1, IsTheDigestOfTheTextFormAsSha1sumComputesIt) {
  const std::vector<std::vector<uint32_t>> versions = {
      {1, 2}, {7}, {0, 0, 3}, {4294967295u, 0, 12}, std::vector<uint32_t>(128, 4294967295u)};
  for (const auto& parts : versions) {
    const ManyVersionOfSize<128u> v = Version(parts);
    // The capacity fits the longest text exactly: 128 parts of ten digits and 127 commas are 1280
    // + 127 = 1407 characters, which the last case reaches.
    const USAsciiStringOfCapacity<1407u> text = ManyVersionToText(v);
    EXPECT_EQ(Sha1(v), Sha1sumOf(std::string(text.begin(), text.end()))) << text.CString();
  }
  // Spells the text out, so this check does not depend on ManyVersionToText.
  EXPECT_EQ(Sha1(Version({1, 2})), Sha1sumOf("1,2"));
}

TEST(ManyVersionSHA1, TrailingZeroesAndTheEmptyViewChangeNothing) {
  const uint32_t shortParts[] = {1, 2};
  const uint32_t longParts[] = {1, 2, 0, 0};
  EXPECT_EQ(Sha1(ConstManyVersionRef(shortParts, shortParts + 2)),
            Sha1(ConstManyVersionRef(longParts, longParts + 4)));
  // This is the well-known SHA-1 of zero bytes of input.
  EXPECT_EQ(Sha1(ConstManyVersionRef()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1(ManyVersionOfSize<128u>()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

} // namespace
