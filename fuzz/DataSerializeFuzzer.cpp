// Random bytes as a run of binary records: each value is preceded by a byte that picks its type. Read from
// memory at once and through a reader that gives random small pieces, both must read the same values and
// stop with the same exception; nothing but NoMoreData and RequiredValueWouldOverflow may escape, and no
// read may take more memory than the bytes that arrived.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/Numerals.h"
#include "core/StreamReaders.h"
#include "formats/DataSerialize.h"

namespace {

// At most 1 to 9 bytes per read, the sizes drawn from the seed.
class PieceReader : public DataReader {
public:
  PieceReader(const uint8_t* data, size_t size, uint32_t seed) : data_(data), size_(size), seed_(seed) {}
  void Reset() override { at_ = 0; }
  bool Finished() const override { return at_ >= size_; }
  DataReader& operator>>(Buffer& b) override {
    seed_ = seed_ * 1103515245u + 12345u;
    const size_t n = std::min<size_t>({1 + (seed_ >> 16) % 9, b.FreeLength(), size_ - at_});
    b << ConstData(data_ + at_, static_cast<uint32_t>(n));
    at_ += n;
    return *this;
  }
  using DataReader::operator>>;

private:
  const uint8_t* data_;
  size_t size_;
  uint32_t seed_;
  size_t at_ = 0;
};

template <class T>
std::string Number(DataReader& r) {
  T v{};
  DataSerialize(r, v);
  return std::to_string(v);
}

std::string ReadAll(DataReader& r, size_t size) {
  std::string log;
  try {
    for (;;) {
      unsigned char kind = 0;
      DataSerialize(r, kind);
      switch (kind % 16) {
      case 0:
        log += Number<bool>(r);
        break;
      case 1:
        log += Number<signed char>(r);
        break;
      case 2:
        log += Number<uint16_t>(r);
        break;
      case 3:
        log += Number<int32_t>(r);
        break;
      case 4:
        log += Number<uint32_t>(r);
        break;
      case 5:
        log += Number<long long>(r);
        break;
      case 6:
        log += Number<unsigned long long>(r);
        break;
      case 7: {
        double d = 0;
        DataSerialize(r, d);
        log += std::to_string(std::bit_cast<uint64_t>(d));
        break;
      }
      case 8: {
        TimeObject t;
        DataSerialize(r, t);
        log += std::to_string(t.zone.Seconds()) + "/" + std::to_string(t.date.year) + "-" +
               std::to_string(static_cast<int>(t.date.month)) + "-" + std::to_string(t.date.day) + " " +
               std::to_string(t.time.SecondOfDay());
        break;
      }
      case 9: {
        DateRecord d;
        DataSerialize(r, d);
        log += std::to_string(d.year) + "-" + std::to_string(static_cast<int>(d.month)) + "-" +
               std::to_string(d.day);
        break;
      }
      case 10: {
        TimeOfDay t;
        DataSerialize(r, t);
        log += std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" + std::to_string(t.second);
        break;
      }
      case 11: {
        Month m{};
        DataSerialize(r, m);
        log += std::to_string(static_cast<int>(m));
        break;
      }
      case 12: {
        std::string s;
        DataSerialize(r, s);
        if (s.size() > size)
          std::abort();
        log += s;
        break;
      }
      case 13: {
        AutoUString<UTF8> s;
        DataSerialize(r, s);
        if (s.SizeInUnits() > size)
          std::abort();
        log.append(s.begin(), s.end());
        break;
      }
      case 14: {
        CopiedUString<Local8Bit> s;
        DataSerialize(r, s);
        log.append(s.begin(), s.end());
        break;
      }
      default: {
        Instant i;
        DataSerialize(r, i);
        log += std::to_string(i.Microseconds());
        break;
      }
      }
      log += ";";
    }
  } catch (const NoMoreData&) {
    return log + "!NoMoreData";
  } catch (const RequiredValueWouldOverflow&) {
    return log + "!RequiredValueWouldOverflow";
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const uint32_t seed = data[0] * 2654435761u + 1;
  ConstDataReader whole(ConstData(data + 1, static_cast<uint32_t>(size - 1)));
  PieceReader pieces(data + 1, size - 1, seed);
  if (ReadAll(whole, size) != ReadAll(pieces, size))
    std::abort();
  return 0;
}
