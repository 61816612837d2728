/*
 * Checks the pair of SHA-256 and SHA-1 digests that MappedOpenSSLHashValue holds for a file, each
 * of which may be absent. The digests come from reading the file, from a known digest passed to
 * the constructor, or from a binary record read by DataSerialize. Files of repeatable content are
 * hashed by the coreutils tools for comparison, and Written and Read take a value through its
 * record and back. Algorithms are given as OpenSSL's numbers, 672 for SHA-256 and 64 for SHA-1.
 */
#include "trust/MappedHashValue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/StreamReaders.h"
#include "crypto/CryptoToolSupport.h"
#include "crypto/SecureRandom.h"
#include "formats/FormatError.h"
#include "platform/FileErrors.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Hex;
using TestSupport::Loc;

// Passes the length on, because records hold zero bytes and cannot be measured by a terminator.
ConstData View(const std::string& s) {
  return ConstData(s.data(), static_cast<uint32_t>(s.size()));
}

// The seed is fixed, so equal sizes give equal bytes. The FIFO test depends on this: the copy it
// hashes with the tools is generated separately from the content it sends.
std::string Content(std::size_t n) {
  return TestSupport::PatternBytes(n, 88172645u);
}

// The hex digest a coreutils tool prints for a file.
std::string ToolSum(const std::string& tool, const std::string& path) {
  // The quotes keep a path with spaces in one piece. The tools print the digest, spaces and the
  // name, so the digest ends at the first space.
  const auto r = TestSupport::RunTool(tool + " '" + path + "'");
  EXPECT_EQ(r.status, 0);
  return r.output.substr(0, r.output.find(' '));
}

// The receiver is started before the value is written and ended after it, and only then is the
// collected string returned.
std::string Written(const MappedOpenSSLHashValue& value) {
  std::string out;
  StringReceiver collect(out);
  collect.Start();
  DataSerialize(collect, value);
  collect.ReceiveEnd();
  return out;
}

// Finished shows that the value took the whole record, which a comparison of the digests alone
// would not notice.
MappedOpenSSLHashValue Read(const std::string& record) {
  ConstDataReader reader(View(record));
  MappedOpenSSLHashValue value;
  DataSerialize(reader, value);
  EXPECT_TRUE(reader.Finished());
  return value;
}

// The algorithm is part of the text, so equal bytes under different algorithms do not pass as the
// same digest.
std::string Hex(const NullOr<OpenSSLHashValue>& v) {
  return v.IsNull() ? "absent" : v.Value().AsHexString() + "/" + std::to_string(v.Value().GetAlgorithm());
}

// Uses the getters that return null, since GetSHA256 and GetSHA1 throw for an absent slot.
void ExpectSameSlots(const MappedOpenSSLHashValue& a, const MappedOpenSSLHashValue& b) {
  EXPECT_EQ(Hex(a.TryGetSHA256()), Hex(b.TryGetSHA256()));
  EXPECT_EQ(Hex(a.TryGetSHA1()), Hex(b.TryGetSHA1()));
}

class MappedHashValueTest : public ::testing::Test {
protected:
  std::string Make(const std::string& name, std::size_t size) {
    const std::string path = dir_ / name;
    TestSupport::WriteWholeFile(path, Content(size));
    return path;
  }
  TestSupport::TempDir dir_;
};

TEST_F(MappedHashValueTest, NothingKnownGivesBothDigestsOfTheFile) {
  // An empty file still has both digests, those of no bytes, and 3 MiB is there as a large file.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::string path = Make("f" + std::to_string(size), size);
    for (const NullOr<OpenSSLHashValue>& known :
         {NullOr<OpenSSLHashValue>(), NullOr<OpenSSLHashValue>(OpenSSLHashValue(672))}) {
      // An empty known value tells nothing either.
      const MappedOpenSSLHashValue mapped(Loc(path), known);
      EXPECT_EQ(mapped.GetSHA256().AsHexString(), ToolSum("sha256sum", path));
      EXPECT_EQ(mapped.GetSHA1().AsHexString(), ToolSum("sha1sum", path));
      EXPECT_EQ(mapped.GetSHA256().GetAlgorithm(), 672);
      EXPECT_EQ(mapped.GetSHA1().GetAlgorithm(), 64);
    }
  }
}

// A FIFO gives its content once: a second read of the "file" would see it empty (the rescue lets a second
// open return at once instead of waiting for a writer).
TEST_F(MappedHashValueTest, BothDigestsComeFromOneRead) {
  const std::string content = Content(1 << 20);
  const std::string path = dir_ / "fifo";
  const std::string copy = Make("copy", content.size());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Opening a FIFO for writing waits for a reader, and the 1 MiB of content is more than a Linux
  // pipe holds by default (64 KiB), so the writing needs its own thread while the constructor
  // reads.
  std::thread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
      return;
    for (std::size_t at = 0; at < content.size();) {
      // A write to a pipe may take only part of what it is given, so the loop goes on from where
      // the last one ended.
      const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
      if (n <= 0)
        break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  // Declared outside the block so that the digests outlive the rescue, which is needed only while
  // the FIFO is being read.
  NullOr<MappedOpenSSLHashValue> mapped;
  {
    TestSupport::FifoRescue rescue(path, 1);
    mapped = MappedOpenSSLHashValue(Loc(path), NullOr<OpenSSLHashValue>());
  }
  writer.join();
  EXPECT_EQ(mapped->GetSHA256().AsHexString(), ToolSum("sha256sum", copy));
  EXPECT_EQ(mapped->GetSHA1().AsHexString(), ToolSum("sha1sum", copy));
}

TEST_F(MappedHashValueTest, AKnownDigestIsTakenAsGiven) {
  const std::string path = Make("known", 5000);
  const std::string sha256 = ToolSum("sha256sum", path);
  const std::string sha1 = ToolSum("sha1sum", path);
  // Not the file's SHA-1: kept all the same, and only the other digest is computed.
  const OpenSSLHashValue wrongSHA1 = HashData(ConstData("something else"), 64);
  const MappedOpenSSLHashValue a(Loc(path), wrongSHA1);
  EXPECT_EQ(a.GetSHA1(), wrongSHA1);
  EXPECT_EQ(a.GetSHA256().AsHexString(), sha256);

  // The same with the slots exchanged: the given SHA-256 stays and the SHA-1 is computed from the
  // file.
  const OpenSSLHashValue wrongSHA256 = HashData(ConstData("other"), 672);
  const MappedOpenSSLHashValue b(Loc(path), wrongSHA256);
  EXPECT_EQ(b.GetSHA256(), wrongSHA256);
  EXPECT_EQ(b.GetSHA1().AsHexString(), sha1);
}

TEST_F(MappedHashValueTest, AKnownDigestOfAnotherAlgorithmLeavesBothAbsent) {
  // The file does not exist: it is not opened at all.
  const std::string missing = dir_ / "missing";
  const OpenSSLHashValue sha512 = HashData(ConstData("x"), 674);
  const MappedOpenSSLHashValue mapped(Loc(missing), sha512);
  EXPECT_TRUE(mapped.TryGetSHA256().IsNull());
  EXPECT_TRUE(mapped.TryGetSHA1().IsNull());
  EXPECT_THROW(mapped.GetSHA1(), NoSuchMappedHash);
  EXPECT_THROW(mapped.GetSHA256(), NoSuchMappedHash);
  // A request for SHA-256 fails as well: the known digest filled no slot, and its presence kept
  // the file from being read.
  EXPECT_THROW(mapped.GetHash(HashData(ConstData("x"), 672)), NoSuchMappedHash);
  for (long nid : {674L, 672L, 64L})
    EXPECT_FALSE(mapped.Contains(HashData(ConstData("x"), nid)));
  EXPECT_EQ(Written(mapped), std::string("\x01\x01"));

  // Nothing known: the missing file's error passes through.
  EXPECT_THROW(MappedOpenSSLHashValue(Loc(missing), NullOr<OpenSSLHashValue>()), FileNotFoundError);
}

TEST_F(MappedHashValueTest, LookUpByAlgorithm) {
  const std::string path = Make("lookup", 100);
  const MappedOpenSSLHashValue mapped(Loc(path), NullOr<OpenSSLHashValue>());
  const OpenSSLHashValue sha256 = mapped.GetSHA256();
  const OpenSSLHashValue sha1 = mapped.GetSHA1();
  // GetHash looks only at the algorithm of its argument. A value without data finds the SHA-256,
  // and the digest of "any" finds the file's SHA-1.
  EXPECT_EQ(mapped.GetHash(OpenSSLHashValue(672)), sha256);
  EXPECT_EQ(mapped.GetHash(HashData(ConstData("any"), 64)), sha1);
  EXPECT_THROW(mapped.GetHash(HashData(ConstData("any"), 4)), NoSuchMappedHash);
  // A value without an algorithm is a different error from an algorithm that has no slot.
  EXPECT_THROW(mapped.GetHash(OpenSSLHashValue()), OpenSSLNoAlgorithm);

  EXPECT_TRUE(mapped.Contains(sha256));
  EXPECT_TRUE(mapped.Contains(sha1));
  // The same bytes under another algorithm, another digest, no algorithm, an algorithm without slot.
  EXPECT_FALSE(mapped.Contains(OpenSSLHashValue(ConstData(sha256), 674)));
  EXPECT_FALSE(mapped.Contains(OpenSSLHashValue(ConstData(sha1), 672)));
  EXPECT_FALSE(mapped.Contains(HashData(ConstData("other"), 672)));
  // Has the right bytes but no algorithm. Contains answers false for it, where GetHash throws.
  OpenSSLHashValue bare;
  bare.SetData(ConstData(sha256));
  EXPECT_FALSE(mapped.Contains(bare));
  EXPECT_FALSE(mapped.Contains(HashData(ConstData("any"), 4)));
}

TEST_F(MappedHashValueTest, BinaryForm) {
  EXPECT_EQ(Hex(Written(MappedOpenSSLHashValue())), "0101");

  const std::string path = Make("form", 777);
  const MappedOpenSSLHashValue both(Loc(path), NullOr<OpenSSLHashValue>());
  const std::string record = Written(both);
  // A slot begins with 00 when present and 01 when absent. Numbers are little-endian: 20000000 is
  // the length 32, a0020000 is 0x2A0, the algorithm 672, and 14000000 is the length 20. The SHA-1
  // slot carries no algorithm. The first slot takes 1 + 4 + 4 + 32 + 4 = 45 bytes and the second 1
  // + 4 + 20 = 25, together 70.
  EXPECT_EQ(Hex(record), "00ffffffff20000000" + ToolSum("sha256sum", path) + "a0020000" + "0014000000" +
                             ToolSum("sha1sum", path));
  EXPECT_EQ(record.size(), 70u);
  ExpectSameSlots(Read(record), both);

  // Only SHA-1: can only come from a record.
  const std::string sha1Only = "\x01" + record.substr(45);
  // One byte for the absent SHA-256 and the 25 bytes of the SHA-1 slot.
  ASSERT_EQ(sha1Only.size(), 26u);
  const MappedOpenSSLHashValue read = Read(sha1Only);
  EXPECT_TRUE(read.TryGetSHA256().IsNull());
  EXPECT_EQ(read.GetSHA1(), both.GetSHA1());
  EXPECT_EQ(Written(read), sha1Only);

  // Only SHA-256.
  const std::string sha256Only = record.substr(0, 45) + "\x01";
  const MappedOpenSSLHashValue read256 = Read(sha256Only);
  EXPECT_EQ(read256.GetSHA256(), both.GetSHA256());
  EXPECT_TRUE(read256.TryGetSHA1().IsNull());
  EXPECT_EQ(Written(read256), sha256Only);
}

TEST_F(MappedHashValueTest, ReadingReplacesBothSlots) {
  const std::string path = Make("replace", 10);
  const MappedOpenSSLHashValue both(Loc(path), NullOr<OpenSSLHashValue>());
  // A slot the record marks absent does not keep an older digest.
  MappedOpenSSLHashValue target = both;
  ConstDataReader empty(ConstData("\x01\x01"));
  DataSerialize(empty, target);
  ExpectSameSlots(target, MappedOpenSSLHashValue());

  // A record cut anywhere, or carrying a refused digest, leaves the target as it was.
  const std::string record = Written(both);
  // Every shorter length from 0 to 69 is tried. At 45 the SHA-256 slot is complete and only the
  // SHA-1 is missing, so the target may change only after both slots have been read.
  for (std::size_t cut = 0; cut < record.size(); ++cut) {
    SCOPED_TRACE(cut);
    MappedOpenSSLHashValue kept = both;
    const std::string head = record.substr(0, cut);
    ConstDataReader reader(View(head));
    EXPECT_THROW(DataSerialize(reader, kept), NoMoreData);
    ExpectSameSlots(kept, both);
  }
  std::string badLength = record;
  // Byte 45 marks the SHA-1 slot as present and byte 46 is the low byte of its length, which goes
  // from 20 to 65. Only 20 bytes follow, yet the error is FormatError and not NoMoreData, so the
  // length is refused before the digest is read.
  badLength[45 + 1] = 65;
  MappedOpenSSLHashValue kept = both;
  ConstDataReader reader(View(badLength));
  EXPECT_THROW(DataSerialize(reader, kept), FormatError);
  ExpectSameSlots(kept, both);
}

} // namespace
