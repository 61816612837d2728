#include "net/ArrivalTime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/StreamTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using Collect = TestSupport::CollectingReceiver;

struct Arrival {
  uint64_t position;
  uint64_t size;
  int64_t time;
  friend bool operator==(const Arrival&, const Arrival&) = default;
};

std::ostream& operator<<(std::ostream& os, const Arrival& a) {
  return os << "{" << a.position << ", " << a.size << ", " << a.time << "}";
}

class RecordArrivals : public ArrivalTimeReceiver {
public:
  void Start() override { ++starts; }
  void ReceiveArrivalTime(uint64_t position, uint64_t size, TimeInterval time) override {
    arrivals.push_back({position, size, time.Microseconds()});
  }
  void ReceiveEnd() override { ++ends; }
  std::vector<Arrival> arrivals;
  int starts = 0;
  int ends = 0;
};

void Feed(ArrivalTimeMaker& maker, const std::string& bytes) {
  maker.Receive(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

std::string RunPython(const std::string& script) {
  return TestSupport::CommandOutput("python3 -c '" + script + "'");
}

TEST(ArrivalTimeWriter, StartedAndEndedGivesTheVersionByteOnly) {
  Collect out;
  ArrivalTimeWriter w(out);
  w.Start();
  w.ReceiveEnd();
  EXPECT_EQ(TestSupport::SpacedHex(out.data), "00");
  EXPECT_EQ(out.starts, 1);
  EXPECT_EQ(out.ends, 1);
}

TEST(ArrivalTimeWriter, PiecesBecomeBigEndianRecordsAndAGapWritesNothing) {
  Collect out;
  ArrivalTimeWriter w(out);
  w.Start();
  w.ReceiveArrivalTime(0, 1000, TimeInterval(5000));
  w.ReceiveArrivalTime(1000, 1000, TimeInterval(6000));
  EXPECT_EQ(TestSupport::SpacedHex(out.data), "00 00 00 03 e8 00 00 13 88 00 00 03 e8 00 00 17 70");
  // Bytes 2000 to 2999 never reported: the later piece is dropped and the next position stays at 2000.
  w.ReceiveArrivalTime(3000, 10, TimeInterval(7000));
  w.ReceiveArrivalTime(1000, 10, TimeInterval(7000));
  EXPECT_EQ(out.data.size(), 17u);
  w.ReceiveArrivalTime(2000, 0x100000001ULL, TimeInterval(0x100000002LL));
  EXPECT_EQ(TestSupport::SpacedHex(out.data.substr(17)), "00 00 00 01 00 00 00 02");
  // A restart begins a new stream at position 0.
  w.Start();
  w.ReceiveArrivalTime(0, 1, TimeInterval(1));
  EXPECT_EQ(TestSupport::SpacedHex(out.data.substr(25)), "00 00 00 00 01 00 00 00 01");
}

// python3's struct module writes the same records from the same random pieces.
TEST(ArrivalTimeWriter, MatchesTheStructModule) {
  std::mt19937_64 rng(31);
  std::string tuples;
  Collect out;
  ArrivalTimeWriter w(out);
  w.Start();
  uint64_t position = 0;
  for (int i = 0; i < 64; ++i) {
    const uint64_t size = rng() >> (rng() % 64);
    const int64_t time = static_cast<int64_t>(rng() >> 1) >> (rng() % 63);
    w.ReceiveArrivalTime(position, size, TimeInterval(time));
    position += size;
    tuples += "(" + std::to_string(size) + "," + std::to_string(time) + "),";
  }
  const std::string expected =
      RunPython("import struct,sys\n"
                "r=b\"\\x00\"+b\"\".join(struct.pack(\">II\",s&0xFFFFFFFF,t&0xFFFFFFFF) for s,t in [" +
                tuples + "])\nsys.stdout.write(r.hex())");
  ASSERT_FALSE(expected.empty()) << "python3 is needed";
  std::string mine;
  for (unsigned char c : out.data) {
    static const char digits[] = "0123456789abcdef";
    mine += digits[c >> 4];
    mine += digits[c & 15];
  }
  EXPECT_EQ(mine, expected);
}

TEST(ArrivalTimeMaker, ARecordSplitAcrossReceivesIsReportedOnceAtPositionZero) {
  RecordArrivals target;
  ArrivalTimeMaker maker(target);
  maker.Start();
  Feed(maker, std::string(1, '\0'));
  Feed(maker, std::string("\x00\x00\x03", 3));
  EXPECT_TRUE(target.arrivals.empty());
  Feed(maker, std::string("\xE8\x00\x00\x13\x88", 5));
  EXPECT_EQ(target.arrivals, (std::vector<Arrival>{{0, 1000, 5000}}));
  EXPECT_EQ(target.starts, 1);
}

TEST(ArrivalTimeMaker, TimesThatGoBackwardsCountAWrap) {
  RecordArrivals target;
  ArrivalTimeMaker maker(target);
  maker.Start();
  Feed(maker, std::string("\x00"
                          "\x00\x00\x00\x0A\xFF\xFF\xFF\x00"
                          "\x00\x00\x00\x05\x00\x00\x01\x00"
                          "\x00\x00\x00\x01\x00\x00\x01\x00",
                          25));
  const std::vector<Arrival> expected = {{0, 10, 4294967040LL}, {10, 5, 4294967552LL}, {15, 1, 4294967552LL}};
  EXPECT_EQ(target.arrivals, expected);
}

TEST(ArrivalTimeMaker, AnotherVersionIsIgnoredWhole) {
  RecordArrivals target;
  ArrivalTimeMaker maker(target);
  maker.Start();
  Feed(maker, "");
  Feed(maker, std::string("\x01", 1) + std::string(800, '\x01'));
  Feed(maker, std::string(64, '\0'));
  maker.ReceiveEnd();
  EXPECT_TRUE(target.arrivals.empty());
  EXPECT_EQ(target.ends, 1);
}

TEST(ArrivalTimeMaker, AnEmptyReceiveBeforeTheVersionChangesNothing) {
  RecordArrivals target;
  ArrivalTimeMaker maker(target);
  maker.Start();
  Feed(maker, "");
  Feed(maker, std::string("\x00\x00\x00\x00\x02\x00\x00\x00\x03", 9));
  EXPECT_EQ(target.arrivals, (std::vector<Arrival>{{0, 2, 3}}));
}

TEST(ArrivalTimeMaker, TheEndDropsAHeldPartAndStartBeginsAfresh) {
  RecordArrivals target;
  ArrivalTimeMaker maker(target);
  maker.Start();
  Feed(maker, std::string("\x00\x00\x00\x00\x04\xFF\xFF\xFF\xF0\x00\x00\x00", 12));
  maker.ReceiveEnd();
  EXPECT_EQ(target.arrivals, (std::vector<Arrival>{{0, 4, 0xFFFFFFF0LL}}));
  EXPECT_EQ(target.ends, 1);
  maker.Start();
  // Position, wrap count and version start over; the three held bytes are gone.
  Feed(maker, std::string("\x00\x00\x00\x00\x07\x00\x00\x00\x01", 9));
  EXPECT_EQ(target.arrivals.back(), (Arrival{0, 7, 1}));
  EXPECT_EQ(target.starts, 2);
}

// Whatever the pieces, the stream a writer made reads back as the pieces it was given.
TEST(ArrivalTimeMaker, ReadsBackWhatTheWriterWroteInAnyPieces) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    Collect wire;
    ArrivalTimeWriter writer(wire);
    writer.Start();
    std::vector<Arrival> sent;
    uint64_t position = 0;
    int64_t time = 0;
    for (int i = 0; i < 200; ++i) {
      const uint64_t size = rng() % 70000;
      // Steps of up to about 36 minutes: the 32-bit time wraps several times, never twice between records.
      time += static_cast<int64_t>(rng() % 2147483647u);
      writer.ReceiveArrivalTime(position, size, TimeInterval(time));
      sent.push_back({position, size, time});
      position += size;
    }
    writer.ReceiveEnd();
    RecordArrivals target;
    ArrivalTimeMaker maker(target);
    maker.Start();
    for (size_t at = 0; at < wire.data.size();) {
      const size_t n = std::min<size_t>(wire.data.size() - at, rng() % 20);
      Feed(maker, wire.data.substr(at, n));
      at += n;
    }
    maker.ReceiveEnd();
    ASSERT_EQ(target.arrivals, sent) << "round " << round;
  }
}

} // namespace
