/*
 * Checks the byte format of the mailbox response from three sides: exact bytes for small values,
 * agreement with a separate Python writer and reader, and the errors that damaged input gives.
 * Written and Record turn whole responses and single records into strings, View hands such strings
 * to the readers, and Outcome runs the same bytes through three ways of reading and compares the
 * results. The expected bytes are little-endian: a version byte, a byte that is 1 when the epoch
 * is null, the epoch if there is one, then files and computers, each behind a four-byte count.
 */
#include "mailbox/MailboxResponse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Hex.h"
#include "core/Numerals.h"
#include "core/StreamReaders.h"
#include "core/TextView.h"
#include "formats/DataSerialize.h"
#include "formats/FormatError.h"
#include "support/LargestAllocation.h"
#include "support/StreamTestSupport.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  // The loop variable must be unsigned: a plain char of 0x80 or more may be negative, and the
  // shift would then give an index outside the digits. 0xAB picks digits[10] and digits[11], "ab".
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// Takes two digits at a time, so "0201" gives the bytes 2 and 1. A single digit left at the end is
// dropped, and std::stoi throws for a pair such as "zz".
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

ConstData View(const std::string& bytes) {
  return TextView::Bytes(bytes);
}

// The cast wraps modulo 256, so a range may run past 255. Range(0, 256) holds each byte value
// once, which shows that no value gets special treatment when it is stored as data.
Bytes Range(int first, int count) {
  Bytes bytes;
  for (int i = 0; i < count; ++i)
    bytes.push_back(static_cast<unsigned char>(first + i));
  return bytes;
}

// The bytes become the digest value as they stand; nothing is hashed. In these tests 64 marks
// SHA-1 and 672 marks SHA-256, and the length is free, so odd and empty digests can be built too.
OpenSSLHashValue Digest(const Bytes& bytes, long algorithm) {
  return OpenSSLHashValue(ConstData(bytes.data(), bytes.data() + bytes.size()), algorithm);
}

// Fills the version from its first part on and leaves the rest as constructed. The type has room
// for 128 parts, so the list must not be longer.
ManyVersionOfSize<128u> Parts(std::initializer_list<uint32_t> parts) {
  ManyVersionOfSize<128u> version;
  uint32_t i = 0;
  for (uint32_t p : parts)
    version[i++] = p;
  return version;
}

// Also holds the writer to the receiver protocol: one start, one end and no data outside the two.
// The checks are EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
std::string Written(const MailboxResponse& response) {
  TestSupport::StrictReceiver out;
  WriteMailboxResponse(out, response);
  EXPECT_EQ(out.starts, 1);
  EXPECT_EQ(out.ends, 1);
  EXPECT_EQ(out.outside, 0);
  return out.data;
}

// Serializes one value without the response header around it, so offsets in the result count from
// the record's own first field.
template <class T>
std::string Record(const T& value) {
  TestSupport::CollectingReceiver out;
  DataSerialize(out, value);
  return out.data;
}

// Builds a shell command line for std::system, which gives 0 when the script ran and succeeded.
// The arguments start with the script's subcommand, "sample" or "roundtrip".
std::string Python(const std::string& arguments) {
  return "python3 " + std::string(QRN_TEST_SUPPORT_DIR) + "/mailbox_response.py " + arguments;
}

// The response that tests/support/mailbox_response.py writes for "sample": three files, two computers.
MailboxResponse Sample(unsigned char version) {
  // Every value here has to match what the script writes, since the test compares both the parsed
  // objects and the bytes. Change the two together.
  MailboxResponse response(Instant(1797283408123456));
  response.Version = version;
  response.Files[3] =
      MailboxFile(3, Digest(Range(0, 20), 64), {{U8("Name"), U8("a.txt")}, {U8("Size"), U8("12")}});
  response.Files[17] = MailboxFile(17, Digest(Range(100, 32), 672), {});
  response.Files[40] =
      MailboxFile(40, Digest(Bytes(20, 0xAB), 64), {{U8("URL"), U8("http://p/mailbox/files/ab")}});
  const Bytes signature{0x30, 0x82, 's', 'i', 'g'};
  // Covers the larger cases: the highest signed 64-bit ID, a version with a zero between its
  // parts, and one reference with data beside one without. A version 1 response has no field for
  // the signature algorithm, so its computer must carry 64 to compare equal after reading.
  response.Computers.emplace_back(
      9223372036854775807ull, Parts({1, 2, 0, 4}), Instant(1797283408000000), signature,
      version == 2 ? 672 : 64, 12,
      std::vector<MailboxFileReference>{{3, ConstData(Range(1, 3).data(), 3)}, {17, ConstData()}});
  const Bytes all = Range(0, 256);
  // The opposite extremes: no version parts, a time before zero, an empty signature, no
  // certificate, and reference data that holds all 256 byte values.
  response.Computers.emplace_back(5, Parts({}), Instant(-1), Bytes{}, 64, MailboxComputer::kNoCertificate,
                                  std::vector<MailboxFileReference>{{40, ConstData(all.data(), 256)}});
  return response;
}

TEST(MailboxResponseTest, AnEmptyResponseIsTenBytesAndAnEpochTakesEightMore) {
  // Ten bytes are version 2, the null flag 1 and two zero counts of four bytes. With an epoch the
  // flag is 0 and eight bytes follow it, lowest byte first, which makes 18.
  EXPECT_EQ(Hex(Written(MailboxResponse())), "02010000000000000000");
  const std::string withEpoch = Written(MailboxResponse(Instant(0x0102030405060708)));
  EXPECT_EQ(Hex(withEpoch), "0200080706050403020100000000"
                            "00000000");
  EXPECT_TRUE(ReadMailboxResponse(View(withEpoch)) == MailboxResponse(Instant(0x0102030405060708)));
  const MailboxResponse empty = ReadMailboxResponse(View(FromHex("02010000000000000000")));
  EXPECT_EQ(empty.Version, 2u);
  EXPECT_TRUE(empty.ActionSiteEpoch.IsNull());
  EXPECT_TRUE(empty.Files.empty() && empty.Computers.empty());
}

TEST(MailboxResponseTest, DigestsTakeTheBareFormForSHA1AndTheMarkedFormOtherwise) {
  const std::string sha1 = Record(MailboxFile(7, Digest(Range(0, 20), 64), {}));
  // The three parts are the file ID, the digest and the attribute count. A bare digest is a
  // four-byte length, 0x14 for 20, and the bytes themselves: 24 in all.
  ASSERT_EQ(sha1.size(), 8u + 24u + 4u);
  EXPECT_EQ(Hex(sha1.substr(8, 24)), "14000000000102030405060708090a0b0c0d0e0f10111213");
  const Bytes digest = Range(100, 32);
  const std::string sha256 = Record(MailboxFile(7, Digest(digest, 672), {}));
  // The marked form takes 44 bytes: ffffffff where the length would be, the real length 0x20, the
  // 32 digest bytes, and the algorithm, 672 or 0x2A0, as a0020000.
  ASSERT_EQ(sha256.size(), 8u + 44u + 4u);
  EXPECT_EQ(Hex(sha256.substr(8, 44)),
            "ffffffff20000000" + Hex(std::string(digest.begin(), digest.end())) + "a0020000");
  // A digest without algorithm has no marker to carry one: it is written bare and reads as SHA-1.
  EXPECT_EQ(Hex(Record(MailboxFile(7, OpenSSLHashValue(), {})).substr(8)), "0000000000000000");
  // An empty digest reads back as one: the response compares it field by field.
  MailboxResponse emptyDigest;
  emptyDigest.Files[1] = MailboxFile(1, Digest({}, 64), {});
  EXPECT_TRUE(ReadMailboxResponse(View(Written(emptyDigest))) == emptyDigest);
  ConstDataReader reader(View(sha256));
  MailboxFile read;
  DataSerialize(reader, read);
  EXPECT_TRUE(read.SHA1 == Digest(Range(100, 32), 672));
  EXPECT_EQ(read.FileID, 7u);
}

TEST(MailboxResponseTest, TheLegacyRecordLacksExactlyTheSignatureAlgorithm) {
  const Bytes signature = Range(0, 70);
  const MailboxComputer computer(77, Parts({1, 2, 0, 0}), Instant(99), signature, 64, 3,
                                 {{8, ConstData(signature.data(), 5)}});
  const std::string current = Record(computer);
  const std::string legacy = Record(LegacyMailboxComputer(computer));
  // The version 1.2.0.0 right after the computer ID: the count of its parts without trailing zeroes.
  EXPECT_EQ(Hex(current.substr(8, 9)), "020100000002000000");
  // Offset of the first byte after the signature: computer ID 8, version 9, time 8, signature
  // length 4 and its 70 bytes, 99 together. The current record has the algorithm there, 64 as
  // 40000000, and is otherwise the same as the legacy one.
  const std::size_t field5 = 8 + 9 + 8 + 4 + 70;
  ASSERT_EQ(current.size(), legacy.size() + 4);
  EXPECT_EQ(current, legacy.substr(0, field5) + FromHex("40000000") + legacy.substr(field5));

  ConstDataReader reader(View(current));
  MailboxComputer read;
  DataSerialize(reader, read);
  // Trailing zero parts are not sent, so {1, 2, 0, 0} must come back equal to {1, 2}, with the
  // parts that were not sent reading as zero up to the last index.
  EXPECT_TRUE(read.Version == Parts({1, 2}));
  EXPECT_EQ(read.Version[2], 0u);
  EXPECT_EQ(read.Version[127], 0u);
  // The legacy reader knows no other algorithm than SHA-1.
  const MailboxComputer sha256(77, Parts({1}), Instant(99), signature, 672, 3, {});
  const std::string legacySHA256 = Record(LegacyMailboxComputer(sha256));
  ConstDataReader legacyReader(View(legacySHA256));
  LegacyMailboxComputer readLegacy;
  // Set to a wrong value first, so that the 64 expected below can only come from the reader and
  // not from the constructor.
  readLegacy.SignatureAlgorithm = 0;
  DataSerialize(legacyReader, readLegacy);
  EXPECT_EQ(readLegacy.SignatureAlgorithm, 64);
  EXPECT_EQ(readLegacy.CertificateID, 3u);
}

TEST(MailboxResponseTest, FilesAreWrittenInAscendingIDWhateverTheInsertionOrder) {
  MailboxResponse response;
  // The IDs are out of order, and the last one needs more than 32 bits, so a key cut to four bytes
  // would show. The modulo only keeps the digest's starting byte small.
  for (uint64_t id : {30ull, 5ull, 17ull, 0xFFFFFFFFFull})
    response.Files.emplace(id, MailboxFile(id, Digest(Range(static_cast<int>(id % 200), 20), 64), {}));
  const std::string bytes = Written(response);
  // Each entry: key, file ID, 24 bytes of digest, an empty attribute list.
  const std::size_t entry = 8 + 8 + 24 + 4;
  // Two header bytes, the file count, four entries of 44 bytes and the computer count make 186.
  // The first entry therefore starts at offset 6.
  ASSERT_EQ(bytes.size(), 2 + 4 + 4 * entry + 4);
  std::vector<uint64_t> keys;
  for (int i = 0; i < 4; ++i) {
    // Kept in a named string because the reader works on a view of it, and the bytes must last
    // through both reads.
    const std::string keyAndID = bytes.substr(6 + i * entry, 16);
    ConstDataReader reader(View(keyAndID));
    unsigned long long key = 0, id = 0;
    DataSerialize(reader, key);
    DataSerialize(reader, id);
    EXPECT_EQ(key, id);
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<uint64_t>{5, 17, 30, 0xFFFFFFFFFull}));
}

TEST(MailboxResponseTest, PythonsIndependentWriterAndOursAgreeInBothVersions) {
  for (unsigned char version : {2, 1}) {
    TestSupport::TempDir dir;
    ASSERT_EQ(std::system((Python("sample " + std::to_string(version) + " ") + (dir / "sample")).c_str()), 0);
    const std::string theirs = TestSupport::ReadFileBytes(dir / "sample");
    const MailboxResponse read = ReadMailboxResponse(View(theirs));
    EXPECT_TRUE(read == Sample(version)) << int(version);
    ASSERT_EQ(read.Computers.size(), 2u);
    // Only the computer's signature algorithm depends on the response version. The SHA-256 file
    // digest checked next keeps its algorithm in version 1 as well, because the marked digest form
    // carries it.
    EXPECT_EQ(read.Computers[0].SignatureAlgorithm, version == 2 ? 672 : 64);
    EXPECT_EQ(read.Files.at(17).SHA1.GetAlgorithm(), 672);
    EXPECT_EQ(Hex(Written(read)), Hex(theirs)) << int(version);

    // And python reads ours: a response that also holds a reference larger than one piece of the writer.
    MailboxResponse large = Sample(version);
    const std::string big = TestSupport::PatternBytes(200000, 3);
    large.Computers[1].References.emplace_back(3, View(big));
    const std::string ours = Written(large);
    TestSupport::WriteFileBytes(dir / "ours", ours);
    ASSERT_EQ(std::system((Python("roundtrip ") + (dir / "ours") + " " + (dir / "back")).c_str()), 0);
    EXPECT_EQ(TestSupport::ReadFileBytes(dir / "back"), ours);
    // The extra text after the response must be left alone by the reader, and the small pieces
    // make fields, above all the 200000-byte reference, span several reads.
    TestSupport::TrickleReader trickle(ours + "trailing bytes", 777);
    EXPECT_TRUE(ReadMailboxResponse(trickle) == large);
  }
}

// What each reader throws for the bytes, by class; "read" when both read them.
std::string Outcome(const std::string& bytes) {
  // The three ways are a view of the whole input, a reader over memory and a reader that hands out
  // little at a time. They must agree, or a caller would see different errors depending on the
  // source.
  const std::function<void()> readers[] = {
      [&] { ReadMailboxResponse(View(bytes)); },
      [&] {
        ConstDataReader reader(View(bytes));
        ReadMailboxResponse(reader);
      },
      [&] {
        TestSupport::TrickleReader reader(bytes, 3);
        ReadMailboxResponse(reader);
      },
  };
  std::string outcome;
  for (const auto& read : readers) {
    std::string one;
    // The first handler that matches gives the name, so a class derived from another one listed
    // here has to stand before its base.
    try {
      read();
      one = "read";
    } catch (const UnknownMailboxResponseVersion&) {
      one = "UnknownMailboxResponseVersion";
    } catch (const NoMoreData&) {
      one = "NoMoreData";
    } catch (const FormatError&) {
      one = "FormatError";
    } catch (const RequiredValueWouldOverflow&) {
      one = "RequiredValueWouldOverflow";
    } catch (const OpenSSLBadHashValueAlgorithm&) {
      one = "OpenSSLBadHashValueAlgorithm";
    } catch (...) {
      one = "other";
    }
    // Stops at the first disagreement and returns both names, as in "read and NoMoreData". That
    // text equals none of the expected outcomes, so the calling test fails and shows what
    // differed.
    if (!outcome.empty() && one != outcome)
      return outcome + " and " + one;
    outcome = one;
  }
  return outcome;
}

TEST(MailboxResponseTest, AResponseCutAnywhereFailsWholeAndTrailingBytesAreIgnored) {
  const MailboxResponse sample = Sample(2);
  const std::string bytes = Written(sample);
  // Tries every proper prefix, the empty one included. ASSERT ends the test at the first bad cut
  // instead of reporting a failure for each of the later ones.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut)
    ASSERT_EQ(Outcome(bytes.substr(0, cut)), "NoMoreData") << "cut at " << cut;
  EXPECT_TRUE(ReadMailboxResponse(View(bytes + std::string(1000, '\xFF'))) == sample);

  // A record read into a target changes it only when the whole record is there.
  const std::string computers = Record(sample.Computers);
  const std::string files = Record(sample.Files);
  for (std::size_t cut = 0; cut < computers.size(); ++cut) {
    // The target starts with one recognizable entry. If the reader cleared or filled it while
    // reading, the size or the version 9 would differ after the exception.
    std::vector<MailboxComputer> target{MailboxComputer(1, Parts({9}), Instant(2))};
    const std::string part = computers.substr(0, cut);
    ConstDataReader reader(View(part));
    EXPECT_THROW(DataSerialize(reader, target), NoMoreData);
    ASSERT_EQ(target.size(), 1u);
    EXPECT_TRUE(target[0].Version == Parts({9}));
  }
  for (std::size_t cut = 0; cut < files.size(); ++cut) {
    MailboxFileMap target{{9, MailboxFile(9, Digest(Range(0, 20), 64), {})}};
    const std::string part = files.substr(0, cut);
    ConstDataReader reader(View(part));
    EXPECT_THROW(DataSerialize(reader, target), NoMoreData);
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(target.begin()->first, 9u);
  }
  ConstDataReader whole(View(computers));
  std::vector<MailboxComputer> target;
  DataSerialize(whole, target);
  // The computers are put into two otherwise default responses so that the response's own
  // comparison checks them, field by field.
  MailboxResponse back;
  back.Computers = target;
  MailboxResponse expected;
  expected.Computers = sample.Computers;
  EXPECT_TRUE(back == expected);
}

TEST(MailboxResponseTest, CountsThatTheInputCannotHoldFailBeforeAnythingIsSizedFromThem) {
  // Building blocks in wire order: version and null flag, then a file count of zero. The file
  // stops before its attribute count and the computer stops before its signature length, so each
  // case can put a huge count exactly where the next one is expected.
  const std::string head = FromHex("0201");
  const std::string noFiles = head + FromHex("00000000");
  const std::string sha1 = FromHex("14000000") + std::string(20, 'd');
  const std::string file = FromHex("0100000000000000") + FromHex("0100000000000000") + sha1;
  const std::string computer = FromHex("0500000000000000") + FromHex("00") + FromHex("0000000000000000");
  const std::string tail(12, '\0');
  // The oversized counts are, in order: computers, files, attributes, signature length,
  // references, reference data length and attribute name length. Bytes follow each of them, so the
  // count itself can be read and the failure must come from what it claims.
  const std::string cases[] = {
      // 0xFFFFFFFF computers over 20 bytes.
      noFiles + FromHex("ffffffff") + std::string(10, '\0'),
      head + FromHex("ffffffff") + tail,
      noFiles.substr(0, 2) + FromHex("01000000") + file + FromHex("ffffffff") + tail,
      noFiles + FromHex("01000000") + computer + FromHex("feffffff") + tail,
      noFiles + FromHex("01000000") + computer + FromHex("00000000") + FromHex("40000000") +
          FromHex("00000000") + FromHex("ffffffff") + tail,
      noFiles + FromHex("01000000") + computer + FromHex("00000000") + FromHex("40000000") +
          FromHex("00000000") + FromHex("01000000") + FromHex("0100000000000000") + FromHex("feffffff") +
          tail,
      // An attribute name that claims nearly 4 GiB.
      noFiles.substr(0, 2) + FromHex("01000000") + file + FromHex("01000000") + FromHex("feffffff") + tail,
  };
  for (const std::string& bytes : cases) {
    // Only the reading is watched. Watching stops before the checks, so memory that gtest takes
    // for its messages does not count. The limit is 1 MiB, far below the 4294967294 bytes that
    // feffffff claims.
    TestSupport::largest = 0;
    TestSupport::watching = true;
    const std::string outcome = Outcome(bytes);
    TestSupport::watching = false;
    EXPECT_EQ(outcome, "NoMoreData") << Hex(bytes);
    EXPECT_LE(TestSupport::largest.load(), 1u << 20) << Hex(bytes);
  }
}

TEST(MailboxResponseTest, MalformedFieldsGiveTheirOwnErrors) {
  const std::string noFiles = FromHex("020100000000");
  // One computer, complete except for the version passed in: ID 5, version, time, empty signature,
  // algorithm 64, certificate 0, no references. Whatever goes wrong is then due to the version.
  const auto computerWith = [&](const std::string& version) {
    return noFiles + FromHex("01000000") + FromHex("0500000000000000") + version +
           FromHex("0000000000000000") + FromHex("00000000") + FromHex("40000000") + FromHex("00000000") +
           FromHex("00000000");
  };
  // One file under key 1 with ID 1, then the digest passed in, no attributes and no computers.
  const auto fileWith = [](const std::string& digest) {
    return FromHex("020101000000") + FromHex("0100000000000000") + FromHex("0100000000000000") + digest +
           FromHex("00000000") + FromHex("00000000");
  };
  // The part count is a single byte, 0x80 for 128 and 0x81 for 129, so it can state more parts
  // than the version type holds. The input does contain all 129 parts; the error is about
  // capacity, not about missing data.
  std::string parts128 = FromHex("80");
  std::string parts129 = FromHex("81");
  for (int i = 0; i < 129; ++i) {
    if (i < 128)
      parts128 += FromHex("07000000");
    parts129 += FromHex("07000000");
  }
  // The digest cases sit on both sides of the 64-byte limit: 0x40 reads and 0x41 fails, bare or
  // marked. In the marked form an algorithm of zero is refused, though a digest without algorithm
  // can be written bare.
  const struct {
    std::string bytes;
    const char* outcome;
  } cases[] = {
      {"", "NoMoreData"},
      // The version byte is judged before anything else is read.
      {FromHex("00"), "UnknownMailboxResponseVersion"},
      {FromHex("03"), "UnknownMailboxResponseVersion"},
      {FromHex("ff01000000000000000000"), "UnknownMailboxResponseVersion"},
      {FromHex("01010000000000000000"), "read"},
      {computerWith(parts128), "read"},
      {computerWith(parts129), "RequiredValueWouldOverflow"},
      {fileWith(FromHex("40000000") + std::string(64, 'd')), "read"},
      {fileWith(FromHex("41000000") + std::string(65, 'd')), "FormatError"},
      {fileWith(FromHex("ffffffff41000000") + std::string(65, 'd') + FromHex("a0020000")), "FormatError"},
      {fileWith(FromHex("ffffffff20000000") + std::string(32, 'd') + FromHex("a0020000")), "read"},
      {fileWith(FromHex("ffffffff20000000") + std::string(32, 'd') + FromHex("00000000")),
       "OpenSSLBadHashValueAlgorithm"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Outcome(c.bytes), c.outcome) << Hex(c.bytes);
}

TEST(MailboxResponseTest, ARepeatedFileKeyKeepsTheLastRecordUnderTheKey) {
  const std::string sha1 = FromHex("14000000") + std::string(20, 'a');
  const std::string other = FromHex("14000000") + std::string(20, 'b');
  // Two files, both under key 9. The first has ID 9 and a digest of 'a' bytes, the second ID 4 and
  // a digest of 'b' bytes, so the checks can tell which record stayed.
  const std::string bytes = FromHex("020102000000") + FromHex("0900000000000000") +
                            FromHex("0900000000000000") + sha1 + FromHex("00000000") +
                            FromHex("0900000000000000") + FromHex("0400000000000000") + other +
                            FromHex("00000000") + FromHex("00000000");
  const MailboxResponse read = ReadMailboxResponse(View(bytes));
  ASSERT_EQ(read.Files.size(), 1u);
  // Filed under the key; the record keeps its own ID as sent.
  EXPECT_EQ(read.Files.at(9).FileID, 4u);
  EXPECT_TRUE(read.Files.at(9).SHA1 == Digest(Bytes(20, 'b'), 64));
}

} // namespace
