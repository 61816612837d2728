// Random bytes through both XML tree front ends: the Xerces reader (whole, and through a reader that hands
// out pieces whose sizes come from the input) and the small lenient reader. Only ExceptionPL and FormatError
// may leave; the whole and the pieced Xerces parse must agree on success and on the tree (inputs without
// NUL).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/Streams.h"
#include "formats/FormatError.h"
#include "formats/XMLTreeParser.h"
#include "formats/XercesInitialization.h"
#include "text/Exceptions.h"

namespace {

class PieceReader : public DataReader {
public:
  PieceReader(const uint8_t* data, std::size_t size, uint32_t seed)
      : data_(data), size_(size), state_(seed) {}
  void Reset() override { at_ = 0; }
  bool Finished() const override { return at_ >= size_; }
  DataReader& operator>>(Buffer& buffer) override {
    state_ = state_ * 1103515245u + 12345u;
    std::size_t n = 1 + (state_ >> 16) % 13;
    if (n > size_ - at_)
      n = size_ - at_;
    if (n > buffer.FreeLength())
      n = buffer.FreeLength();
    for (std::size_t i = 0; i < n; ++i)
      buffer.Put(data_[at_++]);
    return *this;
  }
  DataReader& operator>>(Data span) override { return DataReader::operator>>(span); }

private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  uint32_t state_;
};

bool Same(const XMLElement& a, const XMLElement& b) {
  if (!(a.name.Ref() == b.name.Ref()) || a.value != b.value || a.attributes.size() != b.attributes.size() ||
      a.children.size() != b.children.size())
    return false;
  for (auto i = a.attributes.begin(), j = b.attributes.begin(); i != a.attributes.end(); ++i, ++j)
    if (!(i->first.Ref() == j->first.Ref()) || !(i->second.Ref() == j->second.Ref()))
      return false;
  for (std::size_t i = 0; i < a.children.size(); ++i)
    if (!Same(a.children[i], b.children[i]))
      return false;
  return true;
}

// Null when the parse failed the expected way.
template <class F>
std::unique_ptr<XMLElement> Try(F parse) {
  try {
    return parse();
  } catch (const ExceptionPL&) {
  } catch (const FormatError&) {
  }
  return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static OwnedFunctionInvocation<DisposeByTerminate> xerces = InitializeXerces();
  if (size == 0)
    return 0;
  const uint32_t seed = data[0] * 2654435761u + 1;
  const uint8_t* text = data + 1;
  const std::size_t length = size - 1;
  const ConstData bytes(text, text + length);

  std::unique_ptr<XMLElement> whole =
      Try([&] { return ParseXMLToTree(bytes, NullOr<FileLocation>(), U8(""), nullptr); });
  std::unique_ptr<XMLElement> pieced = Try([&] {
    XMLTreeParser builder;
    SAXParser parser(builder, NullOr<FileLocation>(), U8(""), nullptr);
    PieceReader reader(text, length, seed);
    parser.Parse(reader);
    return builder.TakeRoot();
  });
  // Xerces takes a NUL after the root as the end of the input when it reads in small pieces, but decodes
  // (and rejects) the bytes behind it when they come in one chunk: agreement is only asked without NULs.
  const bool hasNul = std::memchr(text, 0, length) != nullptr;
  if (!hasNul && (whole == nullptr) != (pieced == nullptr))
    std::abort();
  if (!hasNul && whole != nullptr && !Same(*whole, *pieced))
    std::abort();

  Try([&] { return SimpleXML::ParseXMLToTree(UStringRef<UTF8>(text, text + length)); });
  return 0;
}
