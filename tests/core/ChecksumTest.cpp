/*
 * Checks a CRC-32 receiver against a fixed check value, against a slow reference and across splits
 * of the input. ChecksumOf runs the usual order of Start, Receive, ReceiveEnd and Checksum for one
 * string, while BitwiseCrc computes the same sum without the receiver. The variant shifts left,
 * top bit first, so its results differ from the reflected CRC-32 of zip.
 */
#include "core/Checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

uint32_t ChecksumOf(const std::string& bytes) {
  ChecksumReceiver r;
  r.Start();
  r.Receive(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())));
  r.ReceiveEnd();
  return r.Checksum();
}

// Bit at a time, without the table, so a wrong table entry shows.
uint32_t BitwiseCrc(const std::vector<unsigned char>& bytes) {
  uint32_t r = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    r ^= static_cast<uint32_t>(b) << 24;
    for (int i = 0; i < 8; ++i)
      r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
  }
  return ~r;
}

TEST(ChecksumReceiver, CheckValueOfTheNineDigits) {
  EXPECT_EQ(ChecksumOf("123456789"), 0xFC891918u);
}

TEST(ChecksumReceiver, NothingReceivedGivesZero) {
  ChecksumReceiver r;
  EXPECT_EQ(r.Register(), 0xFFFFFFFFu);
  EXPECT_EQ(r.Checksum(), 0u);
  EXPECT_EQ(ChecksumOf(""), 0u);
}

TEST(ChecksumReceiver, PiecesOfAnySizeGiveTheSameResult) {
  const std::string digits = "123456789";
  // With cut1 <= cut2 this gives 55 splits into three pieces, empty pieces among them.
  for (std::size_t cut1 = 0; cut1 <= digits.size(); ++cut1)
    for (std::size_t cut2 = cut1; cut2 <= digits.size(); ++cut2) {
      ChecksumReceiver r;
      r.Start();
      r.Receive(ConstData(digits.data(), static_cast<uint32_t>(cut1)));
      r.Receive(ConstData(digits.data() + cut1, static_cast<uint32_t>(cut2 - cut1)));
      r << ConstData(digits.data() + cut2, static_cast<uint32_t>(digits.size() - cut2));
      r.ReceiveEnd();
      EXPECT_EQ(r.Checksum(), 0xFC891918u) << cut1 << "/" << cut2;
    }
}

TEST(ChecksumReceiver, StartBeginsANewChecksum) {
  ChecksumReceiver r;
  r.Start();
  r.Receive(ConstData("garbage"));
  // Start with no ReceiveEnd before it must drop the seven bytes already taken in.
  r.Start();
  r.Receive(ConstData("123456789"));
  EXPECT_EQ(r.Checksum(), 0xFC891918u);
}

TEST(ChecksumReceiver, TableMatchesABitwiseComputation) {
  const auto& table = ChecksumReceiver::Table();
  EXPECT_EQ(table[0], 0u);
  // Entry 1 starts as 0x01000000; seven shifts bring its bit to the top, and the eighth drops it
  // and leaves the polynomial.
  EXPECT_EQ(table[1], 0x04C11DB7u);
  EXPECT_EQ(table[255], 0xB1F740B4u);

  std::mt19937 gen(12345);
  for (int round = 0; round < 20; ++round) {
    std::vector<unsigned char> bytes(gen() % 3000);
    for (auto& b : bytes)
      b = static_cast<unsigned char>(gen());
    ChecksumReceiver r;
    r.Start();
    r.Receive(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())));
    EXPECT_EQ(r.Checksum(), BitwiseCrc(bytes));
  }
}

} // namespace
