/*
 * Checks the binary form DataSerialize gives to numbers, times, dates and text, in both
 * directions. For writing, Written collects the bytes of one call and PythonPacks has python3's
 * struct module pack the same values; the two are compared as hex, so python3 must be on the path.
 * For reading, records are fed whole, in small pieces or cut short. Those tests check the values,
 * how many bytes were taken, and that a failed read leaves its target as it was.
 */
#include "formats/DataSerialize.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/Numerals.h"
#include "core/StreamReaders.h"
#include "support/StreamTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Bytes;
using TestSupport::Hex;

// What python3's struct module packs for the format and the arguments, as hex.
std::string PythonPacks(const std::string& expression) {
  // The shell gets the program in single quotes, so an expression may hold double quotes but no
  // single quote. Backslashes pass through untouched: the a\0b of the NUL case reaches Python as
  // an escape, not as a real zero byte, which a command line could not carry.
  const std::string command = "python3 -c 'import struct,sys; sys.stdout.write(" + expression + ".hex())'";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr)
    return "popen failed";
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr)
    out += buffer;
  // A failed run returns a text that no hex string can equal, so the comparison fails and prints
  // it. Only standard output is caught here; Python's own message goes to the test's standard
  // error.
  return pclose(p) == 0 ? out : "python3 failed: " + out;
}

std::string Written(const std::function<void(DataWriter&)>& write) {
  std::string out;
  StringReceiver collect(out);
  // The write has to happen between Start and ReceiveEnd, and the string is handed back only after
  // the end has been signalled.
  collect.Start();
  write(collect);
  collect.ReceiveEnd();
  return out;
}

struct Encoding {
  const char* what;
  std::function<void(DataWriter&)> write;
  // A Python expression that must yield a bytes object, because PythonPacks appends .hex() to it.
  std::string python;
};

TEST(DataSerialize, EncodingsMatchPythonStruct) {
  const DateRecord date(15, Month::December, 2026);
  // The argument's C++ type picks the overload, hence uint32_t{1} and the casts. The "<" in each
  // format means little-endian without padding, so "<BBI" is 6 bytes, not 8, and a stray padding
  // byte in a record would show.
  const std::vector<Encoding> cases = {
      {"u32 1", [](DataWriter& w) { DataSerialize(w, uint32_t{1}); }, "struct.pack(\"<I\", 1)"},
      {"i32 -2", [](DataWriter& w) { DataSerialize(w, int32_t{-2}); }, "struct.pack(\"<i\", -2)"},
      {"u16 0x1234", [](DataWriter& w) { DataSerialize(w, uint16_t{0x1234}); },
       "struct.pack(\"<H\", 0x1234)"},
      {"i64", [](DataWriter& w) { DataSerialize(w, -1234567890123LL); },
       "struct.pack(\"<q\", -1234567890123)"},
      {"u64", [](DataWriter& w) { DataSerialize(w, 0xFEDCBA9876543210ULL); },
       "struct.pack(\"<Q\", 0xFEDCBA9876543210)"},
      {"bool, signed and unsigned bytes",
       [](DataWriter& w) {
         // Each of the four takes one byte, giving 01 00 fd c8: -3 is stored as 0xfd and 200 as
         // 0xc8.
         DataSerialize(w, true);
         DataSerialize(w, false);
         DataSerialize(w, static_cast<signed char>(-3));
         DataSerialize(w, static_cast<unsigned char>(200));
       },
       "struct.pack(\"<??bB\", True, False, -3, 200)"},
      {"double 1.0", [](DataWriter& w) { DataSerialize(w, 1.0); }, "struct.pack(\"<d\", 1.0)"},
      {"double -0.1", [](DataWriter& w) { DataSerialize(w, -0.1); }, "struct.pack(\"<d\", -0.1)"},
      {"Instant 1 s", [](DataWriter& w) { DataSerialize(w, Instant(1000000)); },
       "struct.pack(\"<q\", 1000000)"},
      {"interval", [](DataWriter& w) { DataSerialize(w, TimeInterval(-5)); }, "struct.pack(\"<q\", -5)"},
      {"TimeObject at +3600",
       [](DataWriter& w) { DataSerialize(w, TimeObject(Instant(86400000000LL), TimeZone(3600))); },
       "struct.pack(\"<qi\", 86400000000, 3600)"},
      {"DateRecord", [date](DataWriter& w) { DataSerialize(w, date); },
       "struct.pack(\"<BBI\", 15, 12, 2026)"},
      {"TimeOfDay", [](DataWriter& w) { DataSerialize(w, TimeOfDay(23, 59, 7)); },
       "struct.pack(\"<BBB\", 23, 59, 7)"},
      {"Month and day",
       [](DataWriter& w) {
         // Both enums are stored as a single byte holding their number, 3 and 6, so renumbering an
         // enumerator would change the stored form.
         DataSerialize(w, Month::March);
         DataSerialize(w, DayOfWeek::Saturday);
       },
       "struct.pack(\"<BB\", 3, 6)"},
      {"text abc", [](DataWriter& w) { DataSerialize(w, U8("abc")); }, "struct.pack(\"<I3s\", 3, b\"abc\")"},
      {"empty text", [](DataWriter& w) { DataSerialize(w, UStringRef<UTF8>()); }, "struct.pack(\"<I\", 0)"},
      {"ComputerID", [](DataWriter& w) { DataSerialize(w, ComputerID(4000000001u)); },
       "struct.pack(\"<I\", 4000000001)"},
      {"byte string with NUL", [](DataWriter& w) { DataSerialize(w, std::string("a\0b", 3)); },
       "struct.pack(\"<I3s\", 3, b\"a\\0b\")"},
  };
  for (const Encoding& c : cases)
    EXPECT_EQ(Hex(Written(c.write)), PythonPacks(c.python)) << c.what;
  // The fixed bytes the record formats are known by.
  EXPECT_EQ(Hex(Written([](DataWriter& w) { DataSerialize(w, Instant(1000000)); })), "40420f0000000000");
  // Day 15 is 0f and December 0c; 2026 is 0x07EA, stored in four bytes with the low one first.
  EXPECT_EQ(Hex(Written([&](DataWriter& w) { DataSerialize(w, date); })), "0f0cea070000");
  // As a 64-bit pattern 1.0 is 0x3FF0000000000000, so its two non-zero bytes come last.
  EXPECT_EQ(Hex(Written([](DataWriter& w) { DataSerialize(w, 1.0); })), "000000000000f03f");
}

TEST(DataSerialize, ValuesRoundTripThroughSmallPieces) {
  const std::string bytes = Written([](DataWriter& w) {
    DataSerialize(w, uint16_t{0xBEEF});
    // The literal 2147483648 does not fit in an int, so the smallest value is written as a
    // subtraction.
    DataSerialize(w, int32_t{-2147483647 - 1});
    DataSerialize(w, uint32_t{0xFFFFFFFF});
    DataSerialize(w, -1LL);
    DataSerialize(w, 18446744073709551615ULL);
    DataSerialize(w, 3.25);
    DataSerialize(w, TimeObject(Instant(1781517600000000LL), TimeZone(3600)));
    DataSerialize(w, U8("h\xC3\xA9llo"));
    // At 70000 bytes this is longer than 64 KiB, the largest single request ExpectShortTextRefused
    // accepts for the other text types.
    DataSerialize(w, std::string(70000, 'z'));
  });
  // Pieces of 3 bytes do not line up with the fields: the first holds the uint16_t and one byte of
  // the int32_t.
  TestSupport::TrickleReader reader(bytes, 3);
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  long long i64 = 0;
  unsigned long long u64 = 0;
  double d = 0;
  TimeObject t;
  CopiedUString<UTF8> text;
  std::string big;
  // The record carries no names or type tags, so the reads must follow the order and the types of
  // the writes exactly.
  DataSerialize(reader, u16);
  DataSerialize(reader, i32);
  DataSerialize(reader, u32);
  DataSerialize(reader, i64);
  DataSerialize(reader, u64);
  DataSerialize(reader, d);
  DataSerialize(reader, t);
  DataSerialize(reader, text);
  DataSerialize(reader, big);
  EXPECT_EQ(u16, 0xBEEF);
  EXPECT_EQ(i32, -2147483647 - 1);
  EXPECT_EQ(u32, 0xFFFFFFFFu);
  EXPECT_EQ(i64, -1);
  EXPECT_EQ(u64, 18446744073709551615ULL);
  EXPECT_EQ(d, 3.25);
  // 2026-06-15 10:00:00 GMT, seen at +3600: the calendar fields are computed in that zone.
  EXPECT_EQ(Instant(t).Microseconds(), 1781517600000000LL);
  EXPECT_EQ(t.zone.Seconds(), 3600);
  // Only the instant and the zone are stored, 12 bytes in all. Date and time are worked out on
  // reading: 10:00 GMT plus 3600 seconds gives 11:00 on the same day.
  EXPECT_EQ(t.date, DateRecord(15, Month::June, 2026));
  EXPECT_EQ(t.time, TimeOfDay(11, 0, 0));
  EXPECT_EQ(text.Ref(), U8("h\xC3\xA9llo"));
  EXPECT_EQ(big, std::string(70000, 'z'));
  // Nothing may be left over, which shows that the reads took exactly as many bytes as the writes
  // produced.
  EXPECT_TRUE(reader.Finished());
}

// Reading does not test ranges, so a caller that needs a real month or hour has to check for it
// afterwards.
TEST(DataSerialize, BytesAreStoredUnchecked) {
  // Byte by byte: 02 is the flag, C8 the month 200, 0E 0D and 03 00 00 00 the date, 1F 3C 3D the
  // time 31:60:61, and 09 stays unread. The length is passed because the zero bytes would
  // otherwise end the string early.
  const std::string bytes("\x02\xC8\x0E\x0D\x03\x00\x00\x00\x1F\x3C\x3D\x09", 12);
  ConstDataReader reader(Bytes(bytes));
  bool flag = false;
  Month month{};
  DateRecord date;
  TimeOfDay time;
  DataSerialize(reader, flag);
  DataSerializeEnum(reader, month);
  DataSerialize(reader, date);
  DataSerialize(reader, time);
  EXPECT_TRUE(flag);
  EXPECT_EQ(static_cast<int>(month), 200);
  EXPECT_EQ(date, DateRecord(14, static_cast<Month>(13), 3));
  EXPECT_EQ(time, TimeOfDay(31, 60, 61));
}

// A text record holds a length and bytes but no encoding. The bytes E9 74 E9 are not valid UTF-8,
// yet they are written as they stand and get their meaning from the encoding the target was made
// with.
TEST(DataSerialize, NamedEncodingTextKeepsTheTargetsEncoding) {
  const IANANamedTextEncoding latin1(ConstData("iso-8859-1"));
  AutoUString<IANANamedTextEncoding> text(latin1);
  const std::string bytes = Written([](DataWriter& w) { DataSerialize(w, U8("\xE9t\xE9")); });
  ConstDataReader reader(Bytes(bytes));
  DataSerialize(reader, text);
  EXPECT_EQ(MakeString(text.Encoding().Name()), "iso-8859-1");
  EXPECT_EQ(std::string(text.begin(), text.end()), "\xE9t\xE9");
}

// Counts what the reader hands out and the largest span asked for at once.
class CountingReader : public DataReader {
public:
  explicit CountingReader(std::string bytes) : bytes_(std::move(bytes)) {}
  void Reset() override { at_ = 0; }
  bool Finished() const override { return at_ >= bytes_.size(); }
  DataReader& operator>>(Buffer& b) override {
    // Hands out what fits in the buffer or what is left, whichever is less. At the end that is 0
    // bytes, not an error.
    const std::size_t n = std::min<std::size_t>(b.FreeLength(), bytes_.size() - at_);
    b << ConstData(bytes_.data() + at_, static_cast<uint32_t>(n));
    at_ += n;
    return *this;
  }
  DataReader& operator>>(Data span) override {
    // Noted before the base class reads, so a request that ends in NoMoreData counts too.
    largest = std::max(largest, span.Length());
    return DataReader::operator>>(span);
  }
  std::size_t taken() const { return at_; }
  uint32_t largest = 0;

private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// Reads a damaged text record into a target that already holds "kept". Target must be
// constructible from the result of MakeUString<UTF8> and convertible to UStringRef<UTF8>.
template <class Target>
void ExpectShortTextRefused(const char* what) {
  struct Case {
    std::string bytes;
    // True where the count itself is refused with RequiredValueWouldOverflow, false where the
    // bytes run out.
    bool overflow;
    std::size_t taken;
  };
  // Counts are little-endian: FE FF FF FF asks for 4294967294 bytes and takes the 3 that exist, 7
  // with the count. FF FF FF FF is refused after its own 4 bytes. The literals are split before
  // "abc" because those letters are hex digits and would join the escape.
  const std::vector<Case> cases = {
      {std::string("\x05\x00\x00\x00"
                   "abc",
                   7),
       false, 7},
      // A hostile count costs only what arrives.
      {std::string("\xFE\xFF\xFF\xFF"
                   "abc",
                   7),
       false, 7},
      {std::string("\xFF\xFF\xFF\x7F"
                   "abc",
                   7),
       false, 7},
      {std::string("\xFF\xFF\xFF\xFF"
                   "abc",
                   7),
       true, 4},
      {std::string("\x01\x00\x00", 3), false, 3},
  };
  for (const Case& c : cases) {
    CountingReader reader(c.bytes);
    Target target = MakeUString<UTF8>(U8("kept"));
    if (c.overflow)
      EXPECT_THROW(DataSerialize(reader, target), RequiredValueWouldOverflow) << what;
    else
      EXPECT_THROW(DataSerialize(reader, target), NoMoreData) << what;
    EXPECT_EQ(reader.taken(), c.taken) << what;
    // No single request may pass 64 KiB, whatever the count claims, so memory grows with the data
    // that arrives.
    EXPECT_LE(reader.largest, 64u * 1024u) << what;
    EXPECT_EQ(UStringRef<UTF8>(target), U8("kept")) << what << ": the target is assigned only when complete";
  }
}

TEST(DataSerialize, ShortAndHostileTextLengths) {
  ExpectShortTextRefused<CopiedUString<UTF8>>("CopiedUString");
  ExpectShortTextRefused<AutoUString<UTF8>>("AutoUString");
  CountingReader reader(std::string("\xFE\xFF\xFF\xFF"
                                    "abc",
                                    7));
  // A std::string target follows the same rule: the old value stays until the new one is complete.
  std::string bytes = "kept";
  EXPECT_THROW(DataSerialize(reader, bytes), NoMoreData);
  EXPECT_EQ(bytes, "kept");
  EXPECT_EQ(reader.taken(), 7u);
}

TEST(DataSerialize, ShortNumbersLeaveTheirTargets) {
  const std::string three("\x01\x02\x03", 3);
  uint32_t u32 = 7;
  ConstDataReader r1(Bytes(three));
  EXPECT_THROW(DataSerialize(r1, u32), NoMoreData);
  EXPECT_EQ(u32, 7u);
  TimeObject t(Instant(5000000), TimeZone(60));
  // Eight bytes of instant and one of the four zone bytes. The read fails between the two fields,
  // so t must not have taken the new instant by then.
  const std::string nine = Written([](DataWriter& w) { DataSerialize(w, Instant(0)); }) + "x";
  ConstDataReader r2(Bytes(nine));
  EXPECT_THROW(DataSerialize(r2, t), NoMoreData);
  EXPECT_EQ(Instant(t).Microseconds(), 5000000);
  EXPECT_EQ(t.zone.Seconds(), 60);
}

TEST(DataSerialize, ComputerIDReadsFourLittleEndianBytes) {
  // The first four bytes make the ID, low byte first. The fifth is left for the second read, which
  // needs four and must fail.
  const std::string bytes("\x01\x02\x03\xfe\x09", 5);
  ConstDataReader reader(Bytes(bytes));
  ComputerID id;
  DataSerialize(reader, id);
  EXPECT_EQ(id.Value(), 0xfe030201u);
  ComputerID untouched(7);
  EXPECT_THROW(DataSerialize(reader, untouched), NoMoreData);
  EXPECT_EQ(untouched.Value(), 7u);
}

} // namespace
