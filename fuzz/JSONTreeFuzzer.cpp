// Random bytes into ParseJSONToTree: only InvalidJSON and DataOverflow may escape. A tree that builds must
// equal itself and the tree of the same text read in small pieces, unless it holds a NaN (none can come from
// text, so any inequality is a fault).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/StreamReaders.h"
#include "formats/JSONValue.h"

namespace {

// Gives at most a few bytes per read, to cut the text at every place.
class TrickleReader : public DataReader {
public:
  TrickleReader(const uint8_t* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}
  void Reset() override { at_ = 0; }
  bool Finished() const override { return at_ == size_; }
  DataReader& operator>>(Buffer& buffer) override {
    size_t n = size_ - at_ < step_ ? size_ - at_ : step_;
    if (n > buffer.FreeLength())
      n = buffer.FreeLength();
    buffer << ConstData(data_ + at_, static_cast<uint32_t>(n));
    at_ += n;
    return *this;
  }

private:
  const uint8_t* data_;
  size_t size_;
  size_t step_;
  size_t at_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const UStringRef<UTF8> text(data, data + size);
  SharingPtr<JSONValue> whole;
  try {
    whole = ParseJSONToTree(text);
  } catch (const InvalidJSON&) {
  } catch (const DataOverflow&) {
  }
  TrickleReader pieces(data, size, size % 7 + 1);
  SharingPtr<JSONValue> cut;
  try {
    cut = ParseJSONToTree(pieces);
  } catch (const InvalidJSON&) {
  } catch (const DataOverflow&) {
  }
  if (whole.IsNull() != cut.IsNull())
    std::abort();
  if (!whole.IsNull() && (!(whole == whole) || !(whole == cut)))
    std::abort();
  return 0;
}
