#include "reports/GUIDToHashSetMap.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "core/Hex.h"
#include "crypto/HashAlgorithm.h"
#include "platform/FileReader.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

constexpr int64_t kHour = 3600LL * 1000000;

std::string Sha1Hex(const std::string& data) {
  unsigned char out[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return HexEncode(ConstData(out, SHA_DIGEST_LENGTH));
}

std::string Sha256Hex(const std::string& data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return HexEncode(ConstData(out, SHA256_DIGEST_LENGTH));
}

void Feed(DataReceiver& receiver, const std::string& data) {
  receiver.Receive(ConstData(data.data(), static_cast<uint32_t>(data.size())));
}

class GUIDToHashSetMapTest : public ::testing::Test {
protected:
  TestSupport::SettingsRoot settings_;
  int64_t now_ = 1000 * kHour;
  GUIDToHashSetMap map_{[this] { return TimeMark(now_); }};
};

TEST_F(GUIDToHashSetMapTest, ThreeLoansOfOneEntryDigestTheirBytesInOrder) {
  for (const int32_t nid : {HashAlgorithmNID::kSHA1, HashAlgorithmNID::kSHA256}) {
    SCOPED_TRACE(nid);
    {
      auto first = map_.Add("g", nid);
      first->Start();
      Feed(*first, "ab");
    }
    {
      auto second = map_.Get("g");
      Feed(*second, "c");
    }
    auto third = map_.Get("g");
    EXPECT_THROW(third->Hash(), HashCalculationNotFinished);
    third->ReceiveEnd();
    EXPECT_EQ(third->Hash().AsHexString(),
              nid == HashAlgorithmNID::kSHA1 ? Sha1Hex("abc") : Sha256Hex("abc"));
    EXPECT_EQ(third->Hash().GetAlgorithm(), nid);
    // The finished entry left the table; the loan's end unlocks nothing.
    EXPECT_THROW(map_.Get("g"), GUIDNotInHashMap);
    third.reset();
    EXPECT_FALSE(map_.Contains("g"));
  }
}

TEST_F(GUIDToHashSetMapTest, AHeldEntryIsLentToNoOneElseUntilItsLoanEnds) {
  auto held = map_.Add("g", HashAlgorithmNID::kSHA1);
  EXPECT_THROW(map_.Get("g"), LockedHashSetInUse);
  EXPECT_THROW(map_.Add("g", HashAlgorithmNID::kSHA1), LockedHashSetInUse);
  // The refusals left the holder's entry alone.
  held->Start();
  Feed(*held, "x");
  held.reset();
  auto again = map_.Get("g");
  again->ReceiveEnd();
  EXPECT_EQ(again->Hash().AsHexString(), Sha1Hex("x"));
}

TEST_F(GUIDToHashSetMapTest, AddOnAnIdleEntryStartsAFreshDigest) {
  {
    auto old = map_.Add("g", HashAlgorithmNID::kSHA1);
    old->Start();
    Feed(*old, "stale bytes");
  }
  auto fresh = map_.Add("g", HashAlgorithmNID::kSHA1);
  fresh->Start();
  Feed(*fresh, "abc");
  fresh->ReceiveEnd();
  EXPECT_EQ(fresh->Hash().AsHexString(), Sha1Hex("abc"));
}

TEST_F(GUIDToHashSetMapTest, MissingGUIDsAreRefusedAndChangeNothing) {
  auto held = map_.Add("a", HashAlgorithmNID::kSHA1);
  EXPECT_THROW(map_.Get("b"), GUIDNotInHashMap);
  EXPECT_THROW(map_.Unlock("b"), GUIDNotInHashMap);
  EXPECT_THROW(map_.Remove("b"), GUIDNotInHashMap);
  EXPECT_TRUE(map_.Contains("a"));
  EXPECT_THROW(map_.Get("a"), LockedHashSetInUse);
}

TEST_F(GUIDToHashSetMapTest, ARemoveDropsEntriesUnusedForTheCleanupHours) {
  ASSERT_TRUE(RegistryImplementation::WriteString(ConfigurationTypeClient, U8("QRNRelay"),
                                                  U8("UploadManager"), U8("CleanupHours"), U8("72")));
  map_.Add("idle73", HashAlgorithmNID::kSHA1).reset();
  auto held73 = map_.Add("held73", HashAlgorithmNID::kSHA1);
  held73->Start();
  now_ += 2 * kHour;
  map_.Add("idle71", HashAlgorithmNID::kSHA1).reset();
  auto done = map_.Add("done", HashAlgorithmNID::kSHA1);
  done->Start();
  now_ += 71 * kHour;
  done->ReceiveEnd();
  EXPECT_FALSE(map_.Contains("idle73"));
  // Held entries are not spared.
  EXPECT_FALSE(map_.Contains("held73"));
  EXPECT_TRUE(map_.Contains("idle71"));
  // The expired loan still feeds its entry; its end finds nothing to unlock and stays quiet.
  Feed(*held73, "x");
  EXPECT_NO_THROW(held73.reset());
}

// The digest runs behind the loans: a loan that ends before its bytes are digested leaves them to come
// first, whatever the next loan feeds, and uploads fed at once stay apart. More than the digester lets
// wait at a time goes through too (each handing over waits for room).
TEST_F(GUIDToHashSetMapTest, BytesDigestedBehindTheLoansKeepTheirOrderPerUpload) {
  std::string a(3 << 20, 'a');
  std::string b(5 << 20, 'b');
  for (std::size_t i = 0; i < a.size(); i += 4099)
    a[i] = static_cast<char>(i % 251);
  for (std::size_t i = 0; i < b.size(); i += 4097)
    b[i] = static_cast<char>(i % 241);
  std::string fedA, fedB;
  {
    auto first = map_.Add("a", HashAlgorithmNID::kSHA1);
    first->Start();
    auto other = map_.Add("b", HashAlgorithmNID::kSHA256);
    other->Start();
    // Eight rounds of both: 64 MiB in all, four times what may wait.
    for (int round = 0; round < 8; ++round) {
      Feed(*first, a);
      fedA += a;
      Feed(*other, b);
      fedB += b;
    }
  }
  auto second = map_.Get("a");
  Feed(*second, "tail");
  fedA += "tail";
  second->ReceiveEnd();
  EXPECT_EQ(second->Hash().AsHexString(), Sha1Hex(fedA));
  // Taken out unfinished, an entry's digest still holds every byte fed to it.
  EXPECT_EQ(map_.Remove("b").AsHexString(), Sha256Hex(fedB));
}

// A range of a file is read back on the digester's thread, in its place among the bytes fed; a range the
// file no longer holds fails the digest's end instead of passing for a shorter upload.
TEST_F(GUIDToHashSetMapTest, FileRangesAreDigestedInTheirPlaceAndAShortFileFailsTheEnd) {
  TestSupport::TempDir dir;
  std::string stored(3 << 20, 's');
  for (std::size_t i = 0; i < stored.size(); i += 997)
    stored[i] = static_cast<char>(i % 253);
  TestSupport::WriteFileBytes(dir / "upload", stored);
  const FileLocation file = TestSupport::Loc(dir / "upload");
  {
    auto loan = map_.Add("g", HashAlgorithmNID::kSHA1);
    loan->Start();
    Feed(*loan, "head");
    loan->ReceiveFileRange(file, 10, stored.size() - 10);
  }
  auto last = map_.Get("g");
  Feed(*last, "tail");
  last->ReceiveEnd();
  EXPECT_EQ(last->Hash().AsHexString(), Sha1Hex("head" + stored.substr(10) + "tail"));

  auto cut = map_.Add("h", HashAlgorithmNID::kSHA1);
  cut->Start();
  cut->ReceiveFileRange(file, stored.size() - 5, 10);
  EXPECT_THROW(cut->ReceiveEnd(), FileReadingLoopEndOfFileError);
}

TEST_F(GUIDToHashSetMapTest, ConcurrentRequestsNeverHoldOneEntryTogether) {
  map_.Add("g", HashAlgorithmNID::kSHA1).reset();
  std::atomic<int> holders{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> loans{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        try {
          auto loan = map_.Get("g");
          if (holders.fetch_add(1) != 0)
            overlap = true;
          ++loans;
          holders.fetch_sub(1);
        } catch (const LockedHashSetInUse&) {
        }
      }
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_GT(loans.load(), 0);
}

} // namespace
