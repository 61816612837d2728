// Random bytes as a result archive, split by section readers from a source that gives 1 to 64 bytes at a
// time, through a carbon-copying reader. Each section is read in exact reads of random sizes, wholly or only
// in part before its reader is dropped. What the readers give, the failure that ends the split (FormatError
// or NoMoreData only), where each section leaves the source and the carbon copy all agree with a one-pass
// reading of the whole input; an archive read through to its end is written back byte for byte by the
// archive writer. No allocation passes 64 KiB whatever length a header announces. The first four bytes seed
// the cutting.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/StreamReaders.h"
#include "formats/FormatError.h"
#include "reports/CarbonCopyingReader.h"
#include "reports/forward/ResultArchive.h"
#include "support/LargestAllocation.h"

namespace {

using FuzzSupport::Check;
using TestSupport::largest;
using TestSupport::watching;

enum class End { Clean, Format, Short };

struct Section {
  std::size_t header = 0; // where its header starts
  unsigned long long length = 0;
  std::size_t available = 0; // document bytes the input holds
};

// The whole input at once.
End ReadWhole(const unsigned char* d, std::size_t n, std::vector<Section>& sections) {
  static const unsigned char separator[] = {'P', 'R', 'F', 'I', 'L', 'E', ':'};
  std::size_t p = 0;
  while (p < n) {
    if (n - p < 7)
      return End::Short;
    if (std::memcmp(d + p, separator, 7) != 0)
      return End::Format;
    if (n - p < 15)
      return End::Short;
    Section s;
    s.header = p;
    for (int k = 0; k < 8; ++k)
      s.length = (s.length << 8) | d[p + 7 + k];
    p += 15;
    s.available = static_cast<std::size_t>(std::min<unsigned long long>(s.length, n - p));
    p += s.available;
    sections.push_back(s);
  }
  return End::Clean;
}

// Gives 1 to 64 bytes per read, as the seed goes; counts what it gave.
class PieceReader : public DataReader {
public:
  PieceReader(const unsigned char* d, std::size_t n, uint32_t seed) : d_(d), n_(n), pieces_(seed) {}
  void Reset() override { at_ = 0; }
  bool Finished() const override { return at_ >= n_; }
  DataReader& operator>>(Buffer& b) override {
    const std::size_t most = 1 + pieces_.Next(63);
    const std::size_t k = std::min<std::size_t>({most, b.FreeLength(), n_ - at_});
    b << ConstData(d_ + at_, static_cast<uint32_t>(k));
    at_ += k;
    return *this;
  }
  using DataReader::operator>>;
  std::size_t At() const { return at_; }

private:
  const unsigned char* d_;
  std::size_t n_;
  std::size_t at_ = 0;
  FuzzSupport::Pieces pieces_;
};

// Compares the copy with the input as it arrives, holding nothing.
class CheckingCopy : public DataReceiver {
public:
  CheckingCopy(const unsigned char* d, std::size_t n) : d_(d), n_(n) {}
  void Start() override { Check(false); }
  void Receive(ConstData bytes) override {
    Check(bytes.Length() <= n_ - at_);
    Check(std::memcmp(bytes.Start(), d_ + at_, bytes.Length()) == 0);
    at_ += bytes.Length();
  }
  void ReceiveEnd() override { Check(false); }
  using DataReceiver::Receive;
  std::size_t At() const { return at_; }

private:
  const unsigned char* d_;
  std::size_t n_;
  std::size_t at_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > (1u << 20))
    return 0;
  const uint32_t seed = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
  const unsigned char* d = data + 4;
  const std::size_t n = size - 4;
  std::vector<Section> sections;
  const End expected = ReadWhole(d, n, sections);

  FuzzSupport::Pieces choices(seed ^ 0x5bd1e995u);
  PieceReader source(d, n, seed);
  CheckingCopy copy(d, n);
  CarbonCopyingReader copying;
  DataReader& archive = copying(source, copy);
  std::size_t index = 0;
  bool allRead = true;
  End got = End::Clean;
  largest = 0;
  watching = true;
  try {
    while (archive.Unfinished()) {
      Check(index < sections.size() || expected != End::Clean);
      ResultArchiveSectionReader section(archive);
      Check(index < sections.size());
      const Section& s = sections[index];
      Check(section.DocumentLength() == s.length);
      Check(source.At() == s.header + 15);
      // Read all of it, or stop after a part.
      const bool whole = choices.Next(3) != 0;
      const std::size_t wanted = whole ? s.available : choices.Next(static_cast<uint32_t>(s.available));
      allRead = allRead && wanted == s.available;
      unsigned char bytes[300];
      std::size_t done = 0;
      while (done < wanted) {
        const std::size_t k = std::min<std::size_t>(wanted - done, 1 + choices.Next(299));
        section >> Data(bytes, static_cast<uint32_t>(k));
        Check(std::memcmp(bytes, d + s.header + 15 + done, k) == 0);
        done += k;
      }
      if (whole) {
        // An announced length the input does not hold ends in NoMoreData; one it does ends the section.
        if (s.length > s.available) {
          bool shortRead = false;
          try {
            section >> Data(bytes, 1);
          } catch (const NoMoreData&) {
            shortRead = true;
          }
          Check(shortRead);
        }
        Check(section.Finished());
      }
      ++index;
    }
    Check(expected == End::Clean && index == sections.size());
  } catch (const FormatError&) {
    got = End::Format;
  } catch (const NoMoreData&) {
    got = End::Short;
  }
  watching = false;
  Check(largest <= 65536);
  Check(got == expected);
  Check(index == sections.size());
  // The source stands after the last section's bytes, or where the failing header ended.
  const std::size_t last = sections.empty() ? 0 : sections.back().header + 15 + sections.back().available;
  if (got == End::Clean)
    Check(source.At() == n);
  else if (got == End::Format)
    Check(source.At() == last + 7);
  else
    Check(source.At() == n);
  Check(copy.At() == source.At());

  if (got == End::Clean && allRead) {
    // Complete sections only: write them back through the archive writer.
    bool complete = true;
    for (const Section& s : sections)
      complete = complete && s.available == s.length;
    if (complete) {
      std::string written;
      StringReceiver out(written);
      ResultArchiveWriter writer;
      writer(out).Start();
      for (const Section& s : sections) {
        DataReceiver& document = writer.StartFile(s.length);
        document.Receive(ConstData(d + s.header + 15, static_cast<uint32_t>(s.available)));
        document.ReceiveEnd();
      }
      writer.ReceiveEnd();
      Check(written.size() == n && std::memcmp(written.data(), d, n) == 0);
    }
  }
  return 0;
}
