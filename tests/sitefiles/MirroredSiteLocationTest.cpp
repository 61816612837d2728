/*
 * Checks how a mirrored site's folder name is built from a parent folder, two numbers and a
 * many-version. A zero version gives the enterprise form without a checksum; any other gives the
 * many form, ending in a CRC-32 of the version, which a separate bitwise computation here
 * confirms.
 */
#include "sitefiles/MirroredSiteLocation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/FileTestSupport.h"

namespace {

using Parts = std::vector<uint32_t>;
ConstManyVersionRef V(const Parts& p) {
  return ConstManyVersionRef(p.data(), p.data() + p.size());
}

// CRC-32 of the parts without trailing zeroes, each little-endian, bit by bit (MSB first, 0x04C11DB7,
// register and result complemented): independent of the table the code uses.
uint32_t BitwiseCRC(Parts parts) {
  // Works on its own copy of the parts, so {1, 2, 0, 0} shrinks to {1, 2} and yields the same CRC.
  while (!parts.empty() && parts.back() == 0)
    parts.pop_back();
  uint32_t reg = 0xFFFFFFFFu;
  for (uint32_t part : parts)
    for (int byte = 0; byte < 4; ++byte) {
      // Lowest byte first, each entering at the top of the register: part 1 feeds 01 00 00 00.
      reg ^= ((part >> (8 * byte)) & 0xFFu) << 24;
      for (int bit = 0; bit < 8; ++bit)
        reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    }
  return ~reg;
}

std::string Path(const FileLocation& location) {
  const auto& text = location.PathText();
  return std::string(text.begin(), text.end());
}

TEST(MirroredSiteLocation, ZeroManyVersionsGiveTheEnterpriseFolder) {
  const FileLocation parent = TestSupport::Loc("/var/mirror");
  const ManyVersionOfSize<128u> zero128;
  const Parts zeros = {0, 0, 0};
  // Zero as the shared constant, as three explicit zero parts and as a default-constructed value
  // must all take the enterprise form.
  for (ConstManyVersionRef zero : {ManyVersionZero(), V(zeros), ConstManyVersionRef(zero128)})
    EXPECT_EQ(Path(MakeMirroredSiteLocation(parent, 12, 345, zero)), "/var/mirror/enterprisemirror_12_345");
  EXPECT_EQ(Path(MakeMirroredSiteLocation(parent, 0, 0, ManyVersionZero())),
            "/var/mirror/enterprisemirror_0_0");
}

TEST(MirroredSiteLocation, OtherVersionsAddTheirCRCInDecimal) {
  const FileLocation parent = TestSupport::Loc("/var/mirror");
  for (const Parts& parts : {Parts{1, 2}, Parts{1, 2, 0, 0}, Parts{0, 0, 1}, Parts{4294967295u, 7}}) {
    const std::string expected = "/var/mirror/manymirror_12_345_" + std::to_string(BitwiseCRC(parts));
    EXPECT_EQ(Path(MakeMirroredSiteLocation(parent, 12, 345, V(parts))), expected);
  }
  // The largest 32-bit value must print unsigned, not as -1.
  EXPECT_EQ(Path(MakeMirroredSiteLocation(parent, 4294967295ul, 4294967295ul, V({3}))),
            "/var/mirror/manymirror_4294967295_4294967295_" + std::to_string(BitwiseCRC({3})));
}

} // namespace
