/*
 * Exercises the binary file-metadata record in both directions. A record is a version byte, a
 * transform (version byte, type byte and, when encrypted, IV and key), an eight-byte big-endian
 * size and a digest. Version 1 ends in a bare 20-byte SHA-1, version 2 in an algorithm name, a
 * colon and the digest. The reading tests spell their records out byte by byte, and the writing
 * test feeds its output back to the reader.
 */
#include "sitefiles/FileMetadata.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <string>
#include <vector>

#include "core/Hex.h"
#include "crypto/HashAlgorithm.h"
#include "support/TestSupport.h"

namespace {

// Takes the length from the string, not from a terminator, because the records contain zero bytes.
ConstData View(const std::string& s) {
  return ConstData(s.data(), static_cast<uint32_t>(s.size()));
}

// The explicit length 8 matters: without it the string would end at the first zero byte and be
// empty. Most significant byte first, 00 00 01 02 03 04 05 06 reads as 0x010203040506.
const std::string kSize("\x00\x00\x01\x02\x03\x04\x05\x06", 8);
constexpr unsigned long long kSizeValue = 0x010203040506ull;

TEST(FileMetadata, VersionOneIsPlainSizeAndOneSHA1) {
  const std::string digest = TestSupport::PatternBytes(20, 1);
  // The outputs start with wrong contents on purpose. The reader has to overwrite the transform
  // and replace the three hashes, not append to them.
  STDFileTransform transform = STDFileTransform::Compressed();
  unsigned long long size = 0;
  std::vector<OpenSSLHashValue> hashes(3);
  // Three header bytes (record version 1, transform version 0, type 0 for plain), eight of size
  // and 20 of digest make 31 bytes.
  ReadSTDFileMetadata(View(std::string("\1\0\0", 3) + kSize + digest), transform, size, hashes);
  EXPECT_EQ(transform, STDFileTransform::Plain());
  EXPECT_EQ(size, kSizeValue);
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].GetAlgorithm(), NID_sha1);
  EXPECT_EQ(MakeString(hashes[0]), digest);
}

TEST(FileMetadata, VersionTwoNamesItsAlgorithm) {
  const std::string iv = TestSupport::PatternBytes(16, 2), key = TestSupport::PatternBytes(32, 3);
  const std::string digest = TestSupport::PatternBytes(32, 4);
  STDFileTransform transform;
  unsigned long long size = 0;
  std::vector<OpenSSLHashValue> hashes;
  // Type 2 is the encrypted transform, so 16 bytes of IV and 32 of key come before the size. The
  // whole record is 3 + 16 + 32 + 8 + 7 + 32 = 98 bytes.
  ReadSTDFileMetadata(View(std::string("\2\0\2", 3) + iv + key + kSize + "sha256:" + digest), transform, size,
                      hashes);
  EXPECT_EQ(transform, STDFileTransform::Encrypted(View(iv), View(key)));
  EXPECT_EQ(size, kSizeValue);
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].GetAlgorithm(), NID_sha256);
  EXPECT_EQ(MakeString(hashes[0]), digest);
}

TEST(FileMetadata, MalformedRecordsRaiseTheirTexts) {
  const std::string sha1(20, 's');
  struct Case {
    std::string record;
    const char* message;
    // Selects the expected exception type: true for InvalidSTDFileTransform, false for
    // InvalidSTDFileMetadata.
    bool transformError;
  };
  // Each record breaks at one point, in reading order: version, transform, size, digest. Lengths
  // are exact, so 19 and 21 digest bytes both fail under version 1. Under version 2 a missing
  // colon, an empty name and an empty digest share one text.
  const Case cases[] = {
      {"", "Invalid file-metadata (missing version)", false},
      {std::string("\0", 1), "Invalid file-metadata (incompatible version)", false},
      {std::string("\3\0\0", 3) + kSize + sha1, "Invalid file-metadata (incompatible version)", false},
      {std::string("\1", 1), "Invalid agent-transform (incompatible version)", true},
      {std::string("\1\0\4", 3) + kSize + sha1, "Invalid agent-transform (unknown type)", true},
      {std::string("\1\0\0", 3) + kSize.substr(0, 7),
       "Invalid file-metadata (file size is missing or invalid)", false},
      {std::string("\1\0\0", 3) + kSize + sha1.substr(0, 19),
       "Invalid file-metadata (file sha1 is missing or invalid)", false},
      {std::string("\1\0\0", 3) + kSize + sha1 + "x",
       "Invalid file-metadata (file sha1 is missing or invalid)", false},
      {std::string("\1\0\0", 3) + kSize, "Invalid file-metadata (file sha1 is missing or invalid)", false},
      {std::string("\2\0\0", 3) + kSize + "sha256" + std::string(32, 'd'),
       "Invalid file-metadata (bad hash format))", false},
      {std::string("\2\0\0", 3) + kSize + ":" + std::string(32, 'd'),
       "Invalid file-metadata (bad hash format))", false},
      {std::string("\2\0\0", 3) + kSize + "sha256:", "Invalid file-metadata (bad hash format))", false},
      {std::string("\2\0\0", 3) + kSize, "Invalid file-metadata (bad hash format))", false},
  };
  for (const Case& c : cases) {
    STDFileTransform transform;
    unsigned long long size = 0;
    std::vector<OpenSSLHashValue> hashes;
    try {
      ReadSTDFileMetadata(View(c.record), transform, size, hashes);
      // Reached only when nothing was thrown; without it an accepted bad record would pass
      // unnoticed. Records are shown in hex because they hold unprintable bytes.
      ADD_FAILURE() << "no error for " << HexEncode(View(c.record));
    } catch (const InvalidSTDFileMetadata& e) {
      EXPECT_FALSE(c.transformError) << HexEncode(View(c.record));
      EXPECT_STREQ(e.what(), c.message) << HexEncode(View(c.record));
    } catch (const InvalidSTDFileTransform& e) {
      EXPECT_TRUE(c.transformError) << HexEncode(View(c.record));
      EXPECT_STREQ(e.what(), c.message) << HexEncode(View(c.record));
    }
  }
}

TEST(FileMetadata, AnUnknownAlgorithmFailsAsTheHashValueDoes) {
  STDFileTransform transform;
  unsigned long long size = 0;
  std::vector<OpenSSLHashValue> hashes;
  // The name and digest are both present around the colon, so the record's own format check has
  // nothing to object to and the error is the hash value's.
  EXPECT_THROW(
      ReadSTDFileMetadata(View(std::string("\2\0\0", 3) + kSize + "nosuch:abc"), transform, size, hashes),
      OpenSSLBadHashValueAlgorithm);
}

TEST(FileMetadata, WritingChoosesTheVersionByAlgorithm) {
  const std::string iv = TestSupport::PatternBytes(16, 5), key = TestSupport::PatternBytes(32, 6);
  const STDFileTransform encrypted = STDFileTransform::Encrypted(View(iv), View(key));
  struct Case {
    long nid;
    uint32_t length;
    std::string prefix;
  };
  // Only SHA-1 gets version 1; even the shorter MD5 needs version 2, since a version 1 record has
  // no room to name its algorithm.
  const Case cases[] = {{NID_sha1, 20, std::string("\1", 1)},
                        {NID_sha256, 32, std::string("\2", 1)},
                        {NID_sha512, 64, std::string("\2", 1)},
                        {NID_md5, 16, std::string("\2", 1)}};
  for (const Case& c : cases) {
    // The length has to fit the algorithm, and seeding with the NID varies the bytes from case to
    // case.
    const std::string digest = TestSupport::PatternBytes(c.length, static_cast<uint32_t>(c.nid));
    const OpenSSLHashValue hash(View(digest), c.nid);
    const std::string record = WriteSTDFileMetadata(encrypted, kSizeValue, hash);
    std::string expected = c.prefix + WriteSTDFileTransform(encrypted) + kSize;
    if (c.nid != NID_sha1)
      expected += EncodingCast<std::string>(hash.GetAlgorithmName().Ref()) + ":";
    EXPECT_EQ(record, expected + digest) << c.nid;

    STDFileTransform transform;
    unsigned long long size = 0;
    std::vector<OpenSSLHashValue> hashes;
    ReadSTDFileMetadata(View(record), transform, size, hashes);
    EXPECT_EQ(transform, encrypted);
    EXPECT_EQ(size, kSizeValue);
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0], hash) << c.nid;
  }
}

} // namespace
