// Random bytes into the URL-encoded and the multipart parameter readers: no crash, the pairs are those the
// documented rule gives (each name and value URLDecode'd), every stored name is non-empty, a refused
// URL-encoded text leaves nothing, and the multipart reader gives the same set when the boundary is given
// again (it starts from an empty set each time).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "httpserver/CGIParameterMgr.h"
#include "httpserver/CGIUtility.h"

namespace {

// The pairs as CGIUtility::GetNameValuePairs describes them, every name and value through URLDecode.
std::vector<std::pair<std::string, std::string>> ReferencePairs(const std::string& text) {
  const auto decoded = [](const std::string& piece) {
    const AutoUString<UTF8> d = CGIUtility::URLDecode(
        UStringRef<UTF8>(reinterpret_cast<const unsigned char*>(piece.data()),
                         reinterpret_cast<const unsigned char*>(piece.data()) + piece.size()));
    return std::string(reinterpret_cast<const char*>(d.Ref().begin()), d.Ref().SizeInUnits());
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  for (;;) {
    const std::size_t stop = text.find_first_of("&;", start);
    const bool last = stop == std::string::npos;
    const std::string piece = text.substr(start, last ? std::string::npos : stop - start);
    const std::size_t equals = piece.find('=');
    if (equals != std::string::npos) {
      if (!last || equals > 0 || equals + 1 < piece.size())
        pairs.emplace_back(decoded(piece.substr(0, equals)), decoded(piece.substr(equals + 1)));
    } else if (last && !piece.empty()) {
      pairs.emplace_back(decoded(piece), "");
    }
    if (last)
      return pairs;
    start = stop + 1;
  }
}

void CheckPairs(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<URLQueryParameter> pairs =
      CGIUtility::GetNameValuePairs(URLEncodedData(UStringRef<UTF8>(data, data + size)));
  const auto expected = ReferencePairs(text);
  FuzzSupport::Check(pairs.size() == expected.size());
  for (std::size_t i = 0; i < pairs.size() && i < expected.size(); ++i) {
    const auto same = [](const CopiedUString<UTF8>& got, const std::string& want) {
      return got.Ref().SizeInUnits() == want.size() &&
             std::string(reinterpret_cast<const char*>(got.Ref().begin()), want.size()) == want;
    };
    FuzzSupport::Check(same(pairs[i].name, expected[i].first));
    FuzzSupport::Check(same(pairs[i].value, expected[i].second));
  }
}

void CheckNames(const CGIParameterMgr& set) {
  for (const auto& [name, parameter] : set.GetParameters()) {
    FuzzSupport::Check(!name.IsEmpty());
    FuzzSupport::Check(name.compare(parameter.GetName()) == 0);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  // The first byte: the boundary's length (0 to 15) and which reader.
  const std::size_t boundaryLength = data[0] & 15;
  const bool multipart = (data[0] & 16) != 0;
  const uint8_t* rest = data + 1;
  std::size_t length = size - 1;
  if (multipart) {
    const std::size_t b = boundaryLength < length ? boundaryLength : length;
    const UStringRef<UTF8> boundary(rest, rest + b);
    const URLEncodedData body(UStringRef<UTF8>(rest + b, rest + length));
    CGIParameterMgr first;
    first.GetParamsFromMIME(body, boundary);
    CheckNames(first);
    CGIParameterMgr again = first;
    again.GetParamsFromMIME(body, boundary);
    FuzzSupport::Check(again.SameParams(first));
    return 0;
  }
  CheckPairs(rest, length);
  CGIParameterMgr set;
  try {
    set.AddParamsFromString(URLEncodedData(UStringRef<UTF8>(rest, rest + length)));
  } catch (const InvalidParameterString&) {
    FuzzSupport::Check(set.GetParameters().empty());
    return 0;
  }
  CheckNames(set);
  // The rebuilt query reads back as the same set.
  const URLEncodedString query = set.ConstructURL();
  CGIParameterMgr back;
  back.AddParamsFromString(query.Data());
  FuzzSupport::Check(back.SameParams(set));
  return 0;
}
